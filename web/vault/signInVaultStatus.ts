// The vault status decided each time an account is signed in on this device.

import { startupAnswerMs, withinTime } from "../model/deadline.ts";
import {
  forgetVaultKey,
  initLocalVaultEpoch,
  keyRowMarks,
  lastKeyMiss,
  loadVaultKey,
  localVaultEpoch,
  markHeldKey,
  noteKeyRowWrite,
  vaultEpochMark,
} from "./keyManager.ts";
import { isEscrowClaimed, judgeKeyRow } from "./keyRowProof.ts";
import { reproveOwnKeyRow } from "./vaultFlows.ts";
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
   * when the key row was not read, the account has none, no key is open here to check it, or this
   * device does not take the row.
   */
  masterRecovery: boolean | null;
  /** The open vault key; null unless the status is "open". */
  key: CryptoKey | null;
  /** Reading the key row failed. */
  unreachable: boolean;
  /**
   * The row names a newer epoch than this device's key: the key is forgotten (copy, epoch, device
   * secret), so no later start opens with it, whether the server answers or not. What the device
   * knew of it stays: only a successor whose proof names it is taken.
   */
  staleKey: boolean;
  /** The server's key row is older than one this device took or saw: the device kept its key. */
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
  const rolledBack =
    keys !== null && isEpochRolledBack(await vaultEpochMark(), serverEpoch);
  // A device that holds a key but never recorded an epoch takes the server's, when the row is
  // proven for the account under its key.
  if (deviceKey && keys && !rolledBack && (await localVaultEpoch()) === null) {
    const verdict = await judgeKeyRow(
      keys,
      deviceKey,
      adapter.userId,
      await keyRowMarks(),
    );
    if (verdict.accepted) await initLocalVaultEpoch(serverEpoch);
  }
  if (deviceKey) await markHeldKey(deviceKey);
  const staleKey =
    deviceKey !== null &&
    !unreachable &&
    !rolledBack &&
    isEpochStale(await localVaultEpoch(), serverEpoch);
  const verdict =
    deviceKey && keys && !rolledBack && !staleKey
      ? await judgeKeyRow(keys, deviceKey, adapter.userId, await keyRowMarks())
      : null;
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
  // Known only from a row this device takes: a refused one tells nothing of the account's choice.
  let masterRecovery: boolean | null = null;
  if (key && verdict?.accepted) {
    await noteKeyRowWrite(verdict.claim, verdict.anchor);
    masterRecovery = await isEscrowClaimed(keys!, verdict.claim);
    if (verdict.claim.seq === 0)
      await reproveQuietly(adapter, keys!, key, verdict);
  }
  // A key found stale never opens again on its own: not on a start that cannot reach the server,
  // nor on one whose read is late.
  if (staleKey) await forgetVaultKey();
  return {
    status,
    reason,
    masterRecovery,
    key,
    unreachable,
    staleKey,
    olderKeyRow:
      rolledBack ||
      (verdict?.accepted === false && verdict.refusal === "older"),
  };
}

/** Within the start's time for the server: a row left as it is is proven at the next start. */
async function reproveQuietly(
  ...args: Parameters<typeof reproveOwnKeyRow>
): Promise<void> {
  try {
    await withinTime(reproveOwnKeyRow(...args), startupAnswerMs, "열쇠 저장");
  } catch {
    // Nothing on the device depends on it.
  }
}
