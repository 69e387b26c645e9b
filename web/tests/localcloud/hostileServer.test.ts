// The vault against a server that writes what it likes into the account's key row, rows and
// objects through the account's own token, on the real local cloud. Each hostile case ends with
// nothing adopted or deleted, no lock taken off, no plaintext stored or shown, and the device
// opening with its passphrase against the honest row; the honest paths beside them still work.
import "fake-indexeddb/auto";
import { randomUUID } from "node:crypto";
import { copyFile } from "node:fs/promises";
import { join } from "node:path";
import {
  afterAll,
  beforeAll,
  beforeEach,
  describe,
  expect,
  test,
} from "vitest";
import { CloudAdapter, unopenedObjectText } from "../../cloud/cloudAdapter.ts";
import { attachmentObjectPath, keysFromRow } from "../../cloud/cloudRows.ts";
import { pageToRow, rowBody } from "../../cloud/rowMapping.ts";
import {
  replaceAttachmentBytes,
  storeUploadedPath,
} from "../../model/attachments.ts";
import { localDb } from "../../model/db.ts";
import type { AttachmentRecord, PageRecord } from "../../model/records.ts";
import { mergePulled } from "../../model/sync.ts";
import { testAttachment, testPage } from "../../model/testing/testRows.ts";
import {
  base64UrlDecode,
  base64UrlEncode,
  exportRawKey,
  generateVaultKey,
  sealJson,
} from "../../vault/crypto.ts";
import { setDeviceSecretProvider } from "../../vault/deviceSecret.ts";
import {
  dropVaultKey,
  forgetVaultKey,
  loadVaultKey,
} from "../../vault/keyManager.ts";
import { isEscrowProven } from "../../vault/keyRowProof.ts";
import { createPageLock, sealLockedPageForStorage } from "../../vault/locks.ts";
import {
  setMasterPublicKey,
  wrapKeyForMaster,
} from "../../vault/masterWrap.ts";
import { decideSignInVaultStatus } from "../../vault/signInVaultStatus.ts";
import {
  masterKeyPair,
  memorySecretProvider,
} from "../../vault/testing/fakes.ts";
import {
  olderKeyRowMessage,
  readMasterRecovery,
  rotateVaultKey,
  setMasterRecoveryWrap,
  setUpVault,
  unlockVaultWithPassphrase,
  unlockVaultWithRecovery,
} from "../../vault/vaultFlows.ts";
import { readVaultMeta, writeVaultMeta } from "../../vault/vaultMeta.ts";
import { localCloudForFile } from "./fixture";
import { signIn, type SignedIn } from "./server";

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
    pageLocked: page?.lock !== null && page?.lock !== undefined,
    attachmentLive: attachment?.tombstone === 0,
    fileBytes: attachment?.blob
      ? base64UrlEncode(new Uint8Array(await attachment.blob.arrayBuffer()))
      : null,
  };
}

/** This device's vault records, kept aside while another device of the account acts. */
async function asAnotherDevice<T>(act: () => Promise<T>): Promise<T> {
  const names = ["vault.key", "vault.epoch", "vault.epochMark"];
  const kept = await Promise.all(names.map((name) => readVaultMeta(name)));
  const result = await act();
  await Promise.all(names.map((name, i) => writeVaultMeta(name, kept[i])));
  dropVaultKey();
  return result;
}

let buildMasterKey: string;
beforeAll(async () => {
  buildMasterKey = (await masterKeyPair()).publicKeyText;
});
beforeEach(() => setMasterPublicKey(buildMasterKey));
afterAll(() => setMasterPublicKey(""));

interface Case {
  name: string;
  /** The device keeps its key between starts (else it asks every time). */
  remember: boolean;
  /** Honest history before the server acts, on this device. */
  before?: (account: Account) => Promise<void>;
  /** What a hostile server does; absent on the honest paths. */
  server?: (account: Account) => Promise<void>;
  /**
   * What the device does next and must see; the honest paths answer the account's key after
   * it, which the passphrase must then open.
   */
  device: (account: Account) => Promise<CryptoKey | void>;
}

/** After a page start: the key only from the device copy, then the sign-in decision. */
async function restartDecision(account: Account) {
  dropVaultKey();
  return decideSignInVaultStatus(account.adapter);
}

const withdrawnRows = new WeakMap<Account, Record<string, unknown>>();

const cases: Case[] = [
  {
    name: "a withdrawn key's wraps put back, relabelled one epoch above the rotation",
    remember: true,
    async before(account) {
      withdrawnRows.set(account, await keyRow(account));
      const rotated = await rotateVaultKey(account.adapter, passphrase, {
        escrow: false,
      });
      if (!rotated.ok) throw new Error(rotated.reason);
      account.key = rotated.key;
      account.adapter.setVaultKey(rotated.key);
    },
    async server(account) {
      const withdrawn = withdrawnRows.get(account)!;
      // The old passphrase wrap still carries its proof, made for epoch 1.
      await writeKeyRow(account, {
        by_pass: withdrawn.by_pass,
        by_recovery: withdrawn.by_recovery,
        epoch: ((await keyRow(account)).epoch as number) + 1,
      });
    },
    async device(account) {
      expect(await restartDecision(account)).toMatchObject({
        status: "locked",
        reason: "stale",
        staleKey: true,
      });
      await expect(
        unlockVaultWithPassphrase(account.adapter, passphrase, true),
      ).rejects.toThrow(olderKeyRowMessage);
      await expect(
        unlockVaultWithRecovery(account.adapter, account.recovery, true),
      ).rejects.toThrow(olderKeyRowMessage);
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
      ).rejects.toThrow(olderKeyRowMessage);
      await expect(
        unlockVaultWithRecovery(account.adapter, account.recovery, false),
      ).rejects.toThrow(olderKeyRowMessage);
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
      expect(await isEscrowProven(keys, account.key)).toBe(false);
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
    name: "a real rotation on another device is adopted with the passphrase",
    remember: true,
    async device(account: Account) {
      const rotated = await asAnotherDevice(() =>
        rotateVaultKey(account.adapter, passphrase, { escrow: false }),
      );
      if (!rotated.ok) throw new Error(rotated.reason);
      expect(await restartDecision(account)).toMatchObject({
        status: "locked",
        reason: "stale",
        staleKey: true,
      });
      expect(
        await rawOf(
          await unlockVaultWithPassphrase(account.adapter, passphrase, true),
        ),
      ).toEqual(await rawOf(rotated.key));
      expect([
        await readVaultMeta("vault.epoch"),
        await readVaultMeta("vault.epochMark"),
      ]).toEqual([2, 2]);
      return rotated.key;
    },
  },
  {
    name: "master recovery turned on escrows, turned off stops",
    remember: true,
    async device(account: Account) {
      expect(
        await setMasterRecoveryWrap(account.adapter, account.key, true),
      ).toBe(true);
      expect(await restartDecision(account)).toMatchObject({
        status: "open",
        masterRecovery: true,
      });
      expect(await readMasterRecovery(account.adapter, account.key)).toBe(true);
      expect(
        await setMasterRecoveryWrap(account.adapter, account.key, false),
      ).toBe(true);
      expect(await restartDecision(account)).toMatchObject({
        status: "open",
        masterRecovery: false,
      });
      expect(await readMasterRecovery(account.adapter, account.key)).toBe(
        false,
      );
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

    if (step.server) {
      // Nothing adopted, deleted, unlocked or stored in clear.
      expect(await deviceState(account)).toEqual(before);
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
