// The page table's lists kept by each change against the lists made from scratch, and the
// selectors over them: what a view lists, and the same arrays while nothing of them changed.
import { describe, expect, it } from "vitest";
import type { HolderRecord, PageRecord } from "../model/records.ts";
import { testHolder, testPage } from "../model/testing/testRows.ts";
import { changePages, indexPages, pageTableOf } from "./pageTable.ts";
import { listForView, pageIdsForView } from "./selectors.ts";

/** A small deterministic sequence of numbers, so that a failure is the same on every run. */
function numbers(seed: number) {
  let x = seed;
  return (below: number) => {
    x = (x * 1_103_515_245 + 12_345) % 2_147_483_648;
    return x % below;
  };
}

describe("changePages", () => {
  it("keeps every list as a fresh index of the pages would make it, through moves, trash, deletion and order", () => {
    const next = numbers(7);
    const table = pageTableOf({});
    let state = table;
    const ids = Array.from({ length: 40 }, (_, i) => `p${i}`);
    for (let step = 0; step < 600; step++) {
      const batch: PageRecord[] = [];
      const removed: string[] = [];
      for (let n = 1 + next(4); n > 0; n--) {
        const id = ids[next(ids.length)]!;
        if (next(10) === 0) {
          removed.push(id);
          continue;
        }
        const current = state.pages[id] ?? testPage({ id, createdAt: next(5) });
        batch.push({
          ...current,
          title: `t${step}`,
          noteId: next(3) === 0 ? `n${next(4)}` : current.noteId,
          sortOrder: next(4) === 0 ? next(6) : current.sortOrder,
          deletedAt:
            next(5) === 0
              ? current.deletedAt
                ? null
                : step
              : current.deletedAt,
          tombstone: next(12) === 0 ? 1 : current.tombstone,
        });
      }
      const before = state.pageIndex;
      const touched = new Set(batch.map((p) => p.noteId));
      for (const id of [...batch.map((p) => p.id), ...removed]) {
        const was = state.pages[id];
        if (was) touched.add(was.noteId);
      }
      state = changePages(state, batch, removed);
      expect(state.pages).toBe(table.pages);
      expect(state.pageIndex).toEqual(indexPages(state.pages));
      // The list of a holder none of whose pages changed is the same array as before.
      for (const [holderId, list] of Object.entries(before.byHolder))
        if (!touched.has(holderId))
          expect(state.pageIndex.byHolder[holderId]).toBe(list);
    }
  });

  it("replaces a page's record without touching the lists when only its text changed", () => {
    const table = pageTableOf({
      a: testPage({ id: "a", noteId: "n" }),
      b: testPage({ id: "b", noteId: "n", sortOrder: 1 }),
    });
    const index = table.pageIndex;
    const edited = { ...table.pages.a!, title: "새 제목" };
    const next = changePages(table, [edited]);
    expect(next.pageIndex).toBe(index);
    expect(next.pages.a).toBe(edited);
    expect(next.pagesRevision).toBe(table.pagesRevision + 1);
  });
});

describe("the lists of a view", () => {
  const lock = { v: 1, byPass: { salt: "s" }, byMaster: null } as const;
  function library(openNoteLocks: Record<string, true> = {}) {
    const holders: Record<string, HolderRecord> = {
      open: testHolder({ id: "open", kind: "note" }),
      shut: testHolder({ id: "shut", kind: "note", lock: lock as never }),
    };
    const pages = Object.fromEntries(
      [
        testPage({ id: "o2", noteId: "open", sortOrder: 2 }),
        testPage({ id: "o1", noteId: "open", sortOrder: 1 }),
        testPage({ id: "ot", noteId: "open", deletedAt: 5 }),
        testPage({ id: "gone", noteId: "open", tombstone: 1 }),
        testPage({ id: "s1", noteId: "shut" }),
        testPage({ id: "st", noteId: "shut", deletedAt: 5 }),
      ].map((page) => [page.id, page]),
    );
    return { ...pageTableOf(pages), holders, openNoteLocks };
  }

  it.each([
    ["a note", { kind: "note", id: "open" }, {}, ["o1", "o2"]],
    ["a shut note", { kind: "note", id: "shut" }, {}, []],
    ["a note opened", { kind: "note", id: "shut" }, { shut: true }, ["s1"]],
    ["the trash", { kind: "trash" }, {}, ["ot"]],
    [
      "the trash, a note opened",
      { kind: "trash" },
      { shut: true },
      ["ot", "st"],
    ],
  ] as const)("%s lists its pages in order", (_name, view, open, listed) => {
    const state = library(open);
    expect(listForView(state, view).map((p) => p.id)).toEqual(listed);
  });

  it("answers the same arrays until a page of the view changes", () => {
    let state = library();
    const note = { kind: "note", id: "open" } as const;
    const ids = pageIdsForView(state, note);
    const list = listForView(state, note);
    state = {
      ...state,
      ...changePages(state, [{ ...state.pages.s1!, title: "x" }]),
    };
    expect(pageIdsForView(state, note)).toBe(ids);
    expect(listForView(state, note)).toBe(list);
    const edited = { ...state.pages.o1!, title: "고친 제목" };
    state = { ...state, ...changePages(state, [edited]) };
    expect(pageIdsForView(state, note)).toBe(ids);
    expect(listForView(state, note)).toEqual([edited, state.pages.o2]);
    // Two changes unseen between: the list is checked whole.
    const [first, second] = [
      { ...state.pages.o2!, title: "하나" },
      { ...state.pages.s1!, title: "둘" },
    ];
    state = { ...state, ...changePages(state, [first]) };
    state = { ...state, ...changePages(state, [second]) };
    expect(listForView(state, note)).toEqual([edited, first]);
  });
});
