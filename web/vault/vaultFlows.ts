// The vault's life over the account's key row: set-up, unlock, change of
// passphrase, a new recovery code, master recovery and rotation. Nothing on the
// device or the server changes on a refusal, and the device changes only after
// the server write succeeded.

import {
  exportRawKey,
  generateVaultKey,
  newRecoveryCode,
  parseRecoveryCode,
  unwrapKeyWithPassphrase,
  unwrapKeyWithRecovery,
  wrapKeyWithPassphrase,
  wrapKeyWithRecovery,
} from "./crypto.ts";
import { countMissingAttachmentBytes } from "../model/attachments.ts";
import {
  adoptVaultKey,
  keyRowMarks,
  loadVaultKey,
  localVaultEpoch,
  markHeldKey,
  noteKeyRowWrite,
  vaultEpochMark,
} from "./keyManager.ts";
import {
  isEscrowClaimed,
  judgeKeyRow,
  keyLinkOf,
  masterWrapDigest,
  proveKeyRow,
  resealClaim,
  rowEpoch,
  type KeyRowClaim,
  type KeyRowRefusal,
} from "./keyRowProof.ts";
import { wrapKeyForMaster } from "./masterWrap.ts";
import { isEpochRolledBack, isEpochStale } from "./vaultStatus.ts";
import {
  hasServerKeys,
  type WrappedKeys,
  type WrappedKeysAccess,
} from "./wrappedKeys.ts";

export const vaultAlreadySetUpMessage =
  "이미 암호문구가 있는 계정입니다. 새로 정하는 대신 잠금을 푸세요.";
export const noMasterKeyMessage =
  "이 빌드에는 마스터 공개키가 없습니다. 마스터 복구를 켤 수 없습니다.";
export const olderKeyRowMessage =
  "서버의 열쇠 기록이 이 기기가 아는 것보다 오래되었습니다. 열쇠를 바꾸지 않았습니다.";
export const unverifiedKeyRowMessage =
  "서버의 열쇠 기록이 이 계정의 것인지 확인할 수 없습니다. 열쇠를 바꾸지 않았습니다.";
export const staleDeviceKeyMessage =
  "다른 기기에서 암호화 열쇠를 새로 만들어 이 기기의 열쇠가 오래되었습니다. 암호문구로 다시 열어 주세요.";

/** A key row this device's rules refuse: put back by the server, or not provably the account's. */
export class KeyRowRefused extends Error {
  constructor(readonly refusal: KeyRowRefusal) {
    super(refusal === "older" ? olderKeyRowMessage : unverifiedKeyRowMessage);
    this.name = "KeyRowRefused";
  }
}

export type RotateVaultResult =
  | { ok: true; key: CryptoKey; recovery: string }
  | { ok: false; reason: "no-keys" | "passphrase" | "escrow" }
  | { ok: false; reason: "attachments"; block: { missingAttachments: number } };

export async function setUpVault(
  adapter: WrappedKeysAccess,
  passphrase: string,
  remember: boolean,
  escrow = false,
): Promise<{ key: CryptoKey; recovery: string }> {
  // A row holding only a master wrap does not count: it is replaced.
  if (hasServerKeys(await adapter.fetchWrappedKeys())) {
    throw new Error(vaultAlreadySetUpMessage);
  }
  const key = await generateVaultKey();
  const code = newRecoveryCode();
  const byMaster = escrow ? await wrapKeyForMaster(key) : null;
  if (escrow && !byMaster) throw new Error(noMasterKeyMessage);
  // Above any epoch this device took: a vault set up again after its row went away must not
  // read as one put back by the server.
  const epoch = ((await vaultEpochMark()) ?? 0) + 1;
  const written = { epoch, seq: 1 };
  await adapter.saveWrappedKeys({
    byPass: await wrapKeyWithPassphrase(key, passphrase),
    byRecovery: await wrapKeyWithRecovery(key, code.bytes),
    byMaster,
    epoch,
    proof: await proveKeyRow(key, adapter.userId, {
      ...written,
      byMaster,
      lineage: [],
    }),
  });
  await adoptVaultKey(key, remember, written);
  return { key, recovery: code.display };
}

export async function unlockVaultWithPassphrase(
  adapter: WrappedKeysAccess,
  passphrase: string,
  remember?: boolean,
): Promise<CryptoKey | null> {
  const keys = await adapter.fetchWrappedKeys();
  if (!keys?.byPass) return null;
  await refuseOlderKeyRow(keys);
  return adoptUnlocked(
    adapter,
    await unwrapKeyWithPassphrase(keys.byPass, passphrase),
    remember,
    keys,
  );
}

export async function unlockVaultWithRecovery(
  adapter: WrappedKeysAccess,
  typed: string,
  remember?: boolean,
): Promise<CryptoKey | null> {
  const codeBytes = parseRecoveryCode(typed);
  if (!codeBytes) return null;
  const keys = await adapter.fetchWrappedKeys();
  if (!keys?.byRecovery) return null;
  await refuseOlderKeyRow(keys);
  return adoptUnlocked(
    adapter,
    await unwrapKeyWithRecovery(keys.byRecovery, codeBytes),
    remember,
    keys,
  );
}

/**
 * An unlock changes nothing on the server; the device takes the key at the row's epoch (1 when
 * missing) only when its rules accept the row with that key. The key this device marked at that
 * very epoch is taken back whatever the row claims (an earlier write of the row, or one it cannot
 * verify): it holds nothing the device did not hold, and a device that asks every time must not be
 * shut out by a write another device made at the same moment. What such a row claims is not taken.
 */
async function adoptUnlocked(
  adapter: WrappedKeysAccess,
  key: CryptoKey | null,
  remember: boolean | undefined,
  keys: WrappedKeys,
): Promise<CryptoKey | null> {
  if (!key) return null;
  const verdict = await judgeKeyRow(
    keys,
    key,
    adapter.userId,
    await keyRowMarks(),
  );
  if (!verdict.accepted && !verdict.markedKey)
    throw new KeyRowRefused(verdict.refusal);
  const taken = verdict.accepted ? verdict.claim : verdict.markedKey!;
  await adoptVaultKey(key, remember, { epoch: taken.epoch, seq: taken.seq });
  return key;
}

/** The row's claim when this device's rules accept it with `key` (`judgeKeyRow`); refused otherwise. */
async function acceptedKeyRow(
  adapter: WrappedKeysAccess,
  keys: WrappedKeys,
  key: CryptoKey,
): Promise<{ claim: KeyRowClaim; anchor: string }> {
  const verdict = await judgeKeyRow(
    keys,
    key,
    adapter.userId,
    await keyRowMarks(),
  );
  if (!verdict.accepted) throw new KeyRowRefused(verdict.refusal);
  return verdict;
}

/**
 * Writes the row with a proof of its next write under `key`: the claim as accepted, with the
 * changes, one write later. The device records that write, so the row before it reads as older.
 */
async function writeKeyRow(
  adapter: WrappedKeysAccess,
  key: CryptoKey,
  accepted: { claim: KeyRowClaim; anchor: string },
  keys: Omit<WrappedKeys, "proof">,
  master: string | null = accepted.claim.master,
): Promise<void> {
  const claim = { ...accepted.claim, seq: accepted.claim.seq + 1, master };
  await adapter.saveWrappedKeys({
    ...keys,
    proof: await resealClaim(key, adapter.userId, claim),
  });
  await noteKeyRowWrite(claim, accepted.anchor);
}

/**
 * Writes again, with a proof in the current form, a row this device accepted only as its own key's
 * row from before proofs named the account (`judgeKeyRow`): a new device can then take it.
 */
export async function reproveOwnKeyRow(
  adapter: WrappedKeysAccess,
  keys: WrappedKeys,
  key: CryptoKey,
  accepted: { claim: KeyRowClaim; anchor: string },
): Promise<void> {
  await writeKeyRow(adapter, key, accepted, {
    byPass: keys.byPass,
    byRecovery: keys.byRecovery,
    byMaster: keys.byMaster,
    epoch: keys.epoch,
  });
}

/**
 * Whether the account's key row escrows new locks, as proven under `key`; false without a row, null
 * for a row this device does not take: what the account chose cannot be told from it.
 */
export async function readMasterRecovery(
  adapter: WrappedKeysAccess,
  key: CryptoKey,
): Promise<boolean | null> {
  const keys = await adapter.fetchWrappedKeys();
  return keys === null ? false : escrowAccepted(adapter, keys, key);
}

/** Escrow as a row the device accepts with `key` claims it; null for a row it refuses. */
async function escrowAccepted(
  adapter: WrappedKeysAccess,
  keys: WrappedKeys,
  key: CryptoKey,
): Promise<boolean | null> {
  const verdict = await judgeKeyRow(
    keys,
    key,
    adapter.userId,
    await keyRowMarks(),
  );
  if (!verdict.accepted) return null;
  await noteKeyRowWrite(verdict.claim, verdict.anchor);
  return isEscrowClaimed(keys, verdict.claim);
}

/**
 * Whether a new page or note lock gets a master wrap. `opened` is what the typed passphrase opened
 * from the row as read at the lock: only when that is this device's open vault key, and the device
 * accepts the row with it (not below its marks, proven for the account under that key), does the
 * account's proven choice count. A row put back from before escrow was turned off or rotated away
 * gives no master wrap.
 */
export async function escrowsNewLocks(
  adapter: WrappedKeysAccess,
  keys: WrappedKeys,
  opened: CryptoKey,
): Promise<boolean> {
  const open = await loadVaultKey();
  if (!open || !(await isSameKey(open, opened))) return false;
  return (await escrowAccepted(adapter, keys, open)) === true;
}

async function isSameKey(a: CryptoKey, b: CryptoKey): Promise<boolean> {
  if (a === b) return true;
  const [rawA, rawB] = await Promise.all([exportRawKey(a), exportRawKey(b)]);
  return rawA.every((byte, i) => byte === rawB[i]);
}

export async function changeVaultPassphrase(
  adapter: WrappedKeysAccess,
  oldPassphrase: string,
  newPassphrase: string,
): Promise<boolean> {
  const keys = await adapter.fetchWrappedKeys();
  if (!keys?.byPass) return false;
  await refuseOlderKeyRow(keys);
  const key = await unwrapKeyWithPassphrase(keys.byPass, oldPassphrase);
  if (!key) return false;
  // Writing over a row the device refuses would prove what the server put there.
  const accepted = await acceptedKeyRow(adapter, keys, key);
  await writeKeyRow(adapter, key, accepted, {
    byPass: await wrapKeyWithPassphrase(key, newPassphrase),
    byRecovery: keys.byRecovery,
    byMaster: keys.byMaster,
    epoch: keys.epoch,
  });
  return true;
}

/**
 * A row below an epoch this device took holds a withdrawn key: opening it, or writing over it,
 * would bring that key back.
 */
async function refuseOlderKeyRow(keys: WrappedKeys | null): Promise<void> {
  if (keys && isEpochRolledBack(await vaultEpochMark(), keys.epoch))
    throw new KeyRowRefused("older");
}

/**
 * Wrapping the key of a device that another device has since rotated past would
 * hand out a key that no longer opens the library, so that is refused; so is a
 * row this device does not accept with its key.
 */
async function acceptedWithDeviceKey(
  adapter: WrappedKeysAccess,
  keys: WrappedKeys | null,
  key: CryptoKey,
): Promise<{ keys: WrappedKeys; claim: KeyRowClaim; anchor: string }> {
  await refuseOlderKeyRow(keys);
  if (isEpochStale(await localVaultEpoch(), keys?.epoch ?? null))
    throw new Error(staleDeviceKeyMessage);
  if (!keys) throw new KeyRowRefused("unverified");
  await markHeldKey(key);
  return { keys, ...(await acceptedKeyRow(adapter, keys, key)) };
}

/** Replaces the recovery code; the previous code stops opening the vault. */
export async function reissueRecoveryCode(
  adapter: WrappedKeysAccess,
  key: CryptoKey,
): Promise<string> {
  const { keys, ...accepted } = await acceptedWithDeviceKey(
    adapter,
    await adapter.fetchWrappedKeys(),
    key,
  );
  const code = newRecoveryCode();
  await writeKeyRow(adapter, key, accepted, {
    byPass: keys.byPass,
    byRecovery: await wrapKeyWithRecovery(key, code.bytes),
    byMaster: keys.byMaster,
    epoch: keys.epoch,
  });
  return code.display;
}

/** Turning it off removes the wrap only: whatever an earlier wrap opened it still opens. */
export async function setMasterRecoveryWrap(
  adapter: WrappedKeysAccess,
  key: CryptoKey,
  on: boolean,
): Promise<boolean> {
  const read = await adapter.fetchWrappedKeys();
  if (!read) return false;
  const { keys, ...accepted } = await acceptedWithDeviceKey(adapter, read, key);
  const byMaster = on ? await wrapKeyForMaster(key) : null;
  if (on && !byMaster) return false;
  const written = {
    byPass: keys.byPass,
    byRecovery: keys.byRecovery,
    byMaster,
    epoch: keys.epoch,
  };
  await writeKeyRow(
    adapter,
    key,
    accepted,
    written,
    await masterWrapDigest(byMaster),
  );
  return true;
}

/**
 * Moves the account to a new key under the same passphrase, with a new
 * recovery code and epoch. Seals no data itself: the caller pushes every row
 * again under the new key. The new key's proof carries the links of the keys
 * before it, so a device holding one of them can tell it from a forged successor.
 */
export async function rotateVaultKey(
  adapter: WrappedKeysAccess,
  passphrase: string,
  options: { escrow: boolean; remember?: boolean },
): Promise<RotateVaultResult> {
  const keys = await adapter.fetchWrappedKeys();
  if (!keys?.byPass) return { ok: false, reason: "no-keys" };
  await refuseOlderKeyRow(keys);
  const current = await unwrapKeyWithPassphrase(keys.byPass, passphrase);
  if (!current) return { ok: false, reason: "passphrase" };
  // The next epoch and lineage count on from the row's: an unaccepted one could say anything.
  const { claim } = await acceptedKeyRow(adapter, keys, current);
  // Objects stored under the old key cannot be sealed again without their bytes.
  const missingAttachments = await countMissingAttachmentBytes();
  if (missingAttachments > 0)
    return { ok: false, reason: "attachments", block: { missingAttachments } };
  const key = await generateVaultKey();
  const code = newRecoveryCode();
  const byMaster = options.escrow ? await wrapKeyForMaster(key) : null;
  if (options.escrow && !byMaster) return { ok: false, reason: "escrow" };
  const written = { epoch: rowEpoch(keys) + 1, seq: 1 };
  const lineage = [
    ...claim.lineage,
    { epoch: claim.epoch, link: await keyLinkOf(current) },
  ];
  await adapter.saveWrappedKeys({
    byPass: await wrapKeyWithPassphrase(key, passphrase),
    byRecovery: await wrapKeyWithRecovery(key, code.bytes),
    byMaster,
    epoch: written.epoch,
    proof: await proveKeyRow(key, adapter.userId, {
      ...written,
      byMaster,
      lineage,
    }),
  });
  await adoptVaultKey(key, options.remember, written);
  return { ok: true, key, recovery: code.display };
}
