// A change made here and another device's change of the same page or note, through the real sync
// engine, with only the server kept in memory: whichever lands on this device first, both texts are
// kept (a conflict copy where the merge makes one) here and on the server, and every lock opens.
// Beside it, another tab of the profile on the same device: only the tab with the library syncs.
import "fake-indexeddb/auto";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { localDb } from "../model/db.ts";
import { emptyDoc } from "../model/doc.ts";
import type { HolderRecord, PageRecord } from "../model/records.ts";
import { dirtyRows } from "../model/sync.ts";
import { setDeviceSecretProvider } from "../vault/deviceSecret.ts";
import { dropVaultKey } from "../vault/keyManager.ts";
import {
  createNoteLock,
  lockBindingId,
  lockPageUnderNote,
  openFormerNoteKeys,
  openNoteLockKey,
  openPageBody,
  openPageLock,
  sealLockedPageForStorage,
  unwrapPageKeyForNote,
} from "../vault/locks.ts";
import { deriveQuickly } from "../vault/testing/cryptoSteps.ts";
import { createAppStore } from "./appStore.ts";
import { docFromPlainText } from "./library.ts";
import { pageSaveDelayMs } from "./pageSaves.ts";
import { memoryServerServices } from "./testing/memoryServer.ts";
import { passphraseKeyRow } from "./testing/standIns.ts";

deriveQuickly();
// Each case signs in, opens the vault, makes a library and runs several sync cycles with locks.
vi.setConfig({ testTimeout: 60_000 });

const passphrase = "vault words";
const user = { id: "user-a", email: null, name: null };
const firstText = "처음 글";
const hereText = "이쪽 글";
const thereText = "저쪽 글";

/** This device signed in with its vault open, a note of two pages and another note, all synced. */
async function device({ locked = false, trashed = false } = {}) {
  const keys = await passphraseKeyRow(user.id, passphrase);
  const { server, services, auth, engine } = memoryServerServices(
    user.id,
    keys,
  );
  auth.user = user;
  const store = createAppStore(services);
  const s = () => store.getState();
  await s().init();
  expect(await s().unlockEncryption({ passphrase })).toBe("done");
  const noteId = await s().createNote("노트");
  const otherNoteId = await s().createNote("다른 노트");
  const pageId = (await s().createPage(noteId, "제목"))!;
  s().setPageText(pageId, firstText);
  const otherPageId = (await s().createPage(noteId, "옆 글"))!;
  if (locked) await s().lockPage(pageId, passphrase);
  if (trashed) await s().trashPage(pageId);
  const world = {
    ...{ server, keys, engine, s },
    ...{ noteId, otherNoteId, pageId, otherPageId },
  };
  await settled(world);
  if (locked) expect(await s().openPage(pageId, passphrase)).toBe(true);
  return world;
}

type World = Awaited<ReturnType<typeof device>>;

/** Waits a number of turns of the event loop (not a time) for the condition. */
async function until(condition: () => Promise<boolean>, what: string) {
  for (let turn = 0; turn < 10_000; turn++) {
    if (await condition()) return;
    await new Promise((resolve) => setImmediate(resolve));
  }
  throw new Error(`${what} never came`);
}

/** Memory shows every page on the device, each as the device's version of it. */
async function memoryShowsDevice({ s }: World) {
  await until(async () => {
    const rows = await localDb.pages.toArray();
    const shown = s().pages;
    return (
      rows.length === Object.keys(shown).length &&
      rows.every(
        (row) =>
          shown[row.id]?.updatedAt === row.updatedAt &&
          shown[row.id]?.localRev === row.localRev,
      )
    );
  }, "memory showing the device's pages");
}

/** Every write asked for here has landed (the debounce waits on a fake clock). */
async function written(world: World) {
  vi.advanceTimersByTime(pageSaveDelayMs);
  await memoryShowsDevice(world);
}

/** Cycles until nothing waits to go up and memory shows every row a pull wrote. */
async function settled(world: World) {
  for (let cycle = 0; cycle < 5; cycle++) {
    await world.s().syncNow();
    await memoryShowsDevice(world);
    const dirty = await dirtyRows();
    if (dirty.pages.length + dirty.holders.length === 0) return;
  }
  throw new Error("rows still wait to go up after five cycles");
}

function laterThan(row: { updatedAt: number }) {
  return Math.max(Date.now(), row.updatedAt + 1);
}

/** The other device edits the page's text, sealed under its lock when it has one. */
async function editedThere({ server, pageId }: World) {
  const page = server.page(pageId);
  const edited = {
    ...page,
    content: docFromPlainText(thereText),
    plain: thereText,
    updatedAt: laterThan(page),
  };
  if (!page.lock) return server.put("pages", edited);
  const opened = await openPageLock(page.id, page.lock, passphrase);
  server.put("pages", await sealLockedPageForStorage(edited, opened!.key));
}

/** The other device locks the note, sealing its pages through it. */
async function noteLockedThere({ server, noteId }: World) {
  const note = server.holder(noteId);
  const { lock, key } = await createNoteLock(passphrase, false);
  server.put("holders", { ...note, lock, updatedAt: laterThan(note) });
  for (const page of server.pages().filter((p) => p.noteId === noteId)) {
    const sealed = await lockPageUnderNote(page, key, noteId);
    server.put("pages", {
      ...page,
      lock: sealed.lock,
      title: "",
      content: emptyDoc(),
      plain: "",
      updatedAt: laterThan(page),
    });
  }
  return lock;
}

/** A page's text, opened with the passphrase when it is locked; null when it does not open. */
async function textOf(
  page: PageRecord,
  holders: readonly HolderRecord[],
): Promise<string | null> {
  const lock = page.lock;
  if (!lock) return page.plain;
  const bound = lockBindingId(page);
  if (typeof lock.byNote !== "string")
    return (await openPageLock(bound, lock, passphrase))?.body.plain ?? null;
  const note = holders.find((h) => h.id === page.noteId);
  const noteKey = note?.lock && (await openNoteLockKey(note.lock, passphrase));
  const key =
    (noteKey &&
      (await unwrapPageKeyForNote(lock.byNote, noteKey, page.noteId, bound))) ||
    (await openFormerNoteKeys(page, passphrase))?.key;
  const body = key && (await openPageBody(bound, key, lock.body));
  return body ? body.plain : null;
}

/** The texts of the live pages and the names of the holders; a page that does not open fails. */
async function texts(pages: PageRecord[], holders: HolderRecord[]) {
  const found = holders.map((h) => h.name);
  for (const page of pages.filter((p) => p.tombstone === 0)) {
    const text = await textOf(page, holders);
    expect(text, `page ${page.id} opens`).not.toBeNull();
    found.push(text!);
  }
  return found;
}

const json = (value: unknown) => JSON.stringify(value ?? null);

interface Case {
  world?: { locked?: boolean; trashed?: boolean };
  there: (world: World) => Promise<unknown>;
  /** This device's change. */
  here: (world: World) => unknown;
  /** Made before the pull, and written when the store takes the pull in. */
  beforePull?: boolean;
  /** Made while the store reads the pulled page (when the pull lands first). */
  whileRead?: boolean;
  /** Texts that must be on the device and on the server at the end. */
  kept: string[];
  /** The note ends with the other device's lock. */
  noteLockThere?: boolean;
  /** What the user sees once it is all done. */
  afterwards?: (world: World) => Promise<void>;
}

const cases: [string, Case][] = [
  [
    "a debounced edit of a clear page",
    {
      there: editedThere,
      here: ({ s, pageId }) => s().setPageText(pageId, hereText),
      beforePull: true,
      kept: [hereText, thereText],
    },
  ],
  [
    "a debounced edit of an open locked page",
    {
      world: { locked: true },
      there: editedThere,
      here: ({ s, pageId }) => s().setPageText(pageId, hereText),
      beforePull: true,
      kept: [hereText, thereText],
    },
  ],
  [
    "typing before the store hears of the pull",
    {
      there: editedThere,
      here: ({ s, pageId }) => s().setPageText(pageId, hereText),
      kept: [hereText, thereText],
    },
  ],
  [
    "the page trashed",
    {
      there: editedThere,
      here: ({ s, pageId }) => s().trashPage(pageId),
      kept: [firstText, thereText],
    },
  ],
  [
    "the page moved",
    {
      there: editedThere,
      here: ({ s, pageId, otherNoteId }) => s().movePage(pageId, otherNoteId),
      kept: [firstText, thereText],
    },
  ],
  [
    "the page locked",
    {
      there: editedThere,
      here: ({ s, pageId }) => s().lockPage(pageId, passphrase),
      kept: [firstText, thereText],
    },
  ],
  [
    "the page restored from the trash",
    {
      world: { trashed: true },
      there: editedThere,
      here: ({ s, pageId }) => s().restorePage(pageId),
      kept: [firstText, thereText],
    },
  ],
  [
    "the note renamed",
    {
      there: noteLockedThere,
      here: ({ s, noteId }) => s().renameHolder(noteId, "새 이름"),
      kept: ["새 이름", firstText],
      noteLockThere: true,
    },
  ],
  [
    "the note locked here as well",
    {
      there: noteLockedThere,
      here: ({ s, noteId }) => s().lockNote(noteId, passphrase),
      kept: [firstText],
    },
  ],
  [
    "the note trashed",
    {
      there: noteLockedThere,
      here: ({ s, noteId }) => s().trashHolder(noteId),
      kept: [firstText],
      noteLockThere: true,
    },
  ],
  [
    "another page selected while the pulled page, open and locked, is read",
    {
      world: { locked: true },
      there: editedThere,
      here: ({ s, otherPageId }) => s().selectPage(otherPageId),
      whileRead: true,
      kept: [thereText],
      afterwards: async ({ s, pageId }) => {
        expect(await s().openPage(pageId, passphrase)).toBe(true);
        expect(s().pages[pageId]!.plain).toBe(thereText);
      },
    },
  ],
];

/** Runs `act` on the store's first read of the page's row. */
function onRead(pageId: string, act: () => void) {
  const bulkGet = localDb.pages.bulkGet.bind(localDb.pages);
  const spy = vi.spyOn(localDb.pages, "bulkGet").mockImplementation((keys) => {
    if (keys.includes(pageId)) {
      spy.mockRestore();
      act();
    }
    return bulkGet(keys);
  });
}

/** The local change lands on the device, then the pull meets it. Answers what `there` made. */
async function writtenFirst(world: World, c: Case) {
  const made = await c.there(world);
  await c.here(world);
  await written(world);
  await world.engine().syncNow();
  return made;
}

/** The pull lands on the device first, then the local change meets it. Answers what `there` made. */
async function pulledFirst(world: World, c: Case) {
  const made = await c.there(world);
  if (c.beforePull) await c.here(world);
  // Held after its first answer, the pull has written the rows but not told the store.
  const release = world.server.holdAfterNextAnswer();
  const cycle = world.engine().syncNow();
  const pulled = c.noteLockThere
    ? async () =>
        json((await localDb.holders.get(world.noteId))?.lock) === json(made)
    : async () =>
        (await localDb.pages.get(world.pageId))!.updatedAt ===
        world.server.page(world.pageId).updatedAt;
  await until(pulled, "the pulled row on the device");
  if (c.whileRead) onRead(world.pageId, () => void c.here(world));
  else if (!c.beforePull) await c.here(world);
  release();
  await cycle;
  return made;
}

beforeEach(async () => {
  vi.useFakeTimers({
    toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"],
  });
  dropVaultKey();
  setDeviceSecretProvider(null);
  await Promise.all(localDb.tables.map((table) => table.clear()));
});

afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

const orders = [
  ["the local write lands first", writtenFirst],
  ["the pull lands first", pulledFirst],
] as const;

describe.each(cases)("%s and another device's change", (_name, c) => {
  it.each(orders)(
    "%s: both kept here and on the server",
    async (_order, run) => {
      const world = await device(c.world);
      const made = await run(world, c);
      await settled(world);

      const { s, server } = world;
      const pages = await localDb.pages.toArray();
      const holders = await localDb.holders.toArray();
      const here = await texts(pages, holders);
      const there = await texts(server.pages(), server.holders());
      for (const text of c.kept) {
        expect(here).toContain(text);
        expect(there).toContain(text);
      }
      if (c.noteLockThere) {
        const note = holders.find((h) => h.id === world.noteId)!;
        expect(json(note.lock)).toBe(json(made));
        expect(json(server.holder(note.id).lock)).toBe(json(made));
      }
      // The server holds what the device holds, and memory shows it with the same locks.
      for (const page of pages) {
        expect(page.dirty).toBe(0);
        expect(server.page(page.id).updatedAt).toBe(page.updatedAt);
        expect(json(s().pages[page.id]?.lock), page.id).toBe(json(page.lock));
      }
      for (const holder of holders)
        expect(json(s().holders[holder.id]?.lock)).toBe(json(holder.lock));
      expect(Object.keys(s().pages).sort()).toEqual(
        pages.map((p) => p.id).sort(),
      );
      await c.afterwards?.(world);
    },
  );
});

it("an edit made elsewhere in the millisecond of one written here meets the edit typed since", async () => {
  const world = await device();
  const { s, server, pageId } = world;
  s().setPageText(pageId, `${hereText} 1`);
  await written(world);
  s().setPageText(pageId, `${hereText} 2`);
  const writtenHere = (await localDb.pages.get(pageId))!;
  server.put("pages", {
    ...server.page(pageId),
    content: docFromPlainText(thereText),
    plain: thereText,
    updatedAt: writtenHere.updatedAt,
  });
  await world.engine().syncNow();
  await settled(world);
  const pages = await localDb.pages.toArray();
  for (const text of [thereText, `${hereText} 2`]) {
    expect(pages.map((p) => p.plain)).toContain(text);
    expect(server.pages().map((p) => p.plain)).toContain(text);
  }
});

/** The other device edits the page's text, later than the version this device stored. */
async function editedThereAfterStored({ server, pageId }: World) {
  const storedHere = (await localDb.pages.get(pageId))!;
  server.put("pages", {
    ...server.page(pageId),
    content: docFromPlainText(thereText),
    plain: thereText,
    updatedAt: storedHere.updatedAt + 1,
  });
}

const typedOn: [string, (world: World) => Promise<void>][] = [
  [
    "written, and typed on before the pull that copies it",
    async (world) => {
      world.s().setPageText(world.pageId, `${hereText} 1`);
      await written(world);
      world.s().setPageText(world.pageId, `${hereText} 2`);
      await editedThereAfterStored(world);
      await world.engine().syncNow();
    },
  ],
  [
    "typed on while its first write meets the pulled row",
    async (world) => {
      const { s, pageId } = world;
      await editedThereAfterStored(world);
      const release = world.server.holdAfterNextAnswer();
      const cycle = world.engine().syncNow();
      await until(async () => world.server.waiting(), "the pulled row");
      s().setPageText(pageId, `${hereText} 1`);
      vi.advanceTimersByTime(pageSaveDelayMs);
      s().setPageText(pageId, `${hereText} 2`);
      release();
      await cycle;
    },
  ],
];

it.each(typedOn)(
  "an edit %s is kept in one conflict copy, with its newest text",
  async (_name, run) => {
    const world = await device();
    await run(world);
    await written(world);
    await settled(world);
    const pages = await localDb.pages.toArray();
    const copies = pages.filter((p) => p.id !== world.pageId && p.plain !== "");
    expect(copies.map((p) => p.plain)).toEqual([`${hereText} 2`]);
    expect(pages.find((p) => p.id === world.pageId)!.plain).toBe(thereText);
    expect(world.server.page(copies[0]!.id).plain).toBe(`${hereText} 2`);
  },
);

/** A second tab of the profile on this device, started without the library, as a browser starts it. */
async function anotherTab({ server, keys }: World) {
  const { services, auth, engine } = memoryServerServices(
    user.id,
    keys,
    server,
  );
  auth.user = user;
  const store = createAppStore(services);
  await store.getState().releaseLibrary();
  await store.getState().init();
  return { s: () => store.getState(), engine };
}

describe("another tab of the profile", () => {
  it("reads the rows once when the library comes at start, and again when it comes back from another tab", async () => {
    const world = await device();
    const { services, auth } = memoryServerServices(
      user.id,
      world.keys,
      world.server,
    );
    auth.user = user;
    const tab = createAppStore(services).getState;
    // A full read of the rows reads the holders once.
    const reads = vi.spyOn(localDb.holders, "toArray");
    tab().awaitLibrary();
    const started = tab().init();
    await tab().holdLibrary();
    await started;
    expect(reads).toHaveBeenCalledTimes(1);
    expect(tab().pages[world.pageId]!.plain).toBe(firstText);
    await tab().releaseLibrary();
    await tab().holdLibrary();
    expect(reads).toHaveBeenCalledTimes(2);
  });

  it("syncs only while it has the library, so the tab that has it hears every pull", async () => {
    const world = await device();
    const other = await anotherTab(world);
    await editedThere(world);
    await other.engine().syncNow();
    await other.s().syncNow();
    await world.s().syncNow();
    await until(
      async () => world.s().pages[world.pageId]!.plain === thereText,
      "the other device's text in the tab with the library",
    );
  });

  it("hands the library over with no more rows merged by the tab that had it", async () => {
    const world = await device();
    const other = await anotherTab(world);
    // The tab with the library pulls: its first answer is in, the next request waits.
    const answer = world.server.holdAfterNextAnswer();
    const cycle = world.engine().syncNow();
    await until(async () => world.server.waiting(), "the next request");
    await editedThere(world);
    await world.s().releaseLibrary();
    // The answer it waited for comes after it let the library go: it is not merged.
    answer();
    await cycle;
    expect((await localDb.pages.get(world.pageId))!.plain).toBe(firstText);
    await other.s().holdLibrary();
    await other.s().syncNow();
    await until(
      async () => other.s().pages[world.pageId]?.plain === thereText,
      "the other device's text in the tab that took the library",
    );
  });
});
