#!/usr/bin/env bash
# The package's systemd units as shipped in packaging/: each service rated by
# `systemd-analyze security` at exposure 2.0 or lower, each unit accepted by
# `systemd-analyze verify` (nothing reported but the installed programs being
# absent from this machine), and the settings the units' behaviour rests on.
# Offline: needs neither root nor a running systemd.
set -euo pipefail
dir=$(cd "$(dirname "$0")/../../packaging" && pwd)
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

services=(moatline-firewall.service moatline-sync.service moatline-recorder.service)

for unit in "${services[@]}"; do
  out=$(systemd-analyze security --offline=yes --no-pager "$dir/$unit" 2>&1 || true)
  level=$(printf '%s\n' "$out" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  if [ -z "$level" ]; then
    fail "$unit: no exposure level in: $out"
  elif ! awk -v l="$level" 'BEGIN { exit !(l <= 2.0) }'; then
    fail "$unit: exposure $level, above 2.0"
  else
    echo "ok: $unit exposure $level"
  fi
done

# verify finds a timer's service through the unit path.
for unit in "${services[@]}" moatline-sync.timer; do
  out=$(SYSTEMD_UNIT_PATH="$dir:" systemd-analyze verify --man=no "$dir/$unit" 2>&1 || true)
  rest=$(printf '%s\n' "$out" |
    grep -Ev '^[a-z-]+\.service: Command /usr/(sbin|libexec/moatline-firewall)/[a-z-]+ is not executable' |
    grep -v '^$' || true)
  [ -z "$rest" ] && echo "ok: $unit verifies" || fail "$unit: systemd-analyze verify: $rest"
done

# The value of KEY in SECTION of UNIT, one line per occurrence, in order.
values() {  # unit section key
  awk -v s="[$2]" -v k="$3" '
    /^\[/ { in_s = ($0 == s); next }
    in_s && index($0, k "=") == 1 { print substr($0, length(k) + 2) }' "$dir/$1"
}

# unit|section|key|expected values (joined by ";" in order, "<absent>" for
# none), as an ERE
expectations=(
  # The start sequence: sets first, then a sync of the whole record whose
  # failure is ignored and whose deadline is 10 s at most, then the daemon.
  'moatline-firewall.service|Service|ExecStartPre|^\+/usr/sbin/moatlinectl ensure-sets;-/usr/sbin/moatlinectl --from-environment sync --deadline ([1-9]|10)s$'
  'moatline-firewall.service|Service|StateDirectory|^moatline$'
  'moatline-firewall.service|Service|User|^moatline$'
  'moatline-firewall.service|Install|Also|^moatline-sync.timer$'
  'moatline-sync.service|Service|Type|^oneshot$'
  'moatline-sync.service|Service|ExecStart|^/usr/sbin/moatlinectl --from-environment sync --since last( --deadline [0-9]+s)?$'
  'moatline-sync.service|Service|StateDirectory|^moatline$'
  'moatline-sync.service|Service|User|^moatline$'
  'moatline-sync.service|Service|EnvironmentFile|^-/etc/default/moatline-firewall$'
  'moatline-sync.service|Install|WantedBy|^<absent>$'
  'moatline-sync.timer|Timer|OnCalendar|^minutely$'
  'moatline-sync.timer|Timer|RandomizedDelaySec|^[1-5][0-9]s$'
  'moatline-sync.timer|Timer|FixedRandomDelay|^yes$'
  'moatline-sync.timer|Timer|AccuracySec|^1s$'
  'moatline-sync.timer|Unit|PartOf|^moatline-firewall.service$'
  'moatline-sync.timer|Install|WantedBy|^moatline-firewall.service$'
  'moatline-recorder.service|Service|ExecStart|^/usr/sbin/moatlinectl --from-environment record$'
  'moatline-recorder.service|Service|EnvironmentFile|^-/etc/default/moatline-firewall$'
  'moatline-recorder.service|Service|CapabilityBoundingSet|^$'
  'moatline-recorder.service|Service|AmbientCapabilities|^<absent>$'
  'moatline-recorder.service|Service|RestrictAddressFamilies|^AF_UNIX AF_INET AF_INET6$'
  'moatline-recorder.service|Install|WantedBy|^multi-user.target$'
)
for e in "${expectations[@]}"; do
  IFS='|' read -r unit section key want <<<"$e"
  if [ "$(values "$unit" "$section" "$key" | wc -l)" -eq 0 ]; then
    got='<absent>'
  else
    got=$(values "$unit" "$section" "$key" | paste -sd ';')
  fi
  if grep -Eq -- "$want" <<<"$got"; then
    echo "ok: $unit [$section] $key=$got"
  else
    fail "$unit [$section] $key is \"$got\", expected /$want/"
  fi
done

[ $failures -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
