#!/usr/bin/env bash
# How far one Redis carries a fleet (figures of docs/scaling.md). Each run
# SCALING_ROUNDS times: PUBLISH to 100, 1,000 and 5,000 subscriber
# connections; the same fan-out from subscribers on two replicas; 1,000 and
# 5,000 subscribers reconnecting after a Redis restart (tcp-backlog 4096, and
# the default 511). Once: memory, RDB and AOF bytes per member of the
# record's sorted set, and the daemon past a pubsub output-buffer limit.
# Everything runs in a network namespace of its own, against redis-servers
# that bench/scaling.py starts on free ports there.
# Run by scripts/bench (`scripts/bench scaling`; MOATLINE_BUILD: the
# optimised tree). Environment: SCALING_ROUNDS (3), SCALING_PUBLISHES
# (publishes per fan-out row, 200), SCALING_MEMBERS (100000).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${MOATLINE_BUILD:-$PWD/build}
rounds=${SCALING_ROUNDS:-3}
publishes=${SCALING_PUBLISHES:-200}
members=${SCALING_MEMBERS:-100000}
[ -x "$build/firewall" ] || { echo "missing $build/firewall (build the optimised tree)" >&2; exit 1; }
command -v redis-server >/dev/null || { echo "missing redis-server" >&2; exit 1; }
[[ $rounds =~ ^[0-9]+$ ]] && [ "$rounds" -ge 1 ] && [ "$rounds" -le 10 ] ||
  { echo "SCALING_ROUNDS: 1 to 10" >&2; exit 2; }
[[ $publishes =~ ^[0-9]+$ ]] && [ "$publishes" -ge 10 ] && [ "$publishes" -le 2000 ] ||
  { echo "SCALING_PUBLISHES: 10 to 2000" >&2; exit 2; }
[[ $members =~ ^[0-9]+$ ]] && [ "$members" -ge 1000 ] && [ "$members" -le 1000000 ] ||
  { echo "SCALING_MEMBERS: 1000 to 1000000" >&2; exit 2; }

# 5,000 subscribers, a publisher and the servers' own descriptors in this
# process tree, and redis-server's maxclients of 12,000 (it needs 32 more).
ulimit -n 20000 2>/dev/null || ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -ge 12100 ] || { echo "descriptor limit $(ulimit -n): 12100 needed" >&2; exit 1; }

. bench/host.sh
bench_host scaling 2000000
run() { timeout 600 ip netns exec "$ns" python3 bench/scaling.py "$@"; }

for ((r = 1; r <= rounds; r++)); do
  echo "-- round $r of $rounds"
  echo "PUBLISH to N subscribers ($publishes publishes one at a time, then 5 bursts of 100):"
  run fanout 100 1000 5000 --publishes "$publishes"
  echo "fan-out from replicas (200 publishes):"
  run replicas 1000
  echo "reconnection after a restart:"
  run restart 1000
  run restart 5000
  run restart 5000 --backlog 511
done
echo "record, $members members:"
run record "$members"
echo "a stopped daemon past the pubsub output-buffer limit:"
run slow "$build/firewall"
