#!/usr/bin/env bash
# Builds the front end against the road's local cloud: its fixed port and the anonymous key of a
# data folder kept in the build tree (the test copies that folder's secret into each fresh run).
# Usage: build_front_end.sh LOCALCLOUD KEY_DIR PORT WEB_DIR OUT_DIR
set -euo pipefail
cloud=$1 key_dir=$2 port=$3 web=$4 out=$5
key=$("$cloud" --data "$key_dir" --print-anon-key)
cd "$web"
VITE_SUPABASE_URL="http://127.0.0.1:$port" VITE_SUPABASE_ANON_KEY="$key" \
  npx --no-install vite build --logLevel warn --outDir "$out" --emptyOutDir
