// The vault's life over the account's key row: set-up, unlock, change of
// passphrase, a new recovery code, master recovery and rotation. Nothing on the
// device or the server changes on a refusal, and the device changes only after
// the server write succeeded.

import {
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
  localVaultEpoch,
  vaultEpochMark,
} from "./keyManager.ts";
import { isEscrowProven, isKeyRowProven, proveKeyRow } from "./keyRowProof.ts";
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
export const staleDeviceKeyMessage =
  "다른 기기에서 암호화 열쇠를 새로 만들어 이 기기의 열쇠가 오래되었습니다. 암호문구로 다시 열어 주세요.";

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
  await adapter.saveWrappedKeys({
    byPass: await wrapKeyWithPassphrase(key, passphrase),
    byRecovery: await wrapKeyWithRecovery(key, code.bytes),
    byMaster,
    epoch,
    proof: await proveKeyRow(key, epoch, byMaster),
  });
  await adoptVaultKey(key, remember, epoch);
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
    await unwrapKeyWithRecovery(keys.byRecovery, codeBytes),
    remember,
    keys,
  );
}

/**
 * An unlock changes nothing on the server; the device takes the key at the server's epoch (1 when
 * missing) only when the row proves that epoch under that key.
 */
async function adoptUnlocked(
  key: CryptoKey | null,
  remember: boolean | undefined,
  keys: WrappedKeys,
): Promise<CryptoKey | null> {
  if (!key) return null;
  await refuseUnprovenKeyRow(keys, key);
  await adoptVaultKey(key, remember, keys.epoch ?? 1);
  return key;
}

/** Whether the account's key row escrows new locks, as proven under `key`; false without a row. */
export async function readMasterRecovery(
  adapter: WrappedKeysAccess,
  key: CryptoKey,
): Promise<boolean> {
  const keys = await adapter.fetchWrappedKeys();
  return keys !== null && (await isEscrowProven(keys, key));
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
  // Writing over an unproven row would prove what the server put there.
  await refuseUnprovenKeyRow(keys, key);
  await adapter.saveWrappedKeys({
    byPass: await wrapKeyWithPassphrase(key, newPassphrase),
    byRecovery: keys.byRecovery,
    byMaster: keys.byMaster,
    epoch: keys.epoch,
    proof: keys.proof,
  });
  return true;
}

/**
 * A row below an epoch this device took holds a withdrawn key: opening it, or writing over it,
 * would bring that key back.
 */
async function refuseOlderKeyRow(keys: WrappedKeys | null): Promise<void> {
  if (keys && isEpochRolledBack(await vaultEpochMark(), keys.epoch))
    throw new Error(olderKeyRowMessage);
}

/**
 * A row whose epoch is not proven under the key it wraps was relabelled or put together by the
 * server: taking its key, or writing over it, is refused. (A master wrap the proof does not name
 * only counts as none: `isEscrowProven`.)
 */
async function refuseUnprovenKeyRow(
  keys: WrappedKeys,
  key: CryptoKey,
): Promise<void> {
  if (!(await isKeyRowProven(keys, key))) throw new Error(olderKeyRowMessage);
}

/**
 * Wrapping the key of a device that another device has since rotated past would
 * hand out a key that no longer opens the library, so that is refused; so is a
 * row this device's key does not prove.
 */
async function refuseStaleDeviceKey(
  keys: WrappedKeys | null,
  key: CryptoKey,
): Promise<WrappedKeys> {
  await refuseOlderKeyRow(keys);
  if (isEpochStale(await localVaultEpoch(), keys?.epoch ?? null))
    throw new Error(staleDeviceKeyMessage);
  if (!keys) throw new Error(olderKeyRowMessage);
  await refuseUnprovenKeyRow(keys, key);
  return keys;
}

/** Replaces the recovery code; the previous code stops opening the vault. */
export async function reissueRecoveryCode(
  adapter: WrappedKeysAccess,
  key: CryptoKey,
): Promise<string> {
  const keys = await refuseStaleDeviceKey(
    await adapter.fetchWrappedKeys(),
    key,
  );
  const code = newRecoveryCode();
  await adapter.saveWrappedKeys({
    byPass: keys.byPass,
    byRecovery: await wrapKeyWithRecovery(key, code.bytes),
    byMaster: keys.byMaster,
    epoch: keys.epoch,
    proof: keys.proof,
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
  const keys = await refuseStaleDeviceKey(read, key);
  const byMaster = on ? await wrapKeyForMaster(key) : null;
  if (on && !byMaster) return false;
  await adapter.saveWrappedKeys({
    byPass: keys.byPass,
    byRecovery: keys.byRecovery,
    byMaster,
    epoch: keys.epoch,
    proof: await proveKeyRow(key, keys.epoch ?? 1, byMaster),
  });
  return true;
}

/**
 * Moves the account to a new key under the same passphrase, with a new
 * recovery code and epoch. Seals no data itself: the caller pushes every row
 * again under the new key.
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
  // The next epoch counts up from the row's: an unproven one could be any number at all.
  await refuseUnprovenKeyRow(keys, current);
  // Objects stored under the old key cannot be sealed again without their bytes.
  const missingAttachments = await countMissingAttachmentBytes();
  if (missingAttachments > 0)
    return { ok: false, reason: "attachments", block: { missingAttachments } };
  const key = await generateVaultKey();
  const code = newRecoveryCode();
  const byMaster = options.escrow ? await wrapKeyForMaster(key) : null;
  if (options.escrow && !byMaster) return { ok: false, reason: "escrow" };
  const epoch = (keys.epoch ?? 1) + 1;
  await adapter.saveWrappedKeys({
    byPass: await wrapKeyWithPassphrase(key, passphrase),
    byRecovery: await wrapKeyWithRecovery(key, code.bytes),
    byMaster,
    epoch,
    proof: await proveKeyRow(key, epoch, byMaster),
  });
  await adoptVaultKey(key, options.remember, epoch);
  return { ok: true, key, recovery: code.display };
}
