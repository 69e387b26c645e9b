-- The few roles, functions and tables of a hosted project that schema.sql relies on.
-- Roles belong to the whole cluster, which several databases of one test run share.
do $$
begin
  create role anon nologin;
  create role authenticated nologin;
exception when duplicate_object then
  null;
end;
$$;
create schema auth;
create schema storage;
grant usage on schema auth, storage, public to anon, authenticated;

create table auth.users (id uuid primary key, email text);

-- The signed-in user of the request, from the claims the gateway sets.
create function auth.uid() returns uuid language sql stable as $$
  select nullif(current_setting('request.jwt.claims', true)::jsonb ->> 'sub', '')::uuid
$$;
grant execute on function auth.uid() to anon, authenticated;

create table storage.buckets (
  id text primary key,
  name text not null,
  public boolean default false,
  file_size_limit bigint
);
create table storage.objects (
  id uuid primary key default gen_random_uuid(),
  bucket_id text references storage.buckets (id),
  name text not null,
  owner uuid default auth.uid(),
  unique (bucket_id, name)
);
alter table storage.objects enable row level security;
grant select, insert, update, delete on storage.objects to authenticated;
grant select on storage.buckets to authenticated;

-- The folders of an object name, without its last segment.
create function storage.foldername(name text) returns text[] language sql immutable as $$
  select (string_to_array(name, '/'))[1:array_length(string_to_array(name, '/'), 1) - 1]
$$;
grant execute on function storage.foldername(text) to authenticated;
