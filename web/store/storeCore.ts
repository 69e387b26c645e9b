// The store's own plumbing: toasts, the save path of pages and holders, and the reload of the maps
// from the device with the open locks put back over the reloaded rows.

import { localDb, type TavrelDb } from "../model/db.ts";
import { shareTextWithPlain } from "../model/doc.ts";
import { reportFailure } from "../model/failureText.ts";
import type { HolderRecord, PageRecord, SyncFields } from "../model/records.ts";
import { touched } from "../model/helpers.ts";
import {
  conflictCopyTitle,
  holderMeetingStored,
  intoEarlierCopy,
  isUntouchedCopyOf,
  localEditCopy,
  sameStoredVersion,
} from "../model/merge.ts";
import {
  isNoteLockedPage,
  lockBindingId,
  openPageBody,
  rebound,
  sealLockedPageForStorage,
  unwrapPageKeyForNote,
  wrapPageKeyForNote,
  type LockedPageBody,
} from "../vault/locks.ts";
import type { ChangedRows } from "../model/sync.ts";
import { changePages, pageTableOf, withPage } from "./pageTable.ts";
import { holderPageIds } from "./selectors.ts";
import type { Library } from "./libraryRows.ts";
import {
  withEntry,
  type PageEdit,
  type StoreContext,
  type ToastTone,
} from "./state.ts";

export const savedShownMs = 1_600;

/** The Korean text of a failure for a toast; the raw failure goes to the console. */
export function errorText(error: unknown): string {
  return reportFailure(error).text;
}

export function showToast(
  ctx: StoreContext,
  message: string,
  tone: ToastTone = "info",
): void {
  ctx.memory.toastCount += 1;
  ctx.set({ toast: { id: ctx.memory.toastCount, message, tone } });
}

export function requestSync(ctx: StoreContext): void {
  ctx.memory.syncEngine?.requestSync();
}

function markSaved(ctx: StoreContext): void {
  ctx.set({ saveState: "saved" });
  if (ctx.memory.savedTimer !== null) clearTimeout(ctx.memory.savedTimer);
  ctx.memory.savedTimer = setTimeout(() => {
    ctx.memory.savedTimer = null;
    if (ctx.get().saveState === "saved") ctx.set({ saveState: "idle" });
  }, savedShownMs);
}

function saveFailed(ctx: StoreContext, error: unknown): void {
  ctx.set({ saveState: "error" });
  showToast(ctx, `저장 실패: ${errorText(error)}`, "error");
}

/** The text of the warning that a write or a pull kept a change in conflict copies. */
export const conflictsText = (count: number) =>
  `다른 기기의 변경과 충돌해 ${count}개의 충돌 사본을 만들었습니다.`;

/**
 * Memory holds a row as it was loaded; the sync engine has since recorded on the device what the
 * server holds. A write keeps that record and never marks clean what the device marked to push.
 */
function keepingSyncState<T extends SyncFields>(row: T, stored?: T): T {
  if (!stored) return row;
  return {
    ...row,
    syncedAt: stored.syncedAt,
    dirty: stored.dirty === 1 ? 1 : row.dirty,
  };
}

/** Whether the record is the same local version as the other: no change made since. */
function sameLocalVersion(a: SyncFields, b: SyncFields): boolean {
  return a.updatedAt === b.updatedAt && a.localRev === b.localRev;
}

/** Rows another writer changed, to be read again into memory. */
function readAgain(
  ctx: StoreContext,
  library: Library,
  rows: Partial<ChangedRows>,
): void {
  if (library !== ctx.memory.libraryRows.shown) return;
  void applyRowChanges(ctx, {
    pages: rows.pages ?? [],
    holders: rows.holders ?? [],
    attachments: [],
  });
}

/**
 * Writes the page as it is in memory when the write starts, sealed under its open key (or emptied
 * when shut). Never rejects: a failure takes the save failure path.
 */
export function capturePageWrite(
  ctx: StoreContext,
  pageId: string,
): () => Promise<void> {
  const page = ctx.get().pages[pageId];
  const key = ctx.memory.openPageKeys.get(pageId) ?? null;
  const library = ctx.memory.libraryRows.shown;
  // Without changes of its own, memory's copy is already on the device.
  const edit = ctx.memory.pageEdits.get(pageId);
  return page && edit
    ? () => writePage(ctx, page, key, library, edit)
    : async () => {};
}

/**
 * The stored row is compared with the one memory's changes were made from, in the transaction that
 * writes: when another device (through a pull) or another tab changed it since, the stored row
 * stays and the change is kept as a conflict copy where the merge rules make one. A copy of an
 * earlier version of the same change (made by a pull, or by an earlier write) that nothing else
 * changed takes the newer version in its place. Answers whether the page was written, the copy,
 * and whether the copy is a new one.
 */
async function writePageRow(
  db: TavrelDb,
  stored: PageRecord,
  from: PageRecord | null,
): Promise<{ written: boolean; copy: PageRecord | null; newCopy: boolean }> {
  return db.transaction("rw", db.pages, db.holders, async () => {
    const onDevice = await db.pages.get(stored.id);
    if (!onDevice || (from && sameStoredVersion(onDevice, from))) {
      await db.pages.put(keepingSyncState(stored, onDevice));
      return { written: true, copy: null, newCopy: false };
    }
    const base = from ?? stored;
    const note = isNoteLockedPage(stored)
      ? await db.holders.get(stored.noteId)
      : undefined;
    const made = localEditCopy(stored, onDevice, undefined, note?.lock, base);
    if (!made) return { written: false, copy: null, newCopy: false };
    const earlier = await db.pages
      .where("noteId")
      .equals(stored.noteId)
      .filter((page) => isUntouchedCopyOf(page, base))
      .first();
    const copy = earlier ? intoEarlierCopy(made, earlier) : made;
    await db.pages.put(copy);
    return { written: false, copy, newCopy: !earlier };
  });
}

async function writePage(
  ctx: StoreContext,
  page: PageRecord,
  key: CryptoKey | null,
  library: Library,
  edit: PageEdit,
): Promise<void> {
  const pageId = page.id;
  const { pageEdits } = ctx.memory;
  try {
    const stored = await sealLockedPageForStorage(page, key);
    const { written, copy, newCopy } = await ctx.memory.libraryRows.write(
      library,
      (db) => writePageRow(db, stored, edit.from),
    );
    // Changes made after this one build on it once written; else on the row it was made from, and
    // their write meets the stored row again.
    if (written) edit.from = stored;
    const current = ctx.get().pages[pageId];
    if (
      pageEdits.get(pageId) === edit &&
      (!current || sameLocalVersion(current, page))
    )
      pageEdits.delete(pageId);
    if (!written) {
      readAgain(ctx, library, { pages: copy ? [pageId, copy.id] : [pageId] });
      if (newCopy) showToast(ctx, conflictsText(1), "warn");
    } else if (stored.lock !== page.lock) {
      // Only the lock this write sealed from is replaced; a lock changed meanwhile stays.
      ctx.set((state) => {
        const latest = state.pages[pageId];
        if (!latest?.lock || latest.lock !== page.lock) return {};
        return withPage(state, { ...latest, lock: stored.lock });
      });
    }
    markSaved(ctx);
    requestSync(ctx);
  } catch (error) {
    saveFailed(ctx, error);
  }
}

/** Puts the page into memory at once and writes it now or 400 ms after its last save. */
export function savePage(
  ctx: StoreContext,
  page: PageRecord,
  mode: "immediate" | "debounced",
): Promise<void> {
  const { pageEdits } = ctx.memory;
  if (!pageEdits.has(page.id))
    pageEdits.set(page.id, { from: ctx.get().pages[page.id] ?? null });
  ctx.set((state) => ({ ...withPage(state, page), saveState: "saving" }));
  if (mode === "immediate") return ctx.memory.pageSaves.now(page.id);
  ctx.memory.pageSaves.later(page.id);
  return Promise.resolve();
}

/**
 * Answers the row stored once the holder was written (memory's copy met with the stored row when
 * that changed since memory read it), or null when the write failed.
 */
export async function saveHolder(
  ctx: StoreContext,
  holder: HolderRecord,
): Promise<HolderRecord | null> {
  const library = ctx.memory.libraryRows.shown;
  const read = ctx.get().holders[holder.id] ?? null;
  ctx.set((state) => ({
    holders: withEntry(state.holders, holder.id, holder),
    saveState: "saving",
  }));
  try {
    const { row, met } = await ctx.memory.libraryRows.write(library, (db) =>
      db.transaction("rw", db.holders, async () => {
        const onDevice = await db.holders.get(holder.id);
        if (!onDevice || (read && sameStoredVersion(onDevice, read))) {
          const row = keepingSyncState(holder, onDevice);
          await db.holders.put(row);
          return { row, met: false };
        }
        const row = holderMeetingStored(holder, onDevice, read);
        if (row) await db.holders.put(row);
        return { row: row ?? onDevice, met: true };
      }),
    );
    if (met) readAgain(ctx, library, { holders: [holder.id] });
    markSaved(ctx);
    requestSync(ctx);
    return row;
  } catch (error) {
    saveFailed(ctx, error);
    return null;
  }
}

/**
 * The page with an opened body in place of its stored form. A conflict copy shows its own text
 * when that waits to be sealed, and its sealed title marked as a copy's until it is sealed again.
 */
export function openedPage(page: PageRecord, body: LockedPageBody): PageRecord {
  const { pendingSeal, ...stored } = page;
  const inside = pendingSeal ?? body;
  const opened = { ...stored, content: inside.content, plain: inside.plain };
  if (inside.title !== undefined)
    opened.title =
      pendingSeal || stored.lock?.sealedFor === undefined
        ? inside.title
        : conflictCopyTitle(inside.title);
  return opened;
}

export interface OpenedThroughNote {
  read: PageRecord;
  open: PageRecord;
  key: CryptoKey;
  /** To be written at once: a copy sealed again under its own id, or a title moved inside. */
  needsSave: boolean;
}

export async function openThroughNote(
  page: PageRecord,
  noteKey: CryptoKey,
  noteId: string,
): Promise<OpenedThroughNote | null> {
  if (!page.lock || !isNoteLockedPage(page)) return null;
  const bound = lockBindingId(page);
  const key = await unwrapPageKeyForNote(
    page.lock.byNote!,
    noteKey,
    noteId,
    bound,
  );
  const body = key && (await openPageBody(bound, key, page.lock.body));
  if (!key || !body) return null;
  const copied = page.lock.sealedFor !== undefined;
  let lock = page.lock;
  if (copied) {
    lock = rebound(page.lock, {
      byNote: await wrapPageKeyForNote(key, noteKey, noteId, page.id),
    });
  }
  const titleOutside = body.title === undefined && page.title.trim() !== "";
  return {
    read: page,
    open: { ...openedPage(page, body), lock },
    key,
    needsSave: copied || titleOutside,
  };
}

/**
 * Whether the note key opened earlier still belongs to the reloaded note's lock: the same wrap, or
 * (a passphrase changed elsewhere wraps the same key anew) a synced page sealed through the note
 * that it opens.
 */
async function keyStillFits(
  noteKey: CryptoKey,
  reloaded: HolderRecord | undefined,
  before: HolderRecord | undefined,
  notePages: readonly PageRecord[],
): Promise<boolean> {
  const lock = reloaded?.lock;
  if (!lock) return false;
  if (JSON.stringify(lock.byPass) === JSON.stringify(before?.lock?.byPass))
    return true;
  // Only a page as the server has it tells: one sealed here may still be under the old key.
  const sealed = notePages.find(
    (page) => page.dirty === 0 && isNoteLockedPage(page),
  );
  return (
    !!sealed &&
    (await unwrapPageKeyForNote(
      sealed.lock!.byNote!,
      noteKey,
      reloaded.id,
      lockBindingId(sealed),
    )) !== null
  );
}

/**
 * Rows read from the device, by id (undefined: no longer there): every row on a reload, or those
 * a pull or a download wrote.
 */
interface ReadRows {
  whole: boolean;
  pages: Map<string, PageRecord | undefined>;
  holders: Map<string, HolderRecord | undefined>;
}

/** What the read rows are to show: a page opened again, with the key it opened with. */
interface Reopened {
  /** With the open note's key it opened through, for a page that was shut before. */
  open: Map<string, { page: PageRecord; key: CryptoKey; noteKey?: CryptoKey }>;
  /** Opened pages to be written at once. */
  toWrite: PageRecord[];
}

/** The pages of a note once the read rows are in: those in memory, less and plus what was read. */
function notePagesAfter(
  ctx: StoreContext,
  rows: ReadRows,
  noteId: string,
): PageRecord[] {
  const state = ctx.get();
  const ids = new Set(rows.whole ? [] : holderPageIds(state, noteId));
  for (const [id, page] of rows.pages) if (page?.noteId === noteId) ids.add(id);
  return [...ids].flatMap((id) => {
    const page = rows.pages.has(id) ? rows.pages.get(id) : state.pages[id];
    return page ? [page] : [];
  });
}

/**
 * The read rows arrive in their stored form: every open lock among them is opened again from the
 * row with the key in memory, and a lock whose row no longer opens with it is closed. A page newly
 * sealed through a note that is open opens with the note. A lock closed while this works stays
 * closed. Rows not read keep what memory shows of them.
 */
async function reopenLocks(
  ctx: StoreContext,
  rows: ReadRows,
): Promise<Reopened> {
  const { openPageKeys, openNoteKeys } = ctx.memory;
  // A note whose lock was taken off or replaced elsewhere shuts: its key would seal pages that
  // the note's new lock never opens. A note whose row was not read kept its lock.
  for (const [noteId, noteKey] of [...openNoteKeys]) {
    if (!rows.whole && !rows.holders.has(noteId)) continue;
    const fits = await keyStillFits(
      noteKey,
      rows.holders.get(noteId),
      ctx.get().holders[noteId],
      notePagesAfter(ctx, rows, noteId),
    );
    if (!fits && openNoteKeys.get(noteId) === noteKey)
      openNoteKeys.delete(noteId);
  }
  const reopened: Reopened = { open: new Map(), toWrite: [] };
  for (const page of rows.pages.values()) {
    if (!page?.lock || openPageKeys.has(page.id)) continue;
    const noteKey = openNoteKeys.get(page.noteId);
    const entry =
      noteKey && (await openThroughNote(page, noteKey, page.noteId));
    if (!entry || openNoteKeys.get(page.noteId) !== noteKey) continue;
    openPageKeys.set(page.id, entry.key);
    reopened.open.set(page.id, { page: entry.open, key: entry.key, noteKey });
    if (entry.needsSave) reopened.toWrite.push(entry.open);
  }
  for (const [pageId, key] of [...openPageKeys]) {
    if (reopened.open.has(pageId)) continue;
    if (!rows.whole && !rows.pages.has(pageId)) continue;
    const page = rows.pages.get(pageId);
    const body =
      page?.lock &&
      (await openPageBody(lockBindingId(page), key, page.lock.body));
    if (openPageKeys.get(pageId) !== key) continue;
    if (!page || !body) openPageKeys.delete(pageId);
    else reopened.open.set(pageId, { page: openedPage(page, body), key });
  }
  return reopened;
}

/** The flags of the open keys; the same object while they are the same, so nothing redraws. */
function flags(
  keys: Map<string, CryptoKey>,
  before: Record<string, true>,
): Record<string, true> {
  const ids = Object.keys(before);
  if (ids.length === keys.size && ids.every((id) => keys.has(id)))
    return before;
  return Object.fromEntries([...keys.keys()].map((id) => [id, true]));
}

/** What memory showed before the rows were read. */
interface Snapshot {
  pages: Record<string, PageRecord | undefined>;
  holders: Record<string, HolderRecord>;
  /** Pages with changes not yet written then: one written while the rows were read is newer. */
  edited: Set<string>;
}

/** Taken before the rows are read, of the pages `ids` names (every page when none are named). */
function snapshot(ctx: StoreContext, ids?: readonly string[]): Snapshot {
  const { pages, holders } = ctx.get();
  return {
    pages: ids
      ? Object.fromEntries(ids.map((id) => [id, pages[id]]))
      : { ...pages },
    holders,
    edited: new Set(ctx.memory.pageEdits.keys()),
  };
}

/**
 * Puts the read rows into memory, opened where their lock is open. A page with changes not yet
 * written keeps them (their write meets the row read), one written while the rows were read keeps
 * what was written, one opened meanwhile stays open, and a shelf or note changed meanwhile keeps
 * its change. Any other page shows its row: one closed while the rows were read shows the row as
 * stored. Deselects a selected page that is gone.
 */
async function takeRows(
  ctx: StoreContext,
  rows: ReadRows,
  before: Snapshot,
): Promise<void> {
  const { open, toWrite } = await reopenLocks(ctx, rows);
  const { openPageKeys, openNoteKeys, pageEdits } = ctx.memory;
  // A lock closed after its page was opened again (sign-out, navigation, its note closed) shows
  // the page as stored, and its key is not kept.
  for (const [id, opened] of open) {
    const stillOpen =
      openPageKeys.get(id) === opened.key &&
      (!opened.noteKey ||
        openNoteKeys.get(opened.page.noteId) === opened.noteKey);
    if (stillOpen) continue;
    if (openPageKeys.get(id) === opened.key) openPageKeys.delete(id);
    open.delete(id);
  }
  const shown = (id: string, stored: PageRecord | undefined) =>
    open.get(id)?.page ?? stored;
  // Rows that replace a parked library keep nothing of it: its edits not yet written are taken now,
  // while memory still shows it, and go to its park.
  const replaced = rows.whole && ctx.memory.libraryRows.shown.parkedIn !== null;
  if (replaced) {
    ctx.memory.pageSaves.flushAll();
    ctx.memory.libraryRows.showDevice();
    pageEdits.clear();
  }
  ctx.set((state) => {
    const openedMeanwhile = (id: string) =>
      state.pages[id] !== before.pages[id] &&
      openPageKeys.has(id) &&
      !open.has(id);
    const keepsMemory = (id: string) =>
      !replaced &&
      (pageEdits.has(id) || before.edited.has(id) || openedMeanwhile(id));
    const changedMeanwhile = (id: string) =>
      !replaced && state.holders[id] !== before.holders[id];
    let table;
    let holders;
    if (rows.whole) {
      const pages: Record<string, PageRecord> = {};
      for (const [id, stored] of rows.pages) {
        const page = shown(id, stored);
        if (page) pages[id] = page;
      }
      for (const [id, page] of Object.entries(state.pages))
        if (keepsMemory(id)) pages[id] = page;
      table = pageTableOf(pages);
      holders = Object.fromEntries(
        [...rows.holders].flatMap(([id, h]) => (h ? [[id, h]] : [])),
      );
      for (const [id, holder] of Object.entries(state.holders))
        if (changedMeanwhile(id)) holders[id] = holder;
    } else {
      const put: PageRecord[] = [];
      const remove: string[] = [];
      for (const [id, stored] of rows.pages) {
        if (keepsMemory(id)) continue;
        const page = shown(id, stored);
        if (page) put.push(page);
        else remove.push(id);
      }
      table = changePages(state, put, remove);
      holders = state.holders;
      if (rows.holders.size > 0) {
        holders = { ...holders };
        for (const [id, holder] of rows.holders) {
          if (changedMeanwhile(id)) continue;
          if (holder) holders[id] = holder;
          else delete holders[id];
        }
      }
    }
    const selected = state.selectedPageId;
    return {
      ...table,
      pagesRevision: state.pagesRevision + 1,
      holders,
      remoteRevision: state.remoteRevision + 1,
      openPageLocks: flags(openPageKeys, state.openPageLocks),
      openNoteLocks: flags(ctx.memory.openNoteKeys, state.openNoteLocks),
      selectedPageId:
        selected !== null && table.pages[selected] ? selected : null,
    };
  });
  // A conflict copy opened with its note is sealed again under its own id (its waiting text too).
  for (const page of toWrite)
    if (ctx.get().pages[page.id] === page && open.has(page.id))
      await savePage(ctx, touched(page), "immediate");
}

/** A page as read holds its text twice, in its document and its plain form: memory keeps it once. */
function holdingTextOnce(pages: readonly (PageRecord | undefined)[]): void {
  for (const page of pages)
    if (page && !page.lock) shareTextWithPlain(page.content, page.plain);
}

function byId<T extends { id: string }>(
  ids: readonly string[],
  rows: readonly (T | undefined)[],
): Map<string, T | undefined> {
  return new Map(ids.map((id, i) => [id, rows[i]]));
}

/** Replaces the pages and holders in memory by every row on the device. */
/** Pages read at a time by a reload: one read of a whole library would hold the page's thread for seconds. */
export const reloadSlice = 2_000;

/** The page rows `keep` answers true for, read a slice at a time in key order. */
async function readPagesThrough(
  keep: (page: PageRecord) => boolean,
): Promise<PageRecord[]> {
  const pages: PageRecord[] = [];
  for (let last: string | undefined; ;) {
    const slice = await (
      last === undefined
        ? localDb.pages.orderBy(":id")
        : localDb.pages.where(":id").above(last)
    )
      .limit(reloadSlice)
      .toArray();
    last = slice.at(-1)?.id;
    const kept = slice.filter(keep);
    holdingTextOnce(kept);
    for (const page of kept) pages.push(page);
    if (slice.length < reloadSlice) return pages;
  }
}

/** Every page row and every holder row, as one snapshot. */
function readEverything(): Promise<[PageRecord[], HolderRecord[]]> {
  return localDb.transaction("r", localDb.pages, localDb.holders, async () => [
    await readPagesThrough(() => true),
    await localDb.holders.toArray(),
  ]);
}

/**
 * The page rows of the ids, in their order (undefined where none). Rows are read one by one, or,
 * when the ids are many and at least as many as the pages in memory (a first pull), through the
 * table a slice at a time, which costs less than half as much per row.
 */
function readPages(
  ctx: StoreContext,
  ids: readonly string[],
): Promise<(PageRecord | undefined)[]> {
  const many =
    ids.length >= reloadSlice &&
    ids.length >= Object.keys(ctx.get().pages).length;
  return localDb.transaction("r", localDb.pages, async () => {
    if (!many) {
      const rows = await localDb.pages.bulkGet([...ids]);
      holdingTextOnce(rows);
      return rows;
    }
    const wanted = new Set(ids);
    const found = new Map(
      (await readPagesThrough((page) => wanted.has(page.id))).map((page) => [
        page.id,
        page,
      ]),
    );
    return ids.map((id) => found.get(id));
  });
}

export function reload(ctx: StoreContext): Promise<void> {
  return ctx.memory.refreshQueue(async () => {
    await ctx.memory.pageSaves.settle();
    const before = snapshot(ctx);
    const [pageRows, holderRows] = await readEverything();
    await takeRows(
      ctx,
      {
        whole: true,
        pages: new Map(pageRows.map((p) => [p.id, p])),
        holders: new Map(holderRows.map((h) => [h.id, h])),
      },
      before,
    );
  });
}

/**
 * Brings the rows a pull or a download wrote into memory by their ids, with the rules of a reload
 * for each of them; the rest of memory stays as it is.
 */
export function applyRowChanges(
  ctx: StoreContext,
  changed: ChangedRows,
): Promise<void> {
  // Changes told while earlier ones are taken in wait as one: a pull faster than the store is
  // read in fewer, larger steps.
  const waiting = ctx.memory.waitingChanges;
  if (waiting) {
    for (const kind of ["pages", "holders", "attachments"] as const)
      for (const id of changed[kind]) waiting.rows[kind].add(id);
    return waiting.taken;
  }
  const rows = {
    pages: new Set(changed.pages),
    holders: new Set(changed.holders),
    attachments: new Set(changed.attachments),
  };
  const taken = ctx.memory.refreshQueue(async () => {
    ctx.memory.waitingChanges = null;
    const pageIds = [...rows.pages];
    const holderIds = [...rows.holders];
    if (pageIds.length > 0) await ctx.memory.pageSaves.settle(pageIds);
    const before = snapshot(ctx, pageIds);
    const [pageRows, holderRows] = await Promise.all([
      pageIds.length > 0 ? readPages(ctx, pageIds) : [],
      localDb.holders.bulkGet(holderIds),
    ]);
    await takeRows(
      ctx,
      {
        whole: false,
        pages: byId(pageIds, pageRows),
        holders: byId(holderIds, holderRows),
      },
      before,
    );
  });
  ctx.memory.waitingChanges = { rows, taken };
  return taken;
}
