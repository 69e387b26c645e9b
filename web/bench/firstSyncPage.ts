// The page side of the first-sync benchmark, run in a fresh Chromium profile: the engine's first
// sync, the raw limit of the same work, and one edit's round trip to another device.
import { localDb } from "../model/db.ts";
import { importRawKey, openJson } from "../vault/crypto.ts";
import {
  connect,
  engine,
  writePage,
  type DeviceSetup,
} from "../tests/browser/syncDevice.ts";

/**
 * From handing the engine its adapter to the "idle" that ends the sync: a cycle stopped at its
 * request limit is followed at once by the next, so the first cycle may not be the last.
 */
export async function timeFirstSync(setup: DeviceSetup): Promise<number> {
  const adapter = await connect(setup);
  const start = performance.now();
  await engine.setAdapter(adapter);
  while (engine.status === "syncing")
    await new Promise((resolve) => setTimeout(resolve, 5));
  const ms = performance.now() - start;
  if (engine.status !== "idle") throw new Error(`ended ${engine.status}`);
  const pages = await localDb.pages.count();
  if (pages !== setup.expectPages)
    throw new Error(`synced ${pages} of ${setup.expectPages} pages`);
  return ms;
}

interface NoteRow {
  id: string;
  server_rev: string;
  enc: string;
  [column: string]: unknown;
}

function putAll(records: object[]): Promise<void> {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open("raw-limit", 1);
    request.onupgradeneeded = () =>
      request.result.createObjectStore("pages", { keyPath: "id" });
    request.onerror = () => reject(request.error);
    request.onsuccess = () => {
      const db = request.result;
      const tx = db.transaction("pages", "readwrite");
      const store = tx.objectStore("pages");
      for (const record of records) store.put(record);
      tx.oncomplete = () => {
        db.close();
        resolve();
      };
      tx.onerror = () => reject(tx.error);
    };
  });
}

/**
 * The least the same sync must cost: the rows read over plain HTTP in keyset pages of 200, each
 * envelope opened, and the opened records written to IndexedDB at once.
 */
export async function timeRawLimit(setup: DeviceSetup): Promise<number> {
  const key = await importRawKey(new Uint8Array(setup.vaultKey));
  const headers = {
    apikey: setup.anonKey,
    authorization: `Bearer ${setup.accessToken}`,
  };
  const start = performance.now();
  const records: object[] = [];
  let last: NoteRow | null = null;
  for (;;) {
    const query = new URLSearchParams({
      select: "*",
      user_id: `eq.${setup.userId}`,
      order: "server_rev.asc,id.asc",
      limit: "200",
    });
    if (last)
      query.set(
        "or",
        `(server_rev.gt."${last.server_rev}",and(server_rev.eq."${last.server_rev}",id.gt."${last.id}"))`,
      );
    const response = await fetch(`${setup.url}/rest/v1/notes?${query}`, {
      headers,
    });
    if (!response.ok) throw new Error(`select answered ${response.status}`);
    const rows = (await response.json()) as NoteRow[];
    for (const row of rows) {
      const body = await openJson(row.enc, key, `note:${row.id}`);
      if (!body) throw new Error(`row ${row.id} did not open`);
      records.push({ ...row, ...(body as object) });
    }
    if (rows.length < 200) break;
    last = rows[rows.length - 1]!;
  }
  await putAll(records);
  const ms = performance.now() - start;
  if (records.length !== setup.expectPages)
    throw new Error(`read ${records.length} of ${setup.expectPages} rows`);
  return ms;
}

export async function startSyncing(setup: DeviceSetup): Promise<void> {
  await engine.setAdapter(await connect(setup));
}

/** Edits a page and asks for a sync, as the store's save does; the wall-clock time of the ask. */
export async function editAndRequest(id: string, title: string) {
  await writePage(id, title, "");
  const at = Date.now();
  engine.requestSync();
  return at;
}

/** The wall-clock time at which a page of this title was merged into this device. */
export async function mergedAt(id: string, title: string): Promise<number> {
  for (;;) {
    if ((await localDb.pages.get(id))?.title === title) return Date.now();
    await new Promise((resolve) => setTimeout(resolve, 2));
  }
}

/** Resolves once no cycle has run for `quietMs`, so that a round starts from rest. */
export async function quiet(quietMs: number): Promise<void> {
  let restingSince = performance.now();
  while (performance.now() - restingSince < quietMs) {
    if (engine.status === "syncing") restingSince = performance.now();
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}
