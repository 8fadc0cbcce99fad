#!/usr/bin/env bash
# A block's reach in a group of three hosts: from a request to host 1 until
# the address is in all three hosts' sets, p50 and p99, beside Redis pub/sub
# alone (PUBLISH until three plain subscribers have it) in the same run.
# The hosts are network namespaces with their own sets and daemons, on one
# Redis (bench/fleet.sh with three hosts, latency rows only).
# Targets: p50 at most 2.3x and p99 at most 3x pub/sub alone.
# Run by scripts/bench (MOATLINE_BUILD: the optimised tree).
# Environment: FLEET_SAMPLES (requests, 200).
set -euo pipefail
cd "$(dirname "$0")/.."
ratios=$(mktemp)
trap 'rm -f "$ratios"' EXIT
FLEET_LATENCY_ONLY=1 FLEET_RATIOS="$ratios" bash bench/fleet.sh 3
read -r _ p50 p99 <"$ratios"
echo "targets: p50 ${p50}x pub/sub alone (target <= 2.3x), p99 ${p99}x (target <= 3x)"
