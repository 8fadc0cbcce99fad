#!/usr/bin/env bash
# How the fleet scales: N hosts (default 100), each a network namespace with
# its own "blackhole4"/"blackhole6" sets and its own daemon, and one Redis on
# a Unix socket. bench/fleet.py (run in host 1's namespace) prints, at 10
# hosts and at N: p50/p99 from a block request on host 1 until the address is
# in every host's set, beside Redis pub/sub alone to as many subscribers;
# then the time until all N daemons are subscribed again after Redis is
# killed and restarted, and idle memory and CPU per daemon.
# Run by scripts/bench: `scripts/bench fleet [N]` (MOATLINE_BUILD: the
# optimised tree). Environment: FLEET_SAMPLES (requests per row, 200),
# FLEET_IDLE_SECONDS (6), FLEET_LATENCY_ONLY (set: the latency rows alone),
# FLEET_RATIOS (a file that receives "hosts p50-ratio p99-ratio" per row).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${MOATLINE_BUILD:-$PWD/build}
hosts=${1:-100}
samples=${FLEET_SAMPLES:-200}
[ -x "$build/firewall" ] || { echo "missing $build/firewall (build the optimised tree)" >&2; exit 1; }
[[ $hosts =~ ^[0-9]+$ ]] && [ "$hosts" -ge 1 ] && [ "$hosts" -le 500 ] ||
  { echo "hosts: 1 to 500" >&2; exit 2; }
command -v redis-server >/dev/null || { echo "missing redis-server" >&2; exit 1; }

tmp=$(mktemp -d)
chmod 755 "$tmp"
namespaces=()
for i in $(seq "$hosts"); do namespaces+=("fwt-$$-h$i"); done
cleanup() {
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
for ns in "${namespaces[@]}"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  # The sets as the service makes them (the default maxelem).
  ip netns exec "$ns" "$build/moatlinectl" --env-file /dev/null ensure-sets >/dev/null
done
echo "fleet: $hosts hosts, $samples requests per row"
# The driver ends every daemon and the redis-server it started; fleet.py's
# own waits are bounded, and so is the whole run.
timeout 600 ip netns exec "${namespaces[0]}" python3 bench/fleet.py "$build/firewall" "$tmp/redis.sock" \
  "$tmp" "$hosts" "$samples" "${namespaces[@]}"
[ -n "${FLEET_RATIOS:-}" ] && cp "$tmp/ratios" "$FLEET_RATIOS"
[ -n "${FLEET_LATENCY_ONLY:-}" ] && exit 0
# The sets themselves: the last address blocked is in every host's set.
last=$(cat "$tmp/last")
missing=0
for ns in "${namespaces[@]}"; do
  ip netns exec "$ns" ipset test blackhole4 "$last" 2>/dev/null || missing=$((missing + 1))
done
echo "sets: $last is in $((hosts - missing)) of $hosts hosts' blackhole4"
