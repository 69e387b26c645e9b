-- Run after schema.sql: every table's policies from two users and the anonymous role, the
-- revision trigger, the key row, the bucket and its policies, and the feed.
\set ON_ERROR_STOP on
\set alice '''11111111-1111-4111-8111-111111111111'''
\set bob '''22222222-2222-4222-8222-222222222222'''
insert into auth.users (id, email) values (:alice, 'alice@example.com'), (:bob, 'bob@example.com');

create function pg_temp.act_as(who uuid) returns void language plpgsql as $$
begin
  perform set_config('request.jwt.claims', json_build_object('sub', who, 'role', 'authenticated')::text, false);
  set role authenticated;
end;
$$;

create function pg_temp.act_anonymous() returns void language plpgsql as $$
begin
  perform set_config('request.jwt.claims', '{"role":"anon"}', false);
  set role anon;
end;
$$;

create function pg_temp.expect(ok boolean, what text) returns void language plpgsql as $$
begin
  if ok is not true then raise exception 'check failed: %', what; end if;
end;
$$;

-- A statement that must fail with a policy or privilege error.
create function pg_temp.expect_refused(statement text, what text) returns void language plpgsql as $$
begin
  execute statement;
  raise exception 'check failed: % was allowed', what;
exception when insufficient_privilege then
  null;
end;
$$;

-- Rows a statement touched.
create function pg_temp.touched(statement text) returns bigint language plpgsql as $$
declare
  n bigint;
begin
  execute statement;
  get diagnostics n = row_count;
  return n;
end;
$$;

-- One table, as its owner, another user and the anonymous role. `key` is the key column and
-- `value` the owner's key (a literal); `revised` says whether the table carries server_rev.
create function pg_temp.check_table(t text, key text, value text, revised boolean, alice uuid, bob uuid)
returns void language plpgsql as $$
declare
  first timestamptz;
  row_of text := format('from public.%I where %I = %s', t, key, value);
begin
  perform pg_temp.act_as(alice);
  execute format('insert into public.%I (%I) values (%s)', t, key, value);
  perform pg_temp.expect((select pg_temp.touched('select 1 ' || row_of)) = 1, t || ': the owner reads her row');
  perform pg_temp.expect((select pg_temp.touched(format('select 1 from public.%I', t))) = 1, t || ': the owner reads only her rows');
  if revised then
    execute 'select server_rev ' || row_of into first;
    perform pg_temp.expect(first > now() - interval '1 minute', t || ': server_rev set on insert');
    execute format('update public.%I set server_rev = %L where %I = %s', t, '2000-01-01', key, value);
    perform pg_temp.expect((select pg_temp.touched(format('select 1 %s and server_rev > %L', row_of, first))) = 1,
                           t || ': server_rev later on update, whatever the client sends');
  end if;
  reset role;

  perform pg_temp.act_as(bob);
  perform pg_temp.expect(pg_temp.touched(format('select 1 from public.%I', t)) = 0, t || ': another user reads nothing');
  -- Statements naming no column, so that only the update and delete policies filter the rows.
  perform pg_temp.expect(pg_temp.touched(format('update public.%I set %I = %s', t, key, value)) = 0, t || ': another user updates nothing');
  perform pg_temp.expect(pg_temp.touched(format('delete from public.%I', t)) = 0, t || ': another user deletes nothing');
  perform pg_temp.expect_refused(case when key = 'user_id'
                                   then format('insert into public.%I (user_id) values (%L)', t, alice)
                                   else format('insert into public.%I (%I, user_id) values (%s, %L)', t, key, value, alice) end,
                                 t || ': writing a row as another user');
  reset role;

  perform pg_temp.act_anonymous();
  perform pg_temp.expect_refused(format('select 1 from public.%I', t), t || ': anonymous read');
  perform pg_temp.expect_refused(format('insert into public.%I (%I) values (%s)', t, key, value), t || ': anonymous write');
  reset role;

  perform pg_temp.act_as(alice);
  perform pg_temp.expect(pg_temp.touched('delete ' || row_of) = 1, t || ': the owner deletes her row');
  reset role;
end;
$$;

select pg_temp.check_table(t, key, value, revised, :alice, :bob)
from (values ('notes', 'id', '''aaaaaaaa-0000-4000-8000-000000000001''', true),
             ('notebooks', 'id', '''aaaaaaaa-0000-4000-8000-000000000002''', true),
             ('attachments', 'id', '''aaaaaaaa-0000-4000-8000-000000000003''', true),
             ('reminders', 'id', '''r1''', false),
             ('user_keys', 'user_id', quote_literal(:alice), false)) as cases (t, key, value, revised);

-- The owner comes from the session when left out; one key row per user.
select pg_temp.act_as(:alice);
insert into public.notes (id, title) values ('aaaaaaaa-0000-4000-8000-000000000009', 'owner by default');
select pg_temp.expect((select user_id = :alice from public.notes where title = 'owner by default'), 'user_id defaults to the user');
insert into public.user_keys (user_id, by_pass, epoch) values (:alice, '{"v":1}', 1);
insert into public.user_keys (user_id, by_pass) values (:alice, '{"v":2}')
  on conflict (user_id) do update set by_pass = excluded.by_pass;
select pg_temp.expect((select count(*) = 1 and max(by_pass ->> 'v') = '2' from public.user_keys), 'one key row per user');
reset role;

-- The bucket: private, 25 MiB plus the 28 bytes of a seal; each object its owner's alone.
select pg_temp.expect((select not public and file_size_limit = 26214428 from storage.buckets where id = 'note-attachments'),
                      'the bucket is private and holds 25 MiB + 28 bytes per object');
select pg_temp.act_as(:alice);
insert into storage.objects (bucket_id, name) values ('note-attachments', :alice || '/a.bin');
select pg_temp.expect(pg_temp.touched('select 1 from storage.objects') = 1, 'the owner reads her object');
select pg_temp.expect(pg_temp.touched(format('update storage.objects set name = %L', :alice || '/b.bin')) = 1,
                      'the owner replaces her object');
select pg_temp.expect_refused(format('update storage.objects set name = %L', :bob || '/b.bin'),
                              'moving an object into another user''s folder');
reset role;
select pg_temp.act_as(:bob);
select pg_temp.expect(pg_temp.touched('select 1 from storage.objects') = 0, 'another user lists no object of hers');
-- Naming no column, so that only the update policy (not the read policy) filters the rows.
select pg_temp.expect(pg_temp.touched(format('update storage.objects set name = %L', :bob || '/taken.bin')) = 0,
                      'another user replaces no object of hers');
select pg_temp.expect(pg_temp.touched('delete from storage.objects') = 0, 'another user deletes no object of hers');
select pg_temp.expect_refused(format('insert into storage.objects (bucket_id, name) values (''note-attachments'', %L)', :alice || '/c.bin'),
                              'storing under another user''s folder');
select pg_temp.expect_refused('insert into storage.objects (bucket_id, name) values (''other-bucket'', ''x/c.bin'')',
                              'storing in another bucket');
reset role;
select pg_temp.act_anonymous();
select pg_temp.expect_refused('select 1 from storage.objects', 'anonymous listing');
reset role;
select pg_temp.act_as(:alice);
select pg_temp.expect(pg_temp.touched('delete from storage.objects') = 1, 'the owner deletes her object');
reset role;

select pg_temp.expect((select count(*) = 3 from pg_publication_tables
                       where pubname = 'supabase_realtime' and tablename in ('notes', 'notebooks', 'attachments')),
                      'the three synced tables are published');
select 'all schema checks passed' as result;
