// The least library a user needs to write and lock pages: shelves, notes and pages, their names,
// titles and plain bodies, selection and views (which close the locks left behind), moves, the
// trash and deletion for good.

import { emptyDoc, type DocNode } from "../model/doc.ts";
import { isEmptyPage, newId, now, touched } from "../model/helpers.ts";
import type { HolderRecord, PageRecord } from "../model/records.ts";
import { isNoteLockedPage } from "../vault/locks.ts";
import { markLocksClosed } from "./lockCloses.ts";
import { closeNote, closePage, prepareForNote } from "./lockActions.ts";
import { holderPages, pageIdsForView } from "./selectors.ts";
import { withEntry, type StoreContext, type View } from "./state.ts";
import { saveHolder, savePage, showToast } from "./storeCore.ts";

export const libraryTexts = {
  topShelfName: "내 책장",
  movedToTrash: "휴지통으로 옮겼습니다.",
  lockedNotePageStays:
    "잠긴 노트의 페이지는 옮길 수 없습니다. 노트 자물쇠를 먼저 떼세요.",
};

const newSyncFields = () => {
  const at = now();
  return {
    createdAt: at,
    updatedAt: at,
    deletedAt: null,
    tombstone: 0,
    dirty: 1,
    syncedAt: null,
  } as const;
};

/** The plain editor's text as a document: one paragraph per line. */
export function docFromPlainText(text: string): DocNode {
  return {
    type: "doc",
    content: text
      .split("\n")
      .map((line) =>
        line
          ? { type: "paragraph", content: [{ type: "text", text: line }] }
          : { type: "paragraph" },
      ),
  };
}

function liveTopShelves(ctx: StoreContext): HolderRecord[] {
  return Object.values(ctx.get().holders)
    .filter((h) => h.root && h.kind === "shelf" && h.tombstone === 0)
    .sort((a, b) => a.createdAt - b.createdAt || a.id.localeCompare(b.id));
}

/** One top shelf: the oldest stays when two devices each made one. */
export async function repairTopShelf(ctx: StoreContext): Promise<void> {
  // Another page has the library: it repairs from what it shows, and this page's rows may be old.
  if (ctx.memory.libraryHeld !== true) return;
  for (const { id } of liveTopShelves(ctx).slice(1)) {
    // As it is now: one renamed while an earlier shelf was written keeps its new name.
    const extra = ctx.get().holders[id];
    if (extra?.root) await saveHolder(ctx, touched(extra, { root: false }));
  }
}

async function topShelfId(ctx: StoreContext): Promise<string> {
  const existing = liveTopShelves(ctx)[0];
  if (existing) return existing.id;
  const shelf = newHolder("shelf", libraryTexts.topShelfName, null, 0);
  await saveHolder(ctx, { ...shelf, root: true });
  return shelf.id;
}

function newHolder(
  kind: HolderRecord["kind"],
  name: string,
  parentId: string | null,
  sortOrder: number,
): HolderRecord {
  return {
    ...newSyncFields(),
    id: newId(),
    kind,
    root: false,
    name,
    parentId,
    sortOrder,
    color: null,
    favorite: false,
    lock: null,
    share: null,
  };
}

function nextSortOrder(items: readonly { sortOrder: number }[]): number {
  return items.reduce((max, item) => Math.max(max, item.sortOrder + 1), 0);
}

async function createHolder(
  ctx: StoreContext,
  kind: HolderRecord["kind"],
  name: string,
  parentId?: string,
): Promise<string> {
  const parent = parentId ?? (await topShelfId(ctx));
  const siblings = Object.values(ctx.get().holders).filter(
    (h) => h.parentId === parent,
  );
  const holder = newHolder(kind, name, parent, nextSortOrder(siblings));
  await saveHolder(ctx, holder);
  return holder.id;
}

export function createShelf(
  ctx: StoreContext,
  name: string,
  parentId?: string,
): Promise<string> {
  return createHolder(ctx, "shelf", name, parentId);
}

export function createNote(
  ctx: StoreContext,
  name: string,
  parentId?: string,
): Promise<string> {
  return createHolder(ctx, "note", name, parentId);
}

export async function renameHolder(
  ctx: StoreContext,
  holderId: string,
  name: string,
): Promise<void> {
  const holder = ctx.get().holders[holderId];
  if (holder) await saveHolder(ctx, touched(holder, { name }));
}

/** A new page in the holder, selected; null when the holder is a shut locked note. */
export async function createPage(
  ctx: StoreContext,
  holderId: string,
  title = "",
): Promise<string | null> {
  const siblings = holderPages(ctx.get(), holderId);
  const page = await prepareForNote(ctx, {
    ...newSyncFields(),
    id: newId(),
    title,
    content: emptyDoc(),
    plain: "",
    noteId: holderId,
    pinned: false,
    favorite: false,
    lock: null,
    share: null,
    sortOrder: nextSortOrder(siblings),
    width: null,
  });
  if (!page) return null;
  // Selected as soon as it is in memory: what the user types next belongs to it, not to the page
  // the editor showed while the device database was busy.
  const written = savePage(ctx, page, "immediate");
  selectPage(ctx, page.id);
  await written;
  return page.id;
}

function editPage(
  ctx: StoreContext,
  pageId: string,
  changes: Partial<PageRecord>,
): void {
  const page = ctx.get().pages[pageId];
  if (page) void savePage(ctx, touched(page, changes), "debounced");
}

export function setPageTitle(
  ctx: StoreContext,
  pageId: string,
  title: string,
): void {
  editPage(ctx, pageId, { title });
}

export function setPageText(
  ctx: StoreContext,
  pageId: string,
  text: string,
): void {
  editPage(ctx, pageId, { content: docFromPlainText(text), plain: text });
}

/**
 * Selecting a page closes every open note but its own and every open page but it (pages open
 * through a note that stays open stay open); selecting none closes them all.
 */
export function selectPage(ctx: StoreContext, pageId: string | null): void {
  // A lock still opening when the user goes elsewhere stays shut.
  markLocksClosed(ctx.memory);
  const page = pageId === null ? undefined : ctx.get().pages[pageId];
  const keepNote = page?.noteId;
  for (const noteId of [...ctx.memory.openNoteKeys.keys()])
    if (noteId !== keepNote) closeNote(ctx, noteId);
  for (const openId of [...ctx.memory.openPageKeys.keys()]) {
    const open = ctx.get().pages[openId];
    const throughOpenNote =
      open !== undefined &&
      isNoteLockedPage(open) &&
      ctx.memory.openNoteKeys.has(open.noteId);
    if (openId !== pageId && !throughOpenNote) closePage(ctx, openId);
  }
  ctx.set({ selectedPageId: page ? page.id : null });
}

export function setView(ctx: StoreContext, view: View): void {
  ctx.set({ view });
  if (view.kind === "shelf") {
    selectPage(ctx, null);
    return;
  }
  const listed = pageIdsForView(ctx.get(), view);
  const selected = ctx.get().selectedPageId;
  if (selected === null || !listed.includes(selected))
    selectPage(ctx, listed[0] ?? null);
}

export async function movePage(
  ctx: StoreContext,
  pageId: string,
  holderId: string,
): Promise<void> {
  const page = ctx.get().pages[pageId];
  if (!page || page.noteId === holderId || !ctx.get().holders[holderId]) return;
  if (isNoteLockedPage(page)) {
    showToast(ctx, libraryTexts.lockedNotePageStays, "warn");
    return;
  }
  await ctx.memory.pageSaves.settle([pageId]);
  const current = ctx.get().pages[pageId] ?? page;
  const moved = await prepareForNote(
    ctx,
    touched(current, { noteId: holderId }),
  );
  // Moved as it is now: text typed while its key was made goes with it (the write seals it).
  const latest = ctx.get().pages[pageId];
  if (moved && latest?.lock === current.lock)
    await savePage(
      ctx,
      touched(latest, { noteId: holderId, lock: moved.lock }),
      "immediate",
    );
}

/** An empty page is deleted for good at once; any other goes to the trash. */
export async function trashPage(
  ctx: StoreContext,
  pageId: string,
): Promise<void> {
  const page = ctx.get().pages[pageId];
  if (!page || page.deletedAt !== null) return;
  if (isEmptyPage(page)) {
    await deletePageForever(ctx, pageId);
    return;
  }
  // The write takes the page and its open key now, before the selection closes it: an open
  // locked page goes to the trash sealed from the text just typed, not from an older seal.
  const written = savePage(
    ctx,
    touched(page, { deletedAt: now() }),
    "immediate",
  );
  if (ctx.get().selectedPageId === pageId) selectPage(ctx, null);
  await written;
  showToast(ctx, libraryTexts.movedToTrash);
}

export async function restorePage(
  ctx: StoreContext,
  pageId: string,
): Promise<void> {
  const page = ctx.get().pages[pageId];
  if (page?.deletedAt != null && page.tombstone === 0)
    await savePage(ctx, touched(page, { deletedAt: null }), "immediate");
}

/** The row stays, emptied and without its lock, so that the deletion syncs. */
export async function deletePageForever(
  ctx: StoreContext,
  pageId: string,
): Promise<void> {
  const page = ctx.get().pages[pageId];
  if (!page) return;
  if (ctx.get().selectedPageId === pageId) selectPage(ctx, null);
  ctx.memory.openPageKeys.delete(pageId);
  ctx.set((state) => ({
    openPageLocks: withEntry(state.openPageLocks, pageId, undefined),
  }));
  await savePage(
    ctx,
    touched(page, {
      title: "",
      content: emptyDoc(),
      plain: "",
      lock: null,
      share: null,
      pendingSeal: undefined,
      deletedAt: page.deletedAt ?? now(),
      tombstone: 1,
    }),
    "immediate",
  );
}

export async function trashHolder(
  ctx: StoreContext,
  holderId: string,
): Promise<void> {
  const holder = ctx.get().holders[holderId];
  if (!holder || holder.root || holder.deletedAt !== null) return;
  if (ctx.memory.openNoteKeys.has(holderId)) closeNote(ctx, holderId);
  await saveHolder(ctx, touched(holder, { deletedAt: now() }));
  showToast(ctx, libraryTexts.movedToTrash);
}

/** Brings a trashed shelf or note back with everything under it, which never left its place. */
export async function restoreHolder(
  ctx: StoreContext,
  holderId: string,
): Promise<void> {
  const holder = ctx.get().holders[holderId];
  if (holder?.deletedAt != null && holder.tombstone === 0)
    await saveHolder(ctx, touched(holder, { deletedAt: null }));
}
