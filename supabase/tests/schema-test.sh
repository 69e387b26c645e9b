#!/usr/bin/env bash
# Loads the hosted schema into a throw-away PostgreSQL 15 on a free loopback port, twice (it must
# apply again cleanly), and runs the policy, revision, bucket and feed checks against it. Given the
# local cloud binary as well, checks that both declare the same columns (names, types, defaults,
# NOT NULL). Then breaks the schema one line at a time and expects the checks to notice each.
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

psql() { PGOPTIONS="-c client_min_messages=warning" "$bin/psql" -X -q -t -A -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U postgres "$@"; }

# Every column of the public tables as table.column|type|default|not null.
columns_of() {
  psql -d "$1" -c "select line from (
                   select c.relname || '.' || a.attname || '|' || format_type(a.atttypid, a.atttypmod) || '|' ||
                          coalesce(pg_get_expr(d.adbin, d.adrelid), '') || '|' ||
                          case when a.attnotnull then 'not null' else '' end as line
                   from pg_attribute a
                   join pg_class c on c.oid = a.attrelid
                   join pg_namespace n on n.oid = c.relnamespace
                   left join pg_attrdef d on d.adrelid = a.attrelid and d.adnum = a.attnum
                   where n.nspname = 'public' and c.relkind = 'r' and a.attnum > 0 and not a.attisdropped
                   ) columns order by line collate \"C\""
}

# Loads `schema` (twice) into a fresh database `db` and runs every check; quiet unless `loud`.
check() {
  local db=$1 file=$2 loud=${3:-}
  psql -d postgres -c "create database $db"
  psql -d "$db" -f "$here/standins.sql" &&
    psql -d "$db" -f "$file" &&
    psql -d "$db" -f "$file" &&
    if [[ -n $loud ]]; then psql -d "$db" -f "$here/checks.sql" | grep -v "^$"; else psql -d "$db" -f "$here/checks.sql" >/dev/null; fi &&
    if [[ -n $localcloud ]]; then
      diff <(columns_of "$db") <("$localcloud" --list-columns | LC_ALL=C sort) >"$work/columns.diff"
    fi
}

check whole "$schema" loud ||
  { cat "$work/columns.diff" 2>/dev/null; echo "the hosted schema fails its checks"; exit 1; }
[[ -n $localcloud ]] && echo "hosted and local columns match"

# One broken line each; the checks must fail for every one.
broken=(
  "notebooks readable by everyone|\$a create policy everyone on public.notebooks for select using (true);"
  "reminders open to every signed-in user|\$a create policy everyone on public.reminders for all to authenticated using (true);"
  "server_rev trigger on one table only|0,/array\['notes', 'notebooks', 'attachments'\]/s//array['notes']/"
  "owners unable to read their objects|/owner reads\" on storage.objects/{n;s/auth.uid()::text/'nobody'/}"
  "the bucket's size limit removed|s/26214428/null/"
  "epoch made text|s/epoch integer default 1/epoch text default '1'/"
  "objects replaceable by anyone signed in|/owner replaces\" on storage.objects/{n;s/ and (storage.foldername(name))\[1\] = auth.uid()::text//}"
  "objects deletable by anyone signed in|/owner deletes\" on storage.objects/{n;s/ and (storage.foldername(name))\[1\] = auth.uid()::text//}"
)
failures=0
for i in "${!broken[@]}"; do
  name=${broken[$i]%%|*}
  edit=${broken[$i]#*|}
  sed "$edit" "$schema" >"$work/broken.sql"
  if cmp -s "$work/broken.sql" "$schema"; then
    echo "broken schema '$name': the edit changed nothing"
    failures=$((failures + 1))
  elif check "broken_$i" "$work/broken.sql" >/dev/null 2>&1; then
    echo "broken schema '$name' passed the checks"
    failures=$((failures + 1))
  fi
done
[[ $failures -eq 0 ]] || exit 1
echo "each of ${#broken[@]} broken schemas is caught"
