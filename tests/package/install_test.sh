#!/usr/bin/env bash
# The Debian package end to end, as on a fresh host without a running
# systemd: it builds (scripts/package, lintian included), installs, its unit
# is enabled by its symlink and rated by systemd-analyze, the set-creation
# helper creates and checks the sets, the installed daemon runs by hand in a
# network namespace against a redis-server of the test's own and
# `moatlinectl doctor` and `canary` pass there, and the package purges
# without a trace. Whatever happens, the trap purges the package and removes
# the namespace, the server and the temporary folder.
#
# Exit status 77 (skipped) when not root or when the package is already
# installed on this machine (the test would remove it).
set -euo pipefail
cd "$(dirname "$0")/../.."

[ "$(id -u)" -eq 0 ] || { echo "needs root" >&2; exit 77; }
if dpkg-query -W -f='${Status}' moatline-firewall 2>/dev/null | grep -q 'install ok installed'; then
  echo "moatline-firewall is installed on this machine; not touching it" >&2
  exit 77
fi

ns="mlpkg-$$"
work=$(mktemp -d /tmp/moatline-pkgtest.XXXXXX)
pids=()
installed=0
cleanup() {
  set +e
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  [ "$installed" = 1 ] && dpkg --purge moatline-firewall >/dev/null 2>&1
  ip netns del "$ns" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { printf '== %s (%ss)\n' "$*" "$SECONDS"; }

step "build the package"
deb=$(MOATLINE_PACKAGE_JOBS=${MOATLINE_PACKAGE_JOBS:-2} scripts/package)
[ -f "$deb" ] || fail "no package built"
dpkg-deb -f "$deb" Depends | grep -q 'ipset' || fail "Depends lacks ipset"
dpkg-deb -f "$deb" Recommends | grep -q 'ipset-persistent, iptables-persistent' || fail "Recommends"
dpkg-deb -f "$deb" Suggests | grep -q 'redis-server' || fail "Suggests"

step "install"
installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >/dev/null
for f in /usr/sbin/moatline-firewall /usr/sbin/moatlinectl /usr/libexec/moatline-firewall/create-sets; do
  [ -x "$f" ] || fail "$f missing"
done
for f in /lib/systemd/system/moatline-firewall.service /usr/share/man/man8/moatline-firewall.8.gz \
  /usr/share/man/man8/moatlinectl.8.gz /usr/share/doc/moatline-firewall/copyright \
  /usr/share/doc/moatline-firewall/examples/nginx/moatline.conf; do
  [ -f "$f" ] || fail "$f missing"
done
ls /usr/share/doc/moatline-firewall/ | grep -q '^deploy.md' || fail "deploy.md missing"
[ "$(stat -c '%a %U %G' /etc/default/moatline-firewall)" = "640 root root" ] ||
  fail "settings file is $(stat -c '%a %U %G' /etc/default/moatline-firewall)"
dpkg-query -W -f='${Conffiles}\n' moatline-firewall | grep -q '/etc/default/moatline-firewall' ||
  fail "settings file is not a conffile"
[ "$(readlink /etc/systemd/system/multi-user.target.wants/moatline-firewall.service)" = \
  /lib/systemd/system/moatline-firewall.service ] || fail "unit not enabled"

step "unit"
systemd-analyze security --offline=true --threshold=20 /lib/systemd/system/moatline-firewall.service |
  tail -n 1
verify=$(systemd-analyze verify /lib/systemd/system/moatline-firewall.service 2>&1 || true)
# Without a running systemd, verify also reports the units this one is
# ordered after; nothing may concern the service itself.
if printf '%s\n' "$verify" | grep '^moatline-firewall.service:'; then fail "unit verification"; fi

step "set-creation helper"
ip netns add "$ns"
ip -n "$ns" link set lo up
ip netns exec "$ns" env MOATLINE_MAXELEM=1000 /usr/libexec/moatline-firewall/create-sets
ip netns exec "$ns" ipset list -t blackhole4 | grep -q 'Header: family inet .*maxelem 1000' ||
  fail "blackhole4 not created"
ip netns exec "$ns" ipset list -t blackhole6 | grep -q 'Header: family inet6 .*maxelem 1000' ||
  fail "blackhole6 not created"
warn=$(ip netns exec "$ns" env MOATLINE_MAXELEM=2000 /usr/libexec/moatline-firewall/create-sets 2>&1)
echo "$warn" | grep -q 'blackhole4 has maxelem 1000, MOATLINE_MAXELEM is 2000' || fail "no warning: $warn"
if ip netns exec "$ns" env MOATLINE_MAXELEM=lots /usr/libexec/moatline-firewall/create-sets 2>/dev/null; then
  fail "a bad MOATLINE_MAXELEM was accepted"
fi

step "the installed daemon, by hand, in the namespace"
redis-server --port 0 --unixsocket "$work/redis.sock" --unixsocketperm 700 --save '' \
  --appendonly no --dir "$work" --requirepass 'p#ss$w"rd' --logfile "$work/redis.log" &
pids+=($!)
for _ in $(seq 100); do [ -S "$work/redis.sock" ] && break; sleep 0.05; done
printf 'REDIS_HOST=%s\nREDIS_PASSWORD='"'"'p#ss$w"rd'"'"'\n' "$work/redis.sock" >"$work/env"
ip netns exec "$ns" iptables -t raw -A PREROUTING -i lo -j ACCEPT
ip netns exec "$ns" iptables -t raw -A PREROUTING -m set --match-set blackhole4 src -j DROP
ip netns exec "$ns" ip6tables -t raw -A PREROUTING -i lo -j ACCEPT
ip netns exec "$ns" ip6tables -t raw -A PREROUTING -m set --match-set blackhole6 src -j DROP
ip netns exec "$ns" env -i REDIS_HOST="$work/redis.sock" REDIS_PASSWORD='p#ss$w"rd' \
  /usr/sbin/moatline-firewall 2>"$work/daemon.log" &
pids+=($!)
for _ in $(seq 100); do
  [ "$(redis-cli -s "$work/redis.sock" -a 'p#ss$w"rd' --no-auth-warning pubsub numsub blackhole |
    tail -n 1)" = 1 ] && break
  sleep 0.1
done
ip netns exec "$ns" /usr/sbin/moatlinectl --env-file "$work/env" doctor --expect 1 ||
  fail "doctor: $(cat "$work/daemon.log")"
ip netns exec "$ns" /usr/sbin/moatlinectl --env-file "$work/env" canary || fail "canary"
kill -9 "${pids[1]}"

step "purge"
dpkg --purge moatline-firewall >/dev/null
installed=0
for f in /usr/sbin/moatline-firewall /usr/sbin/moatlinectl /etc/default/moatline-firewall \
  /lib/systemd/system/moatline-firewall.service /etc/systemd/system/multi-user.target.wants/moatline-firewall.service \
  /usr/libexec/moatline-firewall /usr/share/doc/moatline-firewall; do
  [ ! -e "$f" ] || fail "$f left after purge"
done
step "done"
