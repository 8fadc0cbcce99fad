#!/usr/bin/env bash
# The cost of a block, end to end, in one run: block requests per second at
# 20 and 64 keep-alive connections (wrk, one thread) and the serving
# process's CPU per block request, for
#  - the daemon (subscribed to its own channel, so each request also costs
#    it the delivery, the netlink add and the "was blocked" line);
#  - the floor (bench/floor/floor.c, built in the optimised tree), the least
#    a single-threaded C epoll loop must do for the same job; FLOOR names
#    another floor program to run in its place;
#  - nginx with the Lua module (2 workers): PUBLISH over a keep-alive
#    cosocket pool of 20 per worker, one line per request in its error log;
#  - with MOATLINE_BASE_BUILD set to another optimised tree (an earlier
#    commit built elsewhere), that tree's daemon: the previous build.
# Redis runs on a Unix socket in a network namespace of its own, with the
# sets "blackhole4"/"blackhole6". Contenders run one after the other on port
# 1621. Then, for the daemon (and the previous build), the system calls per
# request under `strace -c -f` during a short wrk run.
# Prints each figure with its ratio to the floor and to nginx+Lua, and the
# targets: requests/s >= 0.95x the floor and >= 1.5x nginx+Lua; CPU per
# request <= 1.15x the floor's.
# Run by scripts/bench (MOATLINE_BUILD: the optimised tree).
# Environment: BLOCK_BENCH_SECONDS (each wrk run, 5), BLOCK_BENCH_STRACE
# (seconds of the strace run, 2; 0 skips it).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${MOATLINE_BUILD:-$PWD/build}
base=${MOATLINE_BASE_BUILD:-}
secs=${BLOCK_BENCH_SECONDS:-5}
strace_secs=${BLOCK_BENCH_STRACE:-2}
floor=${FLOOR:-$build/bench/floor}
[ -x "$build/firewall" ] || { echo "missing $build/firewall (build the optimised tree)" >&2; exit 1; }
[ -z "$base" ] || [ -x "$base/firewall" ] || { echo "missing $base/firewall" >&2; exit 1; }
for tool in wrk nginx redis-server redis-cli; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/bench installs it)" >&2; exit 1; }
done
lua_module=/usr/lib/nginx/modules/ngx_http_lua_module.so
ndk_module=/usr/lib/nginx/modules/ndk_http_module.so

. bench/host.sh
bench_host block 1000000

sock=$tmp/redis.sock
ip netns exec "$ns" redis-server --port 0 --unixsocket "$sock" --unixsocketperm 777 --save '' \
  --appendonly no --dir "$tmp" --logfile "$tmp/redis.log" &
pids+=($!)
for _ in $(seq 100); do redis-cli -s "$sock" ping >/dev/null 2>&1 && break; sleep 0.05; done

[ -x "$floor" ] || { echo "missing $floor (build the optimised tree)" >&2; exit 1; }
have_nginx=0
[ -f "$lua_module" ] && [ -f "$ndk_module" ] && have_nginx=1
[ $have_nginx -eq 1 ] || echo "nginx+Lua: libnginx-mod-http-lua missing" >&2

cat >"$tmp/block.lua" <<'LUA'
wrk.headers["X-Real-IP"] = "203.0.113.7"
LUA
mkdir -p "$tmp/nginx"
cat >"$tmp/nginx.conf" <<CONF
load_module $ndk_module;
load_module $lua_module;
worker_processes 2;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/nginx.log notice;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx;
  proxy_temp_path $tmp/nginx;
  fastcgi_temp_path $tmp/nginx;
  uwsgi_temp_path $tmp/nginx;
  scgi_temp_path $tmp/nginx;
  server {
    listen 127.0.0.1:1621 backlog=4096;
    keepalive_requests 1000000;
    location / {
      content_by_lua_block {
        local ip = ngx.var.http_x_real_ip or ""
        local r = ngx.socket.tcp()
        r:settimeouts(3000, 3000, 3000)
        local ok = r:connect("unix:$sock", { pool = "redis", pool_size = 20 })
        if ok then
          local sent = r:send("*3\r\n\$7\r\npublish\r\n\$9\r\nblackhole\r\n\$" .. #ip .. "\r\n" .. ip .. "\r\n")
          if sent and r:receive("*l") then r:setkeepalive(60000) else r:close() end
        end
        ngx.log(ngx.NOTICE, "All firewalls was notified about blocking ", ip, " ip address")
        ngx.status = 444
        ngx.header["Content-Length"] = 0
        ngx.send_headers()
      }
    }
  }
}
CONF

# The PIDs of a process and its children (nginx's workers).
family() { echo "$1" $(ps --ppid "$1" -o pid= 2>/dev/null); }
# Clock ticks of user and system time of the given processes together.
ticks() {
  local t=0 p f
  for p in "$@"; do
    f=$(cut -d' ' -f14,15 "/proc/$p/stat" 2>/dev/null) || continue
    t=$((t + ${f% *} + ${f#* }))
  done
  echo $t
}
hz=$(getconf CLK_TCK)

started=""
start() {  # name: starts the contender on 1621, sets $started to its PID
  case $1 in
    floor) ip netns exec "$ns" "$floor" "$sock" 1621 20 2>"$tmp/$1.log" & ;;
    nginx) ip netns exec "$ns" nginx -c "$tmp/nginx.conf" -e "$tmp/nginx.log" 2>"$tmp/$1.log" & ;;
    firewall) ip netns exec "$ns" env REDIS_HOST="$sock" "$build/firewall" 2>"$tmp/$1.log" & ;;
    previous) ip netns exec "$ns" env REDIS_HOST="$sock" "$base/firewall" 2>"$tmp/$1.log" & ;;
  esac
  started=$!
  pids+=("$started")
  for _ in $(seq 100); do
    [ -n "$(inns ss -Hltn 'sport = :1621')" ] && break
    sleep 0.05
  done
  sleep 0.3  # the subscription is set up
}
stop() {  # pid
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  for _ in $(seq 100); do
    [ -z "$(inns ss -Hltn 'sport = :1621')" ] && break
    sleep 0.05
  done
}
# Runs wrk; prints "requests/s requests".
wrk_run() {  # connections seconds
  inns wrk -t 1 -c "$1" -d "${2}s" -s "$tmp/block.lua" http://127.0.0.1:1621/ |
    awk '/requests in/ {n = $1} /^Requests\/sec:/ {r = $2} END {print r, n}'
}

contenders=()
contenders+=(floor)
[ -n "$base" ] && contenders+=(previous)
contenders+=(firewall)
[ $have_nginx -eq 1 ] && contenders+=(nginx)

declare -A rps cpu calls
for who in "${contenders[@]}"; do
  start "$who"
  pid=$started
  for c in 20 64; do
    procs=$(family "$pid")
    t0=$(ticks $procs)
    read -r r n < <(wrk_run "$c" "$secs")
    t1=$(ticks $procs)
    rps[$who,$c]=$r
    cpu[$who,$c]=$(awk -v d=$((t1 - t0)) -v hz="$hz" -v n="$n" 'BEGIN {
      printf "%.1f", (n > 0 ? d / hz / n * 1e6 : 0) }')
  done
  if [ "$strace_secs" != 0 ] && { [ "$who" = firewall ] || [ "$who" = previous ]; } &&
    command -v strace >/dev/null; then
    strace -c -f -p "$pid" -o "$tmp/$who.strace" &
    st=$!
    sleep 0.5
    read -r r n < <(wrk_run 20 "$strace_secs")
    # Every request's delivery and add is counted: strace stops only once
    # the daemon has blocked as many as it was asked to (at most 10 s on).
    for _ in $(seq 200); do
      [ "$(grep -c ' was blocked$' "$tmp/$who.log" || true)" -ge \
        "$(grep -c '^.* was notified about blocking ' "$tmp/$who.log" || true)" ] && break
      sleep 0.05
    done
    kill -INT "$st" 2>/dev/null || true
    wait "$st" 2>/dev/null || true
    calls[$who]=$(awk -v n="$n" '
      $NF ~ /^(futex|sendto|recvfrom|write|writev|epoll_wait|read|sendmsg|recvmsg)$/ {
        c = ($4 ~ /^[0-9]+$/) ? $4 : 0; per[$NF] = c }
      / total$/ {t = $4}
      END {
        printf "%.1f per request:", (n > 0 ? t / n : 0)
        for (k in per) printf " %s %.2f", k, per[k] / n }' "$tmp/$who.strace")
  fi
  stop "$pid"
done

ratio() {  # a b
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "-"; else printf "%.2fx", a / b }'
}
printf '%-10s %12s %12s %14s %14s\n' who "req/s 20" "req/s 64" "CPU/req 20" "CPU/req 64"
for who in "${contenders[@]}"; do
  printf '%-10s %12.0f %12.0f %12s µs %12s µs\n' "$who" "${rps[$who,20]}" "${rps[$who,64]}" \
    "${cpu[$who,20]}" "${cpu[$who,64]}"
done
echo "targets (firewall):"
for c in 20 64; do
  f=${rps[firewall,$c]}
  echo "  req/s at $c vs floor:      $(ratio "$f" "${rps[floor,$c]}") (target >= 0.95x)"
  [ $have_nginx -eq 1 ] && echo "  req/s at $c vs nginx+Lua:  $(ratio "$f" "${rps[nginx,$c]}") (target >= 1.5x)"
  echo "  CPU/req at $c vs floor:    $(ratio "${cpu[firewall,$c]}" "${cpu[floor,$c]}") (target <= 1.15x)"
  [ -n "$base" ] && echo "  vs previous build at $c: req/s $(ratio "$f" "${rps[previous,$c]}"), CPU/req $(ratio "${cpu[firewall,$c]}" "${cpu[previous,$c]}")"
done
for who in previous firewall; do
  [ -n "${calls[$who]:-}" ] && echo "syscalls ($who): ${calls[$who]}"
done
blocked=$(cat "$tmp"/firewall.log "$tmp"/previous.log 2>/dev/null | grep -c ' was blocked$' || true)
echo "daemon logs: $blocked \"was blocked\" lines"
