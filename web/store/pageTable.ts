// The pages in memory at the size of a whole library: one record object per page, kept by id and
// replaced in place, so that a change costs what changed instead of a copy of every entry; beside
// it the page ids of each holder and of the trash, in list order, each list replaced only when
// its own membership or order changes.

import type { PageRecord } from "../model/records.ts";

export interface PageIndex {
  /** Per holder, its pages that are not deleted for good (those in the trash too), in list order. */
  readonly byHolder: Readonly<Record<string, readonly string[] | undefined>>;
  /** The pages in the trash, in list order. */
  readonly trash: readonly string[];
}

export interface PageTable {
  /**
   * Every page by id. The object stays the same while its entries change: select a page by id or
   * a list through the selectors, never the whole object.
   */
  pages: Record<string, PageRecord>;
  pageIndex: PageIndex;
  /** Raised with every change of `pages`. */
  pagesRevision: number;
  /** The ids the change that raised `pagesRevision` put or took out. */
  pagesChanged: readonly string[];
}

type OrderFields = Pick<PageRecord, "sortOrder" | "createdAt" | "id">;

/** The order of a holder's list and of the trash. */
export function byOrder(a: OrderFields, b: OrderFields): number {
  return (
    a.sortOrder - b.sortOrder ||
    a.createdAt - b.createdAt ||
    (a.id < b.id ? -1 : a.id > b.id ? 1 : 0)
  );
}

function listed(page: PageRecord): boolean {
  return page.tombstone === 0;
}

function inTrash(page: PageRecord): boolean {
  return page.tombstone === 0 && page.deletedAt !== null;
}

/** Whether the change moves the page in or between the lists. */
function movesInIndex(before: PageRecord, after: PageRecord): boolean {
  return (
    before.noteId !== after.noteId ||
    before.tombstone !== after.tombstone ||
    (before.deletedAt === null) !== (after.deletedAt === null) ||
    before.sortOrder !== after.sortOrder ||
    before.createdAt !== after.createdAt
  );
}

export function indexPages(pages: Record<string, PageRecord>): PageIndex {
  const byHolder: Record<string, PageRecord[]> = {};
  const trash: PageRecord[] = [];
  for (const page of Object.values(pages)) {
    if (!listed(page)) continue;
    (byHolder[page.noteId] ??= []).push(page);
    if (inTrash(page)) trash.push(page);
  }
  const ids = (list: PageRecord[]) => list.sort(byOrder).map((p) => p.id);
  return {
    byHolder: Object.fromEntries(
      Object.entries(byHolder).map(([holderId, list]) => [holderId, ids(list)]),
    ),
    trash: ids(trash),
  };
}

export function pageTableOf(pages: Record<string, PageRecord>): PageTable {
  return {
    pages,
    pageIndex: indexPages(pages),
    pagesRevision: 0,
    pagesChanged: [],
  };
}

/** Ids to take out of a list and records to put into it. */
interface ListChange {
  out: Set<string>;
  in: PageRecord[];
}

/**
 * The list less `out`, with `in` merged at their places: sorting only what came in and one merge,
 * so that a pull of many rows into a large note costs one pass over it.
 */
function changedList(
  list: readonly string[],
  change: ListChange,
  pages: Record<string, PageRecord>,
): readonly string[] {
  const kept = change.out.size
    ? list.filter((id) => !change.out.has(id))
    : list;
  if (change.in.length === 0) return kept;
  const added = change.in.sort(byOrder);
  const merged: string[] = [];
  let k = 0;
  for (const page of added) {
    while (k < kept.length && byOrder(pages[kept[k]!]!, page) < 0)
      merged.push(kept[k++]!);
    merged.push(page.id);
  }
  while (k < kept.length) merged.push(kept[k++]!);
  return merged;
}

/**
 * Puts the records into `table.pages` (in place) and takes the ids out; answers the state change:
 * the same `pages`, a new index where a list changed, and the next revision. Records are put as
 * they are: an unchanged page is best left out, so that what shows it is not drawn again.
 */
export function changePages(
  table: PageTable,
  put: readonly PageRecord[],
  remove: readonly string[] = [],
): PageTable {
  const { pages } = table;
  const holderChanges = new Map<string, ListChange>();
  const trashChange: ListChange = { out: new Set(), in: [] };
  const changeOf = (holderId: string) => {
    let change = holderChanges.get(holderId);
    if (!change)
      holderChanges.set(holderId, (change = { out: new Set(), in: [] }));
    return change;
  };
  const leave = (page: PageRecord) => {
    if (!listed(page)) return;
    changeOf(page.noteId).out.add(page.id);
    if (inTrash(page)) trashChange.out.add(page.id);
  };
  const enter = (page: PageRecord) => {
    if (!listed(page)) return;
    changeOf(page.noteId).in.push(page);
    if (inTrash(page)) trashChange.in.push(page);
  };
  // What each touched page was before this change: a page put twice moves once.
  const before = new Map<string, PageRecord | undefined>();
  const touch = (id: string) => {
    if (!before.has(id)) before.set(id, pages[id]);
  };
  for (const page of put) {
    touch(page.id);
    pages[page.id] = page;
  }
  for (const id of remove) {
    touch(id);
    delete pages[id];
  }
  for (const [id, was] of before) {
    const now = pages[id];
    if (was === now || (was && now && !movesInIndex(was, now))) continue;
    if (was) leave(was);
    if (now) enter(now);
  }
  let { pageIndex } = table;
  if (
    holderChanges.size > 0 ||
    trashChange.out.size + trashChange.in.length > 0
  ) {
    const byHolder = { ...pageIndex.byHolder };
    for (const [holderId, change] of holderChanges) {
      const list = changedList(byHolder[holderId] ?? [], change, pages);
      if (list.length > 0) byHolder[holderId] = list;
      else delete byHolder[holderId];
    }
    pageIndex = {
      byHolder,
      trash:
        trashChange.out.size + trashChange.in.length > 0
          ? changedList(pageIndex.trash, trashChange, pages)
          : pageIndex.trash,
    };
  }
  return {
    pages,
    pageIndex,
    pagesRevision: table.pagesRevision + 1,
    pagesChanged: [...before.keys()],
  };
}

/** The state change that puts one page into memory. */
export function withPage(table: PageTable, page: PageRecord): PageTable {
  return changePages(table, [page]);
}
