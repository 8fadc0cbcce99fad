#!/usr/bin/env bash
# The whole block-request endpoint with Redis: requests per second through
# the daemon (HTTP in, PUBLISH out, 444 back) at 20 and 64 connections,
# side by side in the same run with
#  - redis-benchmark -P 1 PUBLISH at the same concurrency: the ceiling for
#    one command per pooled connection, and
#  - webdis (an HTTP-to-Redis gateway) answering GET /PUBLISH/blackhole/ADDR.
# Everything runs in a network namespace of its own with a redis-server the
# script starts on that namespace's loopback; the daemon stays subscribed
# throughout, so every publish of every contender is also delivered to it.
# Run by scripts/bench (MOATLINE_BUILD: the optimised tree).
# Environment: ENDPOINT_BENCH_SECONDS (10), ENDPOINT_BENCH_REQUESTS (200000).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${MOATLINE_BUILD:-$PWD/build}
fw=$build/firewall
secs=${ENDPOINT_BENCH_SECONDS:-10}
requests=${ENDPOINT_BENCH_REQUESTS:-200000}
[ -x "$fw" ] || { echo "missing $fw (build the optimised tree)" >&2; exit 1; }
for tool in wrk webdis redis-benchmark redis-server; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/bench installs it)" >&2; exit 1; }
done

. bench/host.sh
bench_host endpoint 1000000

# Background processes are started with `ip netns exec` itself, not through
# the function, so that $! is the process to kill.
ip netns exec "$ns" redis-server --port 6379 --bind 127.0.0.1 --save '' --appendonly no --dir "$tmp" \
  --logfile "$tmp/redis.log" &
pids+=($!)
for _ in $(seq 100); do inns redis-cli ping >/dev/null 2>&1 && break; sleep 0.05; done

ip netns exec "$ns" env REDIS_HOST=127.0.0.1:6379 "$fw" 2>"$tmp/firewall.log" &
pids+=($!)
cat >"$tmp/webdis.json" <<JSON
{ "redis_host": "127.0.0.1", "redis_port": 6379, "http_host": "127.0.0.1", "http_port": 7379,
  "threads": 1, "pool_size": 64, "daemonize": false, "verbosity": 0,
  "logfile": "$tmp/webdis.log" }
JSON
ip netns exec "$ns" webdis "$tmp/webdis.json" &
pids+=($!)
for _ in $(seq 100); do
  [ -n "$(inns ss -Hltn 'sport = :1621')" ] && [ -n "$(inns ss -Hltn 'sport = :7379')" ] && break
  sleep 0.1
done

cat >"$tmp/block.lua" <<'LUA'
wrk.headers["X-Real-IP"] = "203.0.113.7"
LUA

wrk_rps() {  # connections url [script]
  local args=(-t 1 -c "$1" -d "${secs}s" --latency)
  [ $# -ge 3 ] && args+=(-s "$3")
  inns wrk "${args[@]}" "$2" | awk '/^Requests\/sec:/ {print $2}'
}
bench_rps() {  # connections
  inns redis-benchmark -h 127.0.0.1 -p 6379 -c "$1" -n "$requests" -P 1 -q \
    publish blackhole 203.0.113.7 | tr '\r' '\n' | grep -o '[0-9.]* requests per second' |
    tail -1 | awk '{print $1}'
}

printf '%-6s %14s %14s %14s %10s %10s\n' conns firewall redis-bench webdis fw/rb fw/webdis
for c in 20 64; do
  fw_rps=$(wrk_rps "$c" http://127.0.0.1:1621/ "$tmp/block.lua")
  rb_rps=$(bench_rps "$c")
  wd_rps=$(wrk_rps "$c" http://127.0.0.1:7379/PUBLISH/blackhole/203.0.113.7)
  awk -v c="$c" -v f="$fw_rps" -v r="$rb_rps" -v w="$wd_rps" 'BEGIN {
    printf "%-6s %14.0f %14.0f %14.0f %10.2f %10.2f\n", c, f, r, w, f / r, f / w }'
done
lines=$(grep -c 'was blocked' "$tmp/firewall.log" || true)
echo "daemon log: $lines \"was blocked\" lines; targets: fw/rb >= 0.8, fw/webdis >= 1.0"
