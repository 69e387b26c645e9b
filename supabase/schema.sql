-- Tavrel's tables, row policies, attachment bucket and change feed for a hosted backend project.
-- Apply it in the project's SQL editor (or with psql); applying it again is harmless and adds
-- columns that an older copy lacked.

-- The revision the sync pull pages by: a clock time on every insert and update, whatever the
-- client sent.
create or replace function public.tavrel_set_server_rev() returns trigger
language plpgsql as $$
begin
  new.server_rev := clock_timestamp();
  return new;
end;
$$;

create table if not exists public.notes (
  id uuid primary key,
  user_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
  title text default '',
  content jsonb,
  plain text default '',
  notebook_id uuid,
  tags text[] default '{}',
  pinned boolean default false,
  favorite boolean default false,
  archived boolean default false,
  template boolean default false,
  lock jsonb,
  share jsonb,
  sort_order double precision default 0,
  width text,
  created_at bigint default 0,
  updated_at bigint default 0,
  deleted_at bigint,
  tombstone boolean default false,
  enc text,
  server_rev timestamptz not null default clock_timestamp()
);

create table if not exists public.notebooks (
  id uuid primary key,
  user_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
  kind text default 'shelf',
  root boolean default false,
  name text default '',
  parent_id uuid,
  sort_order double precision default 0,
  color text,
  favorite boolean default false,
  share jsonb,
  lock jsonb,
  created_at bigint default 0,
  updated_at bigint default 0,
  deleted_at bigint,
  tombstone boolean default false,
  enc text,
  server_rev timestamptz not null default clock_timestamp()
);

create table if not exists public.attachments (
  id uuid primary key,
  user_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
  note_id uuid,
  name text default '',
  mime text default 'application/octet-stream',
  size bigint default 0,
  storage_path text,
  created_at bigint default 0,
  updated_at bigint default 0,
  deleted_at bigint,
  tombstone boolean default false,
  enc text,
  server_rev timestamptz not null default clock_timestamp()
);

-- Future reminders on remote channels, for a sending service outside the app.
create table if not exists public.reminders (
  id text primary key,
  user_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
  note_id uuid,
  remind_at timestamptz,
  targets text[] default '{}',
  title text default '',
  enc text
);

-- One row per user: the vault's wrapped keys.
create table if not exists public.user_keys (
  user_id uuid primary key default auth.uid() references auth.users (id) on delete cascade,
  by_pass jsonb,
  by_recovery jsonb,
  created_at bigint default 0,
  updated_at bigint default 0
);
alter table public.user_keys add column if not exists by_master jsonb;
alter table public.user_keys add column if not exists epoch integer default 1;

create index if not exists notes_sync on public.notes (user_id, server_rev, id);
create index if not exists notebooks_sync on public.notebooks (user_id, server_rev, id);
create index if not exists attachments_sync on public.attachments (user_id, server_rev, id);
create index if not exists reminders_note on public.reminders (user_id, note_id);

do $$
declare
  t text;
begin
  foreach t in array array['notes', 'notebooks', 'attachments'] loop
    execute format('drop trigger if exists tavrel_server_rev on public.%I', t);
    execute format('create trigger tavrel_server_rev before insert or update on public.%I '
                   'for each row execute function public.tavrel_set_server_rev()', t);
  end loop;

  -- Each row is its owner's alone; the anonymous role gets no table at all.
  foreach t in array array['notes', 'notebooks', 'attachments', 'reminders', 'user_keys'] loop
    execute format('alter table public.%I enable row level security', t);
    execute format('revoke all on public.%I from anon', t);
    execute format('grant select, insert, update, delete on public.%I to authenticated', t);
    execute format('drop policy if exists %I on public.%I', t || '_owner', t);
    execute format('create policy %I on public.%I for all to authenticated '
                   'using (auth.uid() = user_id) with check (auth.uid() = user_id)', t || '_owner', t);
  end loop;
end;
$$;

-- Attachment objects: a private bucket, each object under its owner's id as the first folder.
-- 25 MiB of attachment plus the 28 bytes of its seal.
insert into storage.buckets (id, name, public, file_size_limit)
values ('note-attachments', 'note-attachments', false, 26214428)
on conflict (id) do update set public = false, file_size_limit = excluded.file_size_limit;

drop policy if exists "note-attachments: owner reads" on storage.objects;
drop policy if exists "note-attachments: owner writes" on storage.objects;
drop policy if exists "note-attachments: owner replaces" on storage.objects;
drop policy if exists "note-attachments: owner deletes" on storage.objects;
create policy "note-attachments: owner reads" on storage.objects for select to authenticated
  using (bucket_id = 'note-attachments' and (storage.foldername(name))[1] = auth.uid()::text);
create policy "note-attachments: owner writes" on storage.objects for insert to authenticated
  with check (bucket_id = 'note-attachments' and (storage.foldername(name))[1] = auth.uid()::text);
create policy "note-attachments: owner replaces" on storage.objects for update to authenticated
  using (bucket_id = 'note-attachments' and (storage.foldername(name))[1] = auth.uid()::text)
  with check (bucket_id = 'note-attachments' and (storage.foldername(name))[1] = auth.uid()::text);
create policy "note-attachments: owner deletes" on storage.objects for delete to authenticated
  using (bucket_id = 'note-attachments' and (storage.foldername(name))[1] = auth.uid()::text);

-- The change feed announces the three synced tables.
do $$
declare
  t text;
begin
  if not exists (select 1 from pg_publication where pubname = 'supabase_realtime') then
    create publication supabase_realtime;
  end if;
  foreach t in array array['notes', 'notebooks', 'attachments'] loop
    if not exists (select 1 from pg_publication_tables
                   where pubname = 'supabase_realtime' and schemaname = 'public' and tablename = t) then
      execute format('alter publication supabase_realtime add table public.%I', t);
    end if;
  end loop;
end;
$$;
