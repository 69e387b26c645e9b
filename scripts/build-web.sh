#!/usr/bin/env bash
# Builds the front end into dist/ (the type check, then Vite's build), unless dist/ already holds
# a build of the same sources and settings: a fingerprint of the front end's source files (tests
# and benchmarks left out), its env files, its package lock and the VITE_ settings of the
# environment is kept beside dist/ after each build, and compared before the next.
# With TAVREL_LOCAL_CLOUD_PORT set (the front end is built against the local cloud on that
# port), dist/local-cloud.json says so: the desktop program that packs it then keeps a local
# cloud answering there.
# Usage: build-web.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
web=$root/web
out=$root/dist
stamp=$root/.dist-fingerprint

fingerprint() {
  (
    cd "$web"
    find . \( -path ./node_modules -o -path ./tests -o -path ./bench -o -path ./.vite \) -prune \
      -o -type f ! -name '*.test.ts' ! -name '*.test.tsx' ! -name '*.md' -print0 |
      LC_ALL=C sort -z | xargs -0 sha256sum
    env | grep -E '^(VITE_[A-Za-z0-9_]*|NODE_ENV|TAVREL_LOCAL_CLOUD_PORT)=' | LC_ALL=C sort || true
  ) | sha256sum | cut -d' ' -f1
}

port=${TAVREL_LOCAL_CLOUD_PORT:-}
if [[ -n $port ]] && ! [[ $port =~ ^[1-9][0-9]{0,4}$ && $port -le 65535 ]]; then
  echo "build-web: TAVREL_LOCAL_CLOUD_PORT is not a port: $port" >&2
  exit 1
fi

want=$(fingerprint)
if [[ -f $out/index.html && -f $stamp && $(cat "$stamp") == "$want" ]]; then
  echo "make: the front end is unchanged since its last build in dist/; not built again."
  exit 0
fi
rm -f "$stamp"
(cd "$web" && npm run build)
if [[ -n $port ]]; then echo "{\"port\": $port}" >"$out/local-cloud.json"; fi
echo "$want" >"$stamp"
