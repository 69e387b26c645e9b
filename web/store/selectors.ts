// Read-only views of the store's state: what the screens list, and the state of a lock.

import { isPageVisible } from "../model/helpers.ts";
import type { HolderRecord, PageRecord } from "../model/records.ts";
import type { LockState } from "../vault/locks.ts";
import type { AppState, View } from "./state.ts";

function byOrder(a: PageRecord, b: PageRecord): number {
  return a.sortOrder - b.sortOrder || a.createdAt - b.createdAt;
}

/** The pages a view lists: live pages of the holder, or the trash; sealed notes' pages left out. */
export function listForView(
  state: Pick<AppState, "pages" | "holders" | "openNoteLocks">,
  view: View | null,
): PageRecord[] {
  if (!view) return [];
  const visible = Object.values(state.pages).filter(
    (page) => page.tombstone === 0 && isPageVisible(state, page),
  );
  const listed =
    view.kind === "trash"
      ? visible.filter((page) => page.deletedAt !== null)
      : visible.filter(
          (page) => page.deletedAt === null && page.noteId === view.id,
        );
  return listed.sort(byOrder);
}

/**
 * The shelves and notes the trash lists: those trashed themselves whose parent is not, since a
 * trashed holder takes everything under it along and brings it back with it.
 */
export function trashedHolders(
  holders: Readonly<Record<string, HolderRecord | undefined>>,
): HolderRecord[] {
  return Object.values(holders)
    .filter(
      (h): h is HolderRecord =>
        h !== undefined &&
        h.deletedAt !== null &&
        h.tombstone === 0 &&
        (h.parentId === null || holders[h.parentId]?.deletedAt == null),
    )
    .sort((a, b) => (b.deletedAt ?? 0) - (a.deletedAt ?? 0));
}

export function selectedPage(
  state: Pick<AppState, "pages" | "selectedPageId">,
): PageRecord | null {
  return state.selectedPageId === null
    ? null
    : (state.pages[state.selectedPageId] ?? null);
}

export function pageLockStateOf(
  state: Pick<AppState, "openPageLocks">,
  page: Pick<PageRecord, "id" | "lock">,
): LockState {
  if (!page.lock) return "none";
  return state.openPageLocks[page.id] ? "open" : "sealed";
}

export function noteLockStateOf(
  state: Pick<AppState, "holders" | "openNoteLocks">,
  noteId: string,
): LockState {
  if (!state.holders[noteId]?.lock) return "none";
  return state.openNoteLocks[noteId] ? "open" : "sealed";
}
