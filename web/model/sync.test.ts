// The local side of sync: dirty rows, pushed marks and pulled merges, on fake-indexeddb.
import "fake-indexeddb/auto";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { localDb } from "./db.ts";
import { emptyDoc } from "./doc.ts";
import type { PageRecord } from "./records.ts";
import {
  CONFLICT_WARNING,
  dirtyRows,
  markAllDirty,
  markPushed,
  markRowsToSendAgain,
  mergePulled,
} from "./sync.ts";
import { testAttachment, testHolder, testPage } from "./testing/testRows.ts";

beforeEach(async () => {
  await Promise.all(localDb.tables.map((table) => table.clear()));
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe("dirtyRows", () => {
  it("gives the dirty rows of the three tables, normalised as read", async () => {
    // A row as an older version wrote it: no lock, share, booleans or width.
    const bare: Partial<PageRecord> = testPage({ id: "old", dirty: 1 });
    delete bare.lock;
    delete bare.share;
    delete bare.pinned;
    delete bare.width;
    await localDb.pages.bulkPut([
      bare as PageRecord,
      testPage({ id: "clean" }),
    ]);
    await localDb.holders.bulkPut([
      testHolder({ id: "h", dirty: 1, kind: "folder" as never }),
    ]);
    await localDb.attachments.bulkPut([
      testAttachment({ dirty: 1 }),
      testAttachment({ id: "clean" }),
    ]);

    const batch = await dirtyRows();
    expect(batch.pages).toEqual([
      { ...bare, lock: null, share: null, pinned: false, width: null },
    ]);
    expect(batch.holders.map((h) => [h.id, h.kind])).toEqual([["h", "shelf"]]);
    expect(batch.attachments.map((a) => a.id)).toEqual(["att-1"]);
  });
});

describe("markPushed", () => {
  it("keeps a row edited while it was pushed dirty, and moves syncedAt for every pushed row", async () => {
    const pushed = [
      testPage({ id: "a", updatedAt: 200, dirty: 1 }),
      testPage({ id: "b", updatedAt: 200, dirty: 1 }),
    ];
    await localDb.pages.bulkPut([
      pushed[0]!,
      { ...pushed[1]!, updatedAt: 250, title: "그 사이 고침" },
    ]);
    const holder = testHolder({ updatedAt: 300, dirty: 1, syncedAt: null });
    await localDb.holders.put(holder);

    await markPushed(pushed, [holder, testHolder({ id: "gone" })]);

    expect(await localDb.pages.get("a")).toMatchObject({
      dirty: 0,
      syncedAt: 200,
    });
    expect(await localDb.pages.get("b")).toMatchObject({
      dirty: 1,
      syncedAt: 200,
      updatedAt: 250,
      title: "그 사이 고침",
    });
    expect(await localDb.holders.get("note-1")).toMatchObject({
      dirty: 0,
      syncedAt: 300,
    });
    expect(await localDb.holders.get("gone")).toBeUndefined();
  });

  const heldBytesUntouched = { dirty: 0, storagePath: "user/att-1/1" };
  it.each([
    [
      "an edit in the same millisecond",
      () => localDb.pages.update("a", { title: "고침", localRev: "r2" }),
      heldBytesUntouched,
    ],
    [
      "an edit after the clock stepped back",
      () => localDb.pages.update("a", { updatedAt: 150, localRev: "r2" }),
      heldBytesUntouched,
    ],
    // The held bytes go up again under the key of now, not under the pushed path.
    [
      "every row marked to go up again",
      () => markAllDirty(),
      { dirty: 1, storagePath: null },
    ],
  ])(
    "a row written while it was pushed stays dirty: %s",
    async (_name, write, attachmentAfter) => {
      const pushed = testPage({
        id: "a",
        updatedAt: 200,
        dirty: 1,
        localRev: "r1",
      });
      const attachment = testAttachment({ dirty: 1, localRev: "r1" });
      await localDb.pages.put(pushed);
      await localDb.attachments.put(attachment);
      await write();
      await markPushed([pushed], [], [attachment]);
      expect(await localDb.pages.get("a")).toMatchObject({
        dirty: 1,
        syncedAt: 200,
      });
      expect(await localDb.attachments.get("att-1")).toMatchObject(
        attachmentAfter,
      );
    },
  );

  it("an edit landing between its read and its write is kept", async () => {
    const pushed = testPage({ id: "a", updatedAt: 200, dirty: 1 });
    await localDb.pages.put(pushed);
    const marking = markPushed([pushed], []);
    const editing = localDb.pages.put({
      ...pushed,
      title: "그 사이 고침",
      updatedAt: 300,
    });
    await Promise.all([marking, editing]);
    expect(await localDb.pages.get("a")).toMatchObject({
      title: "그 사이 고침",
      dirty: 1,
    });
  });

  it.each([
    [
      "stored path kept",
      "u/a/1",
      "u/a/other",
      200,
      undefined,
      { storagePath: "u/a/1", dirty: 0 },
    ],
    [
      "pushed path taken",
      null,
      "u/a/2",
      200,
      undefined,
      { storagePath: "u/a/2", dirty: 0 },
    ],
    [
      "changed meanwhile stays dirty",
      null,
      null,
      260,
      undefined,
      { storagePath: null, dirty: 1 },
    ],
    // The pushed path holds the old bytes: the new ones must still go up.
    [
      "bytes replaced meanwhile take no path",
      null,
      "u/a/1",
      260,
      260,
      { storagePath: null, dirty: 1 },
    ],
  ])(
    "attachment rows: %s",
    async (
      _name,
      storedPath,
      pushedPath,
      storedUpdatedAt,
      bytesRev,
      expected,
    ) => {
      await localDb.attachments.put(
        testAttachment({
          storagePath: storedPath,
          updatedAt: storedUpdatedAt,
          dirty: 1,
          syncedAt: null,
          ...(bytesRev === undefined ? {} : { bytesRev }),
        }),
      );
      await markPushed(
        [],
        [],
        [testAttachment({ storagePath: pushedPath, updatedAt: 200, dirty: 1 })],
      );
      expect(await localDb.attachments.get("att-1")).toMatchObject({
        ...expected,
        syncedAt: 200,
      });
    },
  );
});

describe("mergePulled", () => {
  it("writes a conflict copy and the remote version, and tells of the conflict", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await localDb.pages.put(
      testPage({ title: "내 제목", dirty: 1, updatedAt: 150, syncedAt: 100 }),
    );
    const remote = testPage({
      title: "그쪽 제목",
      updatedAt: 120,
      syncedAt: null,
    });

    const result = await mergePulled(
      [remote, testPage({ id: "new" })],
      [testHolder()],
      [testAttachment({ blob: null })],
    );

    expect(result.changed).toBe(true);
    expect(result.conflicts).toHaveLength(1);
    const copy = result.conflicts[0]!;
    // The store takes these rows into memory by id.
    expect(result.written).toEqual({
      pages: [copy.id, "page-1", "new"],
      holders: [testHolder().id],
      attachments: [testAttachment().id],
    });
    expect(copy).toMatchObject({
      title: "내 제목 (충돌 사본)",
      dirty: 1,
      syncedAt: null,
    });
    expect(await localDb.pages.get(copy.id)).toEqual(copy);
    expect(await localDb.pages.get("page-1")).toEqual({
      ...remote,
      dirty: 0,
      syncedAt: 120,
    });
    expect(await localDb.pages.count()).toBe(3);
    expect(await localDb.holders.count()).toBe(1);
    expect(warn).toHaveBeenCalledWith(
      CONFLICT_WARNING,
      expect.objectContaining({
        id: "page-1",
        sameTitle: false,
        samePlain: true,
      }),
    );
  });

  it("answers unchanged when every pulled row is older", async () => {
    await localDb.pages.put(testPage({ updatedAt: 500 }));
    expect(await mergePulled([testPage({ updatedAt: 400 })], [])).toEqual({
      changed: false,
      written: { pages: [], holders: [], attachments: [] },
      conflicts: [],
    });
  });

  it("a failure writes nothing", async () => {
    const unstorable = {
      ...testAttachment(),
      name: () => "not storable",
    } as never;
    await expect(
      mergePulled([testPage()], [testHolder()], [unstorable]),
    ).rejects.toThrow();
    expect(await localDb.pages.count()).toBe(0);
    expect(await localDb.holders.count()).toBe(0);
  });
});

describe("mergePulled of a note whose lock is taken off or replaced", () => {
  const noteLock = { v: 1 as const, byPass: { salt: "a" }, byMaster: null };
  const sealed = {
    v: 1 as const,
    byPass: null,
    byNote: "n",
    byMaster: null,
    body: "b",
  };

  it.each([
    ["taken off", null],
    ["replaced", { ...noteLock, byPass: { salt: "b" } }],
  ])(
    "%s: pages edited here and sealed through it keep it; others are left alone",
    async (_name, pulledLock) => {
      const note = testHolder({ lock: noteLock, dirty: 0 });
      await localDb.holders.put(note);
      await localDb.pages.bulkPut([
        testPage({ id: "edited", lock: sealed, dirty: 1 }),
        testPage({ id: "synced", lock: sealed, dirty: 0 }),
        testPage({ id: "elsewhere", noteId: "note-2", lock: sealed, dirty: 1 }),
      ]);
      const pulled = {
        ...note,
        lock: pulledLock,
        updatedAt: note.updatedAt + 1,
      };
      const result = await mergePulled([], [pulled]);
      expect(result.written).toEqual({
        pages: ["edited"],
        holders: [note.id],
        attachments: [],
      });
      const [edited, synced, elsewhere] = await localDb.pages.bulkGet([
        "edited",
        "synced",
        "elsewhere",
      ]);
      expect(edited!.lock).toEqual({ ...sealed, formerNote: noteLock });
      expect(synced!.lock).toEqual(sealed);
      expect(elsewhere!.lock).toEqual(sealed);
    },
  );

  it("a pulled lock dropped for another one kept here stays with the pages pulled through it", async () => {
    const note = testHolder({ lock: noteLock, dirty: 1, updatedAt: 300 });
    await localDb.holders.put(note);
    const pulledLock = { ...noteLock, byPass: { salt: "b" } };
    const pulledPage = testPage({ id: "pulled", lock: sealed, updatedAt: 200 });
    const elsewhere = testPage({
      id: "elsewhere",
      noteId: "note-2",
      lock: sealed,
      updatedAt: 200,
    });
    await mergePulled(
      [pulledPage, elsewhere],
      [{ ...note, lock: pulledLock, updatedAt: 250, dirty: 0 }],
    );
    expect((await localDb.holders.get(note.id))!.lock).toEqual(noteLock);
    const [pulled, other] = await localDb.pages.bulkGet([
      "pulled",
      "elsewhere",
    ]);
    expect(pulled!.lock).toEqual({ ...sealed, formerNote: pulledLock });
    // It goes up again with the lock, later than the row pulled.
    expect(pulled!.dirty).toBe(1);
    expect(pulled!.updatedAt).toBeGreaterThan(200);
    expect(other!.lock).toEqual(sealed);
    expect(other!.dirty).toBe(0);
  });

  it("a lock pulled again unchanged leaves the pages as they are", async () => {
    const note = testHolder({ lock: noteLock, dirty: 0 });
    await localDb.holders.put(note);
    await localDb.pages.put(testPage({ id: "edited", lock: sealed, dirty: 1 }));
    await mergePulled([], [{ ...note, lock: { ...noteLock }, updatedAt: 200 }]);
    expect((await localDb.pages.get("edited"))!.lock).toEqual(sealed);
  });
});

describe("markAllDirty", () => {
  it("a failure in one table marks no row of the others", async () => {
    await localDb.pages.put(testPage());
    await localDb.holders.put(testHolder());
    vi.spyOn(localDb.attachments, "toCollection").mockReturnValue({
      modify: () => Promise.reject(new Error("디스크 가득 참")),
    } as never);
    await expect(markAllDirty()).rejects.toThrow("디스크 가득 참");
    expect(await localDb.pages.get("page-1")).toMatchObject({ dirty: 0 });
    expect(await localDb.holders.get("note-1")).toMatchObject({ dirty: 0 });
  });

  it("marks every row, trash and tombstones included, and frees held bytes from their path", async () => {
    await localDb.pages.bulkPut([
      testPage({ id: "a" }),
      testPage({ id: "b", tombstone: 1, content: emptyDoc() }),
      testPage({ id: "c", dirty: 1, deletedAt: 5 }),
    ]);
    await localDb.holders.put(testHolder());
    await localDb.attachments.bulkPut([
      testAttachment({ id: "held" }),
      testAttachment({ id: "elsewhere", blob: null }),
    ]);

    expect(await markAllDirty()).toEqual({
      pages: 3,
      holders: 1,
      attachments: 2,
    });

    expect((await localDb.pages.toArray()).map((p) => p.dirty)).toEqual([
      1, 1, 1,
    ]);
    expect(await localDb.holders.get("note-1")).toMatchObject({ dirty: 1 });
    expect(await localDb.attachments.get("held")).toMatchObject({
      dirty: 1,
      storagePath: null,
    });
    expect(await localDb.attachments.get("elsewhere")).toMatchObject({
      dirty: 1,
      storagePath: "user/att-1/1",
    });
  });
});

describe("markRowsToSendAgain", () => {
  // Each page's copy here is clean at 100 unless its case says otherwise.
  it.each([
    ["left out at the time of the copy here", { leftOut: 100 }, true],
    ["left out at an earlier time", { leftOut: 90 }, true],
    [
      "left out at a later time: another device's version",
      { leftOut: 110 },
      false,
    ],
    [
      "opened at an earlier time: written over with an older one",
      { opened: 90 },
      true,
    ],
    [
      "opened at the time of the copy here: the server holds it",
      { opened: 100 },
      false,
    ],
    ["opened at a later time", { opened: 110 }, false],
    [
      "left out, changed here: it goes up anyway",
      { leftOut: 100, dirty: 1 },
      false,
    ],
    ["left out, no copy here", { leftOut: 100, absent: true }, false],
  ] as const)("%s", async (_, named, marked) => {
    const copy = testPage({ id: "p", updatedAt: 100, syncedAt: 100 });
    if (!("absent" in named))
      await localDb.pages.put({
        ...copy,
        dirty: "dirty" in named ? named.dirty : 0,
        localRev: "before",
      });
    const stamp = (at: number | undefined) =>
      at === undefined ? [] : [{ id: "p", updatedAt: at }];
    await markRowsToSendAgain({
      leftOut: {
        pages: stamp("leftOut" in named ? named.leftOut : undefined),
        holders: [],
        attachments: [],
      },
      opened: {
        pages: stamp("opened" in named ? named.opened : undefined),
        holders: [],
        attachments: [],
      },
    });
    const stored = await localDb.pages.get("p");
    // Marked: dirty with a new change mark, the version itself as it was.
    expect(stored !== undefined && stored.localRev !== "before").toBe(marked);
    if (marked)
      expect(stored).toMatchObject({ dirty: 1, updatedAt: 100, syncedAt: 100 });
  });

  it("marks shelves and attachments too, freeing held bytes from their path", async () => {
    await localDb.holders.put(testHolder({ id: "h" }));
    await localDb.attachments.bulkPut([
      testAttachment({ id: "held" }),
      testAttachment({ id: "elsewhere", blob: null }),
    ]);
    const at = (id: string) => ({ id, updatedAt: 100 });
    await markRowsToSendAgain({
      leftOut: {
        pages: [],
        holders: [at("h")],
        attachments: [at("held"), at("elsewhere")],
      },
      opened: { pages: [], holders: [], attachments: [] },
    });
    expect(await localDb.holders.get("h")).toMatchObject({ dirty: 1 });
    expect(await localDb.attachments.get("held")).toMatchObject({
      dirty: 1,
      storagePath: null,
    });
    expect(await localDb.attachments.get("elsewhere")).toMatchObject({
      dirty: 1,
      storagePath: "user/att-1/1",
    });
  });
});
