# Sourced by the benchmarks: one benchmark host, a throw-away network
# namespace with loopback up and its two sets, a temporary folder, and the
# background processes (PIDs appended to `pids`) that end with the script.
#
#   bench_host NAME MAXELEM   sets ns, tmp, pids; the sets hold MAXELEM
#   inns CMD...               runs CMD inside the namespace

inns() { ip netns exec "$ns" "$@"; }

bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$tmp"
}

bench_host() {
  ns=fwt-$$-$1
  tmp=$(mktemp -d)
  chmod 755 "$tmp"
  pids=()
  trap bench_cleanup EXIT
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  # The sets as the service makes them, both with MAXELEM entries.
  printf 'MOATLINE_MAXELEM=%s\n' "$2" >"$tmp/sets.env"
  inns "${MOATLINE_BUILD:-$PWD/build}/moatlinectl" --env-file "$tmp/sets.env" ensure-sets >/dev/null
}
