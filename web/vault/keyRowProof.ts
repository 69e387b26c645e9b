// The key row's proof: what the account chose for its key row, sealed under the very vault key the
// row wraps and bound to the account. The epoch and the master wrap travel in clear, where the
// server could relabel an old key as a new one, plant a wrap of its own, put an older row back or
// serve another account's row; only a writer holding the key can make a proof that opens under it
// and names them.
//
// Each key also has a link: a digest of the key that opens nothing. A rotation writes into the new
// key's proof the links of every key before it, so a device that took one of those keys can tell
// a genuine successor (made by someone who knew its key's link) from a withdrawn key that the
// server relabelled with a proof of its own.

import { base64UrlEncode } from "./encoding.ts";
import {
  exportRawKey,
  openJson,
  sealJson,
  type SealedEnvelope,
} from "./crypto.ts";
import { isBuildMasterWrap, type MasterWrap } from "./masterWrap.ts";
import type { WrappedKeys } from "./wrappedKeys.ts";

/** Every proof names its account: one made for another account does not open. */
export function keyRowProofContext(account: string): string {
  return `keyrow:${account}`;
}

/** The first form, which named no account and no lineage; read only for a device's own key. */
const accountlessProofContext = "keyrow";

/** A key before this one, at its epoch: its link, which only that key's holders can know. */
export interface KeyLink {
  epoch: number;
  link: string;
}

/** The sealed content of a proof. */
export interface KeyRowClaim {
  v: 2;
  epoch: number;
  /** Counts the row's writes within its epoch, from 1: a row put back reads lower. */
  seq: number;
  /** SHA-256 of the master wrap's ciphertext, base64url; null when the account chose no escrow. */
  master: string | null;
  /** The links of the keys this one succeeded, each at its epoch, oldest first. */
  lineage: KeyLink[];
}

/**
 * What this device knows of the last key it took: its epoch, the highest write of the row it saw
 * at that epoch (0 when it never saw a proof of this form there), and the digest of its link.
 */
export interface KeyMark {
  epoch: number;
  seq: number;
  anchor: string;
}

export type KeyRowRefusal = "older" | "unverified";

export type KeyRowVerdict =
  | { accepted: true; claim: KeyRowClaim; anchor: string }
  | {
      accepted: false;
      refusal: KeyRowRefusal;
      /**
       * The key is the one this device marked, at the epoch it marked it: only what the row claims
       * is refused (an earlier write, or one it cannot verify), never the key itself.
       */
      markedKey: KeyMark | null;
    };

const linkLabel = new TextEncoder().encode("tavrel keyrow link ");

async function sha256(bytes: Uint8Array<ArrayBuffer>): Promise<Uint8Array> {
  return new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
}

/** The key's link: a digest that proves knowledge of the key and opens nothing. */
export async function keyLinkOf(key: CryptoKey): Promise<string> {
  const raw = await exportRawKey(key);
  const input = new Uint8Array(linkLabel.length + raw.length);
  input.set(linkLabel);
  input.set(raw, linkLabel.length);
  return base64UrlEncode(await sha256(input));
}

/** What a device keeps of a link: knowing it does not let anyone make the link. */
export async function anchorOfLink(link: string): Promise<string> {
  return base64UrlEncode(await sha256(new TextEncoder().encode(link)));
}

export async function keyAnchorOf(key: CryptoKey): Promise<string> {
  return anchorOfLink(await keyLinkOf(key));
}

/** What a proof names of a master wrap: SHA-256 of its ciphertext; null for none. */
export async function masterWrapDigest(
  wrap: MasterWrap | null,
): Promise<string | null> {
  return (
    wrap && base64UrlEncode(await sha256(new TextEncoder().encode(wrap.ct)))
  );
}

/** A row reads as epoch 1 when it has none, as the adapter writes it. */
export function rowEpoch(keys: Pick<WrappedKeys, "epoch">): number {
  return keys.epoch ?? 1;
}

/** The proof of a row holding `key` for `account`, with `byMaster` as its escrow choice. */
export async function proveKeyRow(
  key: CryptoKey,
  account: string,
  row: {
    epoch: number;
    seq: number;
    byMaster: MasterWrap | null;
    lineage: KeyLink[];
  },
): Promise<SealedEnvelope> {
  return resealClaim(key, account, {
    v: 2,
    epoch: row.epoch,
    seq: row.seq,
    master: await masterWrapDigest(row.byMaster),
    lineage: row.lineage,
  });
}

/** A claim sealed again as the proof of the next write. */
export function resealClaim(
  key: CryptoKey,
  account: string,
  claim: KeyRowClaim,
): Promise<SealedEnvelope> {
  return sealJson(claim, key, keyRowProofContext(account));
}

const isCount = (value: unknown): value is number =>
  typeof value === "number" && Number.isSafeInteger(value) && value >= 1;

function readLineage(value: unknown, below: number): KeyLink[] | null {
  if (!Array.isArray(value)) return null;
  const lineage: KeyLink[] = [];
  for (const entry of value) {
    if (typeof entry !== "object" || entry === null) return null;
    const { epoch, link } = entry as Partial<KeyLink>;
    if (!isCount(epoch) || epoch >= below || typeof link !== "string")
      return null;
    lineage.push({ epoch, link });
  }
  return lineage;
}

/** The row's claim when its proof opens under `key` for `account` and names the row's epoch. */
async function openClaim(
  keys: WrappedKeys,
  key: CryptoKey,
  account: string,
): Promise<KeyRowClaim | null> {
  if (typeof keys.proof !== "string") return null;
  const sealed = await openJson(keys.proof, key, keyRowProofContext(account));
  if (typeof sealed !== "object" || sealed === null) return null;
  const { v, epoch, seq, master, lineage } = sealed as Partial<KeyRowClaim>;
  const links = readLineage(lineage, rowEpoch(keys));
  if (v !== 2 || epoch !== rowEpoch(keys) || !isCount(seq) || !links)
    return null;
  if (master !== null && typeof master !== "string") return null;
  return { v, epoch, seq, master, lineage: links };
}

/**
 * A row written before proofs named the account (or before there were proofs), read as a claim
 * of no write yet: trusted only for a key this device took at that very epoch, which then
 * rewrites it. A proof without an account that names another epoch or does not open is no claim.
 */
async function accountlessClaim(
  keys: WrappedKeys,
  key: CryptoKey,
): Promise<KeyRowClaim | null> {
  const epoch = rowEpoch(keys);
  const claim: KeyRowClaim = { v: 2, epoch, seq: 0, master: null, lineage: [] };
  if (keys.proof === null || keys.proof === undefined) return claim;
  const sealed = await openJson(keys.proof, key, accountlessProofContext);
  if (typeof sealed !== "object" || sealed === null) return null;
  const { v, epoch: named, master } = sealed as Record<string, unknown>;
  if (v !== 1 || named !== epoch) return null;
  return typeof master === "string" ? { ...claim, master } : claim;
}

/**
 * Whether this device takes the row with `key`, by its own rules: not below the highest epoch it
 * took (`epochMark`), proven for the account under `key`; and, when it knows a key of its own
 * (`keyMark`), either that very key at no earlier write, or a successor whose lineage holds that
 * key's link. A device without a mark, or whose mark is from before keys were linked, can check
 * only the proof.
 */
export async function judgeKeyRow(
  keys: WrappedKeys,
  key: CryptoKey,
  account: string,
  marks: { epochMark: number | null; keyMark: KeyMark | null },
): Promise<KeyRowVerdict> {
  const epoch = rowEpoch(keys);
  const { epochMark, keyMark } = marks;
  const older = { accepted: false, refusal: "older", markedKey: null } as const;
  if (epochMark !== null && epoch < epochMark) return older;
  if (keyMark && epoch < keyMark.epoch) return older;
  const anchor = await keyAnchorOf(key);
  const markedKey =
    keyMark?.epoch === epoch && keyMark.anchor === anchor ? keyMark : null;
  const refused = (refusal: KeyRowRefusal) =>
    ({ accepted: false, refusal, markedKey }) as const;
  const claim =
    (await openClaim(keys, key, account)) ??
    (markedKey?.seq === 0 ? await accountlessClaim(keys, key) : null);
  if (!claim) return refused("unverified");
  if (keyMark && !(await succeeds(claim, anchor, keyMark)))
    return refused("unverified");
  if (keyMark?.epoch === epoch && claim.seq < keyMark.seq)
    return refused("older");
  return { accepted: true, claim, anchor };
}

/** The claimed key is the marked key itself, or a successor whose lineage holds its link. */
async function succeeds(
  claim: KeyRowClaim,
  anchor: string,
  keyMark: KeyMark,
): Promise<boolean> {
  if (claim.epoch === keyMark.epoch) return anchor === keyMark.anchor;
  // A key never succeeds itself: the marked key relabelled to a later epoch is no successor.
  if (anchor === keyMark.anchor) return false;
  // A key taken before keys were linked (no write of the current form seen at its epoch) has no
  // link in the rotations made then: like a device without a mark, it checks only the proof.
  if (keyMark.seq === 0) return true;
  const link = claim.lineage.find((entry) => entry.epoch === keyMark.epoch);
  return !!link && (await anchorOfLink(link.link)) === keyMark.anchor;
}

/**
 * Whether new locks are escrowed under a claim the device accepted: the row holds a master wrap
 * for this build's key and the claim names that very wrap. A wrap the server planted, put back or
 * swapped counts as none.
 */
export async function isEscrowClaimed(
  keys: WrappedKeys,
  claim: KeyRowClaim,
): Promise<boolean> {
  if (!(await isBuildMasterWrap(keys.byMaster))) return false;
  return claim.master === (await masterWrapDigest(keys.byMaster));
}
