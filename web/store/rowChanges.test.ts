// Rows a pull wrote, taken into the store by their ids: the rules a reload keeps hold for each of
// them (each case runs both ways), and what was not written keeps its records and lists.
import "fake-indexeddb/auto";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { localDb } from "../model/db.ts";
import { mergePulled, type ChangedRows } from "../model/sync.ts";
import { testHolder, testPage } from "../model/testing/testRows.ts";
import { dropVaultKey } from "../vault/keyManager.ts";
import { createPageLock } from "../vault/locks.ts";
import { createAppStore } from "./appStore.ts";
import { listForView, pageIdsForView } from "./selectors.ts";
import { localOnlyServices } from "./services.ts";
import { reloadSlice } from "./storeCore.ts";
import { passphraseKeyRow, standInServices } from "./testing/standIns.ts";

// Every lock wraps its key with a million PBKDF2 rounds.
vi.setConfig({ testTimeout: 60_000 });

const passphrase = "vault words";
const user = { id: "user-a", email: null, name: null };

async function signedIn() {
  const setup = standInServices({
    [user.id]: await passphraseKeyRow(user.id, passphrase),
  });
  setup.auth.user = user;
  await setup.store.getState().init();
  const s = () => setup.store.getState();
  const noteId = await s().createNote("노트");
  const pageId = (await s().createPage(noteId, "제목"))!;
  s().setPageText(pageId, "본문");
  await s().reload();
  return { ...setup, s, noteId, pageId };
}

type Store = Awaited<ReturnType<typeof signedIn>>["s"];

/** The two ways rows written on the device reach memory. */
const ways = [
  ["a reload", (s: Store) => s().reload()],
  [
    "the ids written",
    (s: Store, changed: ChangedRows) => s().applyChanges(changed),
  ],
] as const;

const written = (changes: Partial<ChangedRows>): ChangedRows => ({
  pages: [],
  holders: [],
  attachments: [],
  ...changes,
});

/** The stored page as another device changed it later, merged here as a pull would. */
async function pulledEdit(id: string, changes: object) {
  const stored = (await localDb.pages.get(id))!;
  const remote = {
    ...stored,
    ...changes,
    dirty: 0 as const,
    updatedAt: stored.updatedAt + 10,
  };
  await localDb.pages.put({ ...stored, dirty: 0, syncedAt: stored.updatedAt });
  return (await mergePulled([remote], [])).written;
}

/**
 * Once the store has taken in what its writes met: the page shows and stores the other device's
 * version (`pulledEdit` with a title), and a conflict copy the text typed here.
 */
async function keptBesidePulled(s: Store, pageId: string, typed: string) {
  // Rows are taken in one step after another: an empty step ends after those asked for before.
  await s().applyChanges(written({ pages: [pageId] }));
  await s().applyChanges(written({}));
  const pulled = { title: "저쪽 제목", plain: "본문" };
  const copy = { title: "제목 (충돌 사본)", plain: typed, dirty: 1 };
  expect(s().pages[pageId]).toMatchObject(pulled);
  expect(await localDb.pages.get(pageId)).toMatchObject(pulled);
  const copies = Object.values(s().pages).filter((p) => p.plain === typed);
  expect(copies).toEqual([expect.objectContaining(copy)]);
  expect(await localDb.pages.get(copies[0]!.id)).toMatchObject(copy);
}

beforeEach(async () => {
  dropVaultKey();
  await Promise.all(localDb.tables.map((table) => table.clear()));
});

describe.each(ways)("rows taken in by %s", (_way, take) => {
  it("shows another device's edit and deselects a page no longer on the device", async () => {
    const { s, pageId, noteId } = await signedIn();
    const otherId = (await s().createPage(noteId, "다른 글"))!;
    await s().reload();
    await take(s, await pulledEdit(otherId, { title: "저쪽 제목" }));
    expect(s().pages[otherId]!.title).toBe("저쪽 제목");
    s().selectPage(pageId);
    await localDb.pages.delete(pageId);
    await take(s, written({ pages: [pageId] }));
    expect(s().selectedPageId).toBeNull();
    expect(s().pages[pageId]).toBeUndefined();
    expect(
      listForView(s(), { kind: "note", id: noteId }).map((p) => p.id),
    ).toEqual([otherId]);
  });

  it("keeps the oldest top shelf when another device made one too", async () => {
    const { s } = await signedIn();
    const mine = Object.values(s().holders).find((h) => h.root)!;
    const older = testHolder({
      id: "older-top",
      kind: "shelf",
      root: true,
      parentId: null,
      createdAt: mine.createdAt - 1,
    });
    await mergePulled([], [older]);
    await take(s, written({ holders: [older.id] }));
    expect(s().holders[older.id]!.root).toBe(true);
    expect(s().holders[mine.id]).toMatchObject({ root: false, dirty: 1 });
  });

  it("keeps text typed while the pull ran in a conflict copy beside the other device's version", async () => {
    const { s, pageId } = await signedIn();
    s().setPageText(pageId, "방금 쓴 글");
    const changed = await pulledEdit(pageId, { title: "저쪽 제목" });
    await take(s, changed);
    await keptBesidePulled(s, pageId, "방금 쓴 글");
  });

  it("keeps text typed while the rows are read, then in a conflict copy once it is written", async () => {
    const { s, pageId } = await signedIn();
    const changed = await pulledEdit(pageId, { title: "저쪽 제목" });
    const typing = () => s().setPageText(pageId, "읽는 동안 쓴 글");
    // The first read of the page table, whichever way it goes, comes after the typing.
    const bulkGet = localDb.pages.bulkGet.bind(localDb.pages);
    const orderBy = localDb.pages.orderBy.bind(localDb.pages);
    const spies = [
      vi.spyOn(localDb.pages, "bulkGet").mockImplementationOnce((keys) => {
        typing();
        return bulkGet(keys);
      }),
      vi.spyOn(localDb.pages, "orderBy").mockImplementationOnce((index) => {
        typing();
        return orderBy(index);
      }),
    ];
    try {
      await take(s, changed);
    } finally {
      for (const spy of spies) spy.mockRestore();
    }
    expect(s().pages[pageId]!.plain).toBe("읽는 동안 쓴 글");
    await s().syncNow();
    await keptBesidePulled(s, pageId, "읽는 동안 쓴 글");
  });

  it("opens a changed open page again with its key, and closes one whose lock was replaced", async () => {
    const { s, pageId, noteId } = await signedIn();
    const otherId = (await s().createPage(noteId, "둘"))!;
    s().setPageText(otherId, "둘 본문");
    for (const id of [pageId, otherId]) {
      await s().lockPage(id, passphrase);
      await s().openPage(id, passphrase);
    }
    const renamed = await pulledEdit(pageId, { sortOrder: 7 });
    const { lock } = await createPageLock(
      (await localDb.pages.get(otherId))!,
      "x",
      false,
    );
    const relocked = await pulledEdit(otherId, { lock });
    await take(s, written({ pages: [...renamed.pages, ...relocked.pages] }));
    expect(s().pages[pageId]).toMatchObject({ plain: "본문", sortOrder: 7 });
    expect(s().openPageLocks).toEqual({ [pageId]: true });
    expect(s().pages[otherId]!.plain).toBe("");
  });
});

describe("rows taken in by the ids written", () => {
  it("leave every other page's record and every other list as they were", async () => {
    const { s, noteId, pageId } = await signedIn();
    const otherNote = await s().createNote("다른 노트");
    const elsewhere = (await s().createPage(otherNote, "저기"))!;
    const sibling = (await s().createPage(noteId, "옆"))!;
    await s().reload();
    const note = { kind: "note", id: noteId } as const;
    const other = { kind: "note", id: otherNote } as const;
    const [ids, otherList] = [
      pageIdsForView(s(), note),
      listForView(s(), other),
    ];
    const [siblingBefore, elsewhereBefore] = [
      s().pages[sibling],
      s().pages[elsewhere],
    ];

    await s().applyChanges(await pulledEdit(pageId, { title: "저쪽 제목" }));
    expect(s().pages[pageId]!.title).toBe("저쪽 제목");
    expect(s().pages[sibling]).toBe(siblingBefore);
    expect(s().pages[elsewhere]).toBe(elsewhereBefore);
    expect(pageIdsForView(s(), note)).toBe(ids);
    expect(listForView(s(), other)).toBe(otherList);

    // Moved to the other note there: both lists change, the page keeps its place in order.
    await s().applyChanges(
      await pulledEdit(pageId, { noteId: otherNote, sortOrder: -1 }),
    );
    expect(pageIdsForView(s(), note)).toEqual([sibling]);
    expect(pageIdsForView(s(), other)).toEqual([pageId, elsewhere]);
    expect(s().pages[elsewhere]).toBe(elsewhereBefore);

    // A keystroke replaces its page's record and nothing else.
    const pagesObject = s().pages;
    const listed = pageIdsForView(s(), other);
    s().setPageTitle(elsewhere, "고친 제목");
    expect(s().pages).toBe(pagesObject);
    expect(pageIdsForView(s(), other)).toBe(listed);
  });

  it("as many as the pages in memory, are read through the table and taken in all the same", async () => {
    const store = createAppStore(localOnlyServices);
    await store.getState().init();
    const pulled = Array.from({ length: reloadSlice + 1 }, (_, i) =>
      testPage({ id: `p${i}`, noteId: "n", sortOrder: i }),
    );
    await localDb.pages.bulkPut(pulled);
    const byId = vi.spyOn(localDb.pages, "bulkGet");
    try {
      const ids = [...pulled.map((page) => page.id), "gone"];
      await store.getState().applyChanges(written({ pages: ids }));
      expect(byId).not.toHaveBeenCalled();
    } finally {
      byId.mockRestore();
    }
    const shown = pageIdsForView(store.getState(), { kind: "note", id: "n" });
    expect(shown).toEqual(pulled.map((page) => page.id));
  });

  it("told while earlier ones wait, are read and taken in as one step", async () => {
    const { s, noteId, pageId } = await signedIn();
    const others = [
      (await s().createPage(noteId, "둘"))!,
      (await s().createPage(noteId, "셋"))!,
    ];
    await s().reload();
    const edits = [];
    for (const [i, id] of [pageId, ...others].entries())
      edits.push(await pulledEdit(id, { title: `저쪽 ${i}` }));
    const reads = vi.spyOn(localDb.pages, "bulkGet");
    try {
      await Promise.all(edits.map((changed) => s().applyChanges(changed)));
      expect(reads).toHaveBeenCalledTimes(1);
    } finally {
      reads.mockRestore();
    }
    expect([pageId, ...others].map((id) => s().pages[id]!.title)).toEqual([
      "저쪽 0",
      "저쪽 1",
      "저쪽 2",
    ]);
  });

  it("an attachment's bytes arriving leave pages, holders and lock flags as they were", async () => {
    const { s } = await signedIn();
    const before = s();
    await s().applyChanges(written({ attachments: ["att-1"] }));
    const kept = ["pageIndex", "holders", "openPageLocks", "openNoteLocks"];
    for (const key of kept as (keyof typeof before)[])
      expect(s()[key], key).toBe(before[key]);
    expect(s().pagesRevision).toBe(before.pagesRevision + 1);
  });
});

describe("a note's pages opened or closed", () => {
  it("change the store once however many pages the note holds", async () => {
    const { s, store, noteId } = await signedIn();
    for (const title of ["둘", "셋", "넷"]) await s().createPage(noteId, title);
    await s().lockNote(noteId, passphrase);
    // Changes of the pages and lock flags only: the saved mark of the locking's writes goes away
    // on its own time, which a loaded machine may reach in the middle.
    const changes = async (act: () => unknown) => {
      let count = 0;
      const stop = store.subscribe((state, previous) => {
        if (
          state.pages !== previous.pages ||
          state.pagesRevision !== previous.pagesRevision ||
          state.openPageLocks !== previous.openPageLocks ||
          state.openNoteLocks !== previous.openNoteLocks
        )
          count++;
      });
      await act();
      stop();
      return count;
    };
    const pagesOpened = () => Object.keys(s().openPageLocks).length;
    expect(await changes(() => s().openNote(noteId, passphrase))).toBe(1);
    expect(pagesOpened()).toBe(4);
    expect(await changes(() => s().closeNote(noteId))).toBe(2);
    expect(pagesOpened()).toBe(0);
  });
});

describe("a full reload", () => {
  it("reads a library of more pages than one read takes, all of them", async () => {
    const count = reloadSlice * 2 + 1;
    await localDb.pages.bulkPut(
      Array.from({ length: count }, (_, i) =>
        testPage({ id: `p${i}`, noteId: "n", sortOrder: i }),
      ),
    );
    const store = createAppStore(localOnlyServices);
    await store.getState().init();
    const ids = pageIdsForView(store.getState(), { kind: "note", id: "n" });
    expect(ids).toEqual(Array.from({ length: count }, (_, i) => `p${i}`));
  });
});
