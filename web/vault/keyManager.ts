// The account's vault key on this device: held in memory while the vault is
// open, read back from the device copy, the epoch of the key held, and the
// highest epoch the device ever took, which outlives a forgotten key.

import { exportRawKey, importRawKey } from "./crypto.ts";
import { parseStoredVaultKey, type VaultKeyStorageMode } from "./deviceCopy.ts";
import {
  isAskEveryTime,
  loadVaultKeyBytes,
  persistVaultKey,
  storeVaultKeyValue,
} from "./deviceKeyStore.ts";
import {
  clearDeviceSecret,
  hasDeviceSecretProvider,
  waitForDeviceSecretProvider,
} from "./deviceSecret.ts";
import type { KeyMiss } from "./vaultStatus.ts";
import {
  askEveryTimeMetaKey,
  deleteVaultMeta,
  readVaultMeta,
  vaultEpochMarkMetaKey,
  vaultEpochMetaKey,
  vaultKeyMetaKey,
  writeVaultMeta,
} from "./vaultMeta.ts";

let memoryKey: CryptoKey | null = null;
let keyMiss: KeyMiss = "none";
// Raised by everything but a load that sets or clears the key in memory, and the device copy: a
// load overtaken by a lock, an account switch or a flow must not bring its key back into memory,
// nor write its copy over what is on the device now.
let keyChanges = 0;
let copyChanges = 0;
// Adoption, the remember setting and forgetting write the device copy one after another: a lock
// or "ask every time" asked for during an adoption lands after it, so no copy is left behind.
let deviceWrites: Promise<unknown> = Promise.resolve();

function oneAtATime<T>(write: () => Promise<T>): Promise<T> {
  const result = deviceWrites.then(write);
  deviceWrites = result.catch(() => undefined);
  return result;
}

/** Why the last read of the device copy found no key. */
export function lastKeyMiss(): KeyMiss {
  return keyMiss;
}

/** The vault key from memory or from the device copy; null with `lastKeyMiss` saying why. */
export async function loadVaultKey(): Promise<CryptoKey | null> {
  if (memoryKey) return memoryKey;
  const keysAtStart = keyChanges;
  const copiesAtStart = copyChanges;
  const overtaken = () => memoryKey !== null || keyChanges !== keysAtStart;
  const stored = parseStoredVaultKey(await readVaultMeta(vaultKeyMetaKey));
  if (stored.kind === "sealed") await waitForDeviceSecretProvider();
  const raw = await loadVaultKeyBytes(stored);
  if (overtaken()) return memoryKey;
  if (!raw) {
    keyMiss = stored.kind === "none" ? "none" : "unreadable";
    return null;
  }
  let key: CryptoKey;
  try {
    key = await importRawKey(raw);
  } catch {
    keyMiss = "unreadable";
    return null;
  }
  if (overtaken()) return memoryKey;
  memoryKey = key;
  keyMiss = "none";
  if (stored.kind === "plain" && hasDeviceSecretProvider()) {
    try {
      if (!(await isAskEveryTime())) {
        const { value } = await storeVaultKeyValue(await exportRawKey(key));
        if (keyChanges === keysAtStart && copyChanges === copiesAtStart)
          await writeVaultMeta(vaultKeyMetaKey, value);
      }
    } catch {
      // The plain copy stays and the key read is valid; the next load tries again.
    }
  }
  return keyChanges === keysAtStart ? key : memoryKey;
}

/**
 * Takes a key as this device's vault key. `remember` undefined keeps the
 * device's current setting; the epoch is recorded when given.
 */
export function adoptVaultKey(
  key: CryptoKey,
  remember?: boolean,
  epoch?: number,
): Promise<VaultKeyStorageMode> {
  return oneAtATime(() => adopt(key, remember, epoch));
}

async function adopt(
  key: CryptoKey,
  remember: boolean | undefined,
  epoch: number | undefined,
): Promise<VaultKeyStorageMode> {
  memoryKey = key;
  keyChanges++;
  copyChanges++;
  if (epoch !== undefined) await recordVaultEpoch(epoch);
  const keep = remember ?? !(await isAskEveryTime());
  await writeVaultMeta(askEveryTimeMetaKey, !keep);
  if (keep) return persistVaultKey(key);
  await deleteVaultMeta(vaultKeyMetaKey);
  await clearDeviceSecret();
  return "none";
}

export function setAskEveryTime(on: boolean): Promise<void> {
  return oneAtATime(() => writeAskEveryTime(on));
}

async function writeAskEveryTime(on: boolean): Promise<void> {
  copyChanges++;
  await writeVaultMeta(askEveryTimeMetaKey, on);
  if (on) {
    await deleteVaultMeta(vaultKeyMetaKey);
    await clearDeviceSecret();
  } else if (memoryKey) {
    await persistVaultKey(memoryKey);
  }
}

/** Forgets the in-memory key only (its copy went with the parked account). */
export function dropVaultKey(): void {
  memoryKey = null;
  keyChanges++;
}

/** Forgets the key in memory and on the device. */
export function forgetVaultKey(): Promise<void> {
  return oneAtATime(forget);
}

async function forget(): Promise<void> {
  memoryKey = null;
  keyChanges++;
  copyChanges++;
  await deleteVaultMeta(vaultKeyMetaKey);
  // A device from before the mark keeps its recorded epoch as the mark.
  const mark = await vaultEpochMark();
  if (mark !== null) await writeVaultMeta(vaultEpochMarkMetaKey, mark);
  await deleteVaultMeta(vaultEpochMetaKey);
  await clearDeviceSecret();
}

export async function localVaultEpoch(): Promise<number | null> {
  return epochOrNull(await readVaultMeta(vaultEpochMetaKey));
}

/**
 * The highest epoch this device took for the account; a device from before the mark was kept
 * starts from its recorded epoch. A key row below it was put back by the server.
 */
export async function vaultEpochMark(): Promise<number | null> {
  return (
    epochOrNull(await readVaultMeta(vaultEpochMarkMetaKey)) ??
    (await localVaultEpoch())
  );
}

/** Records the server's epoch when this device has none recorded yet. */
export async function initLocalVaultEpoch(
  serverEpoch: number | null,
): Promise<void> {
  if (serverEpoch === null) return;
  if ((await localVaultEpoch()) === null) await recordVaultEpoch(serverEpoch);
}

async function recordVaultEpoch(epoch: number): Promise<void> {
  const mark = await vaultEpochMark();
  await writeVaultMeta(vaultEpochMetaKey, epoch);
  await writeVaultMeta(vaultEpochMarkMetaKey, Math.max(mark ?? epoch, epoch));
}

function epochOrNull(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}
