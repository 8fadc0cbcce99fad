#!/usr/bin/env bash
# PUBLISH throughput of the Redis client against redis-benchmark, in the same
# run, on the same redis-server (started here on a free loopback port,
# without persistence), at 20 and 64 concurrent callers: redis_bench runs
# that many coroutines on one I/O thread through the client's pool (20
# connections on two processors; callers beyond the pool wait for a slot),
# redis-benchmark as many connections with one request in flight each
# (-P 1). Alternating rounds; prints the medians and the ratios (target: at
# least 0.9).
# Run by scripts/bench, which exports MOATLINE_BUILD (the optimised tree).
# Environment: REDIS_BENCH_COUNT (200000), REDIS_BENCH_ROUNDS (3).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${MOATLINE_BUILD:-$PWD/build}
bin=$build/bench/redis_bench
count=${REDIS_BENCH_COUNT:-200000}
rounds=${REDIS_BENCH_ROUNDS:-3}
[ -x "$bin" ] || { echo "missing $bin (build the optimised tree)" >&2; exit 1; }
[ "$count" -ge 1000 ] && [ "$count" -le 5000000 ] || { echo "bad REDIS_BENCH_COUNT" >&2; exit 1; }
[ "$rounds" -ge 1 ] && [ "$rounds" -le 15 ] || { echo "bad REDIS_BENCH_ROUNDS" >&2; exit 1; }

tmp=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill -9 "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no --daemonize no \
  --dir "$tmp" --logfile "$tmp/redis.log" &
server_pid=$!
for _ in $(seq 100); do
  redis-cli -p "$port" ping >/dev/null 2>&1 && break
  sleep 0.05
done
redis-cli -p "$port" ping >/dev/null

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

ours() {  # callers
  timeout 600 "$bin" "127.0.0.1:$port" "$1" "$count" blackhole 203.0.113.7 | awk '{print $3}'
}

theirs() {  # connections
  timeout 600 redis-benchmark -h 127.0.0.1 -p "$port" -c "$1" -n "$count" -P 1 --csv \
    publish blackhole 203.0.113.7 | awk -F'","' 'NR == 2 {print $2}'
}

printf '%-8s %14s %18s %7s\n' callers "client cmd/s" "redis-benchmark" ratio
status=0
for callers in 20 64; do
  a=() b=()
  for ((round = 1; round <= rounds; round++)); do
    a+=("$(ours "$callers")")
    b+=("$(theirs "$callers")")
  done
  ma=$(printf '%s\n' "${a[@]}" | median)
  mb=$(printf '%s\n' "${b[@]}" | median)
  ratio=$(awk -v a="$ma" -v b="$mb" 'BEGIN {printf "%.2f", a / b}')
  printf '%-8s %14.0f %18.0f %7s\n' "$callers" "$ma" "$mb" "$ratio"
  awk -v r="$ratio" 'BEGIN {exit !(r >= 0.9)}' || status=1
done
[ $status -eq 0 ] || echo "below the 0.9 target" >&2
exit 0
