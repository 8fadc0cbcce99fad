#!/usr/bin/env bash
# The HTTP server against real peers, in the same run:
#  1. requests per second with wrk (64 connections, one thread) on the
#     server with a trivial handler, beside nginx (one worker, "return 204");
#     target: at least 0.9 of nginx;
#  2. resident memory idle and with 10,000 idle keep-alive connections, each
#     served one request first, beside nginx and webdis holding the same;
#     target: under 1 KiB per connection.
# With MOATLINE_BASE_BUILD set to another optimised tree (an earlier commit
# built elsewhere), its server runs beside ours in both parts, so a change
# is measured against the previous build in the same run.
# Every peer is started here with a temporary configuration on a free
# loopback port and stopped by its PID; nothing else is touched.
# Environment: MOATLINE_BUILD (the optimised tree, default ./build),
# BENCH_SECONDS (each wrk run, default 10), BENCH_CONNS (default 10000).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${MOATLINE_BUILD:-$PWD/build}
server_bin=$build/bench/http_bench_server
base_bin=${MOATLINE_BASE_BUILD:+$MOATLINE_BASE_BUILD/bench/http_bench_server}
seconds=${BENCH_SECONDS:-10}
conns=${BENCH_CONNS:-10000}
for tool in wrk nginx webdis redis-server python3; do
  command -v "$tool" >/dev/null || { echo "http: $tool is missing (scripts/install-deps wrk nginx webdis)"; exit 1; }
done
[ -x "$server_bin" ] || { echo "http: $server_bin is missing (scripts/build release)"; exit 1; }
[ -z "$base_bin" ] || [ -x "$base_bin" ] || { echo "http: $base_bin is missing"; exit 1; }

tmp=$(mktemp -d /tmp/moatline-bench-http.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# Descriptors for 10,000 connections and some to spare, for the servers
# started below and the holding client.
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt $((conns + 100)) ]; then
  echo "http: the limit on open files ($(ulimit -n)) is below $((conns + 100))"
  exit 1
fi

# Two cores: the server on one, the load on the other.
pin_server=() pin_load=()
if command -v taskset >/dev/null && [ "$(nproc)" -ge 2 ]; then
  pin_server=(taskset -c 0) pin_load=(taskset -c 1)
fi

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {  # port: waits up to 10 s until it accepts
  python3 - "$1" <<'EOF'
import socket, sys, time
end = time.monotonic() + 10
while time.monotonic() < end:
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.05)
sys.exit(1)
EOF
}

rss_kb() {  # pids...: their resident memory summed, in KiB
  local total=0 p kb
  for p in "$@"; do
    kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}

family() {  # pid: it and its children
  echo "$1" $(ps -o pid= --ppid "$1" 2>/dev/null || true)
}

start_moatline() {  # port [binary]
  "${pin_server[@]}" "${2:-$server_bin}" "127.0.0.1:$1" >"$tmp/moatline.out" 2>&1 &
  pids+=($!)
  last=$!
  wait_port "$1"
}

start_nginx() {  # port
  mkdir -p "$tmp/nginx"
  cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes 1;
worker_rlimit_nofile $((conns + 1000));
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections $((conns + 1000)); }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$1;
    location / { return 204; }
  }
}
EOF
  "${pin_server[@]}" nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" &
  pids+=($!)
  last=$!
  wait_port "$1"
}

start_webdis() {  # port: webdis and the redis-server it talks to
  local redis_port
  redis_port=$(free_port)
  redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no \
    --daemonize no --logfile "$tmp/redis.log" &
  pids+=($!)
  wait_port "$redis_port"
  cat >"$tmp/webdis.json" <<EOF
{"redis_host": "127.0.0.1", "redis_port": $redis_port, "http_host": "127.0.0.1",
 "http_port": $1, "threads": 1, "daemonize": false, "database": 0,
 "verbosity": 0, "logfile": "$tmp/webdis.log"}
EOF
  "${pin_server[@]}" webdis "$tmp/webdis.json" &
  pids+=($!)
  last=$!
  wait_port "$1"
}

stop() {  # pid
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

requests_per_second() {  # port path
  "${pin_load[@]}" timeout $((seconds + 30)) wrk -t1 -c64 -d"${seconds}s" \
    "http://127.0.0.1:$1$2" | awk '/^Requests\/sec:/ {printf "%d", $2}'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# 1. Throughput: each server warmed for 2 s, then measured twice, in turn.
port=$(free_port)
start_moatline "$port"
m_pid=$last
nport=$(free_port)
start_nginx "$nport"
n_pid=$last
bport=""
if [ -n "$base_bin" ]; then
  bport=$(free_port)
  start_moatline "$bport" "$base_bin"
  b_pid=$last
  "${pin_load[@]}" timeout 30 wrk -t1 -c64 -d2s "http://127.0.0.1:$bport/" >/dev/null
fi
"${pin_load[@]}" timeout 30 wrk -t1 -c64 -d2s "http://127.0.0.1:$port/" >/dev/null
"${pin_load[@]}" timeout 30 wrk -t1 -c64 -d2s "http://127.0.0.1:$nport/" >/dev/null
best_m=0 best_n=0 best_b=0
for round in 1 2; do
  m=$(requests_per_second "$port" /)
  n=$(requests_per_second "$nport" /)
  b=""
  [ -n "$bport" ] && b=$(requests_per_second "$bport" /)
  echo "http: round $round: moatline $m requests/s, nginx $n requests/s${b:+, previous build $b requests/s}"
  [ "${m:-0}" -gt "$best_m" ] && best_m=$m
  [ "${n:-0}" -gt "$best_n" ] && best_n=$n
  [ "${b:-0}" -gt "$best_b" ] && best_b=$b
done
stop "$m_pid"
stop "$n_pid"
[ -n "$bport" ] && stop "$b_pid"
echo "http: requests/s (wrk -t1 -c64, best of 2 x ${seconds}s): moatline $best_m, nginx $best_n," \
  "ratio $(ratio "$best_m" "$best_n") (target >= 0.9)"
[ -n "$bport" ] && echo "http: requests/s against the previous build: $best_m / $best_b," \
  "ratio $(ratio "$best_m" "$best_b")"

# 2. Memory: a fresh instance of each, idle, then holding the connections.
hold() {  # name port path pids-of-server...
  local name=$1 port=$2 path=$3
  shift 3
  sleep 0.5
  local idle
  idle=$(rss_kb "$@")
  local out="$tmp/hold-$name.out"
  : >"$out"
  python3 bench/http_hold.py "$port" "$conns" "$path" 120 >"$out" 2>&1 </dev/null &
  local holder=$!
  pids+=($holder)
  local waited=0
  while ! grep -q -E '^(held|failed)' "$out" 2>/dev/null && [ $waited -lt 1300 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  if ! grep -q '^held' "$out"; then
    echo "http: $name: $(cat "$out")"
    stop "$holder"
    return 1
  fi
  sleep 0.5
  local busy
  busy=$(rss_kb "$@")
  stop "$holder"
  local per=$(((busy - idle) * 1024 / conns))
  echo "http: $name: RSS idle $((idle / 1024)) MiB ($idle KiB), with $conns connections" \
    "$((busy / 1024)) MiB ($busy KiB): $per bytes per connection"
  eval "per_$name=$per idle_$name=$idle"
}

port=$(free_port)
start_moatline "$port"
hold moatline "$port" / $last
stop "$last"

if [ -n "$base_bin" ]; then
  port=$(free_port)
  start_moatline "$port" "$base_bin"
  hold previous "$port" / $last
  stop "$last"
fi

port=$(free_port)
start_nginx "$port"
hold nginx "$port" / $(family "$last")
stop "$last"

port=$(free_port)
start_webdis "$port"
hold webdis "$port" /PING $last
stop "$last"

echo "http: bytes per idle connection: moatline ${per_moatline:-?}, nginx ${per_nginx:-?}," \
  "webdis ${per_webdis:-?}; moatline/nginx $(ratio "${per_moatline:-0}" "${per_nginx:-0}")," \
  "moatline/webdis $(ratio "${per_moatline:-0}" "${per_webdis:-0}") (target < 1024 bytes)"
[ -n "$base_bin" ] && echo "http: bytes per idle connection against the previous build:" \
  "${per_moatline:-?} / ${per_previous:-?}, ratio $(ratio "${per_moatline:-0}" "${per_previous:-0}")"
echo "http: idle RSS: moatline ${idle_moatline:-?} KiB, nginx ${idle_nginx:-?} KiB (master and" \
  "worker), webdis ${idle_webdis:-?} KiB"
