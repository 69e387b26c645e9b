#!/usr/bin/env bash
# Every suite, run inside the private session (scripts/session.sh). Every suite runs even when an
# earlier one fails; the exit code is non-zero when any failed. ctest runs last so that the output
# ends with its own summary.
set -uo pipefail
root=${TAVREL_ROOT:?}

failed=0
run() {
  echo
  echo "== $1"
  shift
  "$@" || failed=1
}

run "front end: unit tests" bash -c "cd '$root/web' && npx vitest run --project unit"
run "front end: browser tests" bash -c "cd '$root/web' && npx vitest run --project browser"
export TAVREL_LOCALCLOUD="$root/build/localcloud/tavrel-localcloud"
run "local cloud: client tests" bash -c "cd '$root/web' && npx vitest run --project localcloud"
if [[ -n $(ctest --test-dir "$root/build" -N 2>/dev/null | grep -E '^ *Test +#') ]]; then
  run "C++ and host tests" ctest --test-dir "$root/build" --output-on-failure -j4
fi
exit $failed
