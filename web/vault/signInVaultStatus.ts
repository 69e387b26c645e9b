// The vault status decided each time an account is signed in on this device.

import { startupAnswerMs, withinTime } from "../model/deadline.ts";
import {
  forgetVaultKey,
  initLocalVaultEpoch,
  lastKeyMiss,
  loadVaultKey,
  localVaultEpoch,
  vaultEpochMark,
} from "./keyManager.ts";
import { isBuildMasterWrap } from "./masterWrap.ts";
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
  /** Null when the key row was not read or the account has none. */
  masterRecovery: boolean | null;
  /** The open vault key; null unless the status is "open". */
  key: CryptoKey | null;
  /** Reading the key row failed. */
  unreachable: boolean;
  /** Another device rotated the key: this device's key was forgotten. */
  staleKeyForgotten: boolean;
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
  // A device that holds a key but never recorded an epoch takes the server's.
  if (deviceKey && !unreachable && !olderKeyRow)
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
  const masterRecovery = keys ? await isBuildMasterWrap(keys.byMaster) : null;
  const staleKeyForgotten = status === "locked" && deviceKey !== null;
  if (staleKeyForgotten) await forgetVaultKey();
  return {
    status,
    reason,
    masterRecovery,
    key: status === "open" ? deviceKey : null,
    unreachable,
    staleKeyForgotten,
    olderKeyRow,
  };
}
