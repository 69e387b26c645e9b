// The key row's proof: what the account chose for its key row, sealed under the very vault key the
// row wraps. The epoch and the master wrap travel in clear, where the server could relabel an old
// key as a new one or plant a wrap of its own; only a writer holding the key can make a proof
// that opens under it and names them.

import { base64UrlEncode } from "./encoding.ts";
import { openJson, sealJson, type SealedEnvelope } from "./crypto.ts";
import { isBuildMasterWrap, type MasterWrap } from "./masterWrap.ts";
import type { WrappedKeys } from "./wrappedKeys.ts";

export const keyRowProofContext = "keyrow";

/** The sealed content of a proof. */
interface KeyRowClaim {
  v: 1;
  epoch: number;
  /** SHA-256 of the master wrap's ciphertext, base64url; null when the account chose no escrow. */
  master: string | null;
}

async function masterDigest(wrap: MasterWrap | null): Promise<string | null> {
  if (!wrap) return null;
  const digest = await crypto.subtle.digest(
    "SHA-256",
    new TextEncoder().encode(wrap.ct),
  );
  return base64UrlEncode(new Uint8Array(digest));
}

/** A row reads as epoch 1 when it has none, as the adapter writes it. */
function rowEpoch(keys: Pick<WrappedKeys, "epoch">): number {
  return keys.epoch ?? 1;
}

/** The proof of a row holding `key` at `epoch` with `byMaster` (null: no escrow). */
export async function proveKeyRow(
  key: CryptoKey,
  epoch: number,
  byMaster: MasterWrap | null,
): Promise<SealedEnvelope> {
  const claim: KeyRowClaim = {
    v: 1,
    epoch,
    master: await masterDigest(byMaster),
  };
  return sealJson(claim, key, keyRowProofContext);
}

/** The row's claim when its proof opens under `key` and names the row's epoch; else null. */
async function provenClaim(
  keys: WrappedKeys,
  key: CryptoKey,
): Promise<KeyRowClaim | null> {
  if (typeof keys.proof !== "string") return null;
  const claim = await openJson(keys.proof, key, keyRowProofContext);
  if (typeof claim !== "object" || claim === null) return null;
  const { v, epoch } = claim as Partial<KeyRowClaim>;
  return v === 1 && epoch === rowEpoch(keys) ? (claim as KeyRowClaim) : null;
}

/**
 * Whether the row proves under `key` that it holds that key at the row's epoch: a row relabelled,
 * or holding another key than the proof was made with, is not proven.
 */
export async function isKeyRowProven(
  keys: WrappedKeys,
  key: CryptoKey,
): Promise<boolean> {
  return (await provenClaim(keys, key)) !== null;
}

/**
 * Whether new locks are escrowed: the row holds a master wrap for this build's key and the
 * account's own proof under `key` names that very wrap. A wrap the server planted, put back or
 * swapped counts as none.
 */
export async function isEscrowProven(
  keys: WrappedKeys,
  key: CryptoKey,
): Promise<boolean> {
  if (!(await isBuildMasterWrap(keys.byMaster))) return false;
  const claim = await provenClaim(keys, key);
  return claim !== null && claim.master === (await masterDigest(keys.byMaster));
}
