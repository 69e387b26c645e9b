// The store's lock actions: locking, opening, closing and removing page and note locks, pages
// put into a locked note, and the re-wrap of every lock after a change of the vault passphrase.
// Open keys live only in the store's memory; every page is written through the save path, which
// seals an open page under its key.

import { emptyDoc } from "../model/doc.ts";
import { touched } from "../model/helpers.ts";
import type {
  HolderRecord,
  PageLock,
  PageRecord,
  StoredWrap,
} from "../model/records.ts";
import {
  unwrapKeyWithPassphrase,
  type PassphraseWrap,
} from "../vault/crypto.ts";
import {
  createNoteLock,
  createPageLock,
  isNoteLockedPage,
  lockBindingId,
  lockPageUnderNote,
  openLockKey,
  openNoteLockKey,
  openPageBody,
  openPageLock,
  openFormerNoteKeys,
  rebound,
  sealLockedPageForStorage,
  stripLockedContent,
  wrapLockKey,
  wrapPageKeyForNote,
} from "../vault/locks.ts";
import { escrowsNewLocks } from "../vault/vaultFlows.ts";
import { closedSince, closesMark, markLocksClosed } from "./lockCloses.ts";
import { changePages, withPage } from "./pageTable.ts";
import { holderPages, listForView } from "./selectors.ts";
import { withEntry, withFlag, withFlags, type StoreContext } from "./state.ts";
import {
  errorText,
  openThroughNote,
  openedPage,
  saveHolder,
  savePage,
  showToast,
  type OpenedThroughNote,
} from "./storeCore.ts";

export const lockTexts = {
  sharedPage: "공유 중인 글은 잠글 수 없습니다. 공유를 먼저 내리세요.",
  noVaultForPage: "암호화를 먼저 켜야 글을 잠글 수 있습니다.",
  sharedNote: "공유 중인 노트는 잠글 수 없습니다. 공유를 먼저 내리세요.",
  sharedPagesInNote: (count: number) =>
    `이 노트에 공유 중인 페이지가 ${count}개 있습니다. 그 공유를 먼저 내리세요.`,
  noVaultForNote: "암호화를 먼저 켜야 노트를 잠글 수 있습니다.",
  keptOwnLocks: (count: number) =>
    `옛 암호문구로 따로 잠긴 페이지 ${count}개는 제 자물쇠로 남았습니다 — 그 글은 따로 엽니다.`,
  removeFromNote:
    "노트째 잠긴 글입니다. 자물쇠는 노트에서 뗍니다 (페이지 칸 머리의 자물쇠).",
  openPageFirst: "먼저 암호문구로 연 다음에 자물쇠를 뗄 수 있습니다.",
  openNoteFirst: "먼저 암호문구로 연 다음에 노트 자물쇠를 뗄 수 있습니다.",
  unopenedPages: (count: number) =>
    `열지 못한 페이지 ${count}개가 있어 자물쇠를 뗄 수 없습니다.`,
  noteShut: "잠긴 노트입니다. 먼저 암호문구로 연 다음에 넣을 수 있습니다.",
  rewrapKept: (count: number) =>
    `잠긴 글 ${count}개는 옛 암호문구로 남았습니다. 그 글은 옛 말로 열립니다.`,
};

/** The live pages of a note, trashed ones included. */
function notePages(ctx: StoreContext, noteId: string): PageRecord[] {
  return holderPages(ctx.get(), noteId);
}

/**
 * Makes the page's next version from its newest one and answers it only when the page did not
 * change meanwhile (tried again from the newer one when it did); null when `make` declines.
 */
async function nextFromNewest(
  ctx: StoreContext,
  pageId: string,
  make: (current: PageRecord) => Promise<PageRecord | null>,
): Promise<PageRecord | null> {
  for (;;) {
    const current = ctx.get().pages[pageId];
    if (!current) return null;
    const next = await make(current);
    if (!next || ctx.get().pages[pageId] === current) return next;
  }
}

/** The note's passphrase wrap as text: a reload gives an unchanged lock as a new object. */
function noteLockWrap(ctx: StoreContext, noteId: string): string | undefined {
  return JSON.stringify(ctx.get().holders[noteId]?.lock?.byPass);
}

/** Whether two wraps are the same, by content: a reload gives an unchanged wrap as a new object. */
function sameWrap(
  a: StoredWrap | null | undefined,
  b: StoredWrap | null | undefined,
): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

function forgetPageKeys(ctx: StoreContext, pageIds: readonly string[]): void {
  for (const id of pageIds) ctx.memory.openPageKeys.delete(id);
  ctx.set((state) => ({
    openPageLocks: withFlags(state.openPageLocks, pageIds, false),
  }));
}

/**
 * Whether new locks get a master wrap, when the passphrase opens the account's vault (the
 * passphrase of every new lock): only from a row this device accepts with its open vault key, and
 * only a master wrap made for this build's key that the account's proof names, whatever else the
 * server puts in the row (`escrowsNewLocks`). Null, with the rule's toast when the account has no
 * vault. Rejects when the row cannot be read.
 */
async function lockEscrowOpenedBy(
  ctx: StoreContext,
  passphrase: string,
  noVaultText: string,
): Promise<boolean | null> {
  const adapter = ctx.memory.cloudAdapter;
  const keys = adapter ? await adapter.fetchWrappedKeys() : null;
  if (!adapter || !keys?.byPass) {
    showToast(ctx, noVaultText, "warn");
    return null;
  }
  const wrap = keys.byPass as PassphraseWrap;
  const vaultKey = await unwrapKeyWithPassphrase(wrap, passphrase);
  if (!vaultKey) return null;
  return escrowsNewLocks(adapter, keys, vaultKey);
}

export function closePage(ctx: StoreContext, pageId: string): void {
  closePages(ctx, [pageId]);
}

/** Closes the pages in one change of the state, however many a note holds. */
function closePages(ctx: StoreContext, pageIds: readonly string[]): void {
  markLocksClosed(ctx.memory);
  ctx.memory.pageSaves.flushAll();
  if (pageIds.length === 0) return;
  for (const id of pageIds) ctx.memory.openPageKeys.delete(id);
  ctx.set((state) => ({
    openPageLocks: withFlags(state.openPageLocks, pageIds, false),
    ...changePages(
      state,
      pageIds.flatMap((id) => {
        const page = state.pages[id];
        return page ? [stripLockedContent(page)] : [];
      }),
    ),
  }));
}

export function closeNote(ctx: StoreContext, noteId: string): void {
  markLocksClosed(ctx.memory);
  ctx.memory.pageSaves.flushAll();
  ctx.memory.openNoteKeys.delete(noteId);
  closePages(
    ctx,
    notePages(ctx, noteId)
      .filter((page) => ctx.memory.openPageKeys.has(page.id))
      .map((page) => page.id),
  );
  ctx.set((state) => ({
    openNoteLocks: withFlag(state.openNoteLocks, noteId, false),
  }));
}

/** Also ends every opening still at work, when nothing is open yet. */
export function closeAllLocks(ctx: StoreContext): void {
  markLocksClosed(ctx.memory);
  for (const noteId of [...ctx.memory.openNoteKeys.keys()])
    closeNote(ctx, noteId);
  for (const pageId of [...ctx.memory.openPageKeys.keys()])
    closePage(ctx, pageId);
}

export async function lockPage(
  ctx: StoreContext,
  pageId: string,
  passphrase: string,
): Promise<boolean> {
  const page = ctx.get().pages[pageId];
  if (!page || page.lock || !passphrase) return false;
  if (page.share) {
    showToast(ctx, lockTexts.sharedPage, "warn");
    return false;
  }
  const escrow = await lockEscrowOpenedBy(
    ctx,
    passphrase,
    lockTexts.noVaultForPage,
  );
  if (escrow === null) return false;
  await ctx.memory.pageSaves.settle([pageId]);
  let made;
  try {
    made = await createPageLock(page, passphrase, escrow);
  } catch (error) {
    showToast(ctx, errorText(error), "error");
    return false;
  }
  const { lock, key } = made;
  // Sealed from the newest body: an edit made while the key was derived is kept.
  const stored = await nextFromNewest(ctx, pageId, async (current) =>
    current.lock
      ? null
      : sealLockedPageForStorage(touched(current, { lock }), key),
  );
  if (!stored) return false;
  forgetPageKeys(ctx, [pageId]);
  await savePage(ctx, stored, "immediate");
  return true;
}

export async function openPage(
  ctx: StoreContext,
  pageId: string,
  passphrase: string,
): Promise<boolean> {
  const page = ctx.get().pages[pageId];
  if (!page?.lock) return false;
  const mark = closesMark(ctx.memory);
  if (isNoteLockedPage(page)) {
    const noteOpened = await openNote(ctx, page.noteId, passphrase);
    if (!page.lock.formerNote || ctx.memory.openPageKeys.has(pageId))
      return noteOpened;
    if (closedSince(ctx.memory, mark)) return false;
    return openThroughFormerNote(ctx, pageId, passphrase, mark);
  }
  await ctx.memory.pageSaves.settle([pageId]);
  const read = ctx.get().pages[pageId] ?? page;
  if (!read.lock) return false;
  const opened = await openPageLock(lockBindingId(read), read.lock, passphrase);
  if (!opened) return false;
  // The body is taken from the newest record that the same key opens (a reload meanwhile gives the
  // same lock as a new object).
  const current = ctx.get().pages[pageId];
  const sameWrap =
    JSON.stringify(current?.lock?.byPass) === JSON.stringify(read.lock.byPass);
  const body =
    sameWrap && current?.lock
      ? current.lock === read.lock
        ? opened.body
        : await openPageBody(
            lockBindingId(current),
            opened.key,
            current.lock.body,
          )
      : null;
  // Closed while the key was derived (sign-out, navigation): the page stays shut.
  if (!current || !body || ctx.get().pages[pageId] !== current) return false;
  if (closedSince(ctx.memory, mark)) return false;
  ctx.memory.openPageKeys.set(pageId, opened.key);
  const open = openedPage(current, { ...body, title: undefined });
  ctx.set((state) => ({
    ...withPage(state, open),
    openPageLocks: withFlag(state.openPageLocks, pageId, true),
  }));
  // A conflict copy is sealed again under its own id as soon as it is open.
  if (read.lock.sealedFor !== undefined)
    await savePage(ctx, touched(open), "immediate");
  return true;
}

/**
 * A conflict copy whose note lock was taken off or changed since it was made opens with the note
 * lock kept with it, and then is kept as the note's other pages are: in clear in a note without a
 * lock, sealed through the note's lock when that is open, else under its own id through the lock
 * it has.
 */
async function openThroughFormerNote(
  ctx: StoreContext,
  pageId: string,
  passphrase: string,
  mark: number,
): Promise<boolean> {
  await ctx.memory.pageSaves.settle([pageId]);
  const read = ctx.get().pages[pageId];
  if (!read?.lock) return false;
  const keys = await openFormerNoteKeys(read, passphrase);
  const body =
    keys && (await openPageBody(lockBindingId(read), keys.key, read.lock.body));
  if (!keys || !body) return false;
  const note = ctx.get().holders[read.noteId];
  const noteWrap = noteLockWrap(ctx, read.noteId);
  const openNoteKey = note && ctx.memory.openNoteKeys.get(note.id);
  const lock =
    note?.lock &&
    rebound(read.lock, {
      byNote: await wrapPageKeyForNote(
        keys.key,
        openNoteKey ?? keys.noteKey,
        note.id,
        pageId,
      ),
    });
  // Everything read before the awaits still holds, and nothing was closed meanwhile.
  const unchanged =
    ctx.get().pages[pageId] === read &&
    noteLockWrap(ctx, read.noteId) === noteWrap &&
    ctx.memory.openNoteKeys.get(read.noteId) === openNoteKey;
  if (!unchanged || closedSince(ctx.memory, mark)) return false;
  const open = openedPage(read, body);
  if (!lock) {
    forgetPageKeys(ctx, [pageId]);
    await savePage(ctx, touched(open, { lock: null }), "immediate");
    return true;
  }
  if (openNoteKey) delete lock.formerNote;
  ctx.memory.openPageKeys.set(pageId, keys.key);
  ctx.set((state) => ({
    openPageLocks: withFlag(state.openPageLocks, pageId, true),
  }));
  await savePage(ctx, touched(open, { lock }), "immediate");
  return true;
}

export async function lockNote(
  ctx: StoreContext,
  noteId: string,
  passphrase: string,
): Promise<boolean> {
  const note = ctx.get().holders[noteId];
  if (!note || note.kind !== "note" || note.lock || !passphrase) return false;
  if (note.deletedAt !== null || note.tombstone === 1) return false;
  if (note.share) {
    showToast(ctx, lockTexts.sharedNote, "warn");
    return false;
  }
  const shared = notePages(ctx, noteId).filter((page) => page.share).length;
  if (shared > 0) {
    showToast(ctx, lockTexts.sharedPagesInNote(shared), "warn");
    return false;
  }
  const escrow = await lockEscrowOpenedBy(
    ctx,
    passphrase,
    lockTexts.noVaultForNote,
  );
  if (escrow === null) return false;
  try {
    const { lock: noteLock, key: noteKey } = await createNoteLock(
      passphrase,
      escrow,
    );
    for (const page of notePages(ctx, noteId))
      if (ctx.memory.openPageKeys.has(page.id)) closePage(ctx, page.id);
    // Every write asked for lands before a page is sealed again.
    await ctx.memory.pageSaves.settle();
    // Locked elsewhere while the key was made (a pull): that lock stays, and so do its pages.
    const current = ctx.get().holders[noteId] ?? note;
    if (current.lock) return false;
    // The note's lock is on the device before any page is sealed under its key: a page sealed
    // only through a note key that was never stored could not be opened again. The device may
    // hold a lock pulled before memory heard of it: then that one stays and nothing is sealed.
    const stored = await saveHolder(ctx, touched(current, { lock: noteLock }));
    if (stored?.lock !== noteLock) {
      ctx.set((state) => ({
        holders: withEntry(state.holders, noteId, stored ?? current),
      }));
      return false;
    }
    let kept = 0;
    for (const page of notePages(ctx, noteId)) {
      const next = page.lock
        ? await sealOwnLockUnderNote(ctx, page, passphrase, noteKey, noteId)
        : await nextFromNewest(ctx, page.id, async (current) => {
            if (current.lock) return null;
            const sealed = await lockPageUnderNote(current, noteKey, noteId);
            return touched(current, {
              lock: sealed.lock,
              title: "",
              content: emptyDoc(),
              plain: "",
            });
          });
      if (next === "kept") kept += 1;
      else if (next) {
        forgetPageKeys(ctx, [page.id]);
        await savePage(ctx, next, "immediate");
      }
    }
    forgetPageKeys(
      ctx,
      notePages(ctx, noteId).map((page) => page.id),
    );
    if (kept > 0) showToast(ctx, lockTexts.keptOwnLocks(kept), "warn");
    return true;
  } catch (error) {
    showToast(ctx, errorText(error), "error");
    return false;
  }
}

/**
 * Opens a page of an open note from its newest record and puts it in, when it is still shut and
 * nothing changed it or closed the note meanwhile.
 */
async function openAgainThroughNote(
  ctx: StoreContext,
  pageId: string,
  noteId: string,
  noteKey: CryptoKey,
): Promise<OpenedThroughNote | null> {
  const stillShut = () =>
    ctx.memory.openNoteKeys.get(noteId) === noteKey &&
    !ctx.memory.openPageKeys.has(pageId);
  const current = ctx.get().pages[pageId];
  if (!current || !stillShut()) return null;
  const entry = await openThroughNote(current, noteKey, noteId);
  if (!entry || ctx.get().pages[pageId] !== current || !stillShut())
    return null;
  ctx.memory.openPageKeys.set(pageId, entry.key);
  ctx.set((state) => ({
    ...withPage(state, entry.open),
    openPageLocks: withFlag(state.openPageLocks, pageId, true),
  }));
  return entry;
}

/** A page with its own lock gains `byNote` when its lock opens with the passphrase. */
async function sealOwnLockUnderNote(
  ctx: StoreContext,
  page: PageRecord,
  passphrase: string,
  noteKey: CryptoKey,
  noteId: string,
): Promise<PageRecord | "kept" | null> {
  const byPass = page.lock?.byPass;
  if (!byPass) return null;
  const key = await openLockKey(byPass, passphrase);
  if (!key) return "kept";
  let unopened = false;
  const next = await nextFromNewest(ctx, page.id, async (current) => {
    if (!current.lock || !sameWrap(current.lock.byPass, byPass)) return null;
    const body = await openPageBody(
      lockBindingId(current),
      key,
      current.lock.body,
    );
    unopened = body === null;
    if (!body) return null;
    // The title moves inside the body: through the note, a page is sealed whole.
    const withNote = {
      ...openedPage(current, body),
      lock: rebound(current.lock, {
        byNote: await wrapPageKeyForNote(key, noteKey, noteId, current.id),
      }),
    };
    return touched(await sealLockedPageForStorage(withNote, key));
  });
  return unopened ? "kept" : next;
}

export async function openNote(
  ctx: StoreContext,
  noteId: string,
  passphrase: string,
): Promise<boolean> {
  const note = ctx.get().holders[noteId];
  if (!note?.lock) return false;
  const mark = closesMark(ctx.memory);
  const noteKey = await openNoteLockKey(note.lock, passphrase);
  if (!noteKey) return false;
  const opened: OpenedThroughNote[] = [];
  for (const page of notePages(ctx, noteId)) {
    const entry = await openThroughNote(page, noteKey, noteId);
    if (entry) opened.push(entry);
  }
  // Closed while the key was derived (sign-out, navigation), or its lock changed: it stays shut.
  if (closedSince(ctx.memory, mark)) return false;
  if (noteLockWrap(ctx, noteId) !== JSON.stringify(note.lock.byPass))
    return false;
  ctx.memory.openNoteKeys.set(noteId, noteKey);
  const applied: OpenedThroughNote[] = [];
  ctx.set((state) => {
    // A page changed while the note opened stays as it is now, sealed.
    for (const entry of opened) {
      if (state.pages[entry.read.id] !== entry.read) continue;
      ctx.memory.openPageKeys.set(entry.read.id, entry.key);
      applied.push(entry);
    }
    return {
      ...changePages(
        state,
        applied.map((entry) => entry.open),
      ),
      openPageLocks: withFlags(
        state.openPageLocks,
        applied.map((entry) => entry.read.id),
        true,
      ),
      openNoteLocks: withFlag(state.openNoteLocks, noteId, true),
    };
  });
  // A page a reload replaced while the note opened opens from its reloaded record.
  for (const { read } of opened) {
    if (applied.some((entry) => entry.read === read)) continue;
    const entry = await openAgainThroughNote(ctx, read.id, noteId, noteKey);
    if (entry) applied.push(entry);
  }
  // A title still in clear moves inside the body; a conflict copy is sealed under its own id. Each
  // page as it is now, still open: an edit made while an earlier one was written is kept.
  for (const { read, key, needsSave } of applied) {
    const current = ctx.get().pages[read.id];
    if (needsSave && current && ctx.memory.openPageKeys.get(read.id) === key)
      await savePage(ctx, touched(current), "immediate");
  }
  // A page left in clear in the note (its locking was cut short) is sealed through it now; the
  // write seals the page's newest text.
  for (const { id } of notePages(ctx, noteId)) {
    const page = ctx.get().pages[id];
    if (!page || page.lock) continue;
    const sealed = await prepareForNote(ctx, page);
    const current = ctx.get().pages[id];
    if (sealed && current && !current.lock)
      await savePage(ctx, touched(current, { lock: sealed.lock }), "immediate");
  }
  const { view, selectedPageId } = ctx.get();
  if (view?.kind === "note" && view.id === noteId) {
    const listed = listForView(ctx.get(), view);
    if (!listed.some((page) => page.id === selectedPageId))
      ctx.set({ selectedPageId: listed[0]?.id ?? null });
  }
  return true;
}

export async function removePageLock(
  ctx: StoreContext,
  pageId: string,
  passphrase: string,
): Promise<boolean> {
  const page = ctx.get().pages[pageId];
  if (!page?.lock) return false;
  if (isNoteLockedPage(page)) {
    showToast(ctx, lockTexts.removeFromNote, "warn");
    return false;
  }
  if (!ctx.memory.openPageKeys.has(pageId)) {
    showToast(ctx, lockTexts.openPageFirst, "warn");
    return false;
  }
  if (!page.lock.byPass || !(await openLockKey(page.lock.byPass, passphrase)))
    return false;
  await ctx.memory.pageSaves.settle([pageId]);
  const current = ctx.get().pages[pageId];
  if (!current?.lock || !ctx.memory.openPageKeys.has(pageId)) return false;
  forgetPageKeys(ctx, [pageId]);
  await savePage(ctx, touched(current, { lock: null }), "immediate");
  return true;
}

export async function removeNoteLock(
  ctx: StoreContext,
  noteId: string,
  passphrase: string,
): Promise<boolean> {
  const note = ctx.get().holders[noteId];
  if (!note?.lock) return false;
  if (!ctx.memory.openNoteKeys.has(noteId)) {
    showToast(ctx, lockTexts.openNoteFirst, "warn");
    return false;
  }
  if (!(await openNoteLockKey(note.lock, passphrase))) return false;
  await ctx.memory.pageSaves.settle();
  // Closed while the passphrase was checked, or locked anew elsewhere (the passphrase was checked
  // against the lock read before): the lock stays, as on a shut note.
  if (!ctx.memory.openNoteKeys.has(noteId)) return false;
  if (noteLockWrap(ctx, noteId) !== JSON.stringify(note.lock.byPass))
    return false;
  let unopened = 0;
  for (const { id } of notePages(ctx, noteId)) {
    // Each page as it is now: an edit made while an earlier page was saved is kept.
    const page = ctx.get().pages[id];
    if (!page?.lock || !isNoteLockedPage(page)) continue;
    if (!ctx.memory.openPageKeys.has(page.id)) {
      unopened += 1;
      continue;
    }
    if (page.lock.byPass) {
      const ownLock = { ...page.lock };
      delete ownLock.byNote;
      await savePage(ctx, touched(page, { lock: ownLock }), "immediate");
    } else {
      forgetPageKeys(ctx, [page.id]);
      await savePage(ctx, touched(page, { lock: null }), "immediate");
    }
  }
  if (unopened > 0) {
    showToast(ctx, lockTexts.unopenedPages(unopened), "error");
    return false;
  }
  ctx.memory.openNoteKeys.delete(noteId);
  ctx.set((state) => ({
    openNoteLocks: withFlag(state.openNoteLocks, noteId, false),
  }));
  forgetPageKeys(
    ctx,
    notePages(ctx, noteId)
      .filter((page) => !page.lock)
      .map((page) => page.id),
  );
  const current = ctx.get().holders[noteId] ?? note;
  await saveHolder(ctx, touched(current, { lock: null }));
  return true;
}

/** The page to store in its holder, sealed through the holder's open lock; null to stop. */
export async function prepareForNote(
  ctx: StoreContext,
  page: PageRecord,
): Promise<PageRecord | null> {
  const holder = ctx.get().holders[page.noteId];
  if (!holder?.lock || isNoteLockedPage(page)) return page;
  const noteKey = ctx.memory.openNoteKeys.get(holder.id);
  if (!noteKey) {
    showToast(ctx, lockTexts.noteShut, "warn");
    return null;
  }
  if (page.lock) return page;
  const { key, lock } = await lockPageUnderNote(page, noteKey, holder.id);
  // The note was closed while the page's key was made: the page does not go in.
  if (ctx.memory.openNoteKeys.get(holder.id) !== noteKey) {
    showToast(ctx, lockTexts.noteShut, "warn");
    return null;
  }
  // Locked on its own meanwhile: a key kept for it here would seal it where its lock never opens.
  if (ctx.get().pages[page.id]?.lock) return null;
  ctx.memory.openPageKeys.set(page.id, key);
  ctx.set((state) => ({
    openPageLocks: withFlag(state.openPageLocks, page.id, true),
  }));
  return { ...page, lock };
}

/** The passphrase wraps a page's lock holds: its own key's, and a copy's kept note lock's. */
const pageLockWraps: {
  read: (lock: PageLock) => StoredWrap | null;
  write: (lock: PageLock, wrap: StoredWrap) => PageLock;
}[] = [
  {
    read: (lock) => lock.byPass,
    write: (lock, wrap) => ({ ...lock, byPass: wrap }),
  },
  {
    read: (lock) => lock.formerNote?.byPass ?? null,
    write: (lock, wrap) => ({
      ...lock,
      formerNote: { ...lock.formerNote!, byPass: wrap },
    }),
  },
];

/** Wraps every lock's key again from the old passphrase to the new one. */
export async function rewrapPassphraseLocks(
  ctx: StoreContext,
  oldPassphrase: string,
  newPassphrase: string,
): Promise<void> {
  // Every write asked for lands first, so no wrap is put back by an older write.
  await ctx.memory.pageSaves.settle();
  const notes = Object.values(ctx.get().holders).filter((h) => h.lock);
  let kept = 0;
  for (const note of notes) {
    const byPass = note.lock!.byPass;
    const key = await openLockKey(byPass, oldPassphrase);
    if (!key) {
      kept += 1;
      continue;
    }
    const wrap = await wrapLockKey(key, newPassphrase);
    const current: HolderRecord | undefined = ctx.get().holders[note.id];
    if (!current?.lock || !sameWrap(current.lock.byPass, byPass)) {
      kept += 1;
      continue;
    }
    await saveHolder(
      ctx,
      touched(current, { lock: { ...current.lock, byPass: wrap } }),
    );
  }
  for (const place of pageLockWraps) {
    const pages = Object.values(ctx.get().pages).filter(
      (page) => page.lock && place.read(page.lock),
    );
    const wraps = new Map<string, { old: StoredWrap; wrap: StoredWrap }>();
    for (const page of pages) {
      const old = place.read(page.lock!)!;
      const key = await openLockKey(old, oldPassphrase);
      if (!key) kept += 1;
      else
        wraps.set(page.id, {
          old,
          wrap: await wrapLockKey(key, newPassphrase),
        });
    }
    for (const [pageId, { old, wrap }] of wraps) {
      const current = ctx.get().pages[pageId];
      if (!current?.lock || !sameWrap(place.read(current.lock), old)) {
        kept += 1;
        continue;
      }
      const lock = place.write(current.lock, wrap);
      await savePage(ctx, touched(current, { lock }), "immediate");
    }
  }
  if (kept > 0) showToast(ctx, lockTexts.rewrapKept(kept), "warn");
}
