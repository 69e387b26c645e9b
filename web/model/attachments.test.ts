// Attachment transfer bookkeeping in the local database, on fake-indexeddb.
import "fake-indexeddb/auto";
import { beforeEach, describe, expect, it, vi } from "vitest";
import {
  AttachmentTooLargeError,
  attachmentObjectUrl,
  blobsToDownload,
  blobsToUpload,
  countMissingAttachmentBytes,
  notifyAttachmentChanged,
  onAttachmentChanged,
  replaceAttachmentBytes,
  storeDownloadedBytes,
  storeUploadedPath,
} from "./attachments.ts";
import { Dexie } from "dexie";
import { TavrelDb, localDb } from "./db.ts";
import { markAllDirty } from "./sync.ts";
import { MAX_ATTACHMENT_BYTES, type AttachmentRecord } from "./records.ts";
import { testAttachment } from "./testing/testRows.ts";

beforeEach(async () => {
  await localDb.attachments.clear();
});

describe("attachment transfer lists", () => {
  it("sorts live rows by where their bytes are; rows deleted for good are in none", async () => {
    await localDb.attachments.bulkPut([
      testAttachment({ id: "a-up", storagePath: null }),
      testAttachment({ id: "b-down", blob: null }),
      testAttachment({ id: "c-trash-down", blob: null, deletedAt: 5 }),
      testAttachment({ id: "d-done" }),
      testAttachment({ id: "e-gone", blob: null, tombstone: 1 }),
      testAttachment({ id: "f-gone", storagePath: null, tombstone: 1 }),
      testAttachment({ id: "g-nowhere", blob: null, storagePath: null }),
    ]);
    // As an older version stored it: no bytes, path or tombstone fields at all.
    const bare: Partial<AttachmentRecord> = testAttachment({ id: "h-bare" });
    delete bare.blob;
    delete bare.storagePath;
    delete bare.tombstone;
    await localDb.attachments.put(bare as AttachmentRecord);
    expect((await blobsToUpload()).map((a) => a.id)).toEqual(["a-up"]);
    expect((await blobsToDownload()).map((a) => a.id)).toEqual([
      "b-down",
      "c-trash-down",
    ]);
    expect(await countMissingAttachmentBytes()).toBe(4);
  });
});

describe("transfer index", () => {
  it("follows every kind of write: put, modify and bulk writes", async () => {
    await localDb.attachments.bulkPut([
      testAttachment({ id: "a" }),
      testAttachment({ id: "b", blob: null }),
    ]);
    expect((await blobsToDownload()).map((a) => a.id)).toEqual(["b"]);
    // Marking every row to go up frees held bytes from their path: they wait for upload now.
    await markAllDirty();
    expect((await blobsToUpload()).map((a) => a.id)).toEqual(["a"]);
    await localDb.attachments.update("b", { tombstone: 1 });
    expect(await blobsToDownload()).toEqual([]);
    // Records never carry the index key.
    expect(await localDb.attachments.get("a")).not.toHaveProperty("transfer");
  });

  it("is built for the rows of a database made by the earlier version", async () => {
    const name = "tavrel-before-transfer-index";
    const before = new Dexie(name);
    before.version(7).stores({
      holders: "id, parentId, dirty",
      pages: "id, noteId, dirty",
      attachments: "id, pageId, dirty",
      meta: "key",
    });
    await before
      .table("attachments")
      .bulkPut([
        testAttachment({ id: "up", storagePath: null }),
        testAttachment({ id: "down", blob: null }),
        testAttachment({ id: "done" }),
      ]);
    before.close();

    const after = new TavrelDb(name);
    const ids = (transfer: number) =>
      after.attachments.where("transfer").equals(transfer).primaryKeys();
    expect([await ids(1), await ids(2)]).toEqual([["up"], ["down"]]);
    expect(await after.attachments.get("done")).toEqual(
      testAttachment({ id: "done" }),
    );
    after.close();
    await Dexie.delete(name);
  });
});

describe("write-back of transferred bytes", () => {
  const waiting = testAttachment({ storagePath: null, localRev: "r1" });
  it.each([
    ["the row unchanged", (): unknown => undefined, true],
    [
      "new bytes put in meanwhile",
      () => replaceAttachmentBytes("att-1", new Blob(["newer"])),
      false,
    ],
    [
      "deleted for good meanwhile",
      () =>
        localDb.attachments.update("att-1", { tombstone: 1, localRev: "r2" }),
      false,
    ],
    ["every row marked to go up again meanwhile", () => markAllDirty(), false],
  ])("an upload's path with %s", async (_name, meanwhile, written) => {
    await localDb.attachments.put(waiting);
    await meanwhile();
    const before = await localDb.attachments.get("att-1");
    expect(await storeUploadedPath(waiting, "user/att-1")).toBe(written);
    const after = await localDb.attachments.get("att-1");
    if (written)
      expect(after).toMatchObject({ storagePath: "user/att-1", dirty: 1 });
    else expect(after).toEqual(before);
  });

  it.each([
    ["the row unchanged", {}, true],
    ["a new path meanwhile", { storagePath: "user/att-1.x" }, false],
    ["deleted for good meanwhile", { tombstone: 1 as const }, false],
  ])("downloaded bytes with %s", async (_name, meanwhile, written) => {
    const fetched = testAttachment({ blob: null });
    await localDb.attachments.put({
      ...fetched,
      ...meanwhile,
      name: "renamed",
    });
    const bytes = new Blob(["downloaded"]);
    expect(await storeDownloadedBytes(fetched, bytes)).toBe(written);
    const after = await localDb.attachments.get("att-1");
    expect(after?.name).toBe("renamed");
    expect(await after?.blob?.text()).toBe(written ? "downloaded" : undefined);
  });
});

describe("replaceAttachmentBytes", () => {
  it("puts the new bytes up for upload under a new path", async () => {
    await localDb.attachments.put(testAttachment({ bytesRev: 3 }));
    vi.setSystemTime(7000);
    const bytes = new Blob(["new bytes"], { type: "image/jpeg" });
    const record = await replaceAttachmentBytes("att-1", bytes);
    vi.useRealTimers();
    expect(record).toMatchObject({
      size: 9,
      mime: "image/jpeg",
      updatedAt: 7000,
      bytesRev: 7000,
      dirty: 1,
      syncedAt: null,
      storagePath: null,
    });
    expect(await (await localDb.attachments.get("att-1"))?.blob?.text()).toBe(
      "new bytes",
    );
    // Bytes without a type keep the stored one; a second replacement within the same
    // millisecond still gets an object path of its own.
    vi.setSystemTime(7000);
    const again = await replaceAttachmentBytes("att-1", new Blob(["x"]));
    vi.useRealTimers();
    expect(again).toMatchObject({
      mime: "image/jpeg",
      size: 1,
      bytesRev: 7001,
    });
    expect(again?.localRev).not.toBe(record?.localRev);
  });

  it("answers null for a missing or deleted attachment and refuses too many bytes, changing nothing", async () => {
    await localDb.attachments.put(
      testAttachment({ id: "gone", tombstone: 1, blob: null }),
    );
    expect(await replaceAttachmentBytes("missing", new Blob(["x"]))).toBeNull();
    expect(await replaceAttachmentBytes("gone", new Blob(["x"]))).toBeNull();

    await localDb.attachments.put(testAttachment());
    const tooLarge = new Blob([new Uint8Array(MAX_ATTACHMENT_BYTES + 1)]);
    await expect(
      replaceAttachmentBytes("att-1", tooLarge),
    ).rejects.toBeInstanceOf(AttachmentTooLargeError);
    expect(await localDb.attachments.get("att-1")).toEqual(testAttachment());
  });
});

describe("attachment object addresses", () => {
  it("keeps one address until the attachment changes, then makes a new one and tells listeners", async () => {
    await localDb.attachments.put(testAttachment());
    const first = await attachmentObjectUrl("att-1");
    expect(first).toMatch(/^blob:/);
    expect(await attachmentObjectUrl("att-1")).toBe(first);

    const changed: string[] = [];
    const stop = onAttachmentChanged((id) => changed.push(id));
    const stopBroken = onAttachmentChanged(() => {
      throw new Error("a broken listener");
    });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    notifyAttachmentChanged("att-1");
    stop();
    stopBroken();
    notifyAttachmentChanged("att-1");

    expect(changed).toEqual(["att-1"]);
    const second = await attachmentObjectUrl("att-1");
    expect(second).not.toBe(first);
    expect(await attachmentObjectUrl("missing")).toBeNull();
  });
});
