// Merge decisions between a local record and its pulled copy.
import { describe, expect, it } from "vitest";
import {
  holderMeetingStored,
  mergeAttachment,
  mergeHolder,
  mergePage,
} from "./merge.ts";
import type { PageLock } from "./records.ts";
import {
  testAttachment,
  testHolder,
  testPage,
  testShare,
} from "./testing/testRows.ts";

const share = testShare();
const lock: PageLock = {
  v: 1,
  byPass: { v: 1 },
  byMaster: null,
  body: "v1.x.y",
};
const ids = { newId: () => "copy-1", now: () => 999 };

describe("mergePage", () => {
  const clean = testPage({ updatedAt: 100, syncedAt: 100, dirty: 0 });
  const dirty = testPage({
    updatedAt: 150,
    syncedAt: 100,
    dirty: 1,
    title: "내 제목",
    plain: "내 글",
  });
  it.each([
    ["no local row", undefined, testPage(), "remote"],
    [
      "clean, equal time, nothing new",
      clean,
      testPage({ title: "다른" }),
      "keep",
    ],
    ["clean, equal time, brings a lock", clean, testPage({ lock }), "remote"],
    ["clean, equal time, brings a share", clean, testPage({ share }), "remote"],
    [
      "clean, equal time, both shared",
      testPage({ share }),
      testPage({ share: { ...share, slug: "x" } }),
      "keep",
    ],
    ["clean, newer remote", clean, testPage({ updatedAt: 101 }), "remote"],
    ["clean, older remote", clean, testPage({ updatedAt: 99 }), "keep"],
    [
      "dirty, remote not past syncedAt",
      dirty,
      testPage({ updatedAt: 100 }),
      "keep",
    ],
    [
      "dirty, never synced",
      testPage({ dirty: 1, syncedAt: null }),
      testPage({ updatedAt: 5 }),
      "conflict",
    ],
    [
      "dirty, both changed, title differs",
      dirty,
      testPage({ updatedAt: 120, plain: "내 글" }),
      "conflict+copy",
    ],
    [
      "dirty, both changed, text differs",
      dirty,
      testPage({ updatedAt: 120, title: "내 제목" }),
      "conflict+copy",
    ],
    [
      "dirty, both changed, same title and text",
      dirty,
      testPage({ updatedAt: 120, title: "내 제목", plain: "내 글" }),
      "conflict",
    ],
    [
      "dirty edit, remote deleted for good",
      dirty,
      testPage({ updatedAt: 120, tombstone: 1, title: "", plain: "" }),
      "conflict+copy",
    ],
    [
      "deleted for good here, edited there",
      testPage({ ...dirty, tombstone: 1, title: "", plain: "" }),
      testPage({ updatedAt: 120 }),
      "conflict",
    ],
  ])("%s", (_name, local, remote, outcome) => {
    const merge = mergePage(local, remote, ids);
    if (outcome === "keep") {
      expect(merge.write).toBeNull();
    } else {
      expect(merge.write).toEqual({
        ...remote,
        dirty: 0,
        syncedAt: remote.updatedAt,
      });
    }
    expect(merge.conflict !== null).toBe(outcome.startsWith("conflict"));
    expect(merge.copy !== null).toBe(outcome === "conflict+copy");
  });

  it("a conflict copy keeps the local edit under a new id", () => {
    const local = testPage({
      title: "  ",
      plain: "내 글",
      dirty: 1,
      updatedAt: 150,
      syncedAt: 100,
      createdAt: 7,
      share,
      lock,
      pinned: true,
    });
    const { copy, conflict } = mergePage(
      local,
      testPage({ updatedAt: 120 }),
      ids,
    );
    expect(copy).toEqual({
      ...local,
      id: "copy-1",
      title: "제목 없음 (충돌 사본)",
      updatedAt: 999,
      dirty: 1,
      syncedAt: null,
      share: null,
      lock: { ...lock, sealedFor: "page-1" },
      localRev: expect.any(String),
      copiedEdit: {
        pageId: "page-1",
        updatedAt: 150,
        copyRev: copy!.localRev,
      },
    });
    expect(conflict).toEqual({
      id: "page-1",
      localUpdatedAt: 150,
      remoteUpdatedAt: 120,
      localSyncedAt: 100,
      sameTitle: false,
      samePlain: false,
    });
    expect(
      mergePage({ ...local, title: "회의" }, testPage({ updatedAt: 120 }), ids)
        .copy?.title,
    ).toBe("회의 (충돌 사본)");
  });
});

describe("conflict copies of a page locked on one side", () => {
  const local = testPage({
    title: "내 제목",
    plain: "내 글",
    dirty: 1,
    updatedAt: 150,
    syncedAt: 100,
  });
  const noteLock = { v: 1 as const, byPass: { v: 2 }, byMaster: null };
  const throughNote: PageLock = { ...lock, byPass: null, byNote: "n.x.y" };

  it.each([
    ["its own lock", lock, "내 제목 (충돌 사본)", {}],
    [
      "its note's lock",
      throughNote,
      "제목 없음 (충돌 사본)",
      { title: "내 제목 (충돌 사본)" },
    ],
  ])(
    "a clear edit of a page locked there with %s waits, unpushed, behind that lock",
    (_name, remoteLock, shownTitle, sealedTitle) => {
      const remote = testPage({ updatedAt: 120, lock: remoteLock, plain: "" });
      const { copy } = mergePage(local, remote, ids);
      expect(copy).toMatchObject({
        id: "copy-1",
        title: shownTitle,
        plain: "",
        lock: { ...remoteLock, sealedFor: "page-1" },
        pendingSeal: { plain: "내 글", ...sealedTitle },
      });
      expect(JSON.stringify({ ...copy, pendingSeal: null })).not.toContain(
        "내 글",
      );
    },
  );

  it("a copy sealed through its note keeps the note's lock it was sealed under", () => {
    const sealedHere = testPage({
      ...local,
      title: "",
      plain: "",
      lock: throughNote,
    });
    const unlockedThere = testPage({ updatedAt: 120 });
    expect(
      mergePage(sealedHere, unlockedThere, ids, noteLock).copy?.lock,
    ).toEqual({ ...throughNote, sealedFor: "page-1", formerNote: noteLock });
    // A page with its own lock opens with the passphrase whatever its note became.
    expect(
      mergePage({ ...local, lock }, unlockedThere, ids, noteLock).copy?.lock,
    ).toEqual({ ...lock, sealedFor: "page-1" });
  });
});

describe("mergeHolder", () => {
  const clean = testHolder({ updatedAt: 100, dirty: 0 });
  const dirty = testHolder({ updatedAt: 100, syncedAt: 50, dirty: 1 });
  it.each([
    ["no local row", undefined, testHolder(), true],
    [
      "clean, equal time, nothing new",
      clean,
      testHolder({ name: "다른" }),
      false,
    ],
    ["clean, equal time, brings a share", clean, testHolder({ share }), true],
    [
      "clean, equal time, brings a lock",
      clean,
      testHolder({ lock: { v: 1, byPass: {}, byMaster: null } }),
      true,
    ],
    ["clean, newer remote", clean, testHolder({ updatedAt: 101 }), true],
    ["clean, older remote", clean, testHolder({ updatedAt: 99 }), false],
    ["dirty, equal time", dirty, testHolder({ updatedAt: 100, share }), false],
    [
      "dirty, strictly later remote",
      dirty,
      testHolder({ updatedAt: 101 }),
      true,
    ],
  ])("%s", (_name, local, remote, replaced) => {
    expect(mergeHolder(local, remote)).toEqual(
      replaced ? { ...remote, dirty: 0, syncedAt: remote.updatedAt } : null,
    );
  });

  const noteLock = { v: 1, byPass: { v: 1 }, byMaster: null } as const;
  const otherLock = { v: 1, byPass: { v: 2 }, byMaster: null } as const;
  // Changed here since the server's version of time 50: renamed, or trashed, at 100.
  const changedHere = (lock: typeof noteLock | null) =>
    testHolder({ updatedAt: 100, syncedAt: 50, dirty: 1, lock });
  it.each([
    // [name, lock here, lock there, time there, lock kept, side kept]
    [
      "locked there before the change here",
      null,
      noteLock,
      90,
      noteLock,
      "here",
    ],
    [
      "locked there after the change here",
      null,
      noteLock,
      110,
      noteLock,
      "there",
    ],
    [
      "locked here, changed there later",
      noteLock,
      null,
      110,
      noteLock,
      "there",
    ],
    [
      "locked on both sides, here later",
      noteLock,
      otherLock,
      90,
      noteLock,
      "here",
    ],
    [
      "locked on both sides, there later",
      noteLock,
      otherLock,
      110,
      otherLock,
      "there",
    ],
    // The server's own version again: no change there since, so a lock taken off here stays off.
    [
      "the server's version again after the lock was taken off here",
      null,
      noteLock,
      50,
      null,
      "here",
    ],
  ] as const)(
    "both changed, %s: the later one kept, with the lock",
    (_name, here, there, at, lock, side) => {
      const local = changedHere(here);
      const remote = testHolder({ updatedAt: at, name: "저쪽", lock: there });
      const merged = mergeHolder(local, remote) ?? local;
      expect(merged.name).toBe(side === "here" ? local.name : "저쪽");
      expect(merged.lock).toEqual(lock);
      // A lock the kept side did not have goes up with it.
      if (merged.lock !== (side === "here" ? here : there))
        expect(merged).toMatchObject({
          dirty: 1,
          syncedAt: side === "here" ? 50 : at,
        });
    },
  );

  it.each([
    ["clean", 0],
    ["only marked to go up again", 1],
  ] as const)(
    "a lock taken off on another device is taken off here when nothing changed here (%s)",
    (_name, dirty) => {
      const local = testHolder({
        updatedAt: 100,
        syncedAt: 100,
        dirty,
        lock: noteLock,
      });
      const remote = testHolder({ updatedAt: 110 });
      expect(mergeHolder(local, remote)?.lock).toBeNull();
    },
  );
});

describe("holderMeetingStored", () => {
  const noteLock = { v: 1, byPass: { v: 1 }, byMaster: null } as const;
  const unlocked = testHolder({ updatedAt: 100, name: "노트" });
  const locked = { ...unlocked, lock: noteLock };
  it.each([
    // [name, as memory read it, written here, stored now, kept name, kept lock]
    [
      "renamed here, locked elsewhere before",
      unlocked,
      { name: "새 이름", updatedAt: 200 },
      { lock: noteLock, updatedAt: 150 },
      "새 이름",
      noteLock,
    ],
    [
      "renamed here, locked elsewhere after",
      unlocked,
      { name: "새 이름", updatedAt: 200 },
      { lock: noteLock, updatedAt: 250 },
      "노트",
      noteLock,
    ],
    [
      "locked here, renamed elsewhere after",
      unlocked,
      { lock: noteLock, updatedAt: 200 },
      { name: "저쪽", updatedAt: 250 },
      "저쪽",
      noteLock,
    ],
    // As a pull keeps it: a lock one side holds is never dropped.
    [
      "lock taken off here, renamed elsewhere before",
      locked,
      { lock: null, updatedAt: 200 },
      { name: "저쪽", updatedAt: 150 },
      "노트",
      noteLock,
    ],
  ] as const)("%s", (_name, read, here, stored, name, lock) => {
    const device = testHolder({ ...read, ...stored, syncedAt: 77 });
    const row = holderMeetingStored(
      testHolder({ ...read, ...here, dirty: 1 }),
      device,
      testHolder(read),
    );
    expect(row ?? device).toMatchObject({ name, lock });
    if (row) expect(row).toMatchObject({ dirty: 1, syncedAt: 77 });
  });

  it("keeps a lock changed on the device over one made from an older read", () => {
    const lockHere = { v: 1, byPass: { v: 9 }, byMaster: null } as const;
    const device = testHolder({ ...unlocked, lock: noteLock, updatedAt: 150 });
    const here = testHolder({
      ...unlocked,
      lock: lockHere,
      updatedAt: 200,
      dirty: 1,
    });
    expect(holderMeetingStored(here, device, unlocked)?.lock).toEqual(noteLock);
  });
});

describe("mergeAttachment", () => {
  const localBytes = new Blob(["local"]);
  const clean = testAttachment({
    updatedAt: 100,
    syncedAt: 100,
    blob: localBytes,
    storagePath: "u/a/1",
  });
  const dirty = testAttachment({
    updatedAt: 150,
    syncedAt: 100,
    dirty: 1,
    blob: localBytes,
    storagePath: "u/a/1",
  });
  const replacedHere = testAttachment({
    ...dirty,
    storagePath: null,
    syncedAt: null,
    bytesRev: 150,
  });
  const withoutBytes = testAttachment({
    ...clean,
    blob: null,
    storagePath: null,
  });
  const remote = (changes = {}) =>
    testAttachment({
      updatedAt: 120,
      blob: null,
      storagePath: "u/a/1",
      ...changes,
    });
  type Outcome =
    | "keep"
    | "remote, no bytes"
    | "remote, local bytes"
    | "remote, local bytes to upload"
    | "remote, local bytes and path"
    | "local, remote path";
  it.each<[string, typeof clean | undefined, typeof clean, Outcome]>([
    [
      "no local row: without bytes",
      undefined,
      remote({ blob: new Blob(["x"]) }),
      "remote, no bytes",
    ],
    [
      "dirty, remote not past syncedAt",
      dirty,
      remote({ updatedAt: 100 }),
      "keep",
    ],
    [
      "dirty, remote older than the local edit",
      dirty,
      remote({ updatedAt: 120 }),
      "keep",
    ],
    [
      "dirty, remote newer than the local edit",
      dirty,
      remote({ updatedAt: 160 }),
      "remote, local bytes",
    ],
    [
      "clean, same time",
      clean,
      remote({ updatedAt: 100, storagePath: "u/a/2" }),
      "keep",
    ],
    ["clean, older remote", clean, remote({ updatedAt: 90 }), "keep"],
    ["clean, newer remote, same path", clean, remote(), "remote, local bytes"],
    [
      "clean, newer remote, bytes replaced elsewhere",
      clean,
      remote({ storagePath: "u/a/2" }),
      "remote, no bytes",
    ],
    // The pulled row was written before its bytes went up, or by a device that never saw the path.
    [
      "clean, newer remote without a path",
      clean,
      remote({ storagePath: null }),
      "remote, local bytes and path",
    ],
    // Bytes put in here and not uploaded: the remote path names other bytes.
    [
      "local not uploaded yet, remote has a path",
      testAttachment({ ...clean, storagePath: null }),
      remote(),
      "remote, local bytes to upload",
    ],
    [
      "local replaced, newer remote arrives first",
      replacedHere,
      remote({ updatedAt: 160 }),
      "remote, local bytes to upload",
    ],
    [
      "local replaced, newer remote without a path",
      replacedHere,
      remote({ updatedAt: 160, storagePath: null }),
      "remote, local bytes to upload",
    ],
    [
      "older remote names the path this device lacks",
      testAttachment({ ...withoutBytes, updatedAt: 200, dirty: 1 }),
      remote(),
      "local, remote path",
    ],
    [
      "remote deleted for good",
      clean,
      remote({ tombstone: 1, storagePath: null }),
      "remote, no bytes",
    ],
  ])("%s", (_name, local, pulled, outcome) => {
    const merged = mergeAttachment(local, pulled);
    const asPulled = { ...pulled, dirty: 0, syncedAt: pulled.updatedAt };
    const expected = {
      keep: null,
      "remote, no bytes": { ...asPulled, blob: null },
      "remote, local bytes": { ...asPulled, blob: localBytes },
      "remote, local bytes to upload": {
        ...asPulled,
        blob: localBytes,
        storagePath: null,
        dirty: 1,
        ...(local?.bytesRev ? { bytesRev: local.bytesRev } : {}),
        localRev: expect.any(String),
      },
      "remote, local bytes and path": {
        ...asPulled,
        blob: localBytes,
        storagePath: local?.storagePath,
        dirty: local?.dirty,
      },
      "local, remote path": { ...local, storagePath: pulled.storagePath },
    }[outcome];
    expect(merged).toEqual(expected);
    if (merged && expected) expect(merged.blob).toBe(expected.blob);
  });
});
