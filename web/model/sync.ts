// The local store's side of sync: what to push, what the server now has, and merging pulled rows.
import { localDb } from "./db.ts";
import { newLocalRev } from "./helpers.ts";
import { getMeta, metaKeys } from "./meta.ts";
import {
  afterPush,
  afterPushAttachment,
  keepingPulledNoteLock,
  mergeAttachment,
  mergeHolder,
  mergePage,
} from "./merge.ts";
import type {
  AttachmentRecord,
  HolderRecord,
  NoteLock,
  PageRecord,
  SyncFields,
} from "./records.ts";

export interface PushBatch {
  pages: PageRecord[];
  holders: HolderRecord[];
  attachments: AttachmentRecord[];
}

/** Rows written on the device, by id. */
export interface ChangedRows {
  pages: string[];
  holders: string[];
  attachments: string[];
}

export interface MergeResult {
  /** True when any row was written. */
  changed: boolean;
  /** The rows written, conflict copies included. */
  written: ChangedRows;
  /** The conflict copies made. */
  conflicts: PageRecord[];
}

/** A row as a pull names it: its id and the time of the version the server holds. */
export interface RowStamp {
  id: string;
  updatedAt: number;
}

export interface RowStamps {
  pages: RowStamp[];
  holders: RowStamp[];
  attachments: RowStamp[];
}

export interface RowCounts {
  pages: number;
  holders: number;
  attachments: number;
}

export const CONFLICT_WARNING = "[Tavrel] 충돌 판정";

/** Every row whose `dirty` is 1, but a page whose text waits to be sealed; writes nothing. */
export async function dirtyRows(): Promise<PushBatch> {
  const [dirtyPages, holders, attachments] = await Promise.all([
    localDb.pages.where("dirty").equals(1).toArray(),
    localDb.holders.where("dirty").equals(1).toArray(),
    localDb.attachments.where("dirty").equals(1).toArray(),
  ]);
  const pages = dirtyPages.filter((page) => !page.pendingSeal);
  return { pages, holders, attachments };
}

function ids(rows: readonly { id: string }[]): string[] {
  return rows.map((row) => row.id);
}

/** The stored rows of the same ids, in the same order (undefined where none). */
function storedVersions(
  pages: readonly PageRecord[],
  holders: readonly HolderRecord[],
  attachments: readonly AttachmentRecord[],
) {
  return Promise.all([
    localDb.pages.bulkGet(ids(pages)),
    localDb.holders.bulkGet(ids(holders)),
    localDb.attachments.bulkGet(ids(attachments)),
  ]);
}

/** Rows pushed but no longer stored (deleted meanwhile) stay deleted. */
function afterPushAll<T>(
  pushed: readonly T[],
  stored: readonly (T | undefined)[],
  update: (stored: T, pushed: T) => T,
): T[] {
  return pushed.flatMap((row, i) => {
    const current = stored[i];
    return current ? [update(current, row)] : [];
  });
}

/** Records that the server holds the rows as they were pushed; one transaction. */
export async function markPushed(
  pages: readonly PageRecord[],
  holders: readonly HolderRecord[],
  attachments: readonly AttachmentRecord[] = [],
): Promise<void> {
  await localDb.syncedTransaction("rw", async () => {
    const [storedPages, storedHolders, storedAttachments] =
      await storedVersions(pages, holders, attachments);
    const pageWrites = afterPushAll(pages, storedPages, afterPush);
    const holderWrites = afterPushAll(holders, storedHolders, afterPush);
    const attachmentWrites = afterPushAll(
      attachments,
      storedAttachments,
      afterPushAttachment,
    );
    await Promise.all([
      localDb.pages.bulkPut(pageWrites),
      localDb.holders.bulkPut(holderWrites),
      localDb.attachments.bulkPut(attachmentWrites),
    ]);
  });
}

/**
 * Applies merge decisions in order, so that a row pulled twice in one batch is decided against
 * the version written for its first occurrence.
 */
function decideAll<T extends { id: string }>(
  pulled: readonly T[],
  stored: readonly (T | undefined)[],
  decide: (local: T | undefined, remote: T) => T | null,
): T[] {
  const current = new Map<string, T | undefined>();
  pulled.forEach((row, i) => {
    if (!current.has(row.id)) current.set(row.id, stored[i]);
  });
  const writes: T[] = [];
  for (const remote of pulled) {
    const next = decide(current.get(remote.id), remote);
    if (next) {
      current.set(remote.id, next);
      writes.push(next);
    }
  }
  return writes;
}

/** The locks, as stored before this merge, of the notes that local pages are sealed through. */
async function localNoteLocks(
  stored: readonly (PageRecord | undefined)[],
): Promise<Map<string, NoteLock>> {
  const noteIds = [
    ...new Set(
      stored.flatMap((page) =>
        typeof page?.lock?.byNote === "string" ? [page.noteId] : [],
      ),
    ),
  ];
  const notes = await localDb.holders.bulkGet(noteIds);
  return new Map(
    notes.flatMap((note) => (note?.lock ? [[note.id, note.lock]] : [])),
  );
}

/**
 * Pages edited here and still sealed through a note lock that the pull takes off or replaces keep
 * that lock with them, so that they open with the passphrase after it is gone from the note.
 * Answers their ids.
 */
async function keepReplacedNoteLocks(
  holderWrites: readonly HolderRecord[],
  storedHolders: readonly (HolderRecord | undefined)[],
): Promise<string[]> {
  const before = new Map(
    storedHolders.flatMap((note) => (note?.lock ? [[note.id, note.lock]] : [])),
  );
  const kept: string[] = [];
  for (const note of holderWrites) {
    const lock = before.get(note.id);
    if (!lock || sameWrap(note.lock, lock)) continue;
    await localDb.pages
      .where("noteId")
      .equals(note.id)
      .filter(
        (page) =>
          page.dirty === 1 &&
          typeof page.lock?.byNote === "string" &&
          !page.lock.formerNote,
      )
      .modify((page) => {
        page.lock = { ...page.lock!, formerNote: lock };
        kept.push(page.id);
      });
  }
  return kept;
}

/**
 * The notes whose pulled lock the merge drops for another lock kept here (both devices locked the
 * note at once), with that pulled lock: pages pulled with it are sealed through it.
 */
function droppedPulledNoteLocks(
  pulled: readonly HolderRecord[],
  stored: readonly (HolderRecord | undefined)[],
  writes: readonly HolderRecord[],
): Map<string, NoteLock> {
  const kept = new Map(writes.map((note) => [note.id, note.lock]));
  const dropped = new Map<string, NoteLock>();
  pulled.forEach((remote, i) => {
    const local = stored[i];
    if (!remote.lock || !local?.lock || sameWrap(remote.lock, local.lock))
      return;
    const lock = kept.has(remote.id) ? kept.get(remote.id) : local.lock;
    if (!sameWrap(lock ?? null, remote.lock))
      dropped.set(remote.id, remote.lock);
  });
  return dropped;
}

function sameWrap(lock: NoteLock | null, other: NoteLock): boolean {
  return JSON.stringify(lock?.byPass) === JSON.stringify(other.byPass);
}

/** Merges pulled rows (already in the device's shape) into the device; one transaction. */
export async function mergePulled(
  pages: readonly PageRecord[],
  holders: readonly HolderRecord[],
  attachments: readonly AttachmentRecord[] = [],
): Promise<MergeResult> {
  return localDb.syncedTransaction("rw", async () => {
    const [storedPages, storedHolders, storedAttachments] =
      await storedVersions(pages, holders, attachments);
    const noteLocks = await localNoteLocks(storedPages);
    const conflicts: PageRecord[] = [];
    const pageWrites = decideAll(pages, storedPages, (local, remote) => {
      const noteLock = (local && noteLocks.get(local.noteId)) ?? null;
      const merge = mergePage(local, remote, undefined, noteLock);
      if (merge.conflict) console.warn(CONFLICT_WARNING, merge.conflict);
      if (merge.copy) conflicts.push(merge.copy);
      return merge.write;
    });
    const holderWrites = decideAll(holders, storedHolders, mergeHolder);
    const dropped = droppedPulledNoteLocks(
      holders,
      storedHolders,
      holderWrites,
    );
    for (const [i, page] of pageWrites.entries()) {
      const lock = dropped.get(page.noteId);
      if (lock) pageWrites[i] = keepingPulledNoteLock(page, lock);
    }
    const attachmentWrites = decideAll(
      attachments,
      storedAttachments,
      mergeAttachment,
    );
    // Copies first: the local edit is on record before the remote version replaces it.
    await localDb.pages.bulkPut([...conflicts, ...pageWrites]);
    const keptLocks = await keepReplacedNoteLocks(holderWrites, storedHolders);
    await Promise.all([
      localDb.holders.bulkPut(holderWrites),
      localDb.attachments.bulkPut(attachmentWrites),
    ]);
    const written: ChangedRows = {
      pages: [...conflicts, ...pageWrites].map((page) => page.id),
      holders: ids(holderWrites),
      attachments: ids(attachmentWrites),
    };
    written.pages.push(...keptLocks);
    const changed =
      written.pages.length +
        written.holders.length +
        written.attachments.length >
      0;
    return { changed, written, conflicts };
  });
}

function markDirty(row: { dirty: 0 | 1; localRev?: string }): void {
  row.dirty = 1;
  // A push in flight must not mark these rows clean again (they may go up under a new key).
  row.localRev = newLocalRev();
}

/**
 * Marks every row to be pushed again, trash and rows deleted for good included; attachment bytes
 * held here lose their object path so that they are uploaded again. One transaction.
 */
export async function markAllDirty(): Promise<RowCounts> {
  return localDb.syncedTransaction("rw", async () => {
    const [pages, holders, attachments] = await Promise.all([
      localDb.pages.toCollection().modify(markDirty),
      localDb.holders.toCollection().modify(markDirty),
      localDb.attachments.toCollection().modify((row) => {
        markDirty(row);
        if (row.blob) row.storagePath = null;
      }),
    ]);
    return { pages, holders, attachments };
  });
}

/**
 * Marks to go up again, sealed under the key held now, the clean rows here whose version the server
 * holds in no form this device can read: rows it could not open (sealed under a key the account
 * has since replaced, which no device can open any more) named at this row's time or earlier, and
 * rows it opened at an earlier time than this row's (a version sent under the replaced key, then
 * written over with an older one). A row changed here goes up anyway; one the server names later
 * is another device's version, left to that device. Bytes held here go up again too, their object
 * being sealed like the row. Run after the pulled rows were merged; one transaction.
 */
export async function markRowsToSendAgain(pulled: {
  leftOut: RowStamps;
  opened: RowStamps;
}): Promise<void> {
  const named = (kind: keyof RowStamps) => [
    ...pulled.leftOut[kind].map((stamp) => ({ ...stamp, equalToo: true })),
    ...pulled.opened[kind].map((stamp) => ({ ...stamp, equalToo: false })),
  ];
  const pages = named("pages");
  const holders = named("holders");
  const attachments = named("attachments");
  await localDb.syncedTransaction("rw", async () => {
    const [storedPages, storedHolders, storedAttachments] = await Promise.all([
      localDb.pages.bulkGet(ids(pages)),
      localDb.holders.bulkGet(ids(holders)),
      localDb.attachments.bulkGet(ids(attachments)),
    ]);
    const unreadable = <T extends SyncFields & { id: string }>(
      stored: readonly (T | undefined)[],
      stamps: readonly (RowStamp & { equalToo: boolean })[],
    ): T[] => {
      const marked = new Map<string, T>();
      stored.forEach((row, i) => {
        if (!row || row.dirty !== 0 || marked.has(row.id)) return;
        const { updatedAt, equalToo } = stamps[i]!;
        if (
          row.updatedAt > updatedAt ||
          (equalToo && row.updatedAt === updatedAt)
        )
          marked.set(row.id, row);
      });
      return [...marked.values()];
    };
    const marked = {
      pages: unreadable(storedPages, pages),
      holders: unreadable(storedHolders, holders),
      attachments: unreadable(storedAttachments, attachments),
    };
    for (const row of [
      ...marked.pages,
      ...marked.holders,
      ...marked.attachments,
    ])
      markDirty(row);
    for (const row of marked.attachments) if (row.blob) row.storagePath = null;
    await Promise.all([
      localDb.pages.bulkPut(marked.pages),
      localDb.holders.bulkPut(marked.holders),
      localDb.attachments.bulkPut(marked.attachments),
    ]);
  });
}

/**
 * Asks for a pass from the start that sends up again what it finds sealed under another key
 * (`markRowsToSendAgain`), for the key of `epoch` that the device holds from now on. One
 * transaction, so a start that follows finds the pass asked for or not at all.
 */
export async function askResealPass(epoch: number | null): Promise<void> {
  await localDb.transaction("rw", localDb.meta, () =>
    localDb.meta.bulkPut([
      { key: metaKeys.syncCursor, value: null },
      { key: metaKeys.syncRepullProgress, value: null },
      { key: metaKeys.syncResealPass, value: true },
      { key: metaKeys.syncResealEpoch, value: epoch },
    ]),
  );
}

/** The key's epoch the last pass was asked for; null when none was. */
export function resealEpoch(): Promise<number | null> {
  return getMeta<number | null>(metaKeys.syncResealEpoch, null);
}
