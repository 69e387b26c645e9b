// Read-only views of the store's state: what the screens list, and the state of a lock.

import { isNoteLockedShut } from "../model/helpers.ts";
import type { HolderRecord, PageRecord } from "../model/records.ts";
import type { LockState } from "../vault/locks.ts";
import type { AppState, View } from "./state.ts";

type ListSource = Pick<
  AppState,
  | "pages"
  | "pageIndex"
  | "pagesRevision"
  | "pagesChanged"
  | "holders"
  | "openNoteLocks"
>;

const noIds: readonly string[] = Object.freeze([]);

// Lists already worked out, by the index list they came from: a selector answers the same array
// until what it lists changes, so that the screens reading it are not drawn again.
const liveOfHolder = new WeakMap<readonly string[], readonly string[]>();
const visibleTrash = new WeakMap<
  readonly string[],
  { holders: unknown; openNoteLocks: unknown; ids: readonly string[] }
>();
const recordsOf = new WeakMap<
  readonly string[],
  { revision: number; list: readonly PageRecord[] }
>();

const positions = new WeakMap<readonly string[], Map<string, number>>();

function positionsIn(ids: readonly string[]): Map<string, number> {
  let found = positions.get(ids);
  if (!found)
    positions.set(ids, (found = new Map(ids.map((id, i) => [id, i]))));
  return found;
}

/** The ids of the pages a view lists, in order; the same array while the list stays the same. */
export function pageIdsForView(
  state: ListSource,
  view: View | null,
): readonly string[] {
  if (!view) return noIds;
  if (view.kind !== "trash") {
    const all = state.pageIndex.byHolder[view.id];
    if (!all || isNoteLockedShut(state, view.id)) return noIds;
    let live = liveOfHolder.get(all);
    if (!live) {
      live = all.filter((id) => state.pages[id]?.deletedAt === null);
      liveOfHolder.set(all, live);
    }
    return live;
  }
  const trash = state.pageIndex.trash;
  const known = visibleTrash.get(trash);
  if (
    known?.holders === state.holders &&
    known.openNoteLocks === state.openNoteLocks
  )
    return known.ids;
  // Locks are looked up once per note, not once per page.
  const shut = new Map<string, boolean>();
  const ids = trash.filter((id) => {
    const noteId = state.pages[id]?.noteId;
    if (noteId === undefined) return false;
    let noteShut = shut.get(noteId);
    if (noteShut === undefined)
      shut.set(noteId, (noteShut = isNoteLockedShut(state, noteId)));
    return !noteShut;
  });
  visibleTrash.set(trash, {
    holders: state.holders,
    openNoteLocks: state.openNoteLocks,
    ids,
  });
  return ids;
}

/**
 * The pages a view lists: live pages of the holder, or the trash; sealed notes' pages left out.
 * Costs the size of the view, and answers the same array while none of its pages changed.
 */
export function listForView(
  state: ListSource,
  view: View | null,
): readonly PageRecord[] {
  const ids = pageIdsForView(state, view);
  const known = recordsOf.get(ids);
  const revision = state.pagesRevision;
  if (known?.revision === revision) return known.list;
  let list: readonly PageRecord[];
  if (known?.revision === revision - 1) {
    // Only what the last change put can differ: the list is drawn again only when it holds one.
    list = known.list;
    const positions = positionsIn(ids);
    for (const id of state.pagesChanged) {
      const at = positions.get(id);
      if (at === undefined || list[at] === state.pages[id]) continue;
      if (list === known.list) list = [...list];
      (list as PageRecord[])[at] = state.pages[id]!;
    }
  } else if (known?.list.every((page, i) => state.pages[ids[i]!] === page)) {
    list = known.list;
  } else {
    list = ids.map((id) => state.pages[id]!);
  }
  recordsOf.set(ids, { revision, list });
  return list;
}

/** The ids of the holder's pages that are not deleted for good, those in the trash included. */
export function holderPageIds(
  state: Pick<AppState, "pageIndex">,
  holderId: string,
): readonly string[] {
  return state.pageIndex.byHolder[holderId] ?? noIds;
}

/** The holder's pages that are not deleted for good, those in the trash included. */
export function holderPages(
  state: Pick<AppState, "pages" | "pageIndex">,
  holderId: string,
): PageRecord[] {
  return holderPageIds(state, holderId).map((id) => state.pages[id]!);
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
