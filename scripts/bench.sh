#!/usr/bin/env bash
# Runs every benchmark; each prints its figure as a ratio to a limit measured in the same run.
# Front-end and client benchmarks are web/bench/*.bench.ts; C++ ones are executables named
# *_bench in the build folder. Benchmarks with a display or keyring run inside the same private
# session as the tests (scripts/test.sh).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
failed=0
(cd "$root/web" && node bench/run.mjs "$@") || failed=1
while IFS= read -r bench; do
  echo
  echo "== $(basename "$bench")"
  "$bench" || failed=1
done < <(find "$root/build" -type f -name '*_bench' -perm -u+x 2>/dev/null | sort)
exit $failed
