// The vault status decided each time an account is signed in on this device.

import { startupAnswerMs, withinTime } from "../model/deadline.ts";
import {
  dropVaultKey,
  initLocalVaultEpoch,
  lastKeyMiss,
  loadVaultKey,
  localVaultEpoch,
  vaultEpochMark,
} from "./keyManager.ts";
import { isEscrowProven, isKeyRowProven } from "./keyRowProof.ts";
import {
  isEpochRolledBack,
  isEpochStale,
  vaultLockReasonOf,
  vaultStatusOf,
  type VaultLockReason,
  type VaultStatus,
} from "./vaultStatus.ts";
import {
  hasServerKeys,
  type WrappedKeys,
  type WrappedKeysAccess,
} from "./wrappedKeys.ts";

export interface SignInVaultDecision {
  status: VaultStatus;
  reason: VaultLockReason | null;
  /**
   * Whether the account's own proof under the open key names a master wrap for this build; null
   * when the key row was not read, the account has none, or no key is open here to check it.
   */
  masterRecovery: boolean | null;
  /** The open vault key; null unless the status is "open". */
  key: CryptoKey | null;
  /** Reading the key row failed. */
  unreachable: boolean;
  /**
   * The row names a newer epoch than this device's key: the key is set aside, kept on the device
   * until the passphrase opens a key that the row proves at that epoch.
   */
  staleKey: boolean;
  /** The server's key row is older than an epoch this device took: the device kept its key. */
  olderKeyRow: boolean;
}

export async function decideSignInVaultStatus(
  adapter: WrappedKeysAccess,
): Promise<SignInVaultDecision> {
  const deviceKey = await loadVaultKey();
  const miss = lastKeyMiss();
  let keys: WrappedKeys | null = null;
  let unreachable = false;
  try {
    keys = await withinTime(
      adapter.fetchWrappedKeys(),
      startupAnswerMs,
      "열쇠 읽기",
    );
  } catch {
    unreachable = true;
  }
  const serverEpoch = keys?.epoch ?? null;
  // Only the server can put back an older row; taking it would bring a withdrawn key back.
  const olderKeyRow =
    keys !== null && isEpochRolledBack(await vaultEpochMark(), serverEpoch);
  // A device that holds a key but never recorded an epoch takes the server's, when its key
  // proves it.
  if (
    deviceKey &&
    keys &&
    !olderKeyRow &&
    (await isKeyRowProven(keys, deviceKey))
  )
    await initLocalVaultEpoch(serverEpoch);
  const staleKey =
    !unreachable &&
    !olderKeyRow &&
    isEpochStale(await localVaultEpoch(), serverEpoch);
  const facts = {
    deviceKey: deviceKey !== null,
    staleKey,
    unreachable,
    hasServerKeys: hasServerKeys(keys),
    miss,
  };
  const status = vaultStatusOf(facts);
  const reason = vaultLockReasonOf({ ...facts, status });
  const key = status === "open" ? deviceKey : null;
  const masterRecovery = keys && key ? await isEscrowProven(keys, key) : null;
  // Only the clear epoch says the key is stale, and the server writes that: the key is not
  // forgotten before the passphrase opens one that the row proves newer.
  const setAside = status === "locked" && deviceKey !== null;
  if (setAside) dropVaultKey();
  return {
    status,
    reason,
    masterRecovery,
    key,
    unreachable,
    staleKey: setAside,
    olderKeyRow,
  };
}
