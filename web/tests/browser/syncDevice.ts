// One device of the sync tests, run inside a Chromium page: its own IndexedDB, the account's
// session, the cloud adapter with the vault key, and the sync engine, with the edits a user makes.
import { createClient } from "@supabase/supabase-js";
import { CloudAdapter } from "../../cloud/cloudAdapter.ts";
import { SyncEngine } from "../../cloud/syncEngine.ts";
import type { SyncStatus, SyncStatusExtra } from "../../cloud/syncRules.ts";
import { replaceAttachmentBytes } from "../../model/attachments.ts";
import { localDb } from "../../model/db.ts";
import { emptyDoc } from "../../model/doc.ts";
import { testAttachment, testPage } from "../../model/testing/testRows.ts";
import { touched } from "../../model/helpers.ts";
import type { PageRecord } from "../../model/records.ts";
import { importRawKey } from "../../vault/crypto.ts";

export interface DeviceSetup {
  url: string;
  anonKey: string;
  accessToken: string;
  refreshToken: string;
  userId: string;
  /** The vault key's raw bytes. */
  vaultKey: number[];
  /** Pages the account holds, where a caller checks a whole sync. */
  expectPages?: number;
}

export const statuses: [SyncStatus, SyncStatusExtra | undefined][] = [];
export let conflictCopies = 0;
export let localChanges = 0;

export const engine = new SyncEngine({
  onStatus: (status, extra) => void statuses.push([status, extra]),
  onLocalDataChanged: () => void localChanges++,
  onConflicts: (copies) => void (conflictCopies += copies.length),
});

let adapter: CloudAdapter | null = null;

function memoryStorage() {
  const items = new Map<string, string>();
  return {
    getItem: (key: string) => items.get(key) ?? null,
    setItem: (key: string, value: string) => void items.set(key, value),
    removeItem: (key: string) => void items.delete(key),
  };
}

/** Signs the page in with the session and makes the account's adapter with the vault key. */
export async function connect(setup: DeviceSetup): Promise<CloudAdapter> {
  const client = createClient(setup.url, setup.anonKey, {
    auth: {
      persistSession: true,
      autoRefreshToken: false,
      detectSessionInUrl: false,
      storage: memoryStorage(),
    },
  });
  const { error } = await client.auth.setSession({
    access_token: setup.accessToken,
    refresh_token: setup.refreshToken,
  });
  if (error) throw error;
  const made = new CloudAdapter(client, setup.userId);
  made.setVaultKey(await importRawKey(new Uint8Array(setup.vaultKey)));
  adapter = made;
  return made;
}

/** Signs in and starts syncing, as the store does once the vault is open. */
export async function start(setup: DeviceSetup): Promise<void> {
  await engine.setAdapter(await connect(setup));
}

/** As the store does when the session is gone or the device is locked. */
export async function stop(): Promise<void> {
  adapter?.setVaultKey(null);
  await engine.setAdapter(null);
}

/** A page never synced, as the store makes one. */
function newPage(id: string, at: number): PageRecord {
  return testPage({ id, createdAt: at, sortOrder: -at, syncedAt: null });
}

export async function writePage(
  id: string,
  title: string,
  plain: string,
): Promise<void> {
  const stored = await localDb.pages.get(id);
  const base = stored ?? newPage(id, Date.now());
  await localDb.pages.put(touched(base, { title, plain }));
}

/** New pages titled "<title> <n>", all with the same body, written at once. */
export async function writePages(
  ids: string[],
  title: string,
  plain: string,
): Promise<void> {
  const at = Date.now();
  await localDb.pages.bulkPut(
    ids.map((id, i) =>
      touched(newPage(id, at), { title: `${title} ${i}`, plain }),
    ),
  );
}

/** Deleted for good: the row stays, emptied, so that the deletion syncs. */
export async function deletePage(id: string): Promise<void> {
  const stored = await localDb.pages.get(id);
  if (!stored) throw new Error(`no page ${id}`);
  await localDb.pages.put(
    touched(stored, {
      tombstone: 1,
      deletedAt: Date.now(),
      title: "",
      plain: "",
      content: emptyDoc(),
    }),
  );
}

export async function addAttachment(
  id: string,
  pageId: string,
  text: string,
): Promise<void> {
  const blob = new Blob([text], { type: "text/plain" });
  await localDb.attachments.put(
    touched(
      testAttachment({
        id,
        pageId,
        name: "note.txt",
        mime: blob.type,
        size: blob.size,
        blob,
        storagePath: null,
        createdAt: Date.now(),
        syncedAt: null,
      }),
    ),
  );
}

export async function replaceAttachment(id: string, text: string) {
  await replaceAttachmentBytes(id, new Blob([text], { type: "text/plain" }));
}

export async function pages() {
  const rows = await localDb.pages.orderBy("id").toArray();
  return rows.map(({ id, title, plain, tombstone, dirty }) => ({
    id,
    title,
    plain,
    tombstone,
    dirty,
  }));
}

export async function attachmentText(id: string): Promise<string | null> {
  const row = await localDb.attachments.get(id);
  return row?.blob ? row.blob.text() : null;
}

export async function dirtyCount(): Promise<number> {
  const counts = await Promise.all(
    [localDb.pages, localDb.holders, localDb.attachments].map((table) =>
      table.where("dirty").equals(1).count(),
    ),
  );
  return counts.reduce((a, b) => a + b, 0);
}

export const syncNow = () => engine.syncNow();

/**
 * Waits until no cycle runs, folded ones and ones the change feed started included, and gives
 * the status the last one reported.
 */
export async function settled(): Promise<SyncStatus> {
  while (engine.status === "syncing")
    await new Promise((resolve) => setTimeout(resolve, 20));
  return engine.status;
}

/** Waits for the cycle in flight, runs one, and waits until the device is settled. */
export async function flush(): Promise<void> {
  await engine.flush();
  await settled();
}
export const requestSync = () => engine.requestSync();
export const conflictCount = () => conflictCopies;
