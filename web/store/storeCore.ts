// The store's own plumbing: toasts, the save path of pages and holders, and the reload of the maps
// from the device with the open locks put back over the reloaded rows.

import { localDb } from "../model/db.ts";
import { reportFailure } from "../model/failureText.ts";
import type { HolderRecord, PageRecord, SyncFields } from "../model/records.ts";
import { touched } from "../model/helpers.ts";
import { conflictCopyTitle } from "../model/merge.ts";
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
import { withEntry, type StoreContext, type ToastTone } from "./state.ts";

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
  return page ? () => writePage(ctx, page, key) : async () => {};
}

async function writePage(
  ctx: StoreContext,
  page: PageRecord,
  key: CryptoKey | null,
): Promise<void> {
  const pageId = page.id;
  try {
    const stored = await sealLockedPageForStorage(page, key);
    await localDb.transaction("rw", localDb.pages, async () => {
      const onDevice = await localDb.pages.get(pageId);
      await localDb.pages.put(keepingSyncState(stored, onDevice));
    });
    if (stored.lock !== page.lock) {
      // Only the lock this write sealed from is replaced; a lock changed meanwhile stays.
      ctx.set((state) => {
        const current = state.pages[pageId];
        if (!current?.lock || current.lock !== page.lock) return {};
        return {
          pages: withEntry(state.pages, pageId, {
            ...current,
            lock: stored.lock,
          }),
        };
      });
    }
    ctx.memory.unsavedPages.delete(pageId);
    markSaved(ctx);
    requestSync(ctx);
  } catch (error) {
    ctx.memory.unsavedPages.add(pageId);
    saveFailed(ctx, error);
  }
}

/** Puts the page into memory at once and writes it now or 400 ms after its last save. */
export function savePage(
  ctx: StoreContext,
  page: PageRecord,
  mode: "immediate" | "debounced",
): Promise<void> {
  ctx.set((state) => ({
    pages: withEntry(state.pages, page.id, page),
    saveState: "saving",
  }));
  if (mode === "immediate") return ctx.memory.pageSaves.now(page.id);
  ctx.memory.pageSaves.later(page.id);
  return Promise.resolve();
}

/** Answers whether the holder was written. */
export async function saveHolder(
  ctx: StoreContext,
  holder: HolderRecord,
): Promise<boolean> {
  ctx.set((state) => ({
    holders: withEntry(state.holders, holder.id, holder),
    saveState: "saving",
  }));
  try {
    await localDb.transaction("rw", localDb.holders, async () => {
      const onDevice = await localDb.holders.get(holder.id);
      await localDb.holders.put(keepingSyncState(holder, onDevice));
    });
    markSaved(ctx);
    requestSync(ctx);
    return true;
  } catch (error) {
    saveFailed(ctx, error);
    return false;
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
  pages: Record<string, PageRecord>,
): Promise<boolean> {
  const lock = reloaded?.lock;
  if (!lock) return false;
  if (JSON.stringify(lock.byPass) === JSON.stringify(before?.lock?.byPass))
    return true;
  // Only a page as the server has it tells: one sealed here may still be under the old key.
  const sealed = Object.values(pages).find(
    (page) =>
      page.noteId === reloaded.id && page.dirty === 0 && isNoteLockedPage(page),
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

interface Reopened {
  key: CryptoKey;
  open: PageRecord;
  /** The open note's key it opened through, for a page that was shut before the reload. */
  noteKey?: CryptoKey;
  needsSave: boolean;
}

/**
 * The reloaded rows arrive in their stored form: every open lock is opened again from the reloaded
 * record with the key in memory, and a lock whose record no longer opens with it is closed. A page
 * newly sealed through a note that is open opens with the note. Answers the opened pages, to be
 * put in by `putReopened`.
 */
async function reopenLocks(
  ctx: StoreContext,
  pages: Record<string, PageRecord>,
  holders: Record<string, HolderRecord>,
): Promise<Map<string, Reopened>> {
  const { openPageKeys, openNoteKeys } = ctx.memory;
  // A note whose lock was taken off or replaced elsewhere shuts: its key would seal pages that
  // the note's new lock never opens.
  for (const [noteId, noteKey] of [...openNoteKeys]) {
    const before = ctx.get().holders[noteId];
    if (!(await keyStillFits(noteKey, holders[noteId], before, pages)))
      openNoteKeys.delete(noteId);
  }
  const reopened = new Map<string, Reopened>();
  for (const page of Object.values(pages)) {
    if (!page.lock || openPageKeys.has(page.id)) continue;
    const noteKey = openNoteKeys.get(page.noteId);
    const entry =
      noteKey && (await openThroughNote(page, noteKey, page.noteId));
    if (entry) reopened.set(page.id, { ...entry, noteKey });
  }
  for (const [pageId, key] of [...openPageKeys]) {
    if (reopened.has(pageId)) continue;
    const page = pages[pageId];
    const body =
      page?.lock &&
      (await openPageBody(lockBindingId(page), key, page.lock.body));
    if (!page || !body) {
      openPageKeys.delete(pageId);
      continue;
    }
    reopened.set(pageId, {
      key,
      open: openedPage(page, body),
      needsSave: false,
    });
  }
  return reopened;
}

/**
 * Puts the opened pages into the reloaded ones, each only while its lock is still open with the key
 * it opened with: a lock closed while the reload worked (sign-out, navigation) stays shut in its
 * stored form. Answers the pages to be written at once.
 */
function putReopened(
  ctx: StoreContext,
  pages: Record<string, PageRecord>,
  reopened: Map<string, Reopened>,
): PageRecord[] {
  const { openPageKeys, openNoteKeys } = ctx.memory;
  const toWrite: PageRecord[] = [];
  for (const [pageId, entry] of reopened) {
    const stillOpen = entry.noteKey
      ? openNoteKeys.get(entry.open.noteId) === entry.noteKey &&
        !openPageKeys.has(pageId)
      : openPageKeys.get(pageId) === entry.key;
    if (!stillOpen) continue;
    openPageKeys.set(pageId, entry.key);
    pages[pageId] = entry.open;
    if (entry.needsSave) toWrite.push(entry.open);
  }
  return toWrite;
}

function flags(keys: Map<string, CryptoKey>): Record<string, true> {
  return Object.fromEntries([...keys.keys()].map((id) => [id, true]));
}

export async function reload(ctx: StoreContext): Promise<void> {
  await ctx.memory.pageSaves.settle();
  const { pages: before, holders: holdersBefore } = ctx.get();
  const [pageRows, holderRows] = await Promise.all([
    localDb.pages.toArray(),
    localDb.holders.toArray(),
  ]);
  const pages = Object.fromEntries(pageRows.map((p) => [p.id, p]));
  const holders = Object.fromEntries(holderRows.map((h) => [h.id, h]));
  const reopened = await reopenLocks(ctx, pages, holders);
  let toWrite: PageRecord[] = [];
  ctx.set((state) => {
    toWrite = putReopened(ctx, pages, reopened);
    // A page edited while the rows were read keeps the edit (its write follows), and a page whose
    // write failed keeps what the user wrote.
    for (const [id, page] of Object.entries(state.pages))
      if (page !== before[id] || ctx.memory.unsavedPages.has(id))
        pages[id] = page;
    // So does a shelf or note changed meanwhile.
    for (const [id, holder] of Object.entries(state.holders))
      if (holder !== holdersBefore[id]) holders[id] = holder;
    const selected = state.selectedPageId;
    return {
      pages,
      holders,
      remoteRevision: state.remoteRevision + 1,
      openPageLocks: flags(ctx.memory.openPageKeys),
      openNoteLocks: flags(ctx.memory.openNoteKeys),
      selectedPageId: selected !== null && pages[selected] ? selected : null,
    };
  });
  // A conflict copy opened with its note is sealed again under its own id (its waiting text too).
  for (const page of toWrite)
    if (ctx.get().pages[page.id] === page)
      await savePage(ctx, touched(page), "immediate");
}
