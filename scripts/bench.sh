#!/usr/bin/env bash
# Runs every benchmark; each prints its figure as a ratio to a limit measured in the same run.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
failed=0
shopt -s nullglob
benches=("$root"/web/bench/*.bench.mjs)
for b in "${benches[@]}"; do
  echo "== $(basename "$b")"
  node "$b" || failed=1
done
((${#benches[@]})) || echo "no benchmarks yet"
exit $failed
