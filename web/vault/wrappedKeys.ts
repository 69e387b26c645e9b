// The account's key set on the server and how the key manager reaches it.

import type { PassphraseWrap, RecoveryWrap } from "./crypto.ts";
import type { MasterWrap } from "./masterWrap.ts";

export interface WrappedKeys {
  byPass: PassphraseWrap | null;
  byRecovery: RecoveryWrap | null;
  byMaster: MasterWrap | null;
  /** Generation of the vault key; null in a row that has none (read as 1). */
  epoch: number | null;
  /**
   * The writer's proof, sealed under the wrapped key for the account, of the epoch, the write,
   * the master wrap and the keys before (`keyRowProof.ts`); absent in a row no device proved.
   */
  proof?: string | null;
}

/** The two key-row operations of the account's cloud adapter. */
export interface WrappedKeysAccess {
  /** The account the row belongs to, as this device signed in: every proof names it. */
  readonly userId: string;
  /** The account's key set, or null when it has no key row; fails when the server cannot be read. */
  fetchWrappedKeys(): Promise<WrappedKeys | null>;
  /** Replaces all four fields; fails when the server refuses. */
  saveWrappedKeys(keys: WrappedKeys): Promise<void>;
}

export function hasServerKeys(keys: WrappedKeys | null): boolean {
  return keys !== null && (keys.byPass !== null || keys.byRecovery !== null);
}
