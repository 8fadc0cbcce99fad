#!/usr/bin/env bash
# Memory under slow request heads: SLOW_HEADS connections (1000) each send a
# request line and ~1 MiB of one header field and never end the head. Prints
# the daemon's resident memory before, while they are held (VmRSS, and the
# peak VmHWM), and the time an ordinary block request on a new connection
# takes meanwhile. Target: under 64 MiB resident with 1,000 such heads.
# Run by scripts/bench or alone (MOATLINE_BUILD: the optimised tree).
# Environment: SLOW_HEADS (1000), SLOW_HEAD_BYTES (1040000), SLOW_HEADS_SECONDS
# (sending time, 30).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${MOATLINE_BUILD:-$PWD/build}
count=${SLOW_HEADS:-1000}
bytes=${SLOW_HEAD_BYTES:-1040000}
secs=${SLOW_HEADS_SECONDS:-30}
[ -x "$build/firewall" ] || { echo "missing $build/firewall (build the optimised tree)" >&2; exit 1; }

. bench/host.sh
bench_host slowheads 1000000

sock=$tmp/redis.sock
ip netns exec "$ns" redis-server --port 0 --unixsocket "$sock" --unixsocketperm 777 --save '' \
  --appendonly no --dir "$tmp" --logfile "$tmp/redis.log" &
pids+=($!)
for _ in $(seq 100); do redis-cli -s "$sock" ping >/dev/null 2>&1 && break; sleep 0.05; done
env -i REDIS_HOST="$sock" ip netns exec "$ns" "$build/firewall" 2>"$tmp/firewall.log" &
fw=$!
pids+=($fw)
for _ in $(seq 100); do grep -q running "$tmp/firewall.log" 2>/dev/null && break; sleep 0.05; done

rss() { awk -v k="$1:" '$1 == k { printf "%.1f MiB", $2 / 1024 }' "/proc/$fw/status"; }
block_time() {
  inns curl -s -o /dev/null -w '%{http_code} in %{time_total}s' --max-time 10 \
    -H 'X-Real-IP: 198.51.100.9' http://127.0.0.1:1621/ || echo " (no answer)"
}
echo "slow heads: $count connections, $bytes bytes each, $secs s of sending"
echo "before: VmRSS $(rss VmRSS); block request $(block_time)"
mkfifo "$tmp/hold"
ip netns exec "$ns" python3 bench/slow_heads.py 1621 "$count" "$bytes" "$secs" 600 <"$tmp/hold" >"$tmp/slow.out" &
pids+=($!)
exec 3>"$tmp/hold"
for _ in $(seq $((secs * 10 + 300))); do [ -s "$tmp/slow.out" ] && break; sleep 0.1; done
echo "client: $(cat "$tmp/slow.out")"
echo "held: VmRSS $(rss VmRSS), peak VmHWM $(rss VmHWM); block request $(block_time)"
echo "target: VmRSS under 64 MiB"
exec 3>&-
