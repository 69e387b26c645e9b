// The store's library actions on fake-indexeddb.
import "fake-indexeddb/auto";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { localDb } from "../model/db.ts";
import { remoteVersion } from "../model/merge.ts";
import { markPushed, mergePulled } from "../model/sync.ts";
import { testHolder } from "../model/testing/testRows.ts";
import { createAppStore } from "./appStore.ts";
import { libraryTexts } from "./library.ts";
import { listForView, trashedHolders } from "./selectors.ts";
import { localOnlyServices } from "./services.ts";

async function started() {
  const store = createAppStore(localOnlyServices);
  await store.getState().init();
  return store.getState;
}

beforeEach(async () => {
  await Promise.all(localDb.tables.map((table) => table.clear()));
});

describe("library", () => {
  it("starts without a backend as a device of its own", async () => {
    const s = await started();
    expect(s()).toMatchObject({
      authReady: true,
      syncStatus: "disabled",
      vaultStatus: "unknown",
    });
  });

  it("selects a new page before its write lands, so what is typed at once goes into it and not the page before", async () => {
    const s = await started();
    const noteId = await s().createNote("노트");
    const first = (await s().createPage(noteId, "첫 글"))!;
    const creating = s().createPage(noteId);
    for (let tick = 0; tick < 5; tick++) await Promise.resolve();
    const second = s().selectedPageId!;
    expect(second).not.toBe(first);
    s().setPageTitle(second, "둘째 글");
    expect(await creating).toBe(second);
    expect([s().pages[first]!.title, s().pages[second]!.title]).toEqual([
      "첫 글",
      "둘째 글",
    ]);
  });

  it("keeps what is typed into a page while a reload reads the rows", async () => {
    const s = await started();
    const noteId = await s().createNote("노트");
    const pageId = (await s().createPage(noteId, "제목"))!;
    await s().reload();
    const orderBy = localDb.pages.orderBy.bind(localDb.pages);
    // The edit lands between the reload's start and the rows it reads.
    const reading = vi
      .spyOn(localDb.pages, "orderBy")
      .mockImplementationOnce((index) => {
        s().setPageText(pageId, "읽는 사이에 쓴 글");
        return orderBy(index);
      });
    await s().reload();
    reading.mockRestore();
    expect(s().pages[pageId]!.plain).toBe("읽는 사이에 쓴 글");
    await s().reload();
    expect((await localDb.pages.get(pageId))!.plain).toBe("읽는 사이에 쓴 글");
  });

  it("writes shelves, notes and pages under one top shelf, and saves edits after a pause", async () => {
    const s = await started();
    const noteId = await s().createNote("노트");
    const shelfId = await s().createShelf("책장");
    const top = Object.values(s().holders).filter((h) => h.root);
    expect(top.map((h) => h.name)).toEqual([libraryTexts.topShelfName]);
    expect(s().holders[noteId]).toMatchObject({ parentId: top[0]!.id });
    expect(s().holders[shelfId]).toMatchObject({ kind: "shelf", dirty: 1 });

    const pageId = (await s().createPage(noteId, "제목"))!;
    expect(s().selectedPageId).toBe(pageId);
    s().setPageTitle(pageId, "새 제목");
    s().setPageText(pageId, "첫 줄\n둘째 줄");
    expect(s()).toMatchObject({ saveState: "saving" });
    expect((await localDb.pages.get(pageId))!.title).toBe("제목");
    await s().reload();
    expect(await localDb.pages.get(pageId)).toMatchObject({
      title: "새 제목",
      plain: "첫 줄\n둘째 줄",
      dirty: 1,
    });
    expect(s().saveState).toBe("saved");
    await s().renameHolder(noteId, "다른 이름");
    expect((await localDb.holders.get(noteId))!.name).toBe("다른 이름");
  });

  it("keeps the oldest top shelf when devices each made one, and a name given meanwhile", async () => {
    await localDb.holders.bulkPut([
      testHolder({ id: "b", kind: "shelf", root: true, createdAt: 2 }),
      testHolder({ id: "a", kind: "shelf", root: true, createdAt: 1 }),
      testHolder({ id: "c", kind: "shelf", root: true, createdAt: 3 }),
    ]);
    const store = createAppStore(localOnlyServices);
    const s = store.getState;
    // The third shelf is renamed while the second is written.
    const put = localDb.holders.put.bind(localDb.holders);
    const spy = vi.spyOn(localDb.holders, "put").mockImplementation((row) => {
      if (row.id === "b") {
        spy.mockRestore();
        void s().renameHolder("c", "새 이름");
      }
      return put(row);
    });
    await s().init();
    expect(s().holders.a!.root).toBe(true);
    expect(s().holders.b).toMatchObject({ root: false, dirty: 1 });
    const renamed = { name: "새 이름", root: false };
    expect(s().holders.c).toMatchObject(renamed);
    expect(await localDb.holders.get("c")).toMatchObject(renamed);
  });

  it("trashes a page with content, deletes an empty one for good", async () => {
    const s = await started();
    const noteId = await s().createNote("노트");
    const full = (await s().createPage(noteId, "글"))!;
    const empty = (await s().createPage(noteId))!;
    await s().trashPage(full);
    expect(s().toast?.message).toBe(libraryTexts.movedToTrash);
    expect(listForView(s(), { kind: "trash" }).map((p) => p.id)).toEqual([
      full,
    ]);
    await s().trashPage(empty);
    expect(await localDb.pages.get(empty)).toMatchObject({
      tombstone: 1,
      title: "",
      lock: null,
    });
    await s().restorePage(full);
    expect(
      listForView(s(), { kind: "note", id: noteId }).map((p) => p.id),
    ).toEqual([full]);
    await s().deletePageForever(full);
    expect(await localDb.pages.get(full)).toMatchObject({
      tombstone: 1,
      title: "",
      plain: "",
    });
  });

  it("lists a trashed shelf in the trash without what it took along, and brings it back", async () => {
    const s = await started();
    const shelfId = await s().createShelf("책장");
    const noteId = await s().createNote("노트", shelfId);
    const otherId = await s().createNote("다른 노트");
    await s().trashHolder(noteId);
    await s().trashHolder(shelfId);
    await s().trashHolder(otherId);
    const trashed = () => trashedHolders(s().holders).map((h) => h.id);
    expect(trashed().sort()).toEqual([otherId, shelfId].sort());
    await s().restoreHolder(shelfId);
    expect(await localDb.holders.get(shelfId)).toMatchObject({
      deletedAt: null,
      dirty: 1,
    });
    // The note trashed on its own before its shelf stays in the trash.
    expect(trashed().sort()).toEqual([noteId, otherId].sort());
  });

  it("keeps what the device recorded of the server when it writes an edit", async () => {
    const s = await started();
    const noteId = await s().createNote("노트");
    const pageId = (await s().createPage(noteId, "처음"))!;
    const pushed = {
      page: (await localDb.pages.get(pageId))!,
      note: (await localDb.holders.get(noteId))!,
    };
    await markPushed([pushed.page], [pushed.note]);
    s().setPageTitle(pageId, "고침");
    await s().renameHolder(noteId, "새 이름");
    await s().reload();
    expect(await localDb.pages.get(pageId)).toMatchObject({
      title: "고침",
      syncedAt: pushed.page.updatedAt,
      dirty: 1,
    });
    expect((await localDb.holders.get(noteId))!.syncedAt).toBe(
      pushed.note.updatedAt,
    );
    // The server echoing the version pushed is no conflict.
    const merged = await mergePulled([remoteVersion(pushed.page)], []);
    expect(merged.conflicts).toEqual([]);
  });

  it("reports a write that fails and keeps the edit through a reload", async () => {
    const s = await started();
    const noteId = await s().createNote("노트");
    const pageId = (await s().createPage(noteId, "글"))!;
    // A value IndexedDB cannot store makes the write fail.
    s().setPageTitle(pageId, "남을 제목");
    useUnstorable(s().pages[pageId]!);
    await s().reload();
    expect(s()).toMatchObject({ saveState: "error" });
    expect(s().toast).toMatchObject({ tone: "error" });
    expect(s().toast!.message.startsWith("저장 실패: ")).toBe(true);
    await s().reload();
    expect(s().pages[pageId]!.title).toBe("남을 제목");
  });
});

function useUnstorable(page: object) {
  Object.assign(page, { unstorable: () => {} });
}
