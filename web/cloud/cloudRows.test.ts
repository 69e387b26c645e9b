// Pure helpers of the cloud adapter: object paths, backend answers, push requests and the key row.
import { describe, expect, it } from "vitest";
import {
  attachmentIdOfPath,
  attachmentObjectContext,
  attachmentObjectPath,
  bytesRevOfPath,
  changeChannelName,
  isMissingTable,
  keysFromRow,
  keysToRow,
  requestGroups,
  saveKeysFailure,
} from "./cloudRows.ts";

describe("attachment objects", () => {
  it.each([
    [undefined, "u1/a1.blob"],
    [0, "u1/a1.blob"],
    [1_700_000_000_000, "u1/a1.loyw3v28.blob"],
  ])(
    "bytes revision %j lies at %s, and the path names the attachment and the revision again",
    (bytesRev, path) => {
      expect(attachmentObjectPath("u1", { id: "a1", bytesRev })).toBe(path);
      expect(attachmentIdOfPath(path)).toBe("a1");
      expect(bytesRevOfPath(path)).toBe(bytesRev || undefined);
    },
  );

  it.each([
    ["u1/a1.blob", "attachment-file:u1/a1.blob", undefined],
    ["u1/a1.loyw3v28.blob", "attachment-file:u1/a1.loyw3v28.blob", 1.7e12],
    // Stored before the seal named the path: the file's own context, by attachment.
    ["u1/a1.file", "attachment-file:a1", undefined],
    ["u1/a1.loyw3v28.file", "attachment-file:a1", 1.7e12],
    // Stored before files had a context of their own: the row's.
    ["u1/a1", "attachment:a1", undefined],
    ["u1/a1.loyw3v28", "attachment:a1", 1.7e12],
  ])(
    "an object at %s is sealed under %s, never the row envelope's context, and names revision %j",
    (path, context, bytesRev) => {
      expect(attachmentObjectContext(path)).toBe(context);
      expect(attachmentIdOfPath(path)).toBe("a1");
      expect(bytesRevOfPath(path)).toBe(bytesRev);
    },
  );
});

describe("backend answers", () => {
  it.each([
    [{ code: "42P01" }, true],
    [{ code: "PGRST205", message: "x" }, true],
    [{ message: 'Relation "public.reminders" does not exist' }, true],
    [
      {
        message:
          "Could not find the table 'public.reminders' in the schema cache",
      },
      true,
    ],
    [{ code: "23505", message: "duplicate key" }, false],
    [{}, false],
  ])("%j names a missing table: %s", (error, missing) => {
    expect(isMissingTable(error)).toBe(missing);
  });

  it("adds the schema hint to a save failure only for a missing column", () => {
    expect(saveKeysFailure({ message: "boom" }).message).toBe(
      "열쇠 저장 실패: boom",
    );
    expect(
      saveKeysFailure({ message: 'column "epoch" does not exist' }).message,
    ).toBe(
      '열쇠 저장 실패: column "epoch" does not exist (supabase/schema.sql 을 다시 올려 주세요 — by_master · epoch 칸이 없습니다)',
    );
  });

  it("makes a fresh channel name of at most eight base-36 digits", () => {
    expect(changeChannelName("u1", 0.123456789)).toMatch(
      /^tavrel:u1:[0-9a-z]{1,8}$/,
    );
    expect(changeChannelName("u1")).not.toBe(changeChannelName("u1"));
  });
});

describe("push requests", () => {
  // Each row below is 10 characters of JSON plus its separator.
  const row = (n: number) => ({ e: String(n).padStart(2, "0") });
  it.each([
    ["none", [], 100, []],
    ["all in one", [1, 2, 3], 33, [[1, 2, 3]]],
    ["split at the budget", [1, 2, 3], 22, [[1, 2], [3]]],
    ["a row over the budget alone", [1, 2], 5, [[1], [2]]],
  ])("%s", (_, ids, budget, groups) => {
    expect(requestGroups(ids.map(row), budget)).toEqual(
      groups.map((group) => group.map(row)),
    );
  });
});

describe("key row", () => {
  it("writes a missing epoch as 1 and reads a row's odd values as null", () => {
    expect(
      keysToRow(
        { byPass: null, byRecovery: null, byMaster: null, epoch: null },
        "u",
        9,
      ),
    ).toEqual({
      user_id: "u",
      by_pass: null,
      by_recovery: null,
      by_master: null,
      epoch: 1,
      created_at: 9,
      updated_at: 9,
    });
    expect(
      keysFromRow({ by_pass: { a: 1 }, by_master: { v: 1 }, epoch: "2" }),
    ).toEqual({
      byPass: { a: 1 },
      byRecovery: null,
      byMaster: null,
      epoch: null,
      proof: null,
    });
  });

  it("carries the proof inside the passphrase wrap and takes it out again", () => {
    const byPass = {
      v: 1 as const,
      kdf: { name: "PBKDF2-SHA256" as const, iterations: 1, salt: "s" },
      iv: "i",
      ct: "c",
    };
    const keys = {
      byPass,
      byRecovery: null,
      byMaster: null,
      epoch: 2,
      proof: "v1.p.q",
    };
    const row = keysToRow(keys, "u", 9);
    expect(row.by_pass).toEqual({ ...byPass, proof: "v1.p.q" });
    expect(keysFromRow(row)).toEqual(keys);
    expect(keysFromRow({ ...row, by_pass: { ...byPass, proof: 5 } })).toEqual({
      ...keys,
      proof: null,
    });
  });
});
