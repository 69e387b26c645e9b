// The local store's database code on Chromium's own IndexedDB, where bytes are stored as real
// Blobs and transactions are the engine's: merging, pushing, replacing bytes and account parking.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import {
  loadModulesInPage,
  startBrowserHarness,
  type BrowserHarness,
} from "./harness.ts";

type Modules = {
  db: typeof import("../../model/db.ts");
  sync: typeof import("../../model/sync.ts");
  attachments: typeof import("../../model/attachments.ts");
  accounts: typeof import("../../model/accounts.ts");
  rows: typeof import("../../model/testing/testRows.ts");
};
declare const modules: Modules;

let harness: BrowserHarness;

beforeAll(async () => {
  harness = await startBrowserHarness();
});

afterAll(async () => {
  await harness?.close();
});

async function pageWithModel(): Promise<Page> {
  const page = await harness.newPage();
  await loadModulesInPage(page, {
    db: "/model/db.ts",
    sync: "/model/sync.ts",
    attachments: "/model/attachments.ts",
    accounts: "/model/accounts.ts",
    rows: "/model/testing/testRows.ts",
  });
  return page;
}

it("merges, pushes and replaces bytes on real IndexedDB, writing nothing on failure", async () => {
  const page = await pageWithModel();
  const result = await page.evaluate(async () => {
    const { db, sync, attachments, rows } = modules;
    const { localDb } = db;
    await localDb.pages.bulkPut([
      rows.testPage({
        id: "edited",
        title: "여기서 고침",
        dirty: 1,
        updatedAt: 150,
        syncedAt: 100,
      }),
      rows.testPage({ id: "clean" }),
    ]);
    await localDb.attachments.put(rows.testAttachment());
    const before = await sync.dirtyRows();

    const merge = await sync.mergePulled(
      [
        rows.testPage({ id: "edited", title: "저기서 고침", updatedAt: 120 }),
        rows.testPage({ id: "clean", updatedAt: 300 }),
      ],
      [rows.testHolder()],
      [
        rows.testAttachment({
          updatedAt: 200,
          storagePath: "user/att-1/2",
          blob: null,
        }),
      ],
    );
    const pagesAfterMerge = await localDb.pages.count();
    const bytesAfterMerge = (await localDb.attachments.get("att-1"))?.blob;

    // The conflict copy is edited again while it is pushed.
    const pushed = await sync.dirtyRows();
    const copy = merge.conflicts[0]!;
    await localDb.pages.update(copy.id, { updatedAt: copy.updatedAt + 1 });
    await sync.markPushed(pushed.pages, pushed.holders, pushed.attachments);
    const copyAfterPush = await localDb.pages.get(copy.id);

    const replaced = await attachments.replaceAttachmentBytes(
      "att-1",
      new Blob(["새 바이트"], { type: "text/plain" }),
    );
    const storedBytes = await (
      await localDb.attachments.get("att-1")
    )?.blob?.text();

    const unstorable = {
      ...rows.testAttachment({ id: "bad" }),
      name: () => "x",
    } as never;
    const failure = await sync
      .mergePulled([rows.testPage({ id: "never" })], [], [unstorable])
      .then(
        () => "stored",
        (error: Error) => error.name,
      );
    return {
      dirtyBefore: before.pages.map((p) => p.id),
      conflicts: merge.conflicts.map((c) => c.title),
      pagesAfterMerge,
      bytesDroppedForNewPath: bytesAfterMerge === null,
      copyAfterPush: {
        dirty: copyAfterPush?.dirty,
        syncedAtPushed: copyAfterPush?.syncedAt === copy.updatedAt,
      },
      replaced: {
        size: replaced?.size,
        mime: replaced?.mime,
        storagePath: replaced?.storagePath,
        dirty: replaced?.dirty,
      },
      storedBytes,
      failure,
      neverStored: (await localDb.pages.get("never")) === undefined,
    };
  });
  expect(result).toEqual({
    dirtyBefore: ["edited"],
    conflicts: ["여기서 고침 (충돌 사본)"],
    pagesAfterMerge: 3,
    bytesDroppedForNewPath: true,
    copyAfterPush: { dirty: 1, syncedAtPushed: true },
    replaced: { size: 13, mime: "text/plain", storagePath: null, dirty: 1 },
    storedBytes: "새 바이트",
    failure: "DataCloneError",
    neverStored: true,
  });
});

it("parks an account's rows with their bytes and brings them back", async () => {
  const page = await pageWithModel();
  const result = await page.evaluate(async () => {
    const { db, accounts, rows } = modules;
    const { localDb } = db;
    await localDb.pages.put(rows.testPage({ id: "mine" }));
    await localDb.attachments.put(
      rows.testAttachment({
        blob: new Blob(["내 파일"], { type: "text/plain" }),
      }),
    );
    const adopted = await accounts.switchLocalAccount("user-a");
    await localDb.meta.put({ key: "vault.key", value: { v: 1 } });

    const toB = await accounts.switchLocalAccount("user-b");
    const onB = await localDb.pages.count();
    const names = (await indexedDB.databases()).map((d) => d.name).sort();
    const backToA = await accounts.switchLocalAccount("user-a");
    const bytes = await (await localDb.attachments.get("att-1"))?.blob?.text();
    return {
      adopted,
      toB,
      onB,
      names,
      backToA,
      page: await localDb.pages.get("mine"),
      bytes,
      vaultKey: await localDb.meta.get("vault.key"),
      namesAfter: (await indexedDB.databases()).map((d) => d.name).sort(),
    };
  });
  expect(result).toMatchObject({
    adopted: false,
    toB: true,
    onB: 0,
    names: ["tavrel", "tavrel-park-user-a"],
    backToA: true,
    page: { id: "mine", dirty: 1, syncedAt: null },
    bytes: "내 파일",
    vaultKey: { key: "vault.key", value: { v: 1 } },
    namesAfter: ["tavrel", "tavrel-park-user-b"],
  });
});
