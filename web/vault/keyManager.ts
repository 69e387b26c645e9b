// The account's vault key on this device: held in memory while the vault is
// open, read back from the device copy, the epoch of the key held, and the
// highest epoch the device ever took with what it knows of that key, which
// outlive a forgotten key.

import { exportRawKey, importRawKey } from "./crypto.ts";
import { parseStoredVaultKey, type VaultKeyStorageMode } from "./deviceCopy.ts";
import {
  isAskEveryTime,
  loadVaultKeyBytes,
  storeVaultKeyValue,
} from "./deviceKeyStore.ts";
import {
  clearDeviceSecret,
  hasDeviceSecretProvider,
  waitForDeviceSecretProvider,
} from "./deviceSecret.ts";
import { keyAnchorOf, type KeyMark } from "./keyRowProof.ts";
import type { KeyMiss } from "./vaultStatus.ts";
import {
  askEveryTimeMetaKey,
  deleteVaultMeta,
  readVaultMeta,
  vaultMetaTransaction,
  vaultEpochMarkMetaKey,
  vaultEpochMetaKey,
  vaultKeyMarkMetaKey,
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

/** The key row a key was taken from: its epoch and the write of the row at that epoch. */
export interface TakenRow {
  epoch: number;
  seq: number;
}

/**
 * Takes a key as this device's vault key. `remember` undefined keeps the
 * device's current setting; the row's epoch and write are recorded when given.
 */
export function adoptVaultKey(
  key: CryptoKey,
  remember?: boolean,
  row?: TakenRow,
): Promise<VaultKeyStorageMode> {
  return oneAtATime(() => adopt(key, remember, row));
}

async function adopt(
  key: CryptoKey,
  remember: boolean | undefined,
  row: TakenRow | undefined,
): Promise<VaultKeyStorageMode> {
  memoryKey = key;
  keyChanges++;
  copyChanges++;
  const keep = remember ?? !(await isAskEveryTime());
  const copy = keep ? await storeVaultKeyValue(await exportRawKey(key)) : null;
  const keyMark: KeyMark | null = row
    ? { epoch: row.epoch, seq: row.seq, anchor: await keyAnchorOf(key) }
    : null;
  // The copy, its epoch and the marks land together: a page closed half-way must not leave the
  // replaced key's copy under the new key's epoch, where it would open as current.
  await vaultMetaTransaction(async () => {
    if (keyMark) {
      await recordVaultEpoch(keyMark.epoch);
      await writeVaultMeta(vaultKeyMarkMetaKey, keyMark);
    }
    await writeVaultMeta(askEveryTimeMetaKey, !keep);
    if (copy) await writeVaultMeta(vaultKeyMetaKey, copy.value);
    else await deleteVaultMeta(vaultKeyMetaKey);
  });
  if (copy) return copy.mode;
  await clearDeviceSecret();
  return "none";
}

export function setAskEveryTime(on: boolean): Promise<void> {
  return oneAtATime(() => writeAskEveryTime(on));
}

async function writeAskEveryTime(on: boolean): Promise<void> {
  copyChanges++;
  const held = on ? null : memoryKey;
  const copy = held ? await storeVaultKeyValue(await exportRawKey(held)) : null;
  await vaultMetaTransaction(async () => {
    await writeVaultMeta(askEveryTimeMetaKey, on);
    if (on) await deleteVaultMeta(vaultKeyMetaKey);
    else if (copy) await writeVaultMeta(vaultKeyMetaKey, copy.value);
  });
  if (on) await clearDeviceSecret();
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
  const held = memoryKey;
  memoryKey = null;
  keyChanges++;
  copyChanges++;
  const anchor = held ? await keyAnchorOf(held) : null;
  await vaultMetaTransaction(async () => {
    // What the device knew of its key outlives it: a successor must still name it.
    if (anchor) await markKeyAt(anchor);
    await deleteVaultMeta(vaultKeyMetaKey);
    // A device from before the mark keeps its recorded epoch as the mark.
    const mark = await vaultEpochMark();
    if (mark !== null) await writeVaultMeta(vaultEpochMarkMetaKey, mark);
    await deleteVaultMeta(vaultEpochMetaKey);
  });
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

/** What this device knows of the last key it took, or null; forgetting the key keeps it. */
export async function vaultKeyMark(): Promise<KeyMark | null> {
  const stored = await readVaultMeta(vaultKeyMarkMetaKey);
  if (typeof stored !== "object" || stored === null) return null;
  const { epoch, seq, anchor } = stored as Partial<KeyMark>;
  if (epochOrNull(epoch) === null || typeof anchor !== "string") return null;
  if (typeof seq !== "number" || !Number.isSafeInteger(seq) || seq < 0)
    return null;
  return { epoch: epoch!, seq, anchor };
}

/** The marks a key row is judged by (`judgeKeyRow`). */
export async function keyRowMarks(): Promise<{
  epochMark: number | null;
  keyMark: KeyMark | null;
}> {
  return { epochMark: await vaultEpochMark(), keyMark: await vaultKeyMark() };
}

/**
 * Marks the key this device holds at its recorded epoch, when the mark is older: a device that
 * took its key before keys were marked. Its own row is then the only one it trusts unproven.
 */
export async function markHeldKey(key: CryptoKey): Promise<void> {
  await markKeyAt(await keyAnchorOf(key));
}

async function markKeyAt(anchor: string): Promise<void> {
  const epoch = await localVaultEpoch();
  const mark = await vaultKeyMark();
  if (epoch === null || (mark && mark.epoch >= epoch)) return;
  await writeVaultMeta(vaultKeyMarkMetaKey, {
    epoch,
    seq: 0,
    anchor,
  } satisfies KeyMark);
}

/** Records a later write of the row of the marked key, as this device wrote or accepted it. */
export async function noteKeyRowWrite(
  row: TakenRow,
  anchor: string,
): Promise<void> {
  const mark = await vaultKeyMark();
  if (!mark || mark.epoch !== row.epoch || mark.anchor !== anchor) return;
  if (row.seq > mark.seq)
    await writeVaultMeta(vaultKeyMarkMetaKey, { ...mark, seq: row.seq });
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
