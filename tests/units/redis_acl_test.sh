#!/usr/bin/env bash
# The Redis ACL users of docs/deploy.md, taken from the guide itself and set
# up on a real redis-server: under the host's user the daemon publishes (its
# own endpoint) and subscribes, and `moatlinectl` runs block --fleet, sync and
# unblock --fleet; under the recorder's user `moatlinectl record` records.
# Each user is refused what it does not need (the recorder cannot publish,
# neither can touch other keys or overwrite the record), and a user with the
# daemon's permissions alone is refused by record, sync, block --fleet and
# unblock --fleet.
# Usage: redis_acl_test.sh MOATLINECTL FIREWALL. Root: network namespaces
# and IP sets (exit 77, skipped, otherwise).
set -euo pipefail
ctl=$1
fw=$2
cd "$(dirname "$0")/../.."
[ "$(id -u)" -eq 0 ] || { echo "needs root" >&2; exit 77; }

work=$(mktemp -d /tmp/moatline-acl.XXXXXX)
chmod 755 "$work"
ns=flo-acl-$$-host
ns2=flo-acl-$$-late
pids=()
cleanup() {
  set +e
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  ip netns del "$ns" 2>/dev/null
  ip netns del "$ns2" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }
# Polls a command for up to 10 s.
eventually() {
  for _ in $(seq 200); do "$@" >/dev/null 2>&1 && return 0; sleep 0.05; done
  return 1
}

sock=$work/redis.sock
redis-server --port 0 --unixsocket "$sock" --unixsocketperm 777 --save '' --appendonly no \
  --dir "$work" --logfile "$work/redis.log" &
pids+=($!)
eventually redis-cli -s "$sock" ping || { echo "redis-server did not start" >&2; exit 1; }
admin() { redis-cli -s "$sock" "$@"; }
as() {  # user password redis-cli arguments...
  local u=$1 p=$2
  shift 2
  redis-cli -s "$sock" --user "$u" --pass "$p" --no-auth-warning "$@"
}

# The guide's `redis-cli ACL SETUSER USER ...` command (a shell line with
# "\" continuations), the password replaced by $2.
documented_rules() {  # user password
  local text
  text=$(awk -v u="$1" '
    $0 ~ "^    redis-cli ACL SETUSER " u " " { on = 1 }
    on { line = $0; sub(/\\$/, "", line); printf "%s ", line; if ($0 !~ /\\$/) exit }' docs/deploy.md)
  [ -n "$text" ] || { echo "docs/deploy.md gives no ACL SETUSER $1" >&2; exit 1; }
  local -a words
  eval "words=($text)"
  [ "${words[0]}" = redis-cli ] || { echo "unexpected rule line: $text" >&2; exit 1; }
  local w
  for w in "${words[@]:1}"; do
    case $w in '>'*) printf '%s\n' ">$2" ;; *) printf '%s\n' "$w" ;; esac
  done
}
for user in moatline-host moatline-recorder; do
  mapfile -t rule < <(documented_rules "$user" "pw-$user")
  [ "$(admin "${rule[@]}")" = OK ] || { echo "ACL SETUSER $user refused" >&2; exit 1; }
done
# The daemon's own permissions, nothing for the record.
[ "$(admin ACL SETUSER moatline-bare on '>pw-moatline-bare' resetchannels '&blackhole' \
  -@all +ping +publish +subscribe '+pubsub|numsub')" = OK ]
for user in moatline-host moatline-recorder moatline-bare; do
  printf 'REDIS_HOST=%s\nREDIS_USER=%s\nREDIS_PASSWORD=pw-%s\n' "$sock" "$user" "$user" >"$work/$user.env"
done

for n in "$ns" "$ns2"; do
  ip netns add "$n"
  ip -n "$n" link set lo up
  ip netns exec "$n" env MOATLINE_MAXELEM=1000 "$ctl" --from-environment ensure-sets >/dev/null
done
host() { ip netns exec "$ns" "$ctl" --env-file "$work/moatline-host.env" "$@"; }
late() { ip netns exec "$ns2" "$ctl" --env-file "$work/moatline-host.env" "$@"; }
in_set() { ip netns exec "$1" ipset test blackhole4 "$2" 2>/dev/null; }
recorded() { [ -n "$(admin zscore "$1" "$2")" ]; }
heartbeat() { [ -n "$(admin --scan --pattern 'moatline:recorder:*')" ]; }
subscribers() { [ "$(admin pubsub numsub blackhole | tail -n 1)" = "$1" ]; }

# The recorder under its user, the daemon under the host's.
"$ctl" --env-file "$work/moatline-recorder.env" record >"$work/recorder.log" 2>&1 &
pids+=($!)
ip netns exec "$ns" env REDIS_HOST="$sock" REDIS_USER=moatline-host REDIS_PASSWORD=pw-moatline-host \
  "$fw" 2>"$work/firewall.log" &
pids+=($!)
eventually subscribers 2 && ok "recorder and daemon subscribed" ||
  fail "subscribers: $(admin pubsub numsub blackhole | tail -n 1); $(cat "$work/recorder.log" "$work/firewall.log")"
eventually heartbeat && ok "recorder heartbeat written" ||
  fail "no recorder heartbeat: $(cat "$work/recorder.log")"

# The daemon's own PUBLISH, from its endpoint.
code=$(ip netns exec "$ns" curl -s -o /dev/null -w '%{http_code}' --max-time 5 \
  -H 'X-Real-IP: 198.51.100.7' http://127.0.0.1:1621/ || true)
[ "$code" = 444 ] || fail "endpoint answered $code"
eventually in_set "$ns" 198.51.100.7 && ok "daemon published and blocked" ||
  fail "daemon did not block: $(cat "$work/firewall.log")"
eventually recorded moatline:blocks 198.51.100.7 && ok "recorder recorded the daemon's block" ||
  fail "not recorded: $(cat "$work/recorder.log")"

out=$(host block --fleet 198.51.100.8 2>&1) && ok "block --fleet" || fail "block --fleet: $out"
eventually in_set "$ns" 198.51.100.8 || fail "block --fleet did not reach the daemon"
recorded moatline:blocks 198.51.100.8 || fail "block --fleet not recorded"

mkdir "$work/state"
out=$(late sync --state-dir "$work/state" 2>&1) && ok "sync" || fail "sync: $out"
for a in 198.51.100.7 198.51.100.8; do in_set "$ns2" "$a" || fail "sync did not add $a: $out"; done

out=$(host unblock --fleet 198.51.100.7 2>&1) && ok "unblock --fleet" || fail "unblock --fleet: $out"
recorded moatline:unblocks 198.51.100.7 || fail "unblock --fleet not recorded"
in_set "$ns" 198.51.100.7 && fail "unblock --fleet left this host's entry"
out=$(late sync --since last --state-dir "$work/state" 2>&1) && ok "sync --since last" ||
  fail "sync --since last: $out"
in_set "$ns2" 198.51.100.7 && fail "sync kept the unblocked entry: $out"
in_set "$ns2" 198.51.100.8 || fail "sync dropped a block: $out"

out=$(host --json doctor 2>&1 || true)
grep -q NOPERM <<<"$out" && fail "doctor refused by the ACL: $out" || ok "doctor's Redis reads allowed"

# What each documented user may not do.
refused() {  # description, redis-cli reply...
  local what=$1
  shift
  grep -q '^NOPERM' <<<"$*" && ok "refused: $what" || fail "allowed: $what ($*)"
}
refused "recorder publishes" "$(as moatline-recorder pw-moatline-recorder publish blackhole 192.0.2.1)"
refused "recorder reads another key" "$(as moatline-recorder pw-moatline-recorder get other)"
refused "host reads another key" "$(as moatline-host pw-moatline-host get other)"
refused "host publishes elsewhere" "$(as moatline-host pw-moatline-host publish other 192.0.2.1)"
refused "host overwrites the record" "$(as moatline-host pw-moatline-host set moatline:blocks x)"
refused "recorder deletes the record" "$(as moatline-recorder pw-moatline-recorder del moatline:blocks)"

# A user with the daemon's permissions alone.
bare() { ip netns exec "$ns" "$ctl" --env-file "$work/moatline-bare.env" "$@"; }
for cmd in "sync --state-dir $work/state" "block --fleet 198.51.100.9" "unblock --fleet 198.51.100.8"; do
  # shellcheck disable=SC2086
  if out=$(bare $cmd 2>&1); then
    fail "$cmd allowed without the record's permissions: $out"
  elif grep -q NOPERM <<<"$out"; then
    ok "refused without the rules: $cmd"
  else
    fail "$cmd failed without naming the refusal: $out"
  fi
done
"$ctl" --env-file "$work/moatline-bare.env" record >"$work/bare.log" 2>&1 &
pids+=($!)
eventually grep -q NOPERM "$work/bare.log" && ok "refused without the rules: record" ||
  fail "record without the rules: $(cat "$work/bare.log")"

[ $failures -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
