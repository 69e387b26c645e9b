// Record normalisation, documents and page titles.
import { describe, expect, it, vi } from "vitest";
import {
  docToPlainText,
  emptyDoc,
  shareTextWithPlain,
  type DocNode,
} from "./doc.ts";
import {
  isEmptyPage,
  isNoteLockedShut,
  isPageVisible,
  pageTitle,
  touched,
  withDoc,
} from "./helpers.ts";
import {
  normalizeHolder,
  normalizePageWidth,
  type PageLock,
} from "./records.ts";
import { testHolder, testPage } from "./testing/testRows.ts";

const text = (value: string): DocNode => ({ type: "text", text: value });
const lock: PageLock = {
  v: 1,
  byPass: null,
  byNote: "v1.a.b",
  byMaster: null,
  body: "v1.c.d",
};

describe("normalisation", () => {
  it.each([
    [null, null],
    [undefined, null],
    ["", null],
    ["fixed", "narrow"],
    ["narrow", "narrow"],
    ["wide", "wide"],
    ["full", "full"],
    ["huge", null],
    [3, null],
  ])("page width %j reads as %j", (value, expected) => {
    expect(normalizePageWidth(value)).toBe(expected);
  });

  it("reads any holder kind but note as shelf, and missing fields as their empty values", () => {
    const row = {
      id: "h",
      kind: "folder",
      name: "책장",
      createdAt: 5,
      updatedAt: 6,
      extra: "kept",
    };
    expect(normalizeHolder(row as never)).toEqual({
      ...row,
      kind: "shelf",
      root: false,
      parentId: null,
      sortOrder: 0,
      color: null,
      favorite: false,
      lock: null,
      share: null,
      deletedAt: null,
      tombstone: 0,
      dirty: 0,
      syncedAt: null,
    });
    expect(normalizeHolder(testHolder({ kind: "note" })).kind).toBe("note");
  });
});

describe("documents", () => {
  const richDoc: DocNode = {
    type: "doc",
    content: [
      { type: "heading", attrs: { level: 1 }, content: [text("제목")] },
      { type: "paragraph" },
      {
        type: "paragraph",
        content: [
          text("한 "),
          { ...text("줄"), marks: [{ type: "bold" }] },
          { type: "hardBreak" },
          text("둘"),
        ],
      },
      {
        type: "bulletList",
        content: [
          {
            type: "listItem",
            content: [{ type: "paragraph", content: [text("항목")] }],
          },
        ],
      },
      { type: "image", attrs: { src: "x" } },
    ],
  };

  it("gives each text block its own line and hard breaks as line breaks", () => {
    const doc = richDoc;
    expect(docToPlainText(doc)).toBe("제목\n\n한 줄\n둘\n항목");
    expect(docToPlainText(emptyDoc())).toBe("");
    expect(emptyDoc()).not.toBe(emptyDoc());
  });

  it.each([
    ["a page of several blocks", "제목\n\n한 줄\n둘\n항목"],
    ["a plain form that differs from the document", "제목\n\n다른 글"],
    ["a plain form cut short", "제목\n\n한"],
  ])(
    "sharing the plain text with %s leaves the document's text as it was",
    (_name, plain) => {
      const doc = structuredClone(richDoc);
      shareTextWithPlain(doc, plain);
      expect(doc).toEqual(richDoc);
    },
  );

  it("withDoc keeps the plain text in step with the document", () => {
    const doc: DocNode = {
      type: "doc",
      content: [{ type: "paragraph", content: [text("새 글")] }],
    };
    expect(withDoc(testPage(), doc)).toEqual({
      ...testPage(),
      content: doc,
      plain: "새 글",
    });
  });

  it("touched stamps the change, with a new local mark even within one millisecond", () => {
    vi.setSystemTime(5000);
    const first = touched(testPage({ dirty: 0 }), { title: "새" });
    expect(first).toEqual({
      ...testPage(),
      title: "새",
      updatedAt: 5000,
      dirty: 1,
      localRev: expect.any(String),
    });
    expect(touched(first).localRev).not.toBe(first.localRev);
    vi.useRealTimers();
  });
});

describe("page titles and emptiness", () => {
  it.each([
    [{ title: "  제목 " }, "제목"],
    [{ title: " ", plain: "\n  첫 줄 \n둘째 줄" }, "첫 줄"],
    [{ title: "", plain: "", lock }, "잠긴 페이지"],
    [
      { title: "", plain: "", lock: { ...lock, byNote: undefined } },
      "제목 없음",
    ],
    [{ title: "", plain: "  " }, "제목 없음"],
  ])("%j is titled %j", (changes, expected) => {
    expect(pageTitle(testPage(changes))).toBe(expected);
  });

  it.each([
    [{ title: " ", content: emptyDoc() }, true],
    [{ title: "제목", content: emptyDoc() }, false],
    [
      {
        title: "",
        content: {
          type: "doc",
          content: [{ type: "paragraph", content: [text("글")] }],
        },
      },
      false,
    ],
    [{ title: "", content: emptyDoc(), lock }, false],
  ])("%j empty: %j", (changes, expected) => {
    expect(isEmptyPage(testPage(changes as never))).toBe(expected);
  });

  it("hides pages of a locked note until its lock is open", () => {
    const state = {
      holders: {
        locked: testHolder({
          id: "locked",
          lock: { v: 1, byPass: {}, byMaster: null },
        }),
        plain: testHolder({ id: "plain" }),
      },
      openNoteLocks: {} as Record<string, boolean>,
    };
    expect(isNoteLockedShut(state, "locked")).toBe(true);
    expect(isPageVisible(state, testPage({ noteId: "locked" }))).toBe(false);
    expect(isPageVisible(state, testPage({ noteId: "plain" }))).toBe(true);
    expect(isPageVisible(state, testPage({ noteId: "missing" }))).toBe(true);
    state.openNoteLocks = { locked: true };
    expect(isPageVisible(state, testPage({ noteId: "locked" }))).toBe(true);
  });
});
