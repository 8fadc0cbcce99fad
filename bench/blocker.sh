#!/usr/bin/env bash
# Apply rate of the address blocker (parse, build, send, log line to a file)
# against the kernel's own tool in the same run, in a network namespace of
# its own: `ipset restore` of the same entries, and one `ipset add` process
# per entry (a smaller sample). Prints the median of a few rounds and the
# ratios; checks that every entry landed.
# Run by scripts/bench, which exports MOATLINE_BUILD (the optimised tree).
# Environment: BLOCKER_BENCH_COUNT (100000), BLOCKER_BENCH_SINGLE (500),
# BLOCKER_BENCH_ROUNDS (3).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${MOATLINE_BUILD:-$PWD/build}
bin=$build/bench/blocker_bench
count=${BLOCKER_BENCH_COUNT:-100000}
single=${BLOCKER_BENCH_SINGLE:-500}
rounds=${BLOCKER_BENCH_ROUNDS:-3}
[ -x "$bin" ] || { echo "missing $bin (build the optimised tree)" >&2; exit 1; }
[ "$count" -le 1000000 ] && [ "$single" -le "$count" ] || { echo "bad sizes" >&2; exit 1; }

ns=fwt-$$-bench
tmp=$(mktemp -d)
cleanup() {
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
inns() { timeout 600 ip netns exec "$ns" "$@"; }
now() { date +%s%N; }

# payloads, restore lines and the single-add sample for one family.
make_entries() {  # family
  python3 - "$1" "$count" "$tmp" <<'PY'
import sys
family, count, tmp = sys.argv[1], int(sys.argv[2]), sys.argv[3]
with open(f"{tmp}/{family}.payloads", "w") as p, open(f"{tmp}/{family}.restore", "w") as r:
    for i in range(count):
        if family == "inet":
            a = f"10.{(i >> 16) & 255}.{(i >> 8) & 255}.{i & 255}"
            p.write(a + "\n"); r.write(f"add blackhole4 {a}\n")
        else:
            p.write(f"2001:db8:{(i >> 16) & 0xffff:x}:{i & 0xffff:x}::1\n")
            r.write(f"add blackhole6 2001:db8:{(i >> 16) & 0xffff:x}:{i & 0xffff:x}::/64\n")
PY
  head -n "$single" "$tmp/$1.restore" | sed 's/^add [^ ]* //' >"$tmp/$1.single"
}

fresh_set() {  # set family
  inns ipset destroy "$1" 2>/dev/null || true
  inns ipset create "$1" hash:net family "$2" maxelem $((count * 2))
}

entries() {  # set
  inns ipset list -t "$1" | awk -F': ' '/^Number of entries/ {print $2}'
}

expect_entries() {  # set want what
  local got
  got=$(entries "$1")
  if [ "$got" != "$2" ]; then
    echo "$3: $got entries in $1, want $2" >&2
    exit 1
  fi
}

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

bench_family() {  # set family
  local set=$1 family=$2
  make_entries "$family"
  local b_all=() b_loop=() r_all=() a_all=()
  for ((round = 1; round <= rounds; round++)); do
    fresh_set "$set" "$family"
    local t0 t1 out
    t0=$(now)
    out=$(inns "$bin" "$tmp/$family.payloads" 2>"$tmp/blocker.log")
    t1=$(now)
    b_all+=($((t1 - t0)))
    b_loop+=("$(echo "$out" | awk '{print $2}')")
    expect_entries "$set" "$count" "blocker"
    local logged
    logged=$(grep -c ' was blocked$' "$tmp/blocker.log" || true)
    [ "$logged" = "$count" ] || { echo "blocker logged $logged lines, want $count" >&2; exit 1; }

    fresh_set "$set" "$family"
    t0=$(now)
    inns ipset restore <"$tmp/$family.restore"
    t1=$(now)
    r_all+=($((t1 - t0)))
    expect_entries "$set" "$count" "ipset restore"

    fresh_set "$set" "$family"
    t0=$(now)
    inns sh -c 'while read -r a; do ipset add "$1" "$a"; done' sh "$set" <"$tmp/$family.single"
    t1=$(now)
    a_all+=($((t1 - t0)))
    expect_entries "$set" "$single" "ipset add"
  done
  local b bl r a
  b=$(printf '%s\n' "${b_all[@]}" | median)
  bl=$(printf '%s\n' "${b_loop[@]}" | median)
  r=$(printf '%s\n' "${r_all[@]}" | median)
  a=$(printf '%s\n' "${a_all[@]}" | median)
  python3 - "$set" "$count" "$single" "$b" "$bl" "$r" "$a" <<'PY'
import sys
s, n, k, b, bl, r, a = sys.argv[1], *map(int, sys.argv[2:])
rate = lambda count, ns: count / (ns / 1e9)
print(f"{s}: {n} distinct entries, median of rounds")
print(f"  blocker (process)      {b / 1e6:9.1f} ms  {rate(n, b):12,.0f} entries/s")
print(f"  blocker (loop only)    {bl / 1e6:9.1f} ms  {rate(n, bl):12,.0f} entries/s")
print(f"  ipset restore          {r / 1e6:9.1f} ms  {rate(n, r):12,.0f} entries/s")
print(f"  ipset add x{k:<9}  {a / 1e6:9.1f} ms  {rate(k, a):12,.0f} entries/s")
print(f"  ratio blocker/ipset restore: {r / b:.2f}x (loop only {r / bl:.2f}x)")
print(f"  ratio blocker/ipset add:     {(a / k) / (b / n):.0f}x (loop only {(a / k) / (bl / n):.0f}x)")
PY
}

bench_family blackhole4 inet
bench_family blackhole6 inet6
