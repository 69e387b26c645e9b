// Pure decisions about the vault's state on this device; no storage, no network.

export type VaultStatus = "open" | "locked" | "off";
export type VaultLockReason = "stale" | "unreadable" | "offline" | "no-key";
export type KeyMiss = "none" | "unreadable";

export interface VaultStatusFacts {
  /** This device produced a vault key (in memory or from its device copy). */
  deviceKey: boolean;
  /** That key's epoch differs from the server's. */
  staleKey: boolean;
  /** Reading the account's key row failed. */
  unreachable: boolean;
  /** The server's key row holds a passphrase or recovery wrap. */
  hasServerKeys: boolean;
  miss: KeyMiss;
}

export function vaultStatusOf(facts: VaultStatusFacts): VaultStatus {
  if (facts.deviceKey) return facts.staleKey ? "locked" : "open";
  return facts.unreachable || facts.hasServerKeys ? "locked" : "off";
}

export function vaultLockReasonOf(
  facts: VaultStatusFacts & { status: VaultStatus },
): VaultLockReason | null {
  if (facts.status !== "locked") return null;
  if (facts.deviceKey) return facts.staleKey ? "stale" : null;
  if (facts.miss === "unreadable") return "unreadable";
  if (facts.unreachable) return "offline";
  return "no-key";
}

/** True only when both epochs are known and differ. */
export function isEpochStale(
  local: number | null,
  server: number | null,
): boolean {
  return local !== null && server !== null && local !== server;
}

/**
 * A key row below the highest epoch this device took was put back by the server; a row without
 * an epoch reads as 1.
 */
export function isEpochRolledBack(
  mark: number | null,
  server: number | null,
): boolean {
  return mark !== null && (server ?? 1) < mark;
}
