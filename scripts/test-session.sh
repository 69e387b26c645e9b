#!/usr/bin/env bash
# Inside the private session bus: unlock a keyring, then run the suites. Every suite runs even
# when an earlier one fails; the exit code is non-zero when any failed. ctest runs last so that
# the output ends with its own summary.
set -uo pipefail
root=${TAVREL_ROOT:?}
printf 'tavrel-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
eval "$(printf 'tavrel-test' | gnome-keyring-daemon --start --components=secrets 2>/dev/null)" || true

failed=0
run() {
  echo
  echo "== $1"
  shift
  "$@" || failed=1
}

run "front end: unit tests" bash -c "cd '$root/web' && npx vitest run --project unit"
run "front end: browser tests" bash -c "cd '$root/web' && npx vitest run --project browser"
if [[ -n $(ctest --test-dir "$root/build" -N 2>/dev/null | grep -E '^ *Test +#') ]]; then
  run "C++ and host tests" ctest --test-dir "$root/build" --output-on-failure -j4
fi
exit $failed
