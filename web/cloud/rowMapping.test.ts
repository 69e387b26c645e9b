// Row mapping: sealing local records into row envelopes and reading pulled values back.
import { describe, expect, it } from "vitest";
import { emptyDoc } from "../model/doc.ts";
import {
  testAttachment,
  testPage,
  testShare,
} from "../model/testing/testRows.ts";
import { generateVaultKey, sealJson } from "../vault/crypto.ts";
import { attachmentObjectPath } from "./cloudRows.ts";
import {
  attachmentFromRow,
  attachmentRowPlaceholder,
  attachmentToRow,
  holderFromRow,
  openRow,
  pageFromRow,
  pageRowPlaceholder,
  pageToRow,
  sealRow,
  validNoteLock,
  validPageLock,
  validShare,
} from "./rowMapping.ts";

const share = testShare();

describe("pulled values", () => {
  it.each([
    [
      "a page lock with body and byNote",
      validPageLock,
      { body: "b", byNote: "n" },
      true,
    ],
    [
      "a page lock with body and byPass",
      validPageLock,
      { body: "b", byPass: {} },
      true,
    ],
    ["a page lock without body", validPageLock, { byPass: {} }, false],
    [
      "a page lock with a null byPass and no byNote",
      validPageLock,
      { body: "b", byPass: null },
      false,
    ],
    ["a note lock with byPass", validNoteLock, { byPass: {} }, true],
    ["a note lock without byPass", validNoteLock, { body: "b" }, false],
    ["a whole share", validShare, share, true],
    [
      "a share without token",
      validShare,
      { ...share, token: undefined },
      false,
    ],
    [
      "a share whose expiresAt is text",
      validShare,
      { ...share, expiresAt: "0" },
      false,
    ],
    ["a text", validShare, "share", false],
  ])("%s is %s", (_name, check, value, taken) => {
    expect(check(value)).toBe(taken ? value : null);
  });

  it("reads missing columns as their defaults and marks the record clean", () => {
    const page = pageFromRow({
      id: "p",
      updated_at: 50,
      tombstone: true,
      width: "fixed",
      lock: { body: 1 },
    });
    expect(page).toMatchObject({
      title: "",
      content: emptyDoc(),
      plain: "",
      sortOrder: -50,
      width: "narrow",
      lock: null,
      tombstone: 1,
      dirty: 0,
      syncedAt: 50,
      createdAt: 0,
      deletedAt: null,
    });
    expect(
      holderFromRow({ id: "h", kind: "folder", sort_order: null }),
    ).toMatchObject({
      kind: "shelf",
      sortOrder: 0,
      root: false,
      syncedAt: 0,
    });
    const attachment = attachmentFromRow({ id: "a", mime: null, size: "12" });
    expect(attachment).toMatchObject({
      mime: "application/octet-stream",
      size: 12,
      blob: null,
    });
    expect("bytesRev" in attachment).toBe(false);
  });

  it("takes a pushed record back unchanged, apart from the bytes and the sync bookkeeping", () => {
    const page = testPage({
      lock: { v: 1, byPass: {}, byMaster: null, body: "x" },
      share,
      width: "wide",
      deletedAt: 9,
      dirty: 1,
    });
    expect(pageFromRow(pageToRow(page, "u"))).toEqual({
      ...page,
      dirty: 0,
      syncedAt: page.updatedAt,
    });
    // The bytes revision comes back from the path that names it.
    const attachment = testAttachment({
      bytesRev: 5,
      storagePath: attachmentObjectPath("u", { id: "att-1", bytesRev: 5 }),
    });
    expect(attachmentFromRow(attachmentToRow(attachment, "u"))).toEqual({
      ...attachment,
      blob: null,
      syncedAt: 100,
    });
    expect(
      pageToRow(testPage({ sortOrder: undefined as never, updatedAt: 7 }), "u")
        .sort_order,
    ).toBe(-7);
  });
});

const key = await generateVaultKey();
const other = await generateVaultKey();
const page = testPage({ id: "p1", share, title: "비밀 제목" });
const row = pageToRow(page, "u");
const sealed = await sealRow({ ...row }, pageRowPlaceholder(), key, "note:p1");

describe("row envelope", () => {
  it("keeps the head in clear, placeholders in the body columns and everything else sealed", async () => {
    expect(sealed).toMatchObject({
      id: "p1",
      user_id: "u",
      updated_at: 100,
      tombstone: false,
      title: "",
      notebook_id: null,
      tags: [],
    });
    expect(sealed).not.toHaveProperty("share");
    expect(sealed).not.toHaveProperty("lock");
    expect(JSON.stringify(sealed)).not.toContain("비밀");
    const attachment = await sealRow(
      attachmentToRow(testAttachment(), "u"),
      attachmentRowPlaceholder(),
      key,
      "attachment:att-1",
    );
    expect(attachment).toMatchObject({
      note_id: "00000000-0000-0000-0000-000000000000",
      size: 0,
    });
    expect(attachment).not.toHaveProperty("storage_path");
  });

  it("opens only under its own key and context, and lays the body over the placeholders", async () => {
    const opened = await openRow(
      { ...sealed, server_rev: "r" },
      key,
      "note:p1",
    );
    expect(pageFromRow(opened!)).toEqual({ ...page, dirty: 0, syncedAt: 100 });
    expect(opened!.server_rev).toBe("r");
    expect(await openRow(sealed, other, "note:p1")).toBeNull();
    expect(await openRow(sealed, key, "note:p2")).toBeNull();
    expect(await openRow(sealed, null, "note:p1")).toBeNull();
    expect(
      await openRow({ ...sealed, enc: "v1.AAAA.BBBB" }, key, "note:p1"),
    ).toBeNull();
  });

  it("keeps the clear ids and takes the times only from the sealed head, even when the sealed body names head columns", async () => {
    const enc = await sealJson(
      {
        title: "t",
        user_id: "someone",
        updated_at: 1,
        sealed_head: {
          created_at: 5,
          updated_at: 100,
          deleted_at: null,
          tombstone: false,
        },
      },
      key,
      "note:p1",
    );
    const opened = await openRow(
      { ...sealed, enc, updated_at: 9_999_999_999_999 },
      key,
      "note:p1",
    );
    expect(opened).toMatchObject({
      title: "t",
      user_id: "u",
      created_at: 5,
      updated_at: 100,
    });
  });

  it("takes a clear row only while there is no key", async () => {
    expect(await openRow(row as never, null, "note:p1")).toBe(row);
    expect(
      await openRow({ ...row, enc: "" } as never, key, "note:p1"),
    ).toBeNull();
  });

  it.each([
    ["a body without its head", {}],
    ["a head that is not an object", { sealed_head: "100" }],
    ["a head that is a list", { sealed_head: [100] }],
  ])(
    "while a key is set, leaves out a sealed row with %s, whatever its clear times say",
    async (_name, extra) => {
      // An envelope from before a lock, replayed under a far-future clear time.
      const enc = await sealJson(
        { ...pageToRow(page, "u"), lock: null, ...extra },
        key,
        "note:p1",
      );
      const replayed = {
        ...sealed,
        enc,
        updated_at: 9_999_999_999_999,
        deleted_at: 9_999_999_999_999,
        tombstone: true,
      };
      expect(await openRow(replayed, key, "note:p1")).toBeNull();
    },
  );
});
