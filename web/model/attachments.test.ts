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
} from "./attachments.ts";
import { localDb } from "./db.ts";
import { MAX_ATTACHMENT_BYTES, type AttachmentRecord } from "./records.ts";
import { testAttachment } from "./testRows.ts";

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
    // Bytes without a type keep the stored one.
    expect(
      await replaceAttachmentBytes("att-1", new Blob(["x"])),
    ).toMatchObject({ mime: "image/jpeg", size: 1 });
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
