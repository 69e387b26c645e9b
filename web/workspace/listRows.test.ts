import { describe, expect, it } from "vitest";
import { testHolder } from "../model/testing/testRows.ts";
import { snippetOf } from "./pageSnippet.ts";
import { treeRows } from "./treeRows.ts";
import { visibleRange } from "./WindowedList.tsx";

describe("visibleRange", () => {
  it.each([
    { scrollTop: 0, view: 600, count: 10_000, range: { first: 0, end: 16 } },
    {
      scrollTop: 6_200,
      view: 600,
      count: 10_000,
      range: { first: 94, end: 116 },
    },
    {
      scrollTop: 619_000,
      view: 600,
      count: 10_000,
      range: { first: 9_977, end: 10_000 },
    },
    { scrollTop: 0, view: 600, count: 3, range: { first: 0, end: 3 } },
    { scrollTop: 0, view: 600, count: 0, range: { first: 0, end: 0 } },
    // Scrolled past the end of a list that just became shorter: nothing to draw, no negative span.
    {
      scrollTop: 50_000,
      view: 600,
      count: 10,
      range: { first: 800, end: 800 },
    },
  ])(
    "at $scrollTop of $count rows draws $range",
    ({ scrollTop, view, count, range }) => {
      expect(visibleRange(scrollTop, view, 62, count)).toEqual(range);
    },
  );
});

describe("snippetOf", () => {
  it.each([
    ["첫 줄\n둘째 줄", "첫 줄"],
    ["\n\n  첫 줄  \n둘째", "첫 줄"],
    ["한 줄뿐", "한 줄뿐"],
    ["줄 끝\r\n다음", "줄 끝"],
    ["   ", ""],
    ["", ""],
  ])("%j shows %j", (plain, snippet) => {
    expect(snippetOf(plain)).toBe(snippet);
  });
});

describe("treeRows", () => {
  const top = testHolder({
    id: "top",
    kind: "shelf",
    root: true,
    parentId: null,
  });
  const row = (id: string, parentId: string, sortOrder: number, changes = {}) =>
    testHolder({ id, parentId, sortOrder, ...changes });

  it("lists the live tree depth first, siblings in their order", () => {
    const holders = Object.fromEntries(
      [
        top,
        row("b", "top", 2),
        row("a", "top", 1, { kind: "shelf" }),
        row("a2", "a", 1),
        row("a1", "a", 0),
        row("trashed", "top", 0, { deletedAt: 5 }),
        row("gone", "top", 0, { tombstone: 1 }),
        row("under-trashed", "trashed", 0),
      ].map((h) => [h.id, h]),
    );
    expect(treeRows(holders, top).map((r) => [r.holder.id, r.depth])).toEqual([
      ["top", 0],
      ["a", 1],
      ["a1", 2],
      ["a2", 2],
      ["b", 1],
    ]);
  });

  it("draws a parent loop left by two devices' moves once", () => {
    // The top shelf ends up under its own grandchild.
    const looped = { ...top, parentId: "y" };
    const holders = Object.fromEntries(
      [looped, row("x", "top", 0), row("y", "x", 0)].map((h) => [h.id, h]),
    );
    expect(treeRows(holders, looped).map((r) => r.holder.id)).toEqual([
      "top",
      "x",
      "y",
    ]);
  });
});
