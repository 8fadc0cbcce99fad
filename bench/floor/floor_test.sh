#!/usr/bin/env bash
# The floor does the daemon's job: in a network namespace of its own with the
# two sets, the kernel acknowledges each of its add requests (the same bytes
# its loop sends, with NLM_F_ACK) and refuses one for a missing set; then a
# block request to the running floor is answered 444 and its address lands
# in the set through PUBLISH and the subscription. Exit status 77 (skipped)
# when not root.
# Usage: floor_test.sh PATH-TO-FLOOR
set -euo pipefail
floor=$1
[ "$(id -u)" -eq 0 ] || { echo "needs root" >&2; exit 77; }
for tool in redis-server redis-cli curl ipset; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

ns="mlfloor-$$"
tmp=$(mktemp -d /tmp/moatline-floor.XXXXXX)
pids=()
cleanup() {
  set +e
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  ip netns del "$ns" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
inns() { ip netns exec "$ns" "$@"; }

ip netns add "$ns"
ip -n "$ns" link set lo up
inns ipset create blackhole4 hash:net family inet
inns ipset create blackhole6 hash:net family inet6

# entry, set, member that `ipset test` then finds
while read -r entry set member; do
  inns "$floor" --add "$entry" || fail "the kernel refused the add of $entry"
  inns ipset test "$set" "$member" 2>/dev/null || fail "$entry: $member is not in $set"
done <<'CASES'
203.0.113.7 blackhole4 203.0.113.7
10.0.0.0/8 blackhole4 10.200.1.1
2001:db8::1 blackhole6 2001:db8::ffff
::ffff:192.0.2.1 blackhole6 ::ffff:192.0.2.1
CASES
inns ipset destroy blackhole6
if inns "$floor" --add 2001:db8::2 2>/dev/null; then fail "an add to a missing set was acknowledged"; fi
inns ipset create blackhole6 hash:net family inet6

sock=$tmp/redis.sock
ip netns exec "$ns" redis-server --port 0 --unixsocket "$sock" --save '' --appendonly no --dir "$tmp" \
  --logfile "$tmp/redis.log" &
pids+=($!)
for _ in $(seq 100); do redis-cli -s "$sock" ping >/dev/null 2>&1 && break; sleep 0.05; done
ip netns exec "$ns" "$floor" "$sock" 1621 4 2>"$tmp/floor.log" &
pids+=($!)
for _ in $(seq 100); do
  [ "$(redis-cli -s "$sock" pubsub numsub blackhole | tail -n 1)" = 1 ] &&
    [ -n "$(inns ss -Hltn 'sport = :1621')" ] && break
  sleep 0.05
done
for address in 198.51.100.9 2001:db8:1::5; do
  status=$(inns curl -s -o /dev/null -w '%{http_code}' -H "X-Real-IP: $address" http://127.0.0.1:1621/)
  [ "$status" = 444 ] || fail "block request for $address answered $status"
done
set_of() { case $1 in *:*) echo blackhole6 ;; *) echo blackhole4 ;; esac; }
for address in 198.51.100.9 2001:db8:1::5; do
  for _ in $(seq 100); do inns ipset test "$(set_of "$address")" "$address" 2>/dev/null && break; sleep 0.05; done
  inns ipset test "$(set_of "$address")" "$address" 2>/dev/null || fail "$address not in the set: $(cat "$tmp/floor.log")"
  grep -q "All firewalls was notified about blocking $address ip address" "$tmp/floor.log" || fail "no publish line for $address"
  grep -q "$address was blocked" "$tmp/floor.log" || fail "no block line for $address"
done
echo "floor: acknowledged adds, block requests end in the sets"
