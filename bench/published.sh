#!/usr/bin/env bash
# Published to in the set: COUNT distinct addresses published on "blackhole"
# at once (redis-cli --pipe) until the daemon has logged every one of them
# as blocked (log lines included: the daemon writes them to a file), beside
# `ipset restore` of the same entries into a fresh set, in the same run and
# network namespace. Checks that every entry landed in the daemon's set.
# Target: the daemon at least 1.5x as fast as `ipset restore`.
# Run by scripts/bench (MOATLINE_BUILD: the optimised tree).
# With MOATLINE_BASE_BUILD set to another optimised tree, its daemon runs
# the same afterwards (the set emptied first).
# For reference, the floor (bench/floor/floor.c, built in the optimised tree;
# FLOOR names another floor program) runs the same too.
# Environment: PUBLISHED_BENCH_COUNT (100000).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${MOATLINE_BUILD:-$PWD/build}
count=${PUBLISHED_BENCH_COUNT:-100000}
[ -x "$build/firewall" ] || { echo "missing $build/firewall (build the optimised tree)" >&2; exit 1; }
[[ $count =~ ^[0-9]+$ ]] && [ "$count" -ge 1 ] && [ "$count" -le 1000000 ] ||
  { echo "PUBLISHED_BENCH_COUNT: 1 to 1000000" >&2; exit 2; }

. bench/host.sh
bench_host published 2000000
inns ipset create restored hash:net family inet maxelem 2000000

sock=$tmp/redis.sock
ip netns exec "$ns" redis-server --port 0 --unixsocket "$sock" --unixsocketperm 777 --save '' \
  --appendonly no --dir "$tmp" --logfile "$tmp/redis.log" &
pids+=($!)
for _ in $(seq 100); do redis-cli -s "$sock" ping >/dev/null 2>&1 && break; sleep 0.05; done
# COUNT distinct addresses in 10.0.0.0/8, as PUBLISH commands and as
# `ipset restore` lines.
python3 - "$count" "$tmp" <<'PY'
import sys
n, tmp = int(sys.argv[1]), sys.argv[2]
with open(tmp + "/publish.resp", "wb") as p, open(tmp + "/restore.txt", "w") as r:
    for i in range(n):
        a = "10.%d.%d.%d" % (i >> 16 & 255, i >> 8 & 255, i & 255)
        p.write(b"*3\r\n$7\r\npublish\r\n$9\r\nblackhole\r\n$%d\r\n%s\r\n" % (len(a), a.encode()))
        r.write("add restored %s\n" % a)
PY

floor=${FLOOR:-$build/bench/floor}
[ -x "$floor" ] || { echo "missing $floor (build the optimised tree)" >&2; exit 1; }

now() { date +%s%N; }
in_set() { inns ipset list "$1" -t | awk '/^Number of entries:/ {print $4}'; }
# Publishes every address to the daemon of tree $2 and prints the time in ns
# until all are in the set and logged.
run_daemon() {  # label tree ("floor": the floor program)
  inns ipset flush blackhole4
  if [ "$2" = floor ]; then
    ip netns exec "$ns" "$floor" "$sock" 1621 20 2>"$tmp/$1.log" &
  else
    ip netns exec "$ns" env REDIS_HOST="$sock" "$2/firewall" 2>"$tmp/$1.log" &
  fi
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do
    [ "$(redis-cli -s "$sock" pubsub numsub blackhole | tail -1)" = 1 ] && break
    sleep 0.05
  done
  local t0 deadline
  t0=$(now)
  deadline=$((t0 + 120000000000))
  redis-cli -s "$sock" --pipe <"$tmp/publish.resp" >/dev/null
  # The set first (cheap to ask), then the log lines, written after each add.
  while [ "$(in_set blackhole4)" -lt "$count" ] ||
    [ "$(grep -c ' was blocked$' "$tmp/$1.log" || true)" -lt "$count" ]; do
    [ "$(now)" -lt "$deadline" ] || { echo "$1: not all $count blocked within 120 s" >&2; exit 1; }
    sleep 0.01
  done
  echo $(($(now) - t0))
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

base=${MOATLINE_BASE_BUILD:-}
d=$(run_daemon firewall "$build")
b=""
[ -n "$base" ] && b=$(run_daemon previous "$base")
f=$(run_daemon floor floor)
t2=$(now)
inns ipset restore <"$tmp/restore.txt"
t3=$(now)
[ "$(in_set restored)" = "$count" ] || { echo "ipset restore left entries out" >&2; exit 1; }
awk -v n="$count" -v d="$d" -v b="$b" -v f="$f" -v r=$((t3 - t2)) 'BEGIN {
  printf "published -> in the set (log lines included): %8.1f ms  %10.0f entries/s\n", d / 1e6, n / (d / 1e9)
  if (b != "") printf "the same, previous build:                     %8.1f ms  %10.0f entries/s\n", b / 1e6, n / (b / 1e9)
  if (f != "") printf "the same, floor:                              %8.1f ms  %10.0f entries/s\n", f / 1e6, n / (f / 1e9)
  printf "ipset restore:                                 %8.1f ms  %10.0f entries/s\n", r / 1e6, n / (r / 1e9)
  printf "targets: daemon %.2fx ipset restore (target >= 1.5x)", r / d
  if (b != "") printf "; previous build %.2fx", r / b
  if (f != "") printf "; floor %.2fx", r / f
  printf "\n" }'
