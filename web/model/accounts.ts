// Which account's rows the device holds. Rows of other accounts wait in park databases, one per
// account ("local" for rows made before any sign-in), and come back when that account signs in.
//
// No step may lose a row, even when the page is closed half-way:
// 1. The device's rows are copied into the park database in one transaction there, then read
//    back and compared row by row with what was copied.
// 2. Only then are they cleared here, in one transaction that first checks that nothing changed
//    since the copy (else the copy is made again) and that also forgets the owner. A device with
//    no owner and no rows has nothing left to park, so a later call never parks an emptied device
//    over a good park database.
// 3. The new account's park database is moved in with its owner in one transaction, and deleted
//    only after that has committed; until then a later call moves it in again.
//
// Every tab of a browser profile takes up a sign-in and switches, so a switch holds a lock that the
// profile's tabs share (where the browser has no locks, it waits only for this tab's). Should two
// switches still meet, a copy is parked only while the device holds the owner it is parked for,
// and a park never loses a row to a copy that lacks it.
import { Dexie } from "dexie";
import { TavrelDb, localDb } from "./db.ts";
import { accountMetaKeys, metaKeys } from "./meta.ts";
import type {
  AttachmentRecord,
  HolderRecord,
  MetaRecord,
  PageRecord,
} from "./records.ts";

export const PARK_DB_PREFIX = "tavrel-park-";
const LOCAL_OWNER = "local";
const COPY_ATTEMPTS = 3;
const SWITCH_LOCK = "tavrel-account-switch";

export function parkDbName(ownerUserId: string | null): string {
  return PARK_DB_PREFIX + (ownerUserId ?? LOCAL_OWNER);
}

interface Snapshot {
  pages: PageRecord[];
  holders: HolderRecord[];
  attachments: AttachmentRecord[];
  meta: MetaRecord[];
}

function rowCount(snapshot: Snapshot): number {
  return (
    snapshot.pages.length +
    snapshot.holders.length +
    snapshot.attachments.length
  );
}

function readRows(
  db: TavrelDb,
  metaFilter: (key: string) => boolean,
): Promise<Snapshot> {
  return db.wholeTransaction("r", async () => {
    const [pages, holders, attachments, meta] = await Promise.all([
      db.pages.toArray(),
      db.holders.toArray(),
      db.attachments.toArray(),
      db.meta.toArray(),
    ]);
    return {
      pages,
      holders,
      attachments,
      meta: meta.filter((row) => metaFilter(row.key)),
    };
  });
}

function ownerIn(snapshot: Snapshot): string | null {
  const row = snapshot.meta.find((r) => r.key === metaKeys.syncOwnerUserId);
  return typeof row?.value === "string" ? row.value : null;
}

const isAccountKey = (key: string) =>
  (accountMetaKeys as readonly string[]).includes(key);
// The owner is compared too: a change of owner means another switch ran meanwhile.
const isAccountOrOwnerKey = (key: string) =>
  isAccountKey(key) || key === metaKeys.syncOwnerUserId;

// Bytes are compared by size and type: reading them all back would double the cost of a switch.
function print(row: object): string {
  return JSON.stringify(row, (_key, value: unknown) =>
    value instanceof Blob
      ? { blobSize: value.size, blobType: value.type }
      : value,
  );
}

function prints(snapshot: Snapshot): Map<string, string> {
  const result = new Map<string, string>();
  const add = (table: string, rows: readonly { id: string }[]) => {
    for (const row of rows) result.set(`${table}/${row.id}`, print(row));
  };
  add("pages", snapshot.pages);
  add("holders", snapshot.holders);
  add("attachments", snapshot.attachments);
  for (const row of snapshot.meta) result.set(`meta/${row.key}`, print(row));
  return result;
}

function sameRows(a: Snapshot, b: Snapshot): boolean {
  const printsA = prints(a);
  const printsB = prints(b);
  if (printsA.size !== printsB.size) return false;
  for (const [key, value] of printsA)
    if (printsB.get(key) !== value) return false;
  return true;
}

/** Every row of `copied` is in `held`, unchanged. */
function holdsAll(held: Snapshot, copied: Snapshot): boolean {
  const heldPrints = prints(held);
  for (const [key, value] of prints(copied))
    if (heldPrints.get(key) !== value) return false;
  return true;
}

class DeviceRowsChanged extends Error {}

const stillChangingText =
  "계정을 바꾸지 못했습니다: 기기의 글이 계속 바뀌고 있습니다.";

/**
 * Copies the rows into the park. An owner's park takes the account keys of the copy in place of its
 * own. No row the park holds is taken away: an account's rows only grow on the device (a deletion
 * keeps its row), so a copy without one of them is not that account's newest.
 */
async function writePark(
  park: TavrelDb,
  snapshot: Snapshot,
  ownersPark: boolean,
): Promise<void> {
  await park.wholeTransaction("rw", async () => {
    if (ownersPark) await park.meta.clear();
    await Promise.all([
      park.pages.bulkPut(snapshot.pages),
      park.holders.bulkPut(snapshot.holders),
      park.attachments.bulkPut(snapshot.attachments),
      park.meta.bulkPut(snapshot.meta),
    ]);
  });
}

/** Clears the device's account, unless its rows differ from `parked`. */
async function clearDevice(parked: Snapshot): Promise<void> {
  await localDb.wholeTransaction("rw", async () => {
    const current = await readRows(localDb, isAccountOrOwnerKey);
    if (!sameRows(current, parked)) throw new DeviceRowsChanged();
    await Promise.all([
      localDb.pages.clear(),
      localDb.holders.clear(),
      localDb.attachments.clear(),
      localDb.meta.bulkDelete([...accountMetaKeys, metaKeys.syncOwnerUserId]),
    ]);
  });
}

/** Parks `owner`'s rows; false when the device holds them no more (another switch moved them). */
async function parkDevice(owner: string | null): Promise<boolean> {
  for (let attempt = 1; attempt <= COPY_ATTEMPTS; attempt++) {
    const snapshot = await readRows(localDb, isAccountOrOwnerKey);
    if (ownerIn(snapshot) !== owner) return false;
    const toPark: Snapshot = {
      ...snapshot,
      meta: snapshot.meta.filter((row) => isAccountKey(row.key)),
    };
    if (owner !== null || rowCount(snapshot) > 0) {
      const park = new TavrelDb(parkDbName(owner));
      try {
        // Rows made before any sign-in are added to what "local" holds, which nothing ever moves
        // back.
        await writePark(park, toPark, owner !== null);
        const held = await readRows(park, () => true);
        if (!holdsAll(held, toPark))
          throw new Error(
            `계정을 바꾸지 못했습니다: ${park.name}에 옮긴 글이 맞지 않습니다.`,
          );
      } finally {
        park.close();
      }
    }
    try {
      await clearDevice(snapshot);
      return true;
    } catch (error) {
      if (!(error instanceof DeviceRowsChanged)) throw error;
    }
  }
  throw new Error(stillChangingText);
}

async function moveParkIn(userId: string): Promise<void> {
  const name = parkDbName(userId);
  const park = new TavrelDb(name);
  try {
    const parked = await readRows(park, isAccountKey);
    await localDb.wholeTransaction("rw", async () => {
      await Promise.all([
        localDb.pages.bulkPut(parked.pages),
        localDb.holders.bulkPut(parked.holders),
        localDb.attachments.bulkPut(parked.attachments),
        localDb.meta.bulkPut([
          ...parked.meta,
          { key: metaKeys.syncOwnerUserId, value: userId },
        ]),
      ]);
    });
  } finally {
    park.close();
  }
  await Dexie.delete(name);
}

/** The device's rows become the account's own: all of them go up, and the pull starts over. */
async function adoptDevice(userId: string): Promise<void> {
  await localDb.wholeTransaction("rw", async () => {
    const unsynced = (row: { dirty: 0 | 1; syncedAt: number | null }) => {
      row.dirty = 1;
      row.syncedAt = null;
    };
    await Promise.all([
      localDb.pages.toCollection().modify(unsynced),
      localDb.holders.toCollection().modify(unsynced),
      localDb.attachments.toCollection().modify(unsynced),
      localDb.meta.bulkPut([
        { key: metaKeys.syncOwnerUserId, value: userId },
        { key: metaKeys.syncCursor, value: null },
      ]),
    ]);
  });
}

async function storedOwner(): Promise<string | null> {
  const row = await localDb.meta.get(metaKeys.syncOwnerUserId);
  return typeof row?.value === "string" ? row.value : null;
}

async function switchTo(userId: string): Promise<boolean> {
  for (let attempt = 1; attempt <= COPY_ATTEMPTS; attempt++) {
    const owner = await storedOwner();
    if (owner === userId) return false;
    const hasPark = await Dexie.exists(parkDbName(userId));
    if (owner === null && !hasPark) {
      await adoptDevice(userId);
      return false;
    }
    // Another switch moved the rows meanwhile: start again from what the device holds now.
    if (!(await parkDevice(owner))) continue;
    if (hasPark) await moveParkIn(userId);
    else
      await localDb.meta.put({ key: metaKeys.syncOwnerUserId, value: userId });
    return true;
  }
  throw new Error(stillChangingText);
}

let running: Promise<unknown> = Promise.resolve();

/** Runs `work` once no other switch runs, in any tab of the browser profile. */
async function oneSwitchAtATime<T>(work: () => Promise<T>): Promise<T> {
  const locks = typeof navigator === "undefined" ? undefined : navigator.locks;
  if (locks) return await locks.request(SWITCH_LOCK, work);
  const result = running.then(work);
  running = result.catch(() => undefined);
  return result;
}

/**
 * Makes the device hold `userId`'s rows: true when they were exchanged for another account's,
 * false when the device already held them or adopted its rows for this account.
 */
export function switchLocalAccount(userId: string): Promise<boolean> {
  if (typeof userId !== "string" || userId === "" || userId === LOCAL_OWNER) {
    return Promise.reject(
      new Error(
        `계정을 바꾸지 못했습니다: 잘못된 사용자 ${JSON.stringify(userId)}`,
      ),
    );
  }
  // Two interleaved switches would park each other's half-moved rows.
  return oneSwitchAtATime(() => switchTo(userId));
}
