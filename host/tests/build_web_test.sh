#!/usr/bin/env bash
# The front end is built again only when its sources or settings changed (scripts/build-web.sh, on
# a copy of the front end that shares the installed packages), a build against the local cloud
# is marked with its port and no other build is, and the configure that `make run` makes before
# the front end is built does not say that the program is left out of the build.
# Usage: build_web_test.sh SOURCE_DIR
set -euo pipefail
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "$*"
  exit 1
}

mkdir -p "$work/scripts"
cp "$root/scripts/build-web.sh" "$work/scripts/"
(cd "$root" && tar cf - --exclude=web/node_modules web) | (cd "$work" && tar xf -)
ln -s "$(readlink -f "$root/web/node_modules")" "$work/web/node_modules"

# Runs the script with only the settings given; answers whether it built (a mark left in dist/
# is gone after a build, which empties the folder first).
built() {
  touch "$work/dist/.mark"
  env -u VITE_SUPABASE_URL -u VITE_SUPABASE_ANON_KEY -u VITE_MASTER_PUBLIC_KEY -u NODE_ENV \
    -u TAVREL_LOCAL_CLOUD_PORT "$@" \
    bash "$work/scripts/build-web.sh" >"$work/out" 2>&1 || fail "the build failed: $(cat "$work/out")"
  [[ ! -e $work/dist/.mark ]]
}

mkdir -p "$work/dist"
built || fail "the first build did not build"
[[ -f $work/dist/index.html ]] || fail "no index.html after the first build"
! built || fail "built again with nothing changed"
grep -q "unchanged" "$work/out" || fail "no word that the front end was left as it was: $(cat "$work/out")"
touch "$work/web/app/main.tsx"
! built || fail "built again when a source was only touched"
echo "// changed" >>"$work/web/app/main.tsx"
built || fail "not built again after a source changed"
[[ ! -e $work/dist/local-cloud.json ]] || fail "a front end built against no local cloud is marked"
# Against the local cloud, as `make run` and `make install` build it: marked with its port.
local_cloud=(VITE_SUPABASE_URL=http://127.0.0.1:9 TAVREL_LOCAL_CLOUD_PORT=9)
built "${local_cloud[@]}" || fail "not built again after a setting changed"
grep -q "connect-src 'self' http://127.0.0.1:9 ws://127.0.0.1:9" "$work/dist/index.html" ||
  fail "the new build does not carry the new backend in its policy"
[[ $(cat "$work/dist/local-cloud.json") == '{"port": 9}' ]] ||
  fail "the front end built against the local cloud is not marked with its port"
! built "${local_cloud[@]}" || fail "built again with the same setting"
built VITE_SUPABASE_URL=http://127.0.0.1:9 || fail "not built again when the local cloud was dropped"
[[ ! -e $work/dist/local-cloud.json ]] || fail "the mark of the local cloud outlived its build"
# A port that is none is refused before anything is built.
touch "$work/dist/.mark"
env TAVREL_LOCAL_CLOUD_PORT=99999 bash "$work/scripts/build-web.sh" >"$work/out" 2>&1 &&
  fail "a port past 65535 was taken"
grep -q "not a port: 99999" "$work/out" || fail "unclear refusal: $(cat "$work/out")"
[[ -e $work/dist/.mark ]] || fail "a refused build changed the built front end"

# Configuring before the front end is built: `make run` says so, and hears no warning about it.
configure() {
  cmake -S "$root" -B "$work/build" -G Ninja -DTAVREL_DIST_DIR="$work/no-front-end" 2>&1
}
TAVREL_FRONT_END_LATER=1 configure >"$work/out" || fail "configure failed: $(cat "$work/out")"
! grep -q "No built front end" "$work/out" || fail "a configure for the local cloud warned about the front end"
(unset TAVREL_FRONT_END_LATER && configure) >"$work/out" || fail "configure failed: $(cat "$work/out")"
grep -q "No built front end" "$work/out" || fail "a configure without the front end no longer says so"
echo "the front end is built only when its sources or settings change; no untrue warning"
