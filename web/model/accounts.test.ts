// Switching the local database between accounts, on fake-indexeddb.
import "fake-indexeddb/auto";
import { Dexie } from "dexie";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PARK_DB_PREFIX, parkDbName, switchLocalAccount } from "./accounts.ts";
import { TavrelDb, localDb } from "./db.ts";
import { metaKeys } from "./meta.ts";
import { testAttachment, testHolder, testPage } from "./testing/testRows.ts";
import { limitFollowing } from "./testing/workLimit.ts";

async function resetAll() {
  await Promise.all(localDb.tables.map((table) => table.clear()));
  for (const name of await Dexie.getDatabaseNames())
    if (name.startsWith(PARK_DB_PREFIX)) await Dexie.delete(name);
}

beforeEach(resetAll);
afterEach(() => vi.restoreAllMocks());

/** Everything an account keeps on the device, bytes as text, in a comparable form. */
async function stateOf(db: TavrelDb = localDb) {
  const attachments = await db.attachments.toArray();
  return {
    pages: await db.pages.toArray(),
    holders: await db.holders.toArray(),
    attachments: await Promise.all(
      attachments.map(async (a) => ({ ...a, blob: await a.blob?.text() })),
    ),
    meta: await db.meta.toArray(),
  };
}

async function putRows(tag: string, db: TavrelDb = localDb) {
  await db.pages.bulkPut([
    testPage({ id: `${tag}-p1`, title: tag }),
    testPage({ id: `${tag}-p2`, deletedAt: 9 }),
  ]);
  await db.holders.put(testHolder({ id: `${tag}-n` }));
  await db.attachments.put(
    testAttachment({ id: `${tag}-a`, blob: new Blob([`bytes of ${tag}`]) }),
  );
}

async function putAccountMeta(tag: string) {
  await localDb.meta.bulkPut([
    { key: metaKeys.syncCursor, value: `cursor-${tag}` },
    { key: metaKeys.vaultKey, value: { v: 1, tag } },
    { key: metaKeys.uiLastView, value: { kind: "note", id: `${tag}-n` } },
  ]);
}

/** Device owned by A with park database of B: the state before a switch to B. */
async function deviceOfAWithBParked() {
  await putRows("B");
  await switchLocalAccount("B");
  await putAccountMeta("B");
  await localDb.meta.put({ key: metaKeys.vaultAskEveryTime, value: true });
  const stateB = await stateOf();
  expect(await switchLocalAccount("A")).toBe(true);
  await putRows("A");
  await putAccountMeta("A");
  return { stateA: await stateOf(), stateB };
}

// The device's database binds its connection's methods when it opens: reopen it around a spy.
async function reopenDevice() {
  localDb.close();
  await localDb.open();
}

/**
 * Makes every database step after the first `steps` fail, as when the page is closed there; the
 * answer tells how many steps were asked for.
 */
async function interruptAfter(steps: number): Promise<() => number> {
  let taken = 0;
  const fail = <A extends unknown[], R>(original: (...args: A) => R) =>
    function (this: unknown, ...args: A): R {
      if (taken++ >= steps) throw new Error("interrupted");
      return original.apply(this, args);
    };
  const transaction = IDBDatabase.prototype.transaction;
  const deleteDatabase = IDBFactory.prototype.deleteDatabase;
  vi.spyOn(IDBDatabase.prototype, "transaction").mockImplementation(
    fail(transaction) as never,
  );
  vi.spyOn(IDBFactory.prototype, "deleteDatabase").mockImplementation(
    fail(deleteDatabase) as never,
  );
  await reopenDevice();
  return () => taken;
}

async function resume() {
  vi.restoreAllMocks();
  await reopenDevice();
}

/** A switch to B as the interruption tests make it, uninterrupted; tells the steps it took. */
async function switchOfAWithBParked(): Promise<number> {
  await resetAll();
  await deviceOfAWithBParked();
  const taken = await interruptAfter(Infinity);
  await switchLocalAccount("B");
  await resume();
  return taken();
}

// The interruption tests switch once for every step a switch takes, with a set-up and checks
// about as long as the switch: the limit follows such a round on this machine.
const stepsOfASwitch = await switchOfAWithBParked();
vi.setConfig({
  testTimeout: await limitFollowing(stepsOfASwitch + 1, async () => {
    await switchOfAWithBParked();
    await switchLocalAccount("A");
  }),
});

describe("switchLocalAccount", () => {
  it("adopts the rows of a device without owner for the first account", async () => {
    await putRows("L");
    await localDb.meta.put({ key: metaKeys.syncCursor, value: "old" });

    expect(await switchLocalAccount("A")).toBe(false);

    const { pages, holders, attachments, meta } = await stateOf();
    for (const row of [...pages, ...holders, ...attachments])
      expect(row).toMatchObject({ dirty: 1, syncedAt: null });
    expect(attachments[0]?.blob).toBe("bytes of L");
    expect(meta).toEqual(
      expect.arrayContaining([
        { key: metaKeys.syncOwnerUserId, value: "A" },
        { key: metaKeys.syncCursor, value: null },
      ]),
    );
  });

  it("parks an account's rows and account keys and brings them back unchanged", async () => {
    const { stateA, stateB } = await deviceOfAWithBParked();

    expect(await switchLocalAccount("B")).toBe(true);
    expect(await stateOf()).toEqual(stateB);
    expect(await Dexie.exists(parkDbName("B"))).toBe(false);
    expect(await switchLocalAccount("A")).toBe(true);
    expect(await stateOf()).toEqual(stateA);

    // The same owner again changes nothing.
    expect(await switchLocalAccount("A")).toBe(false);
    expect(await stateOf()).toEqual(stateA);
  });

  it("starts a new account empty, keeping the device's own setting", async () => {
    await putRows("A");
    await switchLocalAccount("A");
    await putAccountMeta("A");
    await localDb.meta.put({ key: metaKeys.vaultAskEveryTime, value: true });

    expect(await switchLocalAccount("C")).toBe(true);

    const state = await stateOf();
    expect([state.pages, state.holders, state.attachments]).toEqual([
      [],
      [],
      [],
    ]);
    expect(state.meta).toEqual([
      { key: metaKeys.syncOwnerUserId, value: "C" },
      { key: metaKeys.vaultAskEveryTime, value: true },
    ]);
  });

  it("loses nothing when a switch is interrupted at any step", async () => {
    for (let steps = 0; ; steps++) {
      await resetAll();
      const { stateA, stateB } = await deviceOfAWithBParked();

      await interruptAfter(steps);
      const finished = await switchLocalAccount("B").then(
        () => true,
        () => false,
      );
      await resume();

      // The next start signs B in again.
      await switchLocalAccount("B");
      expect(await stateOf(), `interrupted after ${steps} steps`).toEqual(
        stateB,
      );
      await switchLocalAccount("A");
      expect(await stateOf(), `interrupted after ${steps} steps`).toEqual(
        stateA,
      );
      if (finished) break;
    }
  });

  it("keeps rows made before any sign-in when a switch from them is interrupted and rows appear meanwhile", async () => {
    for (let steps = 0; ; steps++) {
      await resetAll();
      const parkB = new TavrelDb(parkDbName("B"));
      await putRows("B", parkB);
      const stateB = {
        ...(await stateOf(parkB)),
        meta: [{ key: metaKeys.syncOwnerUserId, value: "B" }],
      };
      parkB.close();
      await putRows("L");
      const local = await stateOf();

      await interruptAfter(steps);
      const finished = await switchLocalAccount("B").then(
        () => true,
        () => false,
      );
      await resume();

      // The next start makes a top shelf on the device without owner before switching again.
      const owner = await localDb.meta.get(metaKeys.syncOwnerUserId);
      if (owner === undefined)
        await localDb.holders.put(
          testHolder({ id: "top", kind: "shelf", root: true }),
        );
      await switchLocalAccount("B");
      expect(await stateOf(), `interrupted after ${steps} steps`).toEqual(
        stateB,
      );
      const parkLocal = new TavrelDb(parkDbName(null));
      const parked = await stateOf(parkLocal);
      parkLocal.close();
      expect(parked.pages).toEqual(local.pages);
      expect(parked.holders).toEqual(expect.arrayContaining(local.holders));
      expect(parked.attachments).toEqual(local.attachments);
      if (finished) break;
    }
  });

  it("keeps a page saved while the switch runs, whichever step it lands before", async () => {
    for (let step = 0; ; step++) {
      await resetAll();
      await deviceOfAWithBParked();
      const saved = testPage({ id: "late-save", title: "늦은 저장" });
      let calls = 0;
      const transaction = IDBDatabase.prototype.transaction;
      vi.spyOn(IDBDatabase.prototype, "transaction").mockImplementation(
        function (this: IDBDatabase, ...args) {
          // A save into the device's database, queued just before its step number `step`.
          if (this.name === localDb.name && calls++ === step) {
            transaction
              .call(this, ["pages"], "readwrite")
              .objectStore("pages")
              .put(saved);
          }
          return transaction.apply(
            this,
            args as Parameters<typeof transaction>,
          );
        },
      );
      await reopenDevice();
      await switchLocalAccount("B");
      await resume();
      if (calls <= step) break;

      const parkA = new TavrelDb(parkDbName("A"));
      const found = [
        await localDb.pages.get(saved.id),
        await parkA.pages.get(saved.id),
      ].filter(Boolean);
      parkA.close();
      expect(found, `saved before step ${step}`).toHaveLength(1);
    }
  });

  it.each([
    ["a new account", false],
    ["an account parked here", true],
  ])(
    "two tabs taking up %s at once park the previous one whole",
    async (_, bParked) => {
      let stateB;
      if (bParked) ({ stateB } = await deviceOfAWithBParked());
      else {
        await putRows("A");
        await switchLocalAccount("A");
        await putAccountMeta("A");
      }
      const stateA = await stateOf();
      // Another tab: the module loaded again, with its own connection and no lock shared.
      vi.resetModules();
      const otherTab = await import("./accounts.ts");

      await Promise.allSettled([
        switchLocalAccount("B"),
        otherTab.switchLocalAccount("B"),
      ]);

      // The next start signs B in again.
      await switchLocalAccount("B");
      if (stateB) expect(await stateOf()).toEqual(stateB);
      await switchLocalAccount("A");
      expect(await stateOf()).toEqual(stateA);
    },
  );

  it("never takes a row out of a park that a copy lacks", async () => {
    await putRows("A");
    await switchLocalAccount("A");
    const parkA = new TavrelDb(parkDbName("A"));
    const kept = testPage({ id: "only-in-park", title: "공원에만" });
    await parkA.pages.put(kept);
    parkA.close();

    expect(await switchLocalAccount("B")).toBe(true);
    expect(await switchLocalAccount("A")).toBe(true);
    expect(await localDb.pages.get(kept.id)).toEqual(kept);
  });

  it("refuses an empty user id and changes nothing", async () => {
    await putRows("A");
    await expect(switchLocalAccount("")).rejects.toThrow();
    expect((await stateOf()).meta).toEqual([]);
  });
});
