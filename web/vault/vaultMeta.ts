// The vault's meta records on this device.

import { localDb } from "../model/db.ts";
import { getMeta, metaKeys, setMeta } from "../model/meta.ts";

export const vaultKeyMetaKey = metaKeys.vaultKey;
export const askEveryTimeMetaKey = metaKeys.vaultAskEveryTime;
export const vaultEpochMetaKey = metaKeys.vaultEpoch;
export const vaultEpochMarkMetaKey = metaKeys.vaultEpochMark;
export const vaultKeyMarkMetaKey = metaKeys.vaultKeyMark;

/** The stored value, or null when there is none. */
export function readVaultMeta(key: string): Promise<unknown> {
  return getMeta<unknown>(key, null);
}

export function writeVaultMeta(key: string, value: unknown): Promise<void> {
  return setMeta(key, value);
}

/** Deleting a missing record is no error. */
export async function deleteVaultMeta(key: string): Promise<void> {
  await localDb.meta.delete(key);
}

/** Runs the reads and writes of vault records in `scope` as one transaction: all land or none. */
export function vaultMetaTransaction<T>(scope: () => Promise<T>): Promise<T> {
  return localDb.transaction("rw", localDb.meta, scope);
}
