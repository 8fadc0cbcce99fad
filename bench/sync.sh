#!/usr/bin/env bash
# The fleet's record, in one run and one network namespace:
#  - sync: SYNC_BENCH_COUNT recorded members (moatline:blocks, filled
#    beforehand) brought into an empty blackhole4 by `moatlinectl sync`, the
#    Redis read included, beside `ipset restore` of the same entries from a
#    file into the same emptied set; alternating rounds, best of each. Prints
#    both rates, their ratio (target: sync at least 1.5x restore's rate) and
#    the sync's peak resident memory (target: under 64 MiB).
#  - record: RECORD_BENCH_COUNT distinct addresses published in one pipelined
#    burst (redis-cli --pipe) to a recorder and a daemon subscribed side by
#    side: the time until the last one is recorded beside the time until the
#    daemon's set holds them all, and what the record costs Redis per member
#    (MEMORY USAGE of the key, and used_memory before and after).
# Run by scripts/bench (MOATLINE_BUILD: the optimised tree).
# Environment: SYNC_BENCH_COUNT (1000000), RECORD_BENCH_COUNT (100000),
# SYNC_BENCH_ROUNDS (2).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${MOATLINE_BUILD:-$PWD/build}
count=${SYNC_BENCH_COUNT:-1000000}
burst=${RECORD_BENCH_COUNT:-100000}
rounds=${SYNC_BENCH_ROUNDS:-2}
for b in firewall moatlinectl; do
  [ -x "$build/$b" ] || { echo "missing $build/$b (build the optimised tree)" >&2; exit 1; }
done
[[ $count =~ ^[0-9]+$ ]] && [ "$count" -ge 1000 ] && [ "$count" -le 4000000 ] ||
  { echo "SYNC_BENCH_COUNT: 1000 to 4000000" >&2; exit 2; }
[[ $burst =~ ^[0-9]+$ ]] && [ "$burst" -ge 1000 ] && [ "$burst" -le 1000000 ] ||
  { echo "RECORD_BENCH_COUNT: 1000 to 1000000" >&2; exit 2; }
[[ $rounds =~ ^[0-9]+$ ]] && [ "$rounds" -ge 1 ] && [ "$rounds" -le 5 ] ||
  { echo "SYNC_BENCH_ROUNDS: 1 to 5" >&2; exit 2; }

. bench/host.sh
bench_host sync $((count > burst ? count : burst))

sock=$tmp/redis.sock
ip netns exec "$ns" redis-server --port 0 --unixsocket "$sock" --unixsocketperm 700 --save '' \
  --appendonly no --dir "$tmp" --logfile "$tmp/redis.log" &
pids+=($!)
for _ in $(seq 100); do redis-cli -s "$sock" ping >/dev/null 2>&1 && break; sleep 0.05; done
rcli() { redis-cli -s "$sock" "$@"; }
printf 'REDIS_HOST=%s\n' "$sock" >"$tmp/env"
ctl() { inns "$build/moatlinectl" --env-file "$tmp/env" "$@"; }

now() { date +%s%N; }
in_set() { inns ipset list "$1" -t | awk '/^Number of entries:/ {print $4}'; }
used_memory() { rcli info memory | tr -d '\r' | sed -n 's/^used_memory://p'; }
# Waits until `$1` prints at least $2 (at most 120 s); prints the ns since $3.
wait_for() {  # command count t0
  local deadline=$(($3 + 120000000000))
  until [ "$($1)" -ge "$2" ]; do
    [ "$(now)" -lt "$deadline" ] || { echo "$1: not $2 within 120 s" >&2; exit 1; }
    sleep 0.005
  done
  echo $(($(now) - $3))
}

# --- sync ---------------------------------------------------------------
# COUNT distinct addresses in 10.0.0.0/8, recorded over the last minutes of
# the server's clock (ZADD, 1000 a command) and as `ipset restore` lines.
server_ms=$(rcli time | tr -d '\r' | awk 'NR == 1 {s = $1} NR == 2 {printf "%.0f", s * 1000 + int($1 / 1000)}')
python3 - "$count" "$tmp" "$server_ms" <<'PY'
import sys
n, tmp, now = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
def addr(i):
    return "10.%d.%d.%d" % (i >> 16 & 255, i >> 8 & 255, i & 255)
with open(tmp + "/record.resp", "wb") as z, open(tmp + "/restore.txt", "w") as r:
    for start in range(0, n, 1000):
        batch = range(start, min(n, start + 1000))
        args = [b"ZADD", b"moatline:blocks"]
        for i in batch:
            args += [b"%d" % (now - n + i), addr(i).encode()]
        z.write(b"*%d\r\n" % len(args) + b"".join(b"$%d\r\n%s\r\n" % (len(a), a) for a in args))
    for i in range(n):
        r.write("add blackhole4 %s\n" % addr(i))
PY
rcli --pipe <"$tmp/record.resp" >/dev/null
[ "$(rcli zcard moatline:blocks)" = "$count" ] || { echo "record not filled" >&2; exit 1; }

best_sync="" best_restore="" peak_kib=0
for round in $(seq "$rounds"); do
  inns ipset flush blackhole4
  rm -rf "$tmp/state"
  mkdir "$tmp/state"
  t0=$(now)
  ctl sync --state-dir "$tmp/state" --since 1d >"$tmp/sync.out" 2>&1 ||
    { cat "$tmp/sync.out" >&2; echo "sync failed" >&2; exit 1; }
  t1=$(now)
  [ "$(in_set blackhole4)" = "$count" ] || { cat "$tmp/sync.out" >&2; echo "sync left entries out" >&2; exit 1; }
  # The same once more under GNU time for its peak resident memory (the
  # timed run above carries no measuring wrapper).
  inns ipset flush blackhole4
  rm -rf "$tmp/state"/*
  inns /usr/bin/time -f %M -o "$tmp/rss" "$build/moatlinectl" --env-file "$tmp/env" \
    sync --state-dir "$tmp/state" --since 1d >/dev/null 2>&1
  kib=$(cat "$tmp/rss")
  [ "$kib" -gt "$peak_kib" ] && peak_kib=$kib

  inns ipset flush blackhole4
  t2=$(now)
  inns ipset restore <"$tmp/restore.txt"
  t3=$(now)
  [ "$(in_set blackhole4)" = "$count" ] || { echo "ipset restore left entries out" >&2; exit 1; }
  s=$((t1 - t0)) r=$((t3 - t2))
  [ -z "$best_sync" ] || [ "$s" -lt "$best_sync" ] && best_sync=$s
  [ -z "$best_restore" ] || [ "$r" -lt "$best_restore" ] && best_restore=$r
done
echo "moatlinectl sync output (last round):"
sed 's/^/  /' "$tmp/sync.out"
awk -v n="$count" -v s="$best_sync" -v r="$best_restore" -v k="$peak_kib" -v rounds="$rounds" 'BEGIN {
  printf "%d recorded members into an empty set, best of %d:\n", n, rounds
  printf "  moatlinectl sync (Redis read included): %8.1f ms  %10.0f entries/s\n", s / 1e6, n / (s / 1e9)
  printf "  ipset restore from a file:              %8.1f ms  %10.0f entries/s\n", r / 1e6, n / (r / 1e9)
  printf "  sync %.2fx restore'"'"'s rate (target >= 1.5x); peak resident memory %.1f MiB (target < 64 MiB)\n",
    r / s, k / 1024 }'

# --- record -------------------------------------------------------------
rcli del moatline:blocks moatline:unblocks >/dev/null
inns ipset flush blackhole4
python3 - "$burst" "$tmp" <<'PY'
import sys
n, tmp = int(sys.argv[1]), sys.argv[2]
with open(tmp + "/publish.resp", "wb") as p:
    for i in range(n):
        a = ("172.%d.%d.%d" % (16 + (i >> 16 & 15), i >> 8 & 255, i & 255)).encode()
        p.write(b"*3\r\n$7\r\npublish\r\n$9\r\nblackhole\r\n$%d\r\n%s\r\n" % (len(a), a))
PY
mem0=$(used_memory)
ctl record >"$tmp/recorder.log" 2>&1 &
pids+=($!)
ip netns exec "$ns" env REDIS_HOST="$sock" "$build/firewall" 2>"$tmp/firewall.log" &
pids+=($!)
for _ in $(seq 200); do
  [ "$(rcli pubsub numsub blackhole | tail -1)" = 2 ] && break
  sleep 0.05
done
[ "$(rcli pubsub numsub blackhole | tail -1)" = 2 ] || { echo "recorder and daemon not subscribed" >&2; exit 1; }
recorded() { rcli zcard moatline:blocks; }
in_blackhole4() { in_set blackhole4; }
t0=$(now)
rcli --pipe <"$tmp/publish.resp" >/dev/null
# Both are watched from the same start; whichever finishes first is polled
# alongside the other.
(wait_for recorded "$burst" "$t0" >"$tmp/t.record") &
watcher=$!
d=$(wait_for in_blackhole4 "$burst" "$t0")
wait "$watcher" || { cat "$tmp/recorder.log" >&2; exit 1; }
rec=$(cat "$tmp/t.record")
[ "$(recorded)" = "$burst" ] || { echo "the recorder kept $(recorded) of $burst" >&2; exit 1; }
mem1=$(used_memory)
usage=$(rcli memory usage moatline:blocks samples 0)
awk -v n="$burst" -v rec="$rec" -v d="$d" -v u="$usage" -v m=$((mem1 - mem0)) 'BEGIN {
  printf "%d addresses published in one pipelined burst:\n", n
  printf "  recorded, the last one after:   %8.1f ms  %10.0f members/s\n", rec / 1e6, n / (rec / 1e9)
  printf "  the daemon'"'"'s set holds all after: %8.1f ms  %10.0f entries/s\n", d / 1e6, n / (d / 1e9)
  printf "  record / daemon: %.2fx the time\n", rec / d
  printf "record in Redis: %.0f bytes per member (MEMORY USAGE), %.0f bytes per member (used_memory)\n",
    u / n, m / n }'
