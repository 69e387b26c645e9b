// The store's page and note lock actions on fake-indexeddb.
import "fake-indexeddb/auto";
import {
  afterEach,
  beforeAll,
  beforeEach,
  describe,
  expect,
  it,
  vi,
} from "vitest";
import { localDb } from "../model/db.ts";
import { dropVaultKey } from "../vault/keyManager.ts";
import {
  setMasterPublicKey,
  wrapKeyForMaster,
  type MasterWrap,
} from "../vault/masterWrap.ts";
import { generateVaultKey } from "../vault/crypto.ts";
import { deriveQuickly, holdNext } from "../vault/testing/cryptoSteps.ts";
import { masterKeyPair } from "../vault/testing/fakes.ts";
import { dirtyRows, mergePulled } from "../model/sync.ts";
import { testPage } from "../model/testing/testRows.ts";
import {
  createNoteLock,
  lockPageUnderNote,
  openNoteLockKey,
  sealPageBody,
  unwrapPageKeyForNote,
  wrapLockKey,
} from "../vault/locks.ts";
import { listForView } from "./selectors.ts";
import { libraryTexts } from "./library.ts";
import { lockTexts } from "./lockActions.ts";
import { passphraseKeyRow, standInServices } from "./testing/standIns.ts";

// Every lock wraps its key with a million PBKDF2 rounds.
vi.setConfig({ testTimeout: 60_000 });
// The round count is not what these tests are about: each derivation runs a few rounds.
deriveQuickly();

const passphrase = "vault words";
const user = { id: "user-a", email: null, name: null };

/** `byMaster` as the server holds it; `chosen` whether the account's own proof names it. */
async function signedIn(byMaster: MasterWrap | null = null, chosen = true) {
  const row = chosen
    ? await passphraseKeyRow(user.id, passphrase, { byMaster })
    : { ...(await passphraseKeyRow(user.id, passphrase)), byMaster };
  const setup = standInServices({ [user.id]: row });
  setup.auth.user = user;
  const { store } = setup;
  await store.getState().init();
  const s = () => store.getState();
  const noteId = await s().createNote("노트");
  const pageId = (await s().createPage(noteId, "제목"))!;
  s().setPageText(pageId, "비밀 본문");
  return { ...setup, s, noteId, pageId };
}

async function storedPage(id: string) {
  return (await localDb.pages.get(id))!;
}

/** Whether any stored page row holds the text. */
async function storedInClear(text: string): Promise<boolean> {
  return JSON.stringify(await localDb.pages.toArray()).includes(text);
}

beforeEach(async () => {
  dropVaultKey();
  await Promise.all(localDb.tables.map((table) => table.clear()));
});

describe("lockPage", () => {
  it("refuses without a toast or with the rule's toast, changing nothing", async () => {
    const { s, pageId, adapterFor } = await signedIn();
    const cases: [string, () => Promise<void>, string, string | null][] = [
      ["empty passphrase", async () => {}, "", null],
      ["wrong passphrase", async () => {}, "other words", null],
      [
        "shared page",
        async () => {
          await s().reload();
          await localDb.pages.update(pageId, { share: { v: 1 } as never });
          await s().reload();
        },
        passphrase,
        lockTexts.sharedPage,
      ],
      [
        "no vault on the account",
        async () => {
          await localDb.pages.update(pageId, { share: null });
          await s().reload();
          adapterFor(user).row = null;
        },
        passphrase,
        lockTexts.noVaultForPage,
      ],
    ];
    for (const [name, arrange, words, toast] of cases) {
      await arrange();
      s().dismissToast(s().toast?.id ?? 0);
      expect(await s().lockPage(pageId, words), name).toBe(false);
      expect(s().toast?.message ?? null, name).toBe(toast);
      expect(s().pages[pageId]!.lock, name).toBeNull();
    }
    adapterFor(user).failReads = true;
    adapterFor(user).row = await passphraseKeyRow(user.id, passphrase);
    await expect(s().lockPage(pageId, passphrase)).rejects.toThrow("열쇠");
  });

  it("stores the page sealed, shut, and opens it only with the passphrase", async () => {
    const { s, pageId } = await signedIn();
    expect(await s().lockPage(pageId, passphrase)).toBe(true);
    const stored = await storedPage(pageId);
    expect(stored).toMatchObject({ title: "제목", plain: "", dirty: 1 });
    expect(s().pages[pageId]!.plain).toBe("");
    expect(s().openPageLocks).toEqual({});
    expect(await storedInClear("비밀 본문")).toBe(false);

    expect(await s().openPage(pageId, "other words")).toBe(false);
    expect(await s().openPage(pageId, passphrase)).toBe(true);
    expect(s().pages[pageId]!.plain).toBe("비밀 본문");
    expect(s().openPageLocks).toEqual({ [pageId]: true });

    s().setPageText(pageId, "고친 본문");
    s().closePage(pageId);
    expect(s().pages[pageId]!.plain).toBe("");
    expect(await s().openPage(pageId, passphrase)).toBe(true);
    expect(s().pages[pageId]!.plain).toBe("고친 본문");
    expect(await storedInClear("고친 본문")).toBe(false);
  });

  it("removes a lock only from an open page with the passphrase", async () => {
    const { s, pageId } = await signedIn();
    await s().lockPage(pageId, passphrase);
    expect(await s().removePageLock(pageId, passphrase)).toBe(false);
    expect(s().toast?.message).toBe(lockTexts.openPageFirst);
    await s().openPage(pageId, passphrase);
    expect(await s().removePageLock(pageId, "other words")).toBe(false);
    expect(await s().removePageLock(pageId, passphrase)).toBe(true);
    expect(await storedPage(pageId)).toMatchObject({
      lock: null,
      plain: "비밀 본문",
    });
  });
});

describe("master escrow of new locks", () => {
  const planted = { v: 1, alg: "RSA-OAEP-256", fp: "", ct: "AAAA" } as const;
  let buildKey: string;
  beforeAll(async () => {
    buildKey = (await masterKeyPair()).publicKeyText;
  });
  afterEach(() => setMasterPublicKey(""));

  it.each([
    ["a wrap planted in a build with no master key", "planted", false, false],
    ["a wrap planted in a build with a master key", "planted", true, false],
    [
      "a wrap for the build's own key that the account never chose",
      "unchosen",
      true,
      false,
    ],
    ["a wrap for the build's own key", "genuine", true, true],
  ] as const)("%s", async (_name, wrap, buildHasKey, escrowed) => {
    setMasterPublicKey(buildHasKey ? buildKey : "");
    const byMaster =
      wrap === "planted"
        ? planted
        : await wrapKeyForMaster(await generateVaultKey());
    const { s, noteId, pageId } = await signedIn(byMaster, wrap === "genuine");
    // No key is open to check the choice with until the vault is unlocked.
    expect(s().masterRecovery).toBeNull();
    expect(await s().unlockEncryption({ passphrase })).toBe("done");
    expect(s().masterRecovery).toBe(escrowed);
    expect(await s().lockPage(pageId, passphrase)).toBe(true);
    expect(s().pages[pageId]!.lock!.byMaster !== null).toBe(escrowed);
    expect(await s().lockNote(noteId, passphrase)).toBe(true);
    expect(s().holders[noteId]!.lock!.byMaster !== null).toBe(escrowed);
  });
});

describe("lockNote", () => {
  it("seals every page whole, keeps pages locked under another passphrase, opens as one", async () => {
    const { s, noteId, pageId, adapterFor } = await signedIn();
    const ownId = (await s().createPage(noteId, "따로"))!;
    s().setPageText(ownId, "따로 본문");
    const otherId = (await s().createPage(noteId, "옛것"))!;
    s().setPageText(otherId, "옛 본문");
    await s().lockPage(ownId, passphrase);
    // A page locked before the vault passphrase changed keeps its old one.
    adapterFor(user).row = await passphraseKeyRow(user.id, "old words");
    await s().lockPage(otherId, "old words");
    adapterFor(user).row = await passphraseKeyRow(user.id, passphrase);
    s().selectPage(pageId);
    s().setPageText(pageId, "마지막 본문");

    expect(await s().lockNote(noteId, passphrase)).toBe(true);
    expect(s().toast).toMatchObject({
      message: lockTexts.keptOwnLocks(1),
      tone: "warn",
    });
    for (const id of [pageId, ownId]) {
      const stored = await storedPage(id);
      expect(stored).toMatchObject({ title: "", plain: "" });
      expect(typeof stored.lock?.byNote).toBe("string");
    }
    expect((await storedPage(otherId)).lock?.byNote).toBeUndefined();
    expect(await storedInClear("마지막 본문")).toBe(false);
    expect(listForView(s(), { kind: "note", id: noteId })).toEqual([]);

    expect(await s().openPage(pageId, passphrase)).toBe(true);
    expect(s().openNoteLocks).toEqual({ [noteId]: true });
    expect(s().pages[pageId]).toMatchObject({
      title: "제목",
      plain: "마지막 본문",
    });
    expect(s().pages[ownId]).toMatchObject({
      title: "따로",
      plain: "따로 본문",
    });
    expect(s().openPageLocks[otherId]).toBeUndefined();

    // Freed from the note, a page with its own lock keeps it, its title back in clear.
    expect(await s().removeNoteLock(noteId, passphrase)).toBe(true);
    expect(await storedPage(pageId)).toMatchObject({
      lock: null,
      title: "제목",
      plain: "마지막 본문",
    });
    const own = await storedPage(ownId);
    expect(own).toMatchObject({ title: "따로", plain: "" });
    expect(own.lock?.byNote).toBeUndefined();
    expect(s().openPageLocks[ownId]).toBe(true);
    expect(s().holders[noteId]!.lock).toBeNull();
  });

  it("stores the note's lock before sealing a page under it, and seals a page left in clear when it opens", async () => {
    const { s, noteId, pageId } = await signedIn();
    // A holder IndexedDB cannot store: the note's lock is not written, so no page is sealed.
    Object.assign(s().holders[noteId]!, { unstorable: () => {} });
    expect(await s().lockNote(noteId, passphrase)).toBe(false);
    expect((await storedPage(pageId)).lock).toBeNull();
    expect(s().holders[noteId]!.lock).toBeNull();
    await s().reload();

    expect(await s().lockNote(noteId, passphrase)).toBe(true);
    // A page written in clear into the note, as a locking cut short leaves it.
    await localDb.pages.put({
      ...(await storedPage(pageId)),
      id: "left-in-clear",
      title: "맨 글",
      plain: "맨 본문",
      lock: null,
    });
    await s().reload();
    expect(await s().openNote(noteId, passphrase)).toBe(true);
    expect(s().pages["left-in-clear"]).toMatchObject({ plain: "맨 본문" });
    const stored = await storedPage("left-in-clear");
    expect(stored).toMatchObject({ title: "", plain: "" });
    expect(typeof stored.lock?.byNote).toBe("string");
  });

  it("refuses to remove the note lock while a sealed page did not open", async () => {
    const { s, noteId, pageId } = await signedIn();
    await s().lockNote(noteId, passphrase);
    expect(await s().removeNoteLock(noteId, passphrase)).toBe(false);
    expect(s().toast?.message).toBe(lockTexts.openNoteFirst);
    await s().openNote(noteId, passphrase);
    // A page whose seal is damaged never opens.
    const broken = (await s().createPage(noteId, "x"))!;
    await localDb.pages.update(broken, {
      lock: { ...(await storedPage(broken)).lock!, body: "v1.AAAA.AAAA" },
    });
    await s().reload();
    expect(await s().removeNoteLock(noteId, passphrase)).toBe(false);
    expect(s().toast).toMatchObject({
      message: lockTexts.unopenedPages(1),
      tone: "error",
    });
    expect(s().holders[noteId]!.lock).not.toBeNull();
    expect((await storedPage(pageId)).lock).toBeNull();
  });

  it("puts a new or moved page into an open note sealed, refuses a shut one, keeps its pages in", async () => {
    const { s, noteId, pageId } = await signedIn();
    const otherNote = await s().createNote("다른 노트");
    const looseId = (await s().createPage(otherNote, "옮길 글"))!;
    await s().lockNote(noteId, passphrase);
    expect(await s().createPage(noteId, "새 글")).toBeNull();
    expect(s().toast?.message).toBe(lockTexts.noteShut);
    await s().movePage(looseId, noteId);
    expect(s().pages[looseId]!.noteId).toBe(otherNote);

    await s().openNote(noteId, passphrase);
    const id = (await s().createPage(noteId, "새 글"))!;
    await s().movePage(looseId, noteId);
    for (const sealedId of [id, looseId]) {
      expect(s().openPageLocks[sealedId]).toBe(true);
      expect(await storedPage(sealedId)).toMatchObject({ title: "", noteId });
    }
    await s().movePage(pageId, otherNote);
    expect(s().toast?.message).toBe(libraryTexts.lockedNotePageStays);
    expect(s().pages[pageId]!.noteId).toBe(noteId);
  });
});

describe("closing open locks", () => {
  it("closes on navigation and at sign-out", async () => {
    const { s, noteId, pageId } = await signedIn();
    const otherNote = await s().createNote("다른 노트");
    const looseId = (await s().createPage(otherNote, "다른"))!;
    await s().lockPage(looseId, passphrase);
    await s().lockNote(noteId, passphrase);
    await s().openNote(noteId, passphrase);
    await s().openPage(looseId, passphrase);
    // Selecting the loose page shuts the note; selecting a page of the note shuts the page.
    s().selectPage(looseId);
    expect(s().openNoteLocks).toEqual({});
    expect(s().openPageLocks).toEqual({ [looseId]: true });
    await s().openNote(noteId, passphrase);
    s().selectPage(pageId);
    expect(s().openPageLocks).toEqual({ [pageId]: true });
    s().setView({ kind: "note", id: otherNote });
    expect(s().openNoteLocks).toEqual({});
    expect(s().selectedPageId).toBe(looseId);

    await s().openPage(looseId, passphrase);
    await s().signOut();
    expect(s().openPageLocks).toEqual({});
    expect(s().pages[looseId]!.plain).toBe("");
    expect(await storedInClear("다른")).toBe(true);
  });
});

describe("an empty locked note", () => {
  it("stays open while its view is shown, with no page selected", async () => {
    const { s } = await signedIn();
    const emptyNote = await s().createNote("빈 노트");
    await s().lockNote(emptyNote, passphrase);
    s().setView({ kind: "note", id: emptyNote });
    expect(await s().openNote(emptyNote, passphrase)).toBe(true);
    expect(s()).toMatchObject({
      selectedPageId: null,
      openNoteLocks: { [emptyNote]: true },
    });
    const id = (await s().createPage(emptyNote, "첫 글"))!;
    expect(s().openPageLocks[id]).toBe(true);
  });
});

describe("pending saves and reload", () => {
  it("a reload puts the open body back from the reloaded row; a lock that no longer opens closes", async () => {
    const { s, pageId, noteId } = await signedIn();
    const otherId = (await s().createPage(noteId, "둘"))!;
    s().setPageText(otherId, "둘 본문");
    await s().lockPage(pageId, passphrase);
    await s().lockPage(otherId, passphrase);
    await s().openPage(pageId, passphrase);
    await s().openPage(otherId, passphrase);
    s().setPageText(pageId, "방금 쓴 글");
    // The other page's lock was replaced elsewhere: its seal no longer opens with the key held.
    const replaced = await cheapOtherLock(otherId);
    await localDb.pages.update(otherId, { lock: replaced });
    await s().reload();
    expect(s().pages[pageId]!.plain).toBe("방금 쓴 글");
    expect(s().openPageLocks).toEqual({ [pageId]: true });
    expect(s().pages[otherId]!.plain).toBe("");
    // Written again under the open key, the body still holds the text, never the blank form.
    s().closePage(pageId);
    await s().openPage(pageId, passphrase);
    expect(s().pages[pageId]!.plain).toBe("방금 쓴 글");
  });

  it("re-wraps every lock to the new passphrase after the newest edits landed", async () => {
    const { s, pageId, noteId, adapterFor } = await signedIn();
    const notePage = (await s().createNote("잠글 노트"))!;
    await s().createPage(notePage, "노트 글");
    await s().lockNote(notePage, passphrase);
    await s().lockPage(pageId, passphrase);
    // A page locked under an earlier vault passphrase keeps opening with it.
    const oldId = (await s().createPage(noteId, "옛 글"))!;
    adapterFor(user).row = await passphraseKeyRow(user.id, "old words");
    await s().lockPage(oldId, "old words");
    adapterFor(user).row = await passphraseKeyRow(user.id, passphrase);
    await s().openPage(pageId, passphrase);
    s().setPageText(pageId, "바꾸기 직전");
    expect(await s().changeEncryptionPassphrase("other words", "x")).toBe(
      "wrong",
    );
    expect(await s().changeEncryptionPassphrase(passphrase, "new words")).toBe(
      "done",
    );
    expect(s().toast).toMatchObject({
      message: lockTexts.rewrapKept(1),
      tone: "warn",
    });
    s().closePage(pageId);
    expect(await s().openPage(pageId, passphrase)).toBe(false);
    expect(await s().openPage(pageId, "new words")).toBe(true);
    expect(s().pages[pageId]!.plain).toBe("바꾸기 직전");
    expect(await s().openNote(notePage, "new words")).toBe(true);
    expect(await s().openPage(oldId, "old words")).toBe(true);
  });
});

async function cheapOtherLock(pageId: string) {
  const { createPageLock } = await import("../vault/locks.ts");
  const { testPage } = await import("../model/testing/testRows.ts");
  return (await createPageLock(testPage({ id: pageId }), "x", false)).lock;
}

/** A page's own lock, and its note's: whether the page is sealed through its note. */
const lockKinds = [
  ["its own lock", false],
  ["its note's lock", true],
] as const;

/** Marks the stored page as the server holding it, and answers it. */
async function markedSynced(id: string) {
  const synced = await storedPage(id);
  await localDb.pages.put({ ...synced, dirty: 0, syncedAt: synced.updatedAt });
  return synced;
}

describe("conflicting edits of a locked page", () => {
  it.each(lockKinds)(
    "with %s: the local edit is kept in a copy that opens and is sealed again under its own id",
    async (_name, throughNote) => {
      const { s, pageId, noteId } = await signedIn();
      const open = () =>
        throughNote
          ? s().openNote(noteId, passphrase)
          : s().openPage(pageId, passphrase);
      if (throughNote) await s().lockNote(noteId, passphrase);
      else await s().lockPage(pageId, passphrase);
      // The server holds this sealed version; another device then edits it.
      const synced = await markedSynced(pageId);
      await s().reload();
      await open();
      s().setPageText(pageId, "이 기기의 글");
      await s().reload();
      const remote = { ...synced, updatedAt: synced.updatedAt + 10 };
      const { conflicts } = await mergePulled([remote], []);
      expect(conflicts).toHaveLength(1);
      const copyId = conflicts[0]!.id;
      expect(conflicts[0]!.lock?.sealedFor).toBe(pageId);
      await s().reload();
      s().selectPage(null);

      const openCopy = () =>
        throughNote ? open() : s().openPage(copyId, passphrase);
      const original = { title: "제목", plain: "비밀 본문" };
      const copied = { title: "제목 (충돌 사본)", plain: "이 기기의 글" };
      expect(await open()).toBe(true);
      expect(await openCopy()).toBe(true);
      expect(s().pages[pageId]).toMatchObject(original);
      expect(s().pages[copyId]).toMatchObject(copied);
      await s().reload();
      const rebound = await storedPage(copyId);
      expect(rebound.lock?.sealedFor).toBeUndefined();
      expect(await storedInClear("이 기기의 글")).toBe(false);
      // Sealed again under its own id, it opens after being shut, its title marked once.
      s().selectPage(null);
      expect(await openCopy()).toBe(true);
      expect(s().pages[copyId]).toMatchObject(copied);
    },
  );
});

/**
 * A page edited here while its note was open, whose note lock another device took off or replaced
 * meanwhile: the pull keeps the edit in a copy sealed through the note's former lock.
 */
async function formerNoteCopy(relocked: boolean, noteFirst = false) {
  const signed = await signedIn();
  const { s, pageId, noteId } = signed;
  await s().reload();
  const clearPage = await storedPage(pageId);
  await s().lockNote(noteId, passphrase);
  const synced = await markedSynced(pageId);
  // The server holds the locked note: that lock is the one the other device changes.
  const lockedNote = (await localDb.holders.get(noteId))!;
  await localDb.holders.put({
    ...lockedNote,
    dirty: 0,
    syncedAt: lockedNote.updatedAt,
  });
  await s().reload();
  await s().openNote(noteId, passphrase);
  s().setPageText(pageId, "이 기기의 글");
  await s().reload();
  const note = (await localDb.holders.get(noteId))!;
  const { createNoteLock } = await import("../vault/locks.ts");
  const newLock = relocked
    ? (await createNoteLock(passphrase, false)).lock
    : null;
  const later = synced.updatedAt + 10;
  const pulledPage = { ...clearPage, updatedAt: later, dirty: 0 as const };
  const pulledNote = { ...note, lock: newLock, updatedAt: later };
  if (noteFirst) await mergePulled([], [pulledNote]);
  const { conflicts } = await mergePulled(
    [pulledPage],
    noteFirst ? [] : [pulledNote],
  );
  await s().reload();
  return { ...signed, copyId: conflicts[0]!.id };
}

describe("a clear edit here of a page whose lock changed on another device", () => {
  it.each(lockKinds)(
    "locked there with %s: the copy waits shut and unpushed, and is sealed under that lock when it opens",
    async (_name, throughNote) => {
      const { s, pageId, noteId } = await signedIn();
      await s().reload();
      const clearPage = await storedPage(pageId);
      const clearNote = (await localDb.holders.get(noteId))!;
      if (throughNote) await s().lockNote(noteId, passphrase);
      else await s().lockPage(pageId, passphrase);
      // The other device pushed these; this one still holds the clear rows and edits the page.
      const lockedPage = await storedPage(pageId);
      const lockedNote = (await localDb.holders.get(noteId))!;
      await localDb.holders.put({ ...clearNote, dirty: 0 });
      await localDb.pages.put(clearPage);
      await s().reload();
      s().setPageText(pageId, "이 기기의 글");
      await s().reload();
      const { conflicts } = await mergePulled(
        [lockedPage],
        throughNote ? [lockedNote] : [],
      );
      expect(conflicts).toHaveLength(1);
      const copyId = conflicts[0]!.id;
      const pushed = async () => (await dirtyRows()).pages.map((p) => p.id);
      expect(await pushed()).not.toContain(copyId);
      await s().reload();
      expect(s().pages[copyId]).toMatchObject({ plain: "" });
      expect(s().openPageLocks[copyId]).toBeFalsy();

      const open = () =>
        throughNote
          ? s().openNote(noteId, passphrase)
          : s().openPage(copyId, passphrase);
      expect(await open()).toBe(true);
      const copied = { title: "제목 (충돌 사본)", plain: "이 기기의 글" };
      expect(s().pages[copyId]).toMatchObject(copied);
      await s().reload();
      expect(await storedInClear("이 기기의 글")).toBe(false);
      expect((await storedPage(copyId)).pendingSeal).toBeUndefined();
      expect(await pushed()).toContain(copyId);
      s().selectPage(null);
      expect(await open()).toBe(true);
      expect(s().pages[copyId]).toMatchObject(copied);
    },
  );

  it.each([
    ["taken off", false],
    ["replaced by a new one", true],
    [
      "taken off (the note pulled before its page, the passphrase changed here after)",
      false,
      true,
    ],
  ])(
    "a copy sealed through its note, whose lock was %s there, opens with the passphrase and is kept as the note's pages are",
    async (_name, relocked, noteFirst = false) => {
      const { s, noteId, copyId } = await formerNoteCopy(relocked, noteFirst);
      let opening = passphrase;
      if (noteFirst) {
        opening = "new words";
        expect(await s().changeEncryptionPassphrase(passphrase, opening)).toBe(
          "done",
        );
        expect(await s().openPage(copyId, passphrase)).toBe(false);
      }
      expect(await s().openPage(copyId, "other words")).toBe(false);
      expect(await s().openPage(copyId, opening)).toBe(true);
      const copied = { title: "제목 (충돌 사본)", plain: "이 기기의 글" };
      expect(s().pages[copyId]).toMatchObject(copied);
      await s().reload();
      const stored = await storedPage(copyId);
      if (!relocked) {
        expect(stored).toMatchObject({ ...copied, lock: null, dirty: 1 });
        return;
      }
      expect(stored.lock?.formerNote).toBeUndefined();
      expect(await storedInClear("이 기기의 글")).toBe(false);
      s().selectPage(null);
      s().closeNote(noteId);
      expect(await s().openNote(noteId, passphrase)).toBe(true);
      expect(s().pages[copyId]).toMatchObject(copied);
    },
  );
});

describe("between two steps of one action", () => {
  it.each([
    ["the store has taken the pull in", true],
    ["only the device holds the pull", false],
  ])(
    "a note locked on another device while its lock is made here keeps that lock, and its pages open (%s)",
    async (_name, heard) => {
      const { s, noteId, pageId } = await signedIn();
      await s().reload();
      // The other device locked the note and sealed a page of its own through it.
      const { lock, key } = await createNoteLock(passphrase, false);
      const note = (await localDb.holders.get(noteId))!;
      const theirs = testPage({
        id: "theirs",
        noteId,
        title: "저쪽",
        plain: "저쪽 글",
      });
      const sealed = await lockPageUnderNote(theirs, key, noteId);
      const later = note.updatedAt + 10;
      const pulled = () =>
        mergePulled(
          [
            {
              ...theirs,
              title: "",
              plain: "",
              lock: sealed.lock,
              updatedAt: later,
            },
          ],
          [{ ...note, lock, updatedAt: later, dirty: 0, syncedAt: later }],
        );

      const derivation = holdNext("deriveKey");
      const locking = s().lockNote(noteId, passphrase);
      await derivation.reached;
      const { written } = await pulled();
      if (heard) await s().applyChanges(written);
      derivation.release();
      expect(await locking).toBe(false);

      expect((await localDb.holders.get(noteId))!.lock).toEqual(lock);
      await s().applyChanges({ ...written, pages: [pageId, "theirs"] });
      expect(s().holders[noteId]!.lock).toEqual(lock);
      expect(await s().openNote(noteId, passphrase)).toBe(true);
      expect(s().pages.theirs).toMatchObject({
        title: "저쪽",
        plain: "저쪽 글",
      });
      expect(s().pages[pageId]).toMatchObject({ plain: "비밀 본문" });
      // The page left in clear is sealed through that lock, and opens with it.
      const stored = await storedPage(pageId);
      const noteKey = await openNoteLockKey(lock, passphrase);
      expect(
        await unwrapPageKeyForNote(
          stored.lock!.byNote!,
          noteKey!,
          noteId,
          pageId,
        ),
      ).not.toBeNull();
    },
  );

  it("trashing an open locked page right after typing keeps the typed text, sealed", async () => {
    const { s, pageId } = await signedIn();
    await s().lockPage(pageId, passphrase);
    await s().openPage(pageId, passphrase);
    s().setPageText(pageId, "버리기 직전에 쓴 글");
    await s().trashPage(pageId);
    expect(s().openPageLocks).toEqual({});
    expect(s().pages[pageId]).toMatchObject({ plain: "" });
    expect(await storedInClear("버리기 직전에 쓴 글")).toBe(false);

    await s().reload();
    await s().restorePage(pageId);
    expect(await s().openPage(pageId, passphrase)).toBe(true);
    expect(s().pages[pageId]!.plain).toBe("버리기 직전에 쓴 글");
  });

  const closes = [
    ["the account signs out", (s: Store) => s().signOut()],
    [
      "the sign-in is lost",
      async (_s: Store, auth: { announce(user: null): void }) =>
        auth.announce(null),
    ],
    [
      "the user goes to another note",
      async (s: Store) => {
        const other = await s().createNote("다른 노트");
        s().setView({ kind: "note", id: other });
      },
    ],
  ] as const;
  type Store = Awaited<ReturnType<typeof signedIn>>["s"];

  const openings = lockKinds.flatMap(([kind, throughNote]) =>
    closes.map(
      ([closing, close]) => [kind, closing, throughNote, close] as const,
    ),
  );
  it.each(openings)(
    "a lock with %s being opened when %s stays shut",
    async (_kind, _closing, throughNote, close) => {
      const { s, auth, noteId, pageId } = await signedIn();
      if (throughNote) await s().lockNote(noteId, passphrase);
      else await s().lockPage(pageId, passphrase);
      s().setView({ kind: "note", id: noteId });
      s().selectPage(pageId);
      // The passphrase's derivation waits until the close has run.
      const derivation = holdNext("deriveKey");
      const opening = throughNote
        ? s().openNote(noteId, passphrase)
        : s().openPage(pageId, passphrase);
      await derivation.reached;
      await close(s, auth);
      derivation.release();
      expect(await opening).toBe(false);
      expect(s().openPageLocks).toEqual({});
      expect(s().openNoteLocks).toEqual({});
      expect(s().pages[pageId]!.plain).toBe("");
    },
  );

  it.each([
    ["taken off", false],
    ["replaced by a new one", true],
  ])(
    "a copy sealed through its note's former lock, %s there, stays shut when the account signs out while it opens",
    async (_name, relocked) => {
      const { s, copyId } = await formerNoteCopy(relocked);
      // The former lock's derivation comes after the note's own, when the note has a lock.
      const derivation = holdNext("deriveKey", relocked ? 1 : 0);
      const opening = s().openPage(copyId, passphrase);
      await derivation.reached;
      await s().signOut();
      derivation.release();
      expect(await opening).toBe(false);
      expect(s().openPageLocks).toEqual({});
      expect(s().pages[copyId]!.plain).toBe("");
      expect((await storedPage(copyId)).lock).not.toBeNull();
    },
  );

  it.each(lockKinds)(
    "a lock with %s opens with the passphrase although a reload ran while it opened",
    async (_name, throughNote) => {
      const { s, noteId, pageId } = await signedIn();
      if (throughNote) await s().lockNote(noteId, passphrase);
      else await s().lockPage(pageId, passphrase);
      // Held where the page was read and is being opened: its key's derivation, or (through the
      // note) its body's decryption after the note key's.
      const step = throughNote ? holdNext("decrypt", 1) : holdNext("deriveKey");
      const opening = throughNote
        ? s().openNote(noteId, passphrase)
        : s().openPage(pageId, passphrase);
      await step.reached;
      await s().reload();
      step.release();
      expect(await opening).toBe(true);
      expect(s().openPageLocks).toEqual({ [pageId]: true });
      expect(s().pages[pageId]!.plain).toBe("비밀 본문");
    },
  );

  it("a page with its own lock is sealed through its note although a reload ran while the note locked", async () => {
    const { s, noteId, pageId } = await signedIn();
    await s().lockPage(pageId, passphrase);
    // The vault's check and the note key's wrap come first, then the page key's derivation.
    const derivation = holdNext("deriveKey", 2);
    const locking = s().lockNote(noteId, passphrase);
    await derivation.reached;
    await s().reload();
    derivation.release();
    expect(await locking).toBe(true);
    expect(typeof (await storedPage(pageId)).lock?.byNote).toBe("string");
    expect(await s().openNote(noteId, passphrase)).toBe(true);
    expect(s().pages[pageId]).toMatchObject({
      title: "제목",
      plain: "비밀 본문",
    });
  });

  it("a note renamed while a reload opens its pages again keeps its new name", async () => {
    const { s, noteId } = await signedIn();
    await s().lockNote(noteId, passphrase);
    await s().openNote(noteId, passphrase);
    const decryption = holdNext("decrypt");
    const reloading = s().reload();
    await decryption.reached;
    await s().renameHolder(noteId, "새 이름");
    decryption.release();
    await reloading;
    expect(s().holders[noteId]!.name).toBe("새 이름");
  });

  it("a reload whose re-opening ran while the account signed out leaves every lock shut", async () => {
    const { s, noteId, pageId } = await signedIn();
    await s().lockNote(noteId, passphrase);
    expect(await s().openNote(noteId, passphrase)).toBe(true);
    // A page sealed through the note arrives (from another device) while the note is open.
    const noteKey = await openNoteLockKey(
      s().holders[noteId]!.lock!,
      passphrase,
    );
    const arrived = testPage({ id: "arrived", noteId, plain: "도착한 글" });
    const { lock } = await lockPageUnderNote(arrived, noteKey!, noteId);
    await localDb.pages.put({ ...arrived, lock, title: "", plain: "" });
    // The reload's first decryption waits until the sign-out has closed every lock.
    const decryption = holdNext("decrypt");
    const reloading = s().reload();
    await decryption.reached;
    await s().signOut();
    decryption.release();
    await reloading;
    expect(s().openPageLocks).toEqual({});
    expect(s().openNoteLocks).toEqual({});
    expect(s().pages["arrived"]!.plain).toBe("");
    expect(s().pages[pageId]!.plain).toBe("");
  });

  it("a note lock being taken off when the note closes stays on", async () => {
    const { s } = await signedIn();
    const emptyNote = await s().createNote("빈 노트");
    await s().lockNote(emptyNote, passphrase);
    await s().openNote(emptyNote, passphrase);
    const derivation = holdNext("deriveKey");
    const removing = s().removeNoteLock(emptyNote, passphrase);
    await derivation.reached;
    s().closeNote(emptyNote);
    derivation.release();
    expect(await removing).toBe(false);
    expect(s().holders[emptyNote]!.lock).not.toBeNull();
    expect((await localDb.holders.get(emptyNote))!.lock).not.toBeNull();
  });

  it("a note lock being taken off while another device wraps it anew stays on", async () => {
    const { s, noteId, pageId } = await signedIn();
    await s().lockNote(noteId, passphrase);
    await markedSynced(pageId);
    await s().reload();
    await s().openNote(noteId, passphrase);
    // The passphrase changed there: the same note key under a new wrap.
    const note = (await localDb.holders.get(noteId))!;
    const noteKey = await openNoteLockKey(note.lock!, passphrase);
    const byPass = await wrapLockKey(noteKey!, "new words");
    const later = note.updatedAt + 10;
    const derivation = holdNext("deriveKey");
    const removing = s().removeNoteLock(noteId, passphrase);
    await derivation.reached;
    const { written } = await mergePulled(
      [],
      [{ ...note, lock: { ...note.lock!, byPass }, updatedAt: later }],
    );
    await s().applyChanges(written);
    derivation.release();
    expect(await removing).toBe(false);
    expect((await localDb.holders.get(noteId))!.lock?.byPass).toEqual(byPass);
    expect((await storedPage(pageId)).lock).not.toBeNull();
  });

  it("opening a note keeps what is typed into its pages while each is written", async () => {
    const { s, noteId, pageId } = await signedIn();
    await s().lockNote(noteId, passphrase);
    const noteKey = (await openNoteLockKey(
      s().holders[noteId]!.lock!,
      passphrase,
    ))!;
    // Pages sealed with their titles still outside their bodies: opening moves each inside.
    const ids = ["outside-1", "outside-2"];
    for (const id of ids) {
      const page = testPage({ id, noteId, title: id, plain: `${id} 본문` });
      const { key, lock } = await lockPageUnderNote(page, noteKey, noteId);
      const body = await sealPageBody(id, key, {
        content: page.content,
        plain: page.plain,
      });
      await localDb.pages.put({ ...page, plain: "", lock: { ...lock, body } });
    }
    // And a page left in clear, sealed through the note when it opens.
    await localDb.pages.put({
      ...(await storedPage(pageId)),
      id: "left-in-clear",
      title: "맨 글",
      plain: "맨 본문",
      lock: null,
    });
    await s().reload();
    const firstWrite = holdNext("encrypt");
    const keyMaking = holdNext("generateKey");
    const opening = s().openNote(noteId, passphrase);
    await firstWrite.reached;
    s().setPageText("outside-2", "첫 쓰기 동안 쓴 글");
    firstWrite.release();
    await keyMaking.reached;
    s().setPageText("left-in-clear", "열쇠를 만드는 동안 쓴 글");
    keyMaking.release();
    expect(await opening).toBe(true);
    s().closeNote(noteId);
    expect(await s().openNote(noteId, passphrase)).toBe(true);
    expect(s().pages["outside-2"]!.plain).toBe("첫 쓰기 동안 쓴 글");
    expect(s().pages["left-in-clear"]!.plain).toBe("열쇠를 만드는 동안 쓴 글");
    expect(await storedInClear("동안 쓴 글")).toBe(false);
  });

  it("a page locked on its own while it moves into an open note stays as locked, and opens", async () => {
    const { s, noteId } = await signedIn();
    const otherNote = await s().createNote("다른 노트");
    const looseId = (await s().createPage(otherNote, "옮길 글"))!;
    s().setPageText(looseId, "따로 잠근 글");
    await s().lockNote(noteId, passphrase);
    await s().openNote(noteId, passphrase);
    const keyMaking = holdNext("generateKey");
    const moving = s().movePage(looseId, noteId);
    await keyMaking.reached;
    expect(await s().lockPage(looseId, passphrase)).toBe(true);
    keyMaking.release();
    await moving;
    expect(s().openPageLocks[looseId]).toBeUndefined();
    s().setPageTitle(looseId, "고친 제목");
    s().selectPage(null);
    expect(await s().openPage(looseId, passphrase)).toBe(true);
    expect(s().pages[looseId]!.plain).toBe("따로 잠근 글");
  });

  it("a page made in an open note that closes meanwhile is not made", async () => {
    const { s, noteId } = await signedIn();
    await s().lockNote(noteId, passphrase);
    await s().openNote(noteId, passphrase);
    const before = Object.keys(s().pages).length;
    // The new page's key is made while the note closes.
    const keyMaking = holdNext("generateKey");
    const creating = s().createPage(noteId, "새 글");
    await keyMaking.reached;
    s().closeNote(noteId);
    keyMaking.release();
    expect(await creating).toBeNull();
    expect(s().toast?.message).toBe(lockTexts.noteShut);
    expect(s().openPageLocks).toEqual({});
    expect(Object.keys(s().pages)).toHaveLength(before);
  });

  it("a page moved into an open note keeps what was typed while its key was made", async () => {
    const { s, noteId } = await signedIn();
    const otherNote = await s().createNote("다른 노트");
    const looseId = (await s().createPage(otherNote, "옮길 글"))!;
    await s().lockNote(noteId, passphrase);
    await s().openNote(noteId, passphrase);
    const keyMaking = holdNext("generateKey");
    const moving = s().movePage(looseId, noteId);
    await keyMaking.reached;
    s().setPageText(looseId, "옮기는 동안 쓴 글");
    keyMaking.release();
    await moving;
    expect(s().pages[looseId]).toMatchObject({
      noteId,
      plain: "옮기는 동안 쓴 글",
    });
    s().closeNote(noteId);
    expect(await s().openNote(noteId, passphrase)).toBe(true);
    expect(s().pages[looseId]!.plain).toBe("옮기는 동안 쓴 글");
    expect(await storedInClear("옮기는 동안 쓴 글")).toBe(false);
  });
});
