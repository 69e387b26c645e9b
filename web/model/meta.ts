// Settings and state values kept in the `meta` table, one row per key.
import { localDb } from "./db.ts";

export const metaKeys = {
  syncCursor: "sync.cursor",
  syncOwnerUserId: "sync.ownerUserId",
  syncLastSyncedAt: "sync.lastSyncedAt",
  syncRepullEnvelope: "sync.repull.envelope",
  /** The cursor an unfinished re-pull reached, so that the next cycle carries on from it. */
  syncRepullProgress: "sync.repull.progress",
  /**
   * True while a pass from the start sends up again the rows it cannot open that hold this
   * device's own version; the engine clears it when the pass reaches the end.
   */
  syncResealPass: "sync.reseal",
  /** The key's epoch the last such pass was asked for. */
  syncResealEpoch: "sync.reseal.epoch",
  uiTheme: "ui.theme",
  uiSettings: "ui.settings",
  uiLastView: "ui.lastView",
  uiSort: "ui.sort",
  uiLastPageId: "ui.lastPageId",
  vaultKey: "vault.key",
  vaultAskEveryTime: "vault.askEveryTime",
  vaultEpoch: "vault.epoch",
  /** The highest epoch this device ever took for the account; forgetting the key keeps it. */
  vaultEpochMark: "vault.epochMark",
  /** What the device knows of the key it took at that mark; forgetting the key keeps it too. */
  vaultKeyMark: "vault.keyMark",
} as const;

export type MetaKey = (typeof metaKeys)[keyof typeof metaKeys];

/** Keys that belong to the account whose rows the device holds; parked and restored with them. */
export const accountMetaKeys: readonly MetaKey[] = [
  metaKeys.syncCursor,
  metaKeys.syncLastSyncedAt,
  metaKeys.vaultKey,
  metaKeys.vaultEpoch,
  metaKeys.vaultEpochMark,
  metaKeys.vaultKeyMark,
  metaKeys.syncRepullEnvelope,
  metaKeys.syncResealPass,
  metaKeys.syncResealEpoch,
  metaKeys.uiLastView,
  metaKeys.uiLastPageId,
];

/** The stored value of `key` (a stored null included), or `fallback` when there is no row. */
export async function getMeta<T>(key: string, fallback: T): Promise<T> {
  const row = await localDb.meta.get(key);
  return row === undefined ? fallback : (row.value as T);
}

export async function setMeta(key: string, value: unknown): Promise<void> {
  await localDb.meta.put({ key, value });
}
