-- Run after schema.sql: owners, the revision trigger, the key row, storage and the feed.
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

create function pg_temp.expect(ok boolean, what text) returns void language plpgsql as $$
begin
  if ok is not true then raise exception 'check failed: %', what; end if;
end;
$$;

-- Refused statements: each must fail with a policy or privilege error.
create function pg_temp.expect_refused(statement text, what text) returns void language plpgsql as $$
begin
  execute statement;
  raise exception 'check failed: % was allowed', what;
exception when insufficient_privilege then
  null;
end;
$$;

-- The revision: set on insert and update, later each time, whatever the client sends.
select pg_temp.act_as(:alice);
insert into public.notes (id, user_id, title, server_rev)
values ('aaaaaaaa-0000-4000-8000-000000000001', :alice, 'mine', '2000-01-01');
create temp table revs as select server_rev as first from public.notes;
select pg_temp.expect((select server_rev > now() - interval '1 minute' from public.notes), 'server_rev set on insert');
update public.notes set title = 'again', server_rev = '2000-01-01';
select pg_temp.expect((select n.server_rev > r.first from public.notes n, revs r), 'server_rev later on update');
insert into public.notes (id, title) values ('aaaaaaaa-0000-4000-8000-000000000002', 'owner by default');
select pg_temp.expect((select user_id = :alice from public.notes where title = 'owner by default'), 'user_id defaults to the user');
insert into public.user_keys (user_id, by_pass, epoch) values (:alice, '{"v":1}', 1);
insert into public.user_keys (user_id, by_pass) values (:alice, '{"v":2}')
  on conflict (user_id) do update set by_pass = excluded.by_pass;
select pg_temp.expect((select count(*) = 1 and max(by_pass ->> 'v') = '2' from public.user_keys), 'one key row per user');
insert into storage.objects (bucket_id, name) values ('note-attachments', :alice || '/a.bin');
reset role;

-- Another user sees and changes none of it.
select pg_temp.act_as(:bob);
select pg_temp.expect((select count(*) = 0 from public.notes), 'bob reads none of alice''s notes');
select pg_temp.expect((select count(*) = 0 from public.user_keys), 'bob reads no key row of alice');
select pg_temp.expect((select count(*) = 0 from storage.objects), 'bob lists none of alice''s objects');
update public.notes set title = 'taken';
delete from public.notes;
select pg_temp.expect_refused(format('insert into public.notes (id, user_id) values (gen_random_uuid(), %L)', :alice), 'writing a row as alice');
select pg_temp.expect_refused(format('insert into public.reminders (id, user_id) values (''r'', %L)', :alice), 'writing a reminder as alice');
select pg_temp.expect_refused(format('insert into storage.objects (bucket_id, name) values (''note-attachments'', %L)', :alice || '/b.bin'), 'storing under alice''s folder');
select pg_temp.expect_refused(format('insert into public.notes (id, user_id) values (%L, %L) on conflict (id) do update set title = ''taken''', 'aaaaaaaa-0000-4000-8000-000000000001', :bob), 'taking over alice''s row by upsert');
insert into public.notes (id, user_id, title) values (gen_random_uuid(), :bob, 'bob''s own');
reset role;

select pg_temp.act_as(:alice);
select pg_temp.expect((select count(*) = 2 and bool_and(title <> 'taken') from public.notes), 'alice''s rows unchanged');
reset role;

-- The anonymous role reads nothing.
set role anon;
select pg_temp.expect_refused('select * from public.notes', 'anonymous read');
reset role;

select pg_temp.expect((select count(*) = 3 from pg_publication_tables
                       where pubname = 'supabase_realtime' and tablename in ('notes', 'notebooks', 'attachments')),
                      'the three synced tables are published');
select 'all schema checks passed' as result;
