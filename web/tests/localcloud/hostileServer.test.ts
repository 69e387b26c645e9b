// The vault against a server that writes what it likes into the account's key row, rows and
// objects through the account's own token, on the real local cloud. Each hostile case ends with
// nothing adopted or deleted, no lock taken off, no plaintext stored or shown, and the device
// opening with its passphrase against the honest row; the honest paths beside them still work.
import "fake-indexeddb/auto";
import { randomUUID } from "node:crypto";
import { copyFile } from "node:fs/promises";
import { join } from "node:path";
import { createClient } from "@supabase/supabase-js";
import WebSocket from "ws";
import {
  afterAll,
  beforeAll,
  beforeEach,
  describe,
  expect,
  test,
  vi,
} from "vitest";
import { CloudAdapter, unopenedObjectText } from "../../cloud/cloudAdapter.ts";
import { SyncEngine } from "../../cloud/syncEngine.ts";
import { attachmentObjectPath, keysFromRow } from "../../cloud/cloudRows.ts";
import { pageToRow, rowBody } from "../../cloud/rowMapping.ts";
import {
  blobsToUpload,
  replaceAttachmentBytes,
  storeUploadedPath,
} from "../../model/attachments.ts";
import { localDb } from "../../model/db.ts";
import type { AttachmentRecord, PageRecord } from "../../model/records.ts";
import { dirtyRows, mergePulled } from "../../model/sync.ts";
import { testAttachment, testPage } from "../../model/testing/testRows.ts";
import { accountTexts } from "../../store/account.ts";
import { docFromPlainText } from "../../store/library.ts";
import { createAppStore } from "../../store/appStore.ts";
import { lockTexts } from "../../store/lockActions.ts";
import type { StoreCloudAdapter } from "../../store/services.ts";
import { gate } from "../../store/testing/standIns.ts";
import {
  base64UrlDecode,
  base64UrlEncode,
  exportRawKey,
  generateVaultKey,
  importRawKey,
  sealJson,
  unwrapKeyWithPassphrase,
} from "../../vault/crypto.ts";
import { setDeviceSecretProvider } from "../../vault/deviceSecret.ts";
import {
  dropVaultKey,
  forgetVaultKey,
  loadVaultKey,
} from "../../vault/keyManager.ts";
import { proveKeyRow } from "../../vault/keyRowProof.ts";
import { createPageLock, sealLockedPageForStorage } from "../../vault/locks.ts";
import {
  masterKeyAlgorithm,
  setMasterPublicKey,
  wrapKeyForMaster,
} from "../../vault/masterWrap.ts";
import { decideSignInVaultStatus } from "../../vault/signInVaultStatus.ts";
import { deriveQuickly, holdNext } from "../../vault/testing/cryptoSteps.ts";
import {
  masterKeyPair,
  memorySecretProvider,
} from "../../vault/testing/fakes.ts";
import {
  olderKeyRowMessage,
  readMasterRecovery,
  reissueRecoveryCode,
  rotateVaultKey,
  setMasterRecoveryWrap,
  setUpVault,
  unlockVaultWithPassphrase,
  unlockVaultWithRecovery,
  unverifiedKeyRowMessage,
} from "../../vault/vaultFlows.ts";
import { readVaultMeta, writeVaultMeta } from "../../vault/vaultMeta.ts";
import type { WrappedKeys } from "../../vault/wrappedKeys.ts";
import { localCloudForFile } from "./fixture";
import { makeClient, signIn, type SignedIn } from "./server";

// The round count of passphrase derivations is not what these cases are about.
deriveQuickly();

const fx = localCloudForFile();
const passphrase = "vault words of the account";
const bucket = "note-attachments";
const farFuture = 9_000_000_000_000;

/** One account and this device's library on it, as the honest server holds them. */
interface Account {
  who: SignedIn;
  adapter: CloudAdapter;
  key: CryptoKey;
  recovery: string;
  pageBody: string;
  page: PageRecord;
  /** The page's envelope as an older app sealed it before the lock, without the sealed head. */
  headlessBeforeLock: string;
  fileBytes: Uint8Array;
  attachment: AttachmentRecord;
}

const rawOf = async (key: CryptoKey | null) =>
  key ? base64UrlEncode(await exportRawKey(key)) : null;

async function keyRow(account: Account) {
  const { data, error } = await account.who.client
    .from("user_keys")
    .select("*")
    .eq("user_id", account.who.user.id)
    .single();
  if (error) throw error;
  return data as Record<string, unknown>;
}

/** The server's own write into the account's key row, past every check of the app. */
async function writeKeyRow(account: Account, changes: Record<string, unknown>) {
  const { error } = await account.who.client
    .from("user_keys")
    .update(changes)
    .eq("user_id", account.who.user.id);
  if (error) throw error;
}

async function writeRow(
  account: Account,
  table: string,
  id: string,
  changes: Record<string, unknown>,
) {
  const { error } = await account.who.client
    .from(table)
    .update(changes)
    .eq("id", id);
  if (error) throw error;
}

async function storedEnvelope(account: Account, table: string, id: string) {
  const { data, error } = await account.who.client
    .from(table)
    .select("enc")
    .eq("id", id)
    .single();
  if (error) throw error;
  return (data as { enc: string }).enc;
}

async function pullIntoDevice({ adapter }: Pick<Account, "adapter">) {
  const pulled = await adapter.pull(null, 200);
  await mergePulled(pulled.pages, pulled.holders, pulled.attachments);
}

/** A fresh account with a vault, a locked page and a file, all on this device and the server. */
async function newAccount(remember: boolean): Promise<Account> {
  dropVaultKey();
  await Promise.all(localDb.tables.map((table) => table.clear()));
  setDeviceSecretProvider(memorySecretProvider());
  const who = await signIn(fx.cloud, `vault-${randomUUID()}@example.com`);
  const adapter = new CloudAdapter(who.client, who.user.id);
  const { key, recovery } = await setUpVault(adapter, passphrase, remember);
  adapter.setVaultKey(key);

  const pageBody = `잠글 본문 ${randomUUID()}`;
  const open = testPage({
    id: randomUUID(),
    plain: pageBody,
    updatedAt: 1_000,
    syncedAt: 1_000,
  });
  await adapter.push({ pages: [open], holders: [], attachments: [] });
  const headlessBeforeLock = await sealJson(
    rowBody(pageToRow(open, who.user.id)),
    key,
    `note:${open.id}`,
  );
  const { lock, key: pageKey } = await createPageLock(open, "잠금말", false);
  const locked = await sealLockedPageForStorage(
    { ...open, lock, updatedAt: 2_000, syncedAt: 2_000 },
    pageKey,
  );
  await adapter.push({ pages: [locked], holders: [], attachments: [] });

  // A user's file that reads as a row: its bytes as a row envelope would delete the attachment.
  const fileBytes = new TextEncoder().encode(
    JSON.stringify({
      name: "내보낸 설정.json",
      sealed_head: {
        created_at: 1,
        updated_at: farFuture,
        deleted_at: farFuture,
        tombstone: true,
      },
    }),
  );
  const withBytes = testAttachment({
    id: randomUUID(),
    pageId: open.id,
    blob: new Blob([fileBytes]),
    storagePath: null,
  });
  const attachment = {
    ...withBytes,
    storagePath: await adapter.uploadBlob(withBytes),
  };
  await adapter.push({ pages: [], holders: [], attachments: [attachment] });
  await pullIntoDevice({ adapter });
  await localDb.attachments.update(attachment.id, { blob: withBytes.blob });
  return {
    who,
    adapter,
    key,
    recovery,
    pageBody,
    page: locked,
    headlessBeforeLock,
    fileBytes,
    attachment,
  };
}

/** What the device holds of the vault and the library. */
async function deviceState(account: Account) {
  const page = await localDb.pages.get(account.page.id);
  const attachment = await localDb.attachments.get(account.attachment.id);
  return {
    key: await rawOf(await loadVaultKey()),
    epoch: await readVaultMeta("vault.epoch"),
    mark: await readVaultMeta("vault.epochMark"),
    keyMark: await readVaultMeta("vault.keyMark"),
    pageLocked: page?.lock !== null && page?.lock !== undefined,
    attachmentLive: attachment?.tombstone === 0,
    fileBytes: attachment?.blob
      ? base64UrlEncode(new Uint8Array(await attachment.blob.arrayBuffer()))
      : null,
  };
}

const vaultRecords = [
  "vault.key",
  "vault.epoch",
  "vault.epochMark",
  "vault.keyMark",
];

/** This device's vault records, kept aside while another device of the account acts. */
async function asAnotherDevice<T>(act: () => Promise<T>): Promise<T> {
  const kept = await Promise.all(
    vaultRecords.map((name) => readVaultMeta(name)),
  );
  const result = await act();
  await Promise.all(
    vaultRecords.map((name, i) =>
      kept[i] === null
        ? localDb.meta.delete(name)
        : writeVaultMeta(name, kept[i]),
    ),
  );
  dropVaultKey();
  return result;
}

/** A new device of the account: it has no vault records of its own. */
function asNewDevice<T>(act: () => Promise<T>): Promise<T> {
  return asAnotherDevice(async () => {
    dropVaultKey();
    await localDb.meta.bulkDelete(vaultRecords);
    return act();
  });
}

let buildMaster: { publicKeyText: string; privateKey: CryptoKey };
beforeAll(async () => {
  buildMaster = await masterKeyPair();
});
beforeEach(() => setMasterPublicKey(buildMaster.publicKeyText));
afterAll(() => setMasterPublicKey(""));

/**
 * The device's app store, signed in to the account over `adapter` (the account's own), with an
 * engine that only records the adapter it was handed, or with the real sync engine.
 */
async function appOn(
  account: Account,
  adapter: StoreCloudAdapter = account.adapter,
  engine: "recording" | "real" = "recording",
) {
  const user = { id: account.who.user.id, email: null, name: null };
  let syncing: StoreCloudAdapter | null = null;
  let real: SyncEngine | null = null;
  const store = createAppStore({
    auth: {
      isBackendConfigured: () => true,
      currentUser: async () => user,
      onUserChange: () => () => {},
      checkSession: async () => true,
      signOutOthers: async () => {},
      signOutLocal: async () => {},
      signOutEverywhere: async () => {},
    },
    makeCloudAdapter: () => adapter,
    makeSyncEngine: (events) => {
      if (engine === "real") real = new SyncEngine(events);
      return {
        async setAdapter(next, status = "signed-out") {
          syncing = next;
          if (real) await real.setAdapter(next as CloudAdapter | null, status);
          else events.onStatus(next ? "idle" : status);
        },
        requestSync: () => real?.requestSync(),
        syncNow: async () => real?.syncNow(),
        flush: async () => real?.flush(),
      };
    },
  });
  await store.getState().init();
  return {
    s: () => store.getState(),
    /** The adapter the sync engine was handed: the only road by which rows leave sealed. */
    syncing: () => syncing,
    /** The page closes: its engine stops. */
    close: async () => {
      await real?.setAdapter(null);
    },
  };
}
type App = Awaited<ReturnType<typeof appOn>>;

/** The account's adapter as seen from a start whose server cannot be reached. */
function unreachable(account: Account): CloudAdapter {
  const client = makeClient({ url: "http://127.0.0.1:1", anonKey: "none" });
  return new CloudAdapter(client, account.who.user.id);
}

/** The account's adapter whose key-row reads the server answers only when the test lets it. */
function lateKeyRow(account: Account) {
  let ask = () => {};
  const asked = new Promise<void>((resolve) => (ask = resolve));
  const answer = gate();
  const client = createClient(fx.cloud.url, fx.cloud.anonKey, {
    accessToken: async () => account.who.session.access_token,
    realtime: { transport: WebSocket as never },
    global: {
      fetch: async (input, init) => {
        const url = input instanceof Request ? input.url : String(input);
        if (url.includes("/rest/v1/user_keys")) {
          ask();
          await answer.promise;
        }
        return fetch(input, init);
      },
    },
  });
  return {
    adapter: new CloudAdapter(client, account.who.user.id),
    asked,
    answer: answer.release,
  };
}

/** A page written in a note of the app's store; its id and the note's. */
async function notePage(app: App, text: string) {
  const noteId = await app.s().createNote(`노트 ${randomUUID()}`);
  const pageId = (await app.s().createPage(noteId, "제목"))!;
  app.s().setPageText(pageId, text);
  return { noteId, pageId };
}

/** Every lock on the device that carries a master wrap. */
async function escrowedLocks(): Promise<string[]> {
  const rows = [
    ...(await localDb.pages.toArray()),
    ...(await localDb.holders.toArray()),
  ];
  return rows.filter((row) => row.lock?.byMaster).map((row) => row.id);
}

/** The key the master wrap in the row opens, as the operator holding the master key opens it. */
async function operatorOpens(row: Record<string, unknown>): Promise<CryptoKey> {
  const wrap = keysFromRow(row).byMaster!;
  const raw = await crypto.subtle.decrypt(
    masterKeyAlgorithm,
    buildMaster.privateKey,
    base64UrlDecode(wrap.ct),
  );
  return importRawKey(new Uint8Array(raw));
}

/** The account's rows as a device holding `key` reads them: what opens, by id. */
async function readWith(account: Account, key: CryptoKey) {
  const reader = new CloudAdapter(account.who.client, account.who.user.id);
  reader.setVaultKey(key);
  const pulled = await reader.pull(null, 200);
  const byId = <R extends { id: string }>(rows: R[]) =>
    new Map(rows.map((row) => [row.id, row]));
  return {
    reader,
    pages: byId(pulled.pages),
    holders: byId(pulled.holders),
    attachments: byId(pulled.attachments),
  };
}

/** Another device of the account, holding `key`, sends its versions of the pages. */
async function writeWith(
  account: Account,
  key: CryptoKey,
  pages: PageRecord[],
) {
  const writer = new CloudAdapter(account.who.client, account.who.user.id);
  writer.setVaultKey(key);
  await writer.push({ pages, holders: [], attachments: [] });
}

/** Cycles of the app's real engine until nothing waits to go up, rows or bytes. */
async function settledSync(app: App) {
  for (let cycle = 0; cycle < 5; cycle++) {
    await app.s().syncNow();
    const dirty = await dirtyRows();
    const waiting =
      dirty.pages.length + dirty.holders.length + dirty.attachments.length;
    if (waiting + (await blobsToUpload()).length === 0) return;
  }
  throw new Error("rows still wait to go up after five cycles");
}

/** This device's vault records as they are now, to put back as a closed page would leave them. */
async function vaultRecordsNow() {
  return (await localDb.meta.toArray()).filter((row) =>
    row.key.startsWith("vault."),
  );
}

async function putBackVaultRecords(records: { key: string; value: unknown }[]) {
  await localDb.transaction("rw", localDb.meta, async () => {
    await localDb.meta.filter((row) => row.key.startsWith("vault.")).delete();
    await localDb.meta.bulkPut(records);
  });
}

/** The key the account's row wraps under the passphrase: the account's current key. */
async function rowKey(account: Account) {
  return unwrapKeyWithPassphrase(
    keysFromRow(await keyRow(account)).byPass!,
    passphrase,
  );
}

interface Case {
  name: string;
  /** The device keeps its key between starts (else it asks every time). */
  remember: boolean;
  /** History before the server acts, on this device or another device of the account. */
  before?: (account: Account) => Promise<void>;
  /** What a hostile server does before the device acts (some act again while it does). */
  server?: (account: Account) => Promise<void>;
  /** An honest path: the device ends on the account's current key, which it answers. */
  honest?: true;
  /** The device finds its key stale and forgets it: copy and epoch go, its marks stay. */
  forgets?: true;
  /** What the device does and must see. */
  device: (account: Account) => Promise<CryptoKey | void>;
}

/** After a page start: the key only from the device copy, then the sign-in decision. */
async function restartDecision(account: Account) {
  dropVaultKey();
  return decideSignInVaultStatus(account.adapter);
}

async function rotateHere(account: Account, escrow = false) {
  const rotated = await rotateVaultKey(account.adapter, passphrase, { escrow });
  if (!rotated.ok) throw new Error(rotated.reason);
  account.key = rotated.key;
  account.adapter.setVaultKey(rotated.key);
  return rotated.key;
}

async function rotateElsewhere(account: Account) {
  const rotated = await asAnotherDevice(() =>
    rotateVaultKey(account.adapter, passphrase, { escrow: false }),
  );
  if (!rotated.ok) throw new Error(rotated.reason);
  return rotated.key;
}

/** A key made earlier in the case, by another device. */
const keptKeys = new WeakMap<Account, CryptoKey>();

/** The row the server keeps from earlier in the case, to serve again. */
const keptRows = new WeakMap<Account, Record<string, unknown>>();
const keep = async (account: Account) =>
  keptRows.set(account, await keyRow(account));
const served = (account: Account) => {
  const { by_pass, by_recovery, by_master, epoch } = keptRows.get(account)!;
  return { by_pass, by_recovery, by_master, epoch };
};

/** Master recovery turned on here; the server keeps that row. */
async function escrowAndKeep(account: Account) {
  expect(await setMasterRecoveryWrap(account.adapter, account.key, true)).toBe(
    true,
  );
  await keep(account);
}

/** Master recovery turned on here, the server keeping that row, then turned off. */
async function escrowedThenTurnedOff(account: Account) {
  await escrowAndKeep(account);
  expect(await setMasterRecoveryWrap(account.adapter, account.key, false)).toBe(
    true,
  );
}

/** The server serves the row it kept earlier in the case. */
async function serveKept(account: Account) {
  await writeKeyRow(account, served(account));
}

/** A page and a note locked on the device opened over the account: neither gets a master wrap. */
async function locksGetNoMasterWrap(app: App) {
  const page = await notePage(app, "잠글 글");
  const note = await notePage(app, "잠글 노트의 글");
  expect(await app.s().lockPage(page.pageId, passphrase)).toBe(true);
  expect(await app.s().lockNote(note.noteId, passphrase)).toBe(true);
  expect(app.s().pages[page.pageId]!.lock!.byMaster).toBeNull();
  expect(app.s().holders[note.noteId]!.lock!.byMaster).toBeNull();
}

const cases: Case[] = [
  {
    name: "a withdrawn key's wraps put back, relabelled one epoch above the rotation",
    remember: true,
    async before(account) {
      await keep(account);
      await rotateHere(account);
    },
    async server(account) {
      // The old passphrase wrap still carries its proof, made for epoch 1.
      await writeKeyRow(account, {
        ...served(account),
        epoch: ((await keyRow(account)).epoch as number) + 1,
      });
    },
    forgets: true,
    async device(account) {
      expect(await restartDecision(account)).toMatchObject({
        status: "locked",
        reason: "stale",
        staleKey: true,
      });
      await expect(
        unlockVaultWithPassphrase(account.adapter, passphrase, true),
      ).rejects.toThrow(unverifiedKeyRowMessage);
      await expect(
        unlockVaultWithRecovery(account.adapter, account.recovery, true),
      ).rejects.toThrow(unverifiedKeyRowMessage);
    },
  },
  {
    name: "a huge epoch once, on a device that asks every time",
    remember: false,
    async server(account) {
      await writeKeyRow(account, { epoch: 1_000_000_000 });
    },
    async device(account) {
      expect(await restartDecision(account)).toMatchObject({
        status: "locked",
        reason: "no-key",
      });
      await expect(
        unlockVaultWithPassphrase(account.adapter, passphrase, false),
      ).rejects.toThrow(unverifiedKeyRowMessage);
      await expect(
        unlockVaultWithRecovery(account.adapter, account.recovery, false),
      ).rejects.toThrow(unverifiedKeyRowMessage);
    },
  },
  {
    name: "a key found stale, then a start that cannot reach the server and one whose key-row read comes late",
    remember: true,
    async before(account) {
      account.key = await rotateElsewhere(account);
    },
    forgets: true,
    async device(account) {
      account.adapter.setVaultKey(null);
      const found = await appOn(account);
      expect(found.s()).toMatchObject({
        vaultStatus: "locked",
        vaultLockReason: "stale",
        toast: { message: accountTexts.staleKey },
      });
      for (const start of ["unreachable", "late"] as const) {
        dropVaultKey();
        const late = lateKeyRow(account);
        const adapter =
          start === "unreachable" ? unreachable(account) : late.adapter;
        const opening = appOn(account, adapter);
        if (start === "late") await late.asked;
        const app = await opening;
        late.answer();
        expect(app.s(), start).toMatchObject({
          vaultStatus: "locked",
          vaultLockReason: "offline",
        });
        // Nothing can be sealed: no key reached the adapter or the sync engine.
        expect(adapter.key, start).toBeNull();
        expect(app.syncing(), start).toBeNull();
      }
      expect(account.adapter.key).toBeNull();
    },
  },
  {
    name: "escrow of new locks from the row before a rotation without escrow, served to the lock's read",
    remember: true,
    async before(account) {
      await escrowAndKeep(account);
      await rotateHere(account);
    },
    async device(account) {
      const app = await appOn(account);
      expect(app.s()).toMatchObject({
        vaultStatus: "open",
        masterRecovery: false,
      });
      const honest = await keyRow(account);
      await writeKeyRow(account, served(account));
      await locksGetNoMasterWrap(app);
      await writeKeyRow(account, honest);
      expect(app.s().masterRecovery).toBe(false);
    },
  },
  {
    name: "escrow of new locks from the row from before master recovery was turned off, served again",
    remember: true,
    before: escrowedThenTurnedOff,
    server: serveKept,
    async device(account) {
      const app = await appOn(account);
      // What the earlier write claims is not taken: the account's choice is not known.
      expect(app.s()).toMatchObject({
        vaultStatus: "open",
        masterRecovery: null,
        toast: { message: olderKeyRowMessage },
      });
      await locksGetNoMasterWrap(app);
    },
  },
  {
    name: "the row from before master recovery was turned off, served again to a device that asks every time",
    remember: false,
    before: escrowedThenTurnedOff,
    server: serveKept,
    async device(account) {
      const app = await appOn(account);
      // Its own key at its own epoch opens; what the earlier write claims is not taken.
      expect(await app.s().unlockEncryption({ passphrase })).toBe("done");
      expect(app.s().masterRecovery).toBeNull();
      await locksGetNoMasterWrap(app);
      dropVaultKey();
    },
  },
  {
    name: "a successor forged with the escrowed key the rotation withdrew",
    remember: true,
    async before(account) {
      await escrowAndKeep(account);
      await rotateHere(account);
    },
    async server(account) {
      const withdrawn = served(account);
      const withdrawnKey = await operatorOpens(withdrawn);
      const proof = await proveKeyRow(withdrawnKey, account.who.user.id, {
        epoch: 3,
        seq: 1,
        byMaster: null,
        lineage: [],
      });
      const byPass = { ...(withdrawn.by_pass as object), proof };
      await writeKeyRow(account, {
        by_pass: byPass,
        by_recovery: withdrawn.by_recovery,
        by_master: null,
        epoch: 3,
      });
    },
    forgets: true,
    async device(account) {
      dropVaultKey();
      const app = await appOn(account);
      expect(app.s()).toMatchObject({
        vaultStatus: "locked",
        vaultLockReason: "stale",
      });
      expect(await app.s().unlockEncryption({ passphrase })).toBe("unverified");
      expect(app.s()).toMatchObject({
        vaultStatus: "locked",
        toast: { message: accountTexts.unlockFailed + unverifiedKeyRowMessage },
      });
      expect(app.syncing()).toBeNull();
    },
  },
  {
    name: "another account's row, with the same passphrase and master recovery on, served to a new device",
    remember: true,
    async server(account) {
      const other = await signIn(
        fx.cloud,
        `vault-other-${randomUUID()}@example.com`,
      );
      const otherAdapter = new CloudAdapter(other.client, other.user.id);
      await asAnotherDevice(() =>
        setUpVault(otherAdapter, passphrase, true, true),
      );
      const { data, error } = await other.client
        .from("user_keys")
        .select("*")
        .eq("user_id", other.user.id)
        .single();
      if (error) throw error;
      const { by_pass, by_recovery, epoch } = data as Record<string, unknown>;
      // Served without its master wrap: the new device would show master recovery off.
      await writeKeyRow(account, {
        by_pass,
        by_recovery,
        by_master: null,
        epoch,
      });
    },
    async device(account) {
      await asNewDevice(async () => {
        const app = await appOn(account);
        expect(app.s()).toMatchObject({
          vaultStatus: "locked",
          vaultLockReason: "no-key",
        });
        expect(await app.s().unlockEncryption({ passphrase })).toBe(
          "unverified",
        );
        expect(app.s()).toMatchObject({
          vaultStatus: "locked",
          masterRecovery: null,
        });
        expect(app.syncing()).toBeNull();
      });
    },
  },
  {
    name: "the proof taken out of the row, on a new device",
    remember: true,
    async server(account) {
      const { by_pass } = await keyRow(account);
      const wrap = { ...(by_pass as Record<string, unknown>) };
      delete wrap.proof;
      await writeKeyRow(account, { by_pass: wrap });
    },
    async device(account) {
      await asNewDevice(async () => {
        const app = await appOn(account);
        expect(await app.s().unlockEncryption({ passphrase })).toBe(
          "unverified",
        );
        // What is true: the record cannot be verified; never "older", never "try later".
        expect(app.s().toast?.message).toBe(
          accountTexts.unlockFailed + unverifiedKeyRowMessage,
        );
      });
    },
  },
  {
    name: "a master wrap planted with the build's fingerprint",
    remember: true,
    async server(account) {
      await writeKeyRow(account, {
        by_master: await wrapKeyForMaster(await generateVaultKey()),
      });
    },
    async device(account) {
      expect(await restartDecision(account)).toMatchObject({
        status: "open",
        masterRecovery: false,
      });
      const keys = keysFromRow(await keyRow(account));
      expect(keys.byMaster).not.toBeNull();
      expect(await readMasterRecovery(account.adapter, account.key)).toBe(
        false,
      );
      await locksGetNoMasterWrap(await appOn(account));
    },
  },
  {
    name: "a page's envelope from before its lock, without the sealed head, under a far-future clear time",
    remember: true,
    async server(account) {
      await writeRow(account, "notes", account.page.id, {
        enc: account.headlessBeforeLock,
        updated_at: farFuture,
      });
    },
    async device(account) {
      await pullIntoDevice(account);
    },
  },
  {
    name: "the attachment row's envelope served as its file",
    remember: true,
    async server(account) {
      const enc = await storedEnvelope(
        account,
        "attachments",
        account.attachment.id,
      );
      const [, iv, ct] = enc.split(".");
      const asObject = new Uint8Array([
        ...base64UrlDecode(iv!),
        ...base64UrlDecode(ct!),
      ]);
      const { error } = await account.who.client.storage
        .from(bucket)
        .upload(account.attachment.storagePath!, asObject, { upsert: true });
      if (error) throw error;
    },
    async device(account) {
      await expect(
        account.adapter.downloadBlob(account.attachment.storagePath!),
      ).rejects.toThrow(unopenedObjectText);
    },
  },
  {
    name: "the file's bytes served as the attachment row, deleted in clear",
    remember: true,
    async server(account) {
      const { data, error } = await account.who.client.storage
        .from(bucket)
        .download(account.attachment.storagePath!);
      if (error) throw error;
      const sealed = new Uint8Array(await data.arrayBuffer());
      const asEnvelope = `v1.${base64UrlEncode(sealed.subarray(0, 12))}.${base64UrlEncode(sealed.subarray(12))}`;
      await writeRow(account, "attachments", account.attachment.id, {
        enc: asEnvelope,
        tombstone: true,
        deleted_at: farFuture,
        updated_at: farFuture,
      });
    },
    async device(account) {
      await pullIntoDevice(account);
    },
  },
  {
    name: "an older file of the attachment copied to its newer revision's path",
    remember: true,
    async before(account) {
      const newer = new TextEncoder().encode(`바꾼 파일 ${randomUUID()}`);
      const replaced = await replaceAttachmentBytes(
        account.attachment.id,
        new Blob([newer]),
      );
      const path = await account.adapter.uploadBlob(replaced!);
      await storeUploadedPath(replaced!, path);
      const named = (await localDb.attachments.get(replaced!.id))!;
      await account.adapter.push({
        pages: [],
        holders: [],
        attachments: [named],
      });
      account.attachment = named;
      account.fileBytes = newer;
    },
    async server(account) {
      // The first upload, before any replacement, lay at the path without a revision.
      const storage = join(fx.cloud.dataDir, "storage", bucket);
      const older = attachmentObjectPath(account.who.user.id, {
        id: account.attachment.id,
      });
      await copyFile(
        join(storage, older),
        join(storage, account.attachment.storagePath!),
      );
    },
    async device(account) {
      await expect(
        account.adapter.downloadBlob(account.attachment.storagePath!),
      ).rejects.toThrow(unopenedObjectText);
    },
  },
  // The honest paths, through the same steps.
  {
    name: "rows written here under the key after a rotation elsewhere, one then written over by the rotation's re-sealing, reach the other device once the new key is unlocked here, and its edit keeps them",
    remember: true,
    honest: true,
    async device(account) {
      let app = await appOn(account, account.adapter, "real");
      const first = await notePage(app, "처음 글 하나");
      const second = await notePage(app, "처음 글 둘");
      await settledSync(app);
      // The other device's copies as it rotates.
      const held = await readWith(account, account.key);
      const rotated = await rotateElsewhere(account);
      await writeWith(account, rotated, [held.pages.get(first.pageId)!]);
      // Not knowing of it yet, this device goes on writing under its key.
      app.s().setPageText(first.pageId, "여기서 고친 글 하나");
      app.s().setPageText(second.pageId, "여기서 고친 글 둘");
      await settledSync(app);
      // The rotation's re-sealing reaches the second page only now, over this device's edit.
      await writeWith(account, rotated, [held.pages.get(second.pageId)!]);
      await app.close();

      dropVaultKey();
      app = await appOn(account, account.adapter, "real");
      expect(app.s()).toMatchObject({
        vaultStatus: "locked",
        vaultLockReason: "stale",
      });
      expect(await app.s().unlockEncryption({ passphrase })).toBe("done");
      await settledSync(app);
      const there = await readWith(account, rotated);
      expect(
        [first, second].map(({ pageId }) => there.pages.get(pageId)?.plain),
      ).toEqual(["여기서 고친 글 하나", "여기서 고친 글 둘"]);

      // The other device edits the first page from what it reads: this one takes that edit.
      const edited = "저쪽에서 고친 글";
      await writeWith(account, rotated, [
        {
          ...there.pages.get(first.pageId)!,
          content: docFromPlainText(edited),
          plain: edited,
          updatedAt: Date.now() + 1,
        },
      ]);
      await settledSync(app);
      expect(
        [first, second].map(({ pageId }) => app.s().pages[pageId]?.plain),
      ).toEqual([edited, "여기서 고친 글 둘"]);
      await app.close();
      return rotated;
    },
  },
  {
    name: "a rotation here with the page closed at each of its steps: the next start opens only with the key the row holds",
    remember: true,
    honest: true,
    async device(account) {
      const app = await appOn(account);
      const steps = ["deriveKey", "encrypt"] as const;
      const counting = steps.map((step) => vi.spyOn(crypto.subtle, step));
      const counted = counting.map((spy) => spy.mock.calls.length);
      expect((await app.s().rotateEncryptionKey(passphrase, false)).ok).toBe(
        true,
      );
      const perRotation = counting.map(
        (spy, i) => spy.mock.calls.length - counted[i]!,
      );
      for (const [i, step] of steps.entries())
        for (let call = 0; call < perRotation[i]!; call++) {
          const held = holdNext(step, call);
          const rotating = app.s().rotateEncryptionKey(passphrase, false);
          await held.reached;
          const closedThere = await vaultRecordsNow();
          held.release();
          expect((await rotating).ok).toBe(true);
          await putBackVaultRecords(closedThere);
          const current = await rawOf(await rowKey(account));
          const decision = await restartDecision(account);
          const where = `${step} ${call}`;
          if (decision.status === "open")
            expect(await rawOf(decision.key), where).toEqual(current);
          else {
            expect(decision.reason, where).toBe("stale");
            expect(
              await rawOf(
                await unlockVaultWithPassphrase(
                  account.adapter,
                  passphrase,
                  true,
                ),
              ),
              where,
            ).toEqual(current);
          }
        }
      return (await rowKey(account))!;
    },
  },
  {
    name: "a rotation here cut short after the server took the new key, then one cut short after the device took it: every row and file reaches a new device",
    remember: true,
    honest: true,
    async device(account) {
      let app = await appOn(account, account.adapter, "real");
      await notePage(app, "돌리기 전 글");
      await settledSync(app);
      await app.close();
      const closedAfterWrite = {
        userId: account.who.user.id,
        fetchWrappedKeys: () => account.adapter.fetchWrappedKeys(),
        async saveWrappedKeys(keys: WrappedKeys) {
          await account.adapter.saveWrappedKeys(keys);
          throw new Error("the page closed");
        },
      };
      await expect(
        rotateVaultKey(closedAfterWrite, passphrase, { escrow: false }),
      ).rejects.toThrow("the page closed");
      dropVaultKey();
      app = await appOn(account, account.adapter, "real");
      expect(await app.s().unlockEncryption({ passphrase })).toBe("done");
      await settledSync(app);
      await app.close();
      // The device took the key; its rows were never marked to go up.
      const taken = await rotateVaultKey(account.adapter, passphrase, {
        escrow: false,
      });
      if (!taken.ok) throw new Error(taken.reason);
      dropVaultKey();
      app = await appOn(account, account.adapter, "real");
      expect(app.s().vaultStatus).toBe("open");
      await settledSync(app);
      await app.close();

      const there = await readWith(account, taken.key);
      expect({
        pages: [...there.pages.keys()].sort(),
        holders: [...there.holders.keys()].sort(),
        attachments: [...there.attachments.keys()],
      }).toEqual({
        pages: (await localDb.pages.toCollection().primaryKeys()).sort(),
        holders: (await localDb.holders.toCollection().primaryKeys()).sort(),
        attachments: [account.attachment.id],
      });
      const file = there.attachments.get(account.attachment.id)!;
      expect(
        base64UrlEncode(await there.reader.downloadBlob(file.storagePath!)),
      ).toBe(base64UrlEncode(account.fileBytes));
      return taken.key;
    },
  },
  {
    name: "a write of the key row made elsewhere while two were made here, on a device that asks every time: it still unlocks, by passphrase and by recovery code",
    remember: false,
    honest: true,
    async device(account) {
      // The other device read the row as it is now, before the two writes made here.
      const elsewhere = await vaultRecordsNow();
      await keep(account);
      for (const on of [true, false])
        expect(
          await setMasterRecoveryWrap(account.adapter, account.key, on),
        ).toBe(true);
      const here = await vaultRecordsNow();
      // Its write, of a new recovery code, lands last.
      await writeKeyRow(account, served(account));
      await putBackVaultRecords(elsewhere);
      const recovery = await reissueRecoveryCode(account.adapter, account.key);
      await putBackVaultRecords(here);

      const app = await appOn(account);
      expect(app.s()).toMatchObject({
        vaultStatus: "locked",
        vaultLockReason: "no-key",
      });
      expect(await app.s().unlockEncryption({ passphrase })).toBe("done");
      expect(app.s().masterRecovery).toBeNull();
      await app.s().lockThisDevice();
      expect(await app.s().unlockEncryption({ recovery })).toBe("done");
      return account.key;
    },
  },
  {
    name: "a rotation on another device, adopted through its link by a device that missed none",
    remember: true,
    honest: true,
    async device(account) {
      const rotated = await rotateElsewhere(account);
      expect(await restartDecision(account)).toMatchObject({
        status: "locked",
        reason: "stale",
        staleKey: true,
      });
      expect(
        await rawOf(
          await unlockVaultWithPassphrase(account.adapter, passphrase, true),
        ),
      ).toEqual(await rawOf(rotated));
      expect([
        await readVaultMeta("vault.epoch"),
        await readVaultMeta("vault.epochMark"),
      ]).toEqual([2, 2]);
      return rotated;
    },
  },
  {
    name: "two rotations on other devices, adopted through their links by a device that missed one",
    remember: true,
    honest: true,
    async device(account) {
      await rotateElsewhere(account);
      // The second rotation runs on a device that took the first.
      const rotated = await asNewDevice(async () => {
        await unlockVaultWithPassphrase(account.adapter, passphrase, true);
        return rotateElsewhere(account);
      });
      dropVaultKey();
      const app = await appOn(account);
      expect(app.s()).toMatchObject({
        vaultStatus: "locked",
        vaultLockReason: "stale",
      });
      expect(await app.s().unlockEncryption({ passphrase })).toBe("done");
      expect(await rawOf(await loadVaultKey())).toEqual(await rawOf(rotated));
      expect(app.syncing()).toBe(account.adapter);
      expect(await readVaultMeta("vault.epochMark")).toBe(3);
      return rotated;
    },
  },
  {
    name: "master recovery turned on escrows new locks, turned off stops",
    remember: true,
    honest: true,
    async device(account: Account) {
      const app = await appOn(account);
      expect(await app.s().setMasterRecovery(true)).toBe(true);
      const escrowed = await notePage(app, "맡길 글");
      expect(await app.s().lockPage(escrowed.pageId, passphrase)).toBe(true);
      expect(app.s().pages[escrowed.pageId]!.lock!.byMaster).not.toBeNull();
      expect(await restartDecision(account)).toMatchObject({
        status: "open",
        masterRecovery: true,
      });
      expect(await app.s().setMasterRecovery(false)).toBe(true);
      expect(await restartDecision(account)).toMatchObject({
        status: "open",
        masterRecovery: false,
      });
      await locksGetNoMasterWrap(app);
      return account.key;
    },
  },
  {
    name: "a row from before proofs named the account, written again by the device holding its key, then taken by a new device",
    remember: true,
    honest: true,
    async before(account) {
      const { by_pass, epoch } = await keyRow(account);
      const wrap = { ...(by_pass as Record<string, unknown>) };
      const accountless = await sealJson(
        { v: 1, epoch, master: null },
        account.key,
        "keyrow",
      );
      await writeKeyRow(account, { by_pass: { ...wrap, proof: accountless } });
      // This device took its key before keys were marked.
      await localDb.meta.delete("vault.keyMark");
    },
    async device(account) {
      await asNewDevice(async () => {
        const app = await appOn(account);
        expect(await app.s().unlockEncryption({ passphrase })).toBe(
          "unverified",
        );
      });
      dropVaultKey();
      expect((await appOn(account)).s().vaultStatus).toBe("open");
      await asNewDevice(async () => {
        const app = await appOn(account);
        expect(await app.s().unlockEncryption({ passphrase })).toBe("done");
      });
      return account.key;
    },
  },
  {
    name: "a device from before keys were marked, that missed a rotation made then, takes the new key once its holder wrote the row again",
    remember: true,
    honest: true,
    async before(account) {
      // Neither device marked its key; the rotation wrote the first form of the proof.
      await localDb.meta.bulkDelete(["vault.keyMark", "vault.epochMark"]);
      const rotated = await rotateElsewhere(account);
      const { by_pass, epoch } = await keyRow(account);
      const accountless = await sealJson(
        { v: 1, epoch, master: null },
        rotated,
        "keyrow",
      );
      await writeKeyRow(account, {
        by_pass: { ...(by_pass as object), proof: accountless },
      });
      keptKeys.set(account, rotated);
    },
    async device(account) {
      const rotated = keptKeys.get(account)!;
      // The device holding the new key starts first and writes the row in the current form.
      await asAnotherDevice(async () => {
        await localDb.meta.bulkDelete(vaultRecords);
        await writeVaultMeta("vault.key", [...(await exportRawKey(rotated))]);
        await writeVaultMeta("vault.epoch", 2);
        expect(await restartDecision(account)).toMatchObject({
          status: "open",
        });
      });
      const app = await appOn(account);
      expect(app.s()).toMatchObject({
        vaultStatus: "locked",
        vaultLockReason: "stale",
      });
      expect(await app.s().unlockEncryption({ passphrase })).toBe("done");
      return rotated;
    },
  },
  {
    name: "a change of passphrase with a page reload at each of its steps leaves every lock on the new passphrase only",
    remember: true,
    honest: true,
    async device(account) {
      const app = await appOn(account);
      const page = await notePage(app, "혼자 잠긴 글");
      const note = await notePage(app, "노트째 잠긴 글");
      expect(await app.s().lockPage(page.pageId, passphrase)).toBe(true);
      expect(await app.s().lockNote(note.noteId, passphrase)).toBe(true);
      const next = "새로 정한 암호문구";
      const opensWith = async (words: string) => {
        app.s().selectPage(null);
        const opened = [
          await app.s().openPage(page.pageId, words),
          await app.s().openNote(note.noteId, words),
        ];
        app.s().selectPage(null);
        return opened;
      };
      const derivations = () =>
        vi.mocked(crypto.subtle.deriveKey).mock.calls.length;
      const counted = derivations();
      expect(await app.s().changeEncryptionPassphrase(passphrase, next)).toBe(
        "done",
      );
      const steps = derivations() - counted;
      expect(await app.s().changeEncryptionPassphrase(next, passphrase)).toBe(
        "done",
      );
      for (let step = 0; step < steps; step++) {
        app.s().dismissToast(app.s().toast?.id ?? 0);
        const held = holdNext("deriveKey", step);
        const changing = app.s().changeEncryptionPassphrase(passphrase, next);
        await held.reached;
        await app.s().reload();
        held.release();
        expect(await changing, `reload at step ${step}`).toBe("done");
        // Only the page locked under a passphrase of its own stays on it.
        expect(app.s().toast?.message).toBe(lockTexts.rewrapKept(1));
        await app.s().reload();
        expect(await opensWith(passphrase), `step ${step}`).toEqual([
          false,
          false,
        ]);
        expect(await opensWith(next), `step ${step}`).toEqual([true, true]);
        expect(await app.s().changeEncryptionPassphrase(next, passphrase)).toBe(
          "done",
        );
      }
      return account.key;
    },
  },
];

describe("the vault against a hostile server", () => {
  test.each(cases)("$name", async (step) => {
    const account = await newAccount(step.remember);
    await step.before?.(account);
    const { by_pass, by_recovery, by_master, epoch } = await keyRow(account);
    const honestRow = { by_pass, by_recovery, by_master, epoch };
    dropVaultKey();
    const before = await deviceState(account);
    expect(before).toMatchObject({
      pageLocked: true,
      attachmentLive: true,
      fileBytes: base64UrlEncode(account.fileBytes),
    });

    await step.server?.(account);
    const current = (await step.device(account)) ?? account.key;

    if (!step.honest) {
      // Nothing adopted, deleted, unlocked, escrowed or stored in clear; a key found stale is
      // forgotten, what the device knew of it kept.
      expect(await deviceState(account)).toEqual(
        step.forgets ? { ...before, key: null, epoch: null } : before,
      );
      expect(await escrowedLocks()).toEqual([]);
      await writeKeyRow(account, honestRow);
    }
    const stored = JSON.stringify([
      await localDb.pages.toArray(),
      await localDb.meta.toArray(),
    ]);
    expect(stored).not.toContain(account.pageBody);
    // On the honest row, the passphrase opens the account's current key.
    await forgetVaultKey();
    expect(
      await rawOf(
        await unlockVaultWithPassphrase(account.adapter, passphrase, true),
      ),
    ).toEqual(await rawOf(current));
  });
});
