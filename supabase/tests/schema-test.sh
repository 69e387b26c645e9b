#!/usr/bin/env bash
# Loads the hosted schema into a throw-away PostgreSQL 15 on a free loopback port, twice (it must
# apply again cleanly), and runs the owner, revision, storage and feed checks against it. Given the
# local cloud binary as well, checks that both hold the same tables with the same columns.
set -euo pipefail
schema=${1:?usage: schema-test.sh path/to/schema.sql [path/to/tavrel-localcloud]}
localcloud=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
bin=/usr/lib/postgresql/15/bin

work=$(mktemp -d /tmp/tavrel-schema.XXXXXX)
chmod 755 "$work"
# PostgreSQL refuses to run as root: run it as the postgres user then.
as_db() {
  if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi
}
[[ $(id -u) -eq 0 ]] && chown postgres: "$work"
cleanup() {
  as_db "$bin/pg_ctl" -D "$work/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

as_db "$bin/initdb" -D "$work/data" -U postgres -A trust --no-sync >"$work/initdb.log" 2>&1 ||
  { cat "$work/initdb.log"; exit 1; }
# A free loopback port: try random ones until the server starts on one (another process may
# take a port between the look and the start).
started=
for _ in $(seq 20); do
  port=$((20000 + RANDOM % 40000))
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue
  if as_db "$bin/pg_ctl" -D "$work/data" -l "$work/server.log" -w \
    -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories='$work' -c fsync=off -c wal_level=logical" \
    start >/dev/null; then
    started=1
    break
  fi
done
[[ -n $started ]] || { cat "$work/server.log"; exit 1; }

psql() { PGOPTIONS="-c client_min_messages=warning" "$bin/psql" -X -q -t -A -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U postgres -d postgres "$@"; }
psql -f "$here/standins.sql"
psql -f "$schema"
psql -f "$schema"
psql -f "$here/checks.sql" | grep -v "^$"
if [[ -n $localcloud ]]; then
  diff <(psql -c "select table_name || '.' || column_name from information_schema.columns
                  where table_schema = 'public' order by (table_name || '.' || column_name) collate \"C\"") \
    <("$localcloud" --list-columns | LC_ALL=C sort) ||
    { echo "the hosted schema and the local cloud differ in the columns above"; exit 1; }
  echo "hosted and local columns match"
fi
