// The store's account wiring and vault actions, with stand-in cloud services.
import "fake-indexeddb/auto";
import { Dexie } from "dexie";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { parkDbName } from "../model/accounts.ts";
import { localDb, TavrelDb } from "../model/db.ts";
import { BackendFailure } from "../model/failureText.ts";
import { dirtyRows, markPushed } from "../model/sync.ts";
import { setDeviceSecretProvider } from "../vault/deviceSecret.ts";
import {
  dropVaultKey,
  loadVaultKey,
  setAskEveryTime,
} from "../vault/keyManager.ts";
import { base64UrlEncode } from "../vault/encoding.ts";
import { memorySecretProvider } from "../vault/testing/fakes.ts";
import { readVaultMeta } from "../vault/vaultMeta.ts";
import {
  olderKeyRowMessage,
  vaultAlreadySetUpMessage,
} from "../vault/vaultFlows.ts";
import type { WrappedKeys } from "../vault/wrappedKeys.ts";
import { accountTexts } from "./account.ts";
import type { AppStore } from "./appStore.ts";
import { deriveQuickly } from "../vault/testing/cryptoSteps.ts";
import type { StoreUser } from "./services.ts";
import { passphraseKeyRow, gate, standInServices } from "./testing/standIns.ts";

// Set-up and rotation wrap the vault key with a million PBKDF2 rounds.
vi.setConfig({ testTimeout: 60_000 });
// The round count is not what these tests are about: each derivation runs a few rounds.
deriveQuickly();

const passphrase = "vault words";
const userA = { id: "user-a", email: null, name: null };
const userB = { id: "user-b", email: null, name: null };

async function started(
  rows: Record<string, WrappedKeys | null>,
  user: StoreUser | null,
) {
  const setup = standInServices(rows);
  setup.auth.user = user;
  await setup.store.getState().init();
  return { ...setup, s: () => setup.store.getState() };
}

/**
 * Resolves once the account work queued so far has run: a recovery code is not reissued without a
 * key, so the queued call changes nothing.
 */
async function queueIdle(s: () => { reissueRecovery(): Promise<unknown> }) {
  await s().reissueRecovery();
}

const deviceSecret = base64UrlEncode(new Uint8Array(32).fill(7));

/**
 * Waits until `signal` settles or the event loop has turned `turns` times, whichever is first: a
 * step that may rightly never come before the test lets it, counted in turns rather than time.
 */
async function settledOrTurns(signal: Promise<void>, turns: number) {
  let settled = false;
  void signal.then(() => (settled = true));
  for (let turn = 0; turn < turns && !settled; turn++)
    await new Promise((resolve) => setImmediate(resolve));
}

beforeEach(async () => {
  dropVaultKey();
  setDeviceSecretProvider(null);
  for (const name of await Dexie.getDatabaseNames())
    if (name !== localDb.name) await Dexie.delete(name);
  await Promise.all(localDb.tables.map((table) => table.clear()));
});

describe("vault actions", () => {
  it("answer without an account as the store promises", async () => {
    const { s } = await started({}, null);
    expect(s().syncStatus).toBe("signed-out");
    expect(await s().enableEncryption(passphrase, true, false)).toBeNull();
    expect(s().toast).toMatchObject({
      message: accountTexts.signInFirstToEnable,
      tone: "warn",
    });
    s().dismissToast(s().toast!.id);
    expect(await s().unlockEncryption({ passphrase })).toBe("failed");
    expect(await s().changeEncryptionPassphrase(passphrase, "x")).toBe(
      "failed",
    );
    expect(await s().setMasterRecovery(true)).toBe(false);
    expect(await s().rotateEncryptionKey(passphrase, false)).toEqual({
      ok: false,
      reason: "no-keys",
    });
    expect(await s().reissueRecovery()).toBeNull();
    await s().reuploadAll();
    expect(s().toast?.message).toBe(accountTexts.signInFirstToReupload);
  });

  it("set up, refuse a second set-up, lock and unlock this device", async () => {
    const { s, engine, adapterFor } = await started({}, userA);
    expect(s()).toMatchObject({ vaultStatus: "off", user: userA });
    const noteId = await s().createNote("노트");
    await s().createPage(noteId, "글");
    const recovery = await s().enableEncryption(passphrase, true, false);
    expect(recovery).toMatch(/^[A-Z2-7]{4}(-[A-Z2-7]{4}){7}$/);
    expect(s()).toMatchObject({
      vaultStatus: "open",
      vaultLockReason: null,
      masterRecovery: false,
      toast: { message: accountTexts.enabled(1), tone: "info" },
    });
    expect(engine().adapter).toBe(adapterFor(userA));

    expect(await s().enableEncryption(passphrase, true, false)).toBeNull();
    expect(s().toast).toMatchObject({
      message: accountTexts.enableFailed + vaultAlreadySetUpMessage,
      tone: "error",
    });

    await s().lockThisDevice();
    expect(s()).toMatchObject({
      vaultStatus: "locked",
      vaultLockReason: "no-key",
      syncStatus: "signed-out",
    });
    expect(engine().adapter).toBeNull();
    expect(await readVaultMeta("vault.key")).toBeNull();
    expect(await s().setMasterRecovery(true)).toBe(false);
    expect(s().toast?.message).toBe(accountTexts.openDeviceFirst);

    const toastBefore = s().toast;
    expect(await s().unlockEncryption({ passphrase: "wrong words" })).toBe(
      "wrong",
    );
    expect(s().toast).toBe(toastBefore);
    adapterFor(userA).failReads = true;
    expect(await s().unlockEncryption({ passphrase })).toBe("unreachable");
    expect(s().toast).toMatchObject({
      message:
        accountTexts.unlockFailed +
        "열쇠 읽기 실패: 서버에 연결하지 못했습니다",
      tone: "error",
    });
    adapterFor(userA).failReads = false;
    expect(await s().unlockEncryption({ recovery: recovery! })).toBe("done");
    expect(s().vaultStatus).toBe("open");
    expect(await s().rotateEncryptionKey("wrong words", false)).toEqual({
      ok: false,
      reason: "passphrase",
    });
  });

  it("rotation marks every row again only after the cycle in flight has ended", async () => {
    const { s, engine, adapterFor } = await started(
      { [userA.id]: await passphraseKeyRow(userA.id, passphrase) },
      userA,
    );
    await s().unlockEncryption({ passphrase });
    const noteId = await s().createNote("노트");
    await s().createPage(noteId, "글");
    const oldKey = adapterFor(userA).vaultKey;
    // A cycle has read the dirty rows and pushed them under the old key; it marks them next.
    const pushed = await dirtyRows();
    const cycleEnds = gate();
    engine().inFlight = cycleEnds.promise.then(() =>
      markPushed(pushed.pages, pushed.holders),
    );
    const flush = engine().flush.bind(engine());
    engine().flush = () => {
      cycleEnds.release();
      return flush();
    };
    const result = await s().rotateEncryptionKey(passphrase, false);
    expect(result.ok).toBe(true);
    expect(adapterFor(userA).vaultKey).not.toBe(oldKey);
    const rows = await localDb.pages.toArray();
    expect(rows.map((row) => row.dirty)).toEqual([1]);
    expect((await localDb.holders.toArray()).every((h) => h.dirty === 1)).toBe(
      true,
    );
    expect(s().toast?.message).toBe(accountTexts.rotated(1));
  });
});

describe("account wiring", () => {
  it("signs out locally when the session is gone, keeping the rows", async () => {
    const setup = standInServices({});
    setup.auth.session = false;
    setup.auth.user = userA;
    await setup.store.getState().init();
    const s = setup.store.getState;
    expect(s()).toMatchObject({
      user: null,
      vaultStatus: "unknown",
      toast: { message: accountTexts.forcedSignOut, tone: "warn" },
    });
    expect(setup.auth.calls).toEqual(["local"]);
  });

  it("decides the vault at sign-in: open, open offline, a stale key forgotten so that no start opens with it", async () => {
    const row = await passphraseKeyRow(userA.id, passphrase, { epoch: 1 });
    const first = await started({ [userA.id]: row }, userA);
    await first.s().unlockEncryption({ passphrase, remember: true });

    dropVaultKey();
    const open = await started({ [userA.id]: row }, userA);
    expect(open.s()).toMatchObject({ vaultStatus: "open", toast: null });
    expect(open.engine().adapter).toBe(open.adapterFor(userA));

    dropVaultKey();
    const offline = standInServices({ [userA.id]: row });
    offline.auth.user = userA;
    offline.adapterFor(userA).failReads = true;
    await offline.store.getState().init();
    expect(offline.store.getState()).toMatchObject({
      vaultStatus: "open",
      toast: null,
    });

    // The row says another device replaced the key: this device forgets it.
    dropVaultKey();
    const stale = await started({ [userA.id]: { ...row, epoch: 2 } }, userA);
    expect(stale.s()).toMatchObject({
      vaultStatus: "locked",
      vaultLockReason: "stale",
      toast: { message: accountTexts.staleKey, tone: "warn" },
    });
    expect(stale.engine().adapter).toBeNull();
    expect(await readVaultMeta("vault.key")).toBeNull();

    // The next start cannot reach the server: the vault stays locked, nothing is sealed.
    const unreachable = standInServices({ [userA.id]: row });
    unreachable.auth.user = userA;
    unreachable.adapterFor(userA).failReads = true;
    await unreachable.store.getState().init();
    expect(unreachable.store.getState()).toMatchObject({
      vaultStatus: "locked",
      vaultLockReason: "offline",
      toast: { message: accountTexts.unreachable, tone: "warn" },
    });
    expect(unreachable.adapterFor(userA).vaultKey).toBeNull();
    expect(unreachable.engine().adapter).toBeNull();
  });

  it("keeps this device's key when the server puts an older key row back, and will not unlock from it", async () => {
    const row = await passphraseKeyRow(userA.id, passphrase, { epoch: 2 });
    const first = await started({ [userA.id]: row }, userA);
    await first.s().unlockEncryption({ passphrase, remember: true });

    dropVaultKey();
    const older = await started({ [userA.id]: { ...row, epoch: 1 } }, userA);
    expect(older.s()).toMatchObject({
      vaultStatus: "open",
      vaultLockReason: null,
      toast: { message: olderKeyRowMessage, tone: "warn" },
    });
    expect(older.engine().adapter).toBe(older.adapterFor(userA));
    expect(await readVaultMeta("vault.key")).not.toBeNull();

    await older.s().lockThisDevice();
    expect(
      await older.s().unlockEncryption({ passphrase, remember: true }),
    ).toBe("older");
    expect(older.s()).toMatchObject({
      vaultStatus: "locked",
      toast: {
        message: accountTexts.unlockFailed + olderKeyRowMessage,
        tone: "error",
      },
    });
    expect(await loadVaultKey()).toBeNull();
  });

  it("signs the other sessions out, and warns when the sign-in ends elsewhere", async () => {
    const { s, auth } = await started({}, userA);
    expect(auth.calls).toEqual(["others"]);
    auth.announce(null);
    expect(s()).toMatchObject({
      user: null,
      toast: { message: accountTexts.signInEnded, tone: "warn" },
    });
    await queueIdle(s);
    expect(s().vaultStatus).toBe("unknown");
  });

  it("checks the session at once when the engine reports it ended", async () => {
    const { s, auth, engine } = await started({}, userA);
    auth.session = false;
    engine().events.onSessionEnded?.();
    await vi.waitFor(() => expect(s().user).toBeNull());
    expect(s().toast?.message).toBe(accountTexts.forcedSignOut);
  });

  it("a vault action the backend refused for an ended session says so in Korean and signs out", async () => {
    const { s, auth, adapterFor } = await started(
      { [userA.id]: await passphraseKeyRow(userA.id, passphrase) },
      userA,
    );
    adapterFor(userA).fetchWrappedKeys = () =>
      Promise.reject(
        new BackendFailure("열쇠 읽기 실패", "JWT session has ended", "", 401),
      );
    auth.session = false;
    expect(await s().changeEncryptionPassphrase(passphrase, "new words")).toBe(
      "failed",
    );
    expect(s().toast?.message).toBe(
      accountTexts.changeFailed + "열쇠 읽기 실패: 로그인이 끝났습니다",
    );
    await vi.waitFor(() => expect(s().user).toBeNull());
  });

  it("checks the session every 30 seconds and signs out when it is gone", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    try {
      const { s, auth } = await started({}, userA);
      auth.session = null;
      vi.advanceTimersByTime(30_000);
      await queueIdle(s);
      expect(s().user).toEqual(userA);
      auth.session = false;
      vi.advanceTimersByTime(30_000);
      await vi.waitFor(() => expect(s().user).toBeNull());
      expect(s().toast?.message).toBe(accountTexts.forcedSignOut);
      expect(auth.calls).toEqual(["others", "local"]);
      // Signed out, the device asks nothing more.
      auth.calls.length = 0;
      vi.advanceTimersByTime(60_000);
      expect(auth.calls).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("reports the engine's statuses and conflict copies", async () => {
    const { s, engine } = await started({}, null);
    engine().events.onStatus("error", { error: "밀기 실패: x" });
    engine().events.onStatus("error");
    expect(s().syncError).toBe("밀기 실패: x");
    engine().events.onStatus("idle", { lastSyncedAt: 5 });
    expect(s()).toMatchObject({
      syncStatus: "idle",
      syncError: null,
      lastSyncedAt: 5,
    });
    engine().events.onConflicts([{} as never, {} as never]);
    expect(s().toast?.message).toBe(accountTexts.conflicts(2));
  });
});

describe("one vault operation at a time", () => {
  /** A device secret provider that answers only once released. */
  function heldSecret() {
    const inner = memorySecretProvider(deviceSecret);
    const held = gate();
    const asked = gate();
    setDeviceSecretProvider({
      get: async () => {
        asked.release();
        await held.promise;
        return inner.get();
      },
      clear: () => inner.clear(),
    });
    return { inner, asked: asked.promise, release: held.release };
  }

  it.each([
    [
      "a lock of this device",
      (s: () => AppStore) => s().lockThisDevice(),
      { vaultStatus: "locked", askEveryTime: false },
    ],
    [
      "'ask every time' chosen on the settings",
      () => setAskEveryTime(true),
      { vaultStatus: "open", askEveryTime: true },
    ],
  ])(
    "%s during an unlock leaves no copy of the key",
    async (_name, meanwhile, after) => {
      const { s } = await started(
        { [userA.id]: await passphraseKeyRow(userA.id, passphrase) },
        userA,
      );
      const secret = heldSecret();
      const unlocking = s().unlockEncryption({ passphrase, remember: true });
      await secret.asked;
      const changing = meanwhile(s);
      secret.release();
      await Promise.all([unlocking, changing]);
      expect({
        vaultStatus: s().vaultStatus,
        askEveryTime: await readVaultMeta("vault.askEveryTime"),
      }).toEqual(after);
      expect(await readVaultMeta("vault.key")).toBeNull();
      dropVaultKey();
      expect(await loadVaultKey()).toBeNull();
    },
  );

  it("a switch to another account during an unlock keeps the key with its account", async () => {
    const { s, auth } = await started(
      {
        [userA.id]: await passphraseKeyRow(userA.id, passphrase, { epoch: 3 }),
        [userB.id]: await passphraseKeyRow(userB.id, "b words"),
      },
      userA,
    );
    const secret = heldSecret();
    const unlocking = s().unlockEncryption({ passphrase, remember: true });
    await secret.asked;
    auth.announce(userB);
    secret.release();
    expect(await unlocking).toBe("failed");
    await queueIdle(s);
    expect(s().toast?.message).toBe(accountTexts.accountSwitched);
    expect(s().vaultStatus).toBe("locked");
    expect(s().vaultLockReason).toBe("no-key");
    expect(await readVaultMeta("vault.key")).toBeNull();
    expect(await readVaultMeta("vault.epoch")).toBeNull();
    const parked = new TavrelDb(parkDbName(userA.id));
    expect((await parked.meta.get("vault.epoch"))?.value).toBe(3);
    expect((await parked.meta.get("vault.key"))?.value).toBeTruthy();
    parked.close();
  });

  it("'remember on this device' ticked while another account takes the device keeps the key with its account", async () => {
    const { s, auth, adapterFor } = await started(
      {
        [userA.id]: await passphraseKeyRow(userA.id, passphrase),
        [userB.id]: await passphraseKeyRow(userB.id, "b words"),
      },
      userA,
    );
    await s().unlockEncryption({ passphrase, remember: false });
    expect(await readVaultMeta("vault.key")).toBeNull();
    const readB = gate();
    const adapterB = adapterFor(userB);
    const fetchB = adapterB.fetchWrappedKeys.bind(adapterB);
    adapterB.fetchWrappedKeys = () => {
      readB.release();
      return fetchB();
    };

    const secret = heldSecret();
    const remembering = s().setAskEveryTime(false);
    await secret.asked;
    auth.announce(userB);
    // Unqueued, the switch would run to B's key row while the secret is held; queued, it waits.
    await settledOrTurns(readB.promise, 1_000);
    secret.release();
    await remembering;
    await queueIdle(s);

    expect(s()).toMatchObject({
      user: userB,
      vaultStatus: "locked",
      vaultLockReason: "no-key",
    });
    expect(await readVaultMeta("vault.key")).toBeNull();
    expect(await readVaultMeta("vault.askEveryTime")).toBe(false);
    const parked = new TavrelDb(parkDbName(userA.id));
    expect((await parked.meta.get("vault.key"))?.value).toBeTruthy();
    parked.close();
  });

  it("text typed just before another account takes the device stays with the account it was typed in", async () => {
    const { s, auth } = await started({}, userA);
    const noteId = await s().createNote("A의 노트");
    const pageId = (await s().createPage(noteId, "A의 글"))!;
    await s().signOut();
    s().setPageText(pageId, "A가 방금 쓴 글");
    auth.announce(userB);
    await queueIdle(s);
    expect(s().toast?.message).toBe(accountTexts.accountSwitched);
    expect(s().pages[pageId]).toBeUndefined();
    expect(JSON.stringify(await localDb.pages.toArray())).not.toContain(
      "A가 방금 쓴 글",
    );

    await s().signOut();
    auth.announce(userA);
    await queueIdle(s);
    expect(s().pages[pageId]?.plain).toBe("A가 방금 쓴 글");
  });

  it("text typed while another account takes the device goes with the account it was typed in", async () => {
    const { s, auth } = await started({}, userA);
    const noteId = await s().createNote("A의 노트");
    const pageId = (await s().createPage(noteId, "A의 글"))!;
    await s().signOut();
    // The switch is held with A's rows parked, as the device is about to become B's.
    const reached = gate();
    const held = gate();
    const put = localDb.meta.put.bind(localDb.meta);
    const spy = vi.spyOn(localDb.meta, "put").mockImplementation((row, key) => {
      const ownerB = row.key === "sync.ownerUserId" && row.value === userB.id;
      if (ownerB) reached.release();
      return Dexie.Promise.resolve(ownerB ? held.promise : undefined).then(() =>
        put(row, key),
      );
    });
    try {
      auth.announce(userB);
      await reached.promise;
      // One write starts during the switch, and one is still waiting when the switch ends.
      s().setPageText(pageId, "A가 바뀌는 동안 쓴 글");
      const flushed = s().syncNow();
      s().setPageText(pageId, "A가 바뀌는 동안 더 쓴 글");
      const renamed = s().renameHolder(noteId, "A가 바꾼 이름");
      held.release();
      await Promise.all([flushed, renamed]);
      await queueIdle(s);
    } finally {
      spy.mockRestore();
    }
    expect(s().toast?.message).toBe(accountTexts.accountSwitched);
    expect(s().pages[pageId]).toBeUndefined();
    expect(s().holders[noteId]).toBeUndefined();
    const onDevice = JSON.stringify([
      await localDb.pages.toArray(),
      await localDb.holders.toArray(),
    ]);
    expect(onDevice).not.toContain("A의");
    expect(onDevice).not.toContain("A가");

    await s().signOut();
    auth.announce(userA);
    await queueIdle(s);
    expect(s().pages[pageId]?.plain).toBe("A가 바뀌는 동안 더 쓴 글");
    expect(s().holders[noteId]?.name).toBe("A가 바꾼 이름");
  });

  it("a sign-in decision overtaken by a switch does not judge the next account's key", async () => {
    const provider = memorySecretProvider(deviceSecret);
    setDeviceSecretProvider(provider);
    const rows = {
      [userA.id]: await passphraseKeyRow(userA.id, passphrase, { epoch: 1 }),
      [userB.id]: await passphraseKeyRow(userB.id, "b words", { epoch: 5 }),
    };
    // B opened this device before A did: B's key (epoch 5) is parked.
    const first = await started(rows, userB);
    await first.s().unlockEncryption({ passphrase: "b words", remember: true });
    first.auth.announce(userA);
    await queueIdle(first.s);
    await first.s().unlockEncryption({ passphrase, remember: true });
    first.auth.announce(null);
    await queueIdle(first.s);

    // After a restart A signs in; its decision waits on the server while B takes the device.
    dropVaultKey();
    const restarted = await started(rows, null);
    const serverAnswers = gate();
    const adapterA = restarted.adapterFor(userA);
    const fetchA = adapterA.fetchWrappedKeys.bind(adapterA);
    adapterA.fetchWrappedKeys = async () => {
      await serverAnswers.promise;
      return fetchA();
    };
    restarted.auth.announce(userA);
    restarted.auth.announce(userB);
    serverAnswers.release();
    await queueIdle(restarted.s);
    expect(restarted.s()).toMatchObject({ user: userB, vaultStatus: "open" });
    expect(await readVaultMeta("vault.epoch")).toBe(5);
    expect(await readVaultMeta("vault.key")).toBeTruthy();
    expect(provider.secret).toBe(deviceSecret);
  });
});
