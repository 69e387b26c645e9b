// Page and note locks: sealing, opening, and what each lock stores.
import { beforeAll, describe, expect, it, vi } from "vitest";
import { emptyDoc } from "../model/doc.ts";
import type { PageLock } from "../model/records.ts";
import { testPage } from "../model/testing/testRows.ts";
import { generateVaultKey } from "./crypto.ts";
import {
  createNoteLock,
  createPageLock,
  emptyPassphraseMessage,
  lockPageUnderNote,
  noMasterKeyForLockMessage,
  openNoteLockKey,
  openPageBody,
  openPageLock,
  sealLockedPageForStorage,
  sealPageBody,
  stripLockedContent,
  unwrapPageKeyForNote,
  wrapPageKeyForNote,
} from "./locks.ts";
import { setMasterPublicKey } from "./masterWrap.ts";
import { deriveQuickly } from "./testing/cryptoSteps.ts";

// Passphrase wraps run a million PBKDF2 rounds.
vi.setConfig({ testTimeout: 60_000, hookTimeout: 60_000 });
// The round count is not what these tests are about: each derivation runs a few rounds.
deriveQuickly();

const passphrase = "correct horse battery";
const doc = {
  type: "doc",
  content: [{ type: "paragraph", content: [{ type: "text", text: "비밀" }] }],
};
const page = testPage({ id: "p1", title: "제목", content: doc, plain: "비밀" });

describe("page lock", () => {
  let made: { lock: PageLock; key: CryptoKey };
  beforeAll(async () => {
    setMasterPublicKey("");
    made = await createPageLock(page, passphrase, false);
  });

  it("opens with the passphrase under its own page id only", async () => {
    expect(made.lock.byPass).not.toBeNull();
    expect(made.lock.byMaster).toBeNull();
    expect(made.lock.byNote).toBeUndefined();
    expect(await openPageLock("p1", made.lock, passphrase)).toMatchObject({
      body: { content: doc, plain: "비밀" },
    });
    expect(await openPageLock("p1", made.lock, "wrong words")).toBeNull();
    expect(await openPageBody("p2", made.key, made.lock.body)).toBeNull();
  });

  it("refuses an empty passphrase and escrow without a master key", async () => {
    await expect(createPageLock(page, "", false)).rejects.toThrow(
      emptyPassphraseMessage,
    );
    await expect(createNoteLock(passphrase, true)).rejects.toThrow(
      noMasterKeyForLockMessage,
    );
  });

  it("is stored sealed: re-sealed with its key, emptied without", async () => {
    const open = { ...page, lock: made.lock };
    const closed = await sealLockedPageForStorage(open, null);
    expect(closed).toMatchObject({
      content: emptyDoc(),
      plain: "",
      title: "제목",
      lock: made.lock,
    });
    const resealed = await sealLockedPageForStorage(open, made.key);
    expect(resealed).toMatchObject({ content: emptyDoc(), plain: "" });
    expect(resealed.lock!.body).not.toBe(made.lock.body);
    expect(resealed.lock!.byPass).toBe(made.lock.byPass);
    expect(await openPageBody("p1", made.key, resealed.lock!.body)).toEqual({
      content: doc,
      plain: "비밀",
    });
    expect(await sealLockedPageForStorage(page, made.key)).toBe(page);
  });
});

describe("note lock", () => {
  it("opens its key with the passphrase only", async () => {
    const { lock, key } = await createNoteLock(passphrase, false);
    expect(await openNoteLockKey(lock, passphrase)).not.toBeNull();
    expect(await openNoteLockKey(lock, "wrong words")).toBeNull();
    const byNote = await wrapPageKeyForNote(key, key, "n1", "p1");
    expect(await unwrapPageKeyForNote(byNote, key, "n1", "p1")).not.toBeNull();
  });

  it("seals a page with its title and binds it to the note and the page", async () => {
    const noteKey = await generateVaultKey();
    const { key, lock } = await lockPageUnderNote(page, noteKey, "n1");
    expect(lock.byPass).toBeNull();
    expect(await openPageBody("p1", key, lock.body)).toEqual({
      content: doc,
      plain: "비밀",
      title: "제목",
    });
    const elsewhere: [string, string, CryptoKey][] = [
      ["n2", "p1", noteKey],
      ["n1", "p2", noteKey],
      ["n1", "p1", await generateVaultKey()],
    ];
    for (const [noteId, pageId, wrongKey] of elsewhere)
      expect(
        await unwrapPageKeyForNote(lock.byNote!, wrongKey, noteId, pageId),
      ).toBeNull();
    const stored = stripLockedContent({ ...page, lock });
    expect(stored).toMatchObject({ title: "", plain: "", content: emptyDoc() });
    const sealed = await sealLockedPageForStorage({ ...page, lock }, key);
    expect(sealed.title).toBe("");
    expect((await openPageBody("p1", key, sealed.lock!.body))?.title).toBe(
      "제목",
    );
  });

  it("opens a body without a title or content as the empty document", async () => {
    const key = await generateVaultKey();
    const body = await sealPageBody("p1", key, { plain: 3 } as never);
    expect(await openPageBody("p1", key, body)).toEqual({
      content: emptyDoc(),
      plain: "",
    });
  });
});
