// The key row's proof and the rules a device takes a row by: what the proof binds (key, account,
// epoch, write, escrow choice, the keys before), and what a server's change breaks.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { generateVaultKey, sealJson } from "./crypto.ts";
import {
  isEscrowClaimed,
  judgeKeyRow,
  keyAnchorOf,
  keyLinkOf,
  keyRowProofContext,
  masterWrapDigest,
  proveKeyRow,
  type KeyLink,
  type KeyMark,
} from "./keyRowProof.ts";
import {
  setMasterPublicKey,
  wrapKeyForMaster,
  type MasterWrap,
} from "./masterWrap.ts";
import { masterKeyPair } from "./testing/fakes.ts";
import type { WrappedKeys } from "./wrappedKeys.ts";

const account = "account-x";
let key: CryptoKey;
let otherKey: CryptoKey;
let olderKey: CryptoKey;
let oldestKey: CryptoKey;
let chosen: MasterWrap;
let planted: MasterWrap;

beforeAll(async () => {
  setMasterPublicKey((await masterKeyPair()).publicKeyText);
  [key, otherKey, olderKey, oldestKey] = (await Promise.all(
    [1, 2, 3, 4].map(() => generateVaultKey()),
  )) as [CryptoKey, CryptoKey, CryptoKey, CryptoKey];
  chosen = (await wrapKeyForMaster(key))!;
  planted = (await wrapKeyForMaster(await generateVaultKey()))!;
});
afterAll(() => setMasterPublicKey(""));

// The rules read only the epoch, the master wrap and the proof; the wraps are not opened.
const row = (changes: Partial<WrappedKeys>): WrappedKeys => ({
  byPass: null,
  byRecovery: null,
  byMaster: null,
  epoch: 3,
  ...changes,
});

const proof = (
  changes: {
    by?: CryptoKey;
    account?: string;
    epoch?: number;
    seq?: number;
    byMaster?: MasterWrap | null;
    lineage?: KeyLink[];
  } = {},
) =>
  proveKeyRow(changes.by ?? key, changes.account ?? account, {
    epoch: changes.epoch ?? 3,
    seq: changes.seq ?? 1,
    byMaster: changes.byMaster ?? null,
    lineage: changes.lineage ?? [],
  });

const mark = async (
  of: CryptoKey,
  epoch: number,
  seq = 1,
): Promise<KeyMark> => ({
  epoch,
  seq,
  anchor: await keyAnchorOf(of),
});

const link = async (of: CryptoKey, epoch: number): Promise<KeyLink> => ({
  epoch,
  link: await keyLinkOf(of),
});

type Outcome = "accepted" | "older" | "unverified";

describe("a key row as this device's rules take it", () => {
  it.each<
    [
      string,
      () => Promise<WrappedKeys>,
      () => Promise<{ epochMark: number | null; keyMark: KeyMark | null }>,
      Outcome,
      boolean,
    ]
  >([
    // name, the row as read, the device's marks, verdict, escrow counted
    [
      "the row as its writer proved it, on a new device",
      async () =>
        row({ byMaster: chosen, proof: await proof({ byMaster: chosen }) }),
      async () => ({ epochMark: null, keyMark: null }),
      "accepted",
      true,
    ],
    [
      "a row without escrow",
      async () => row({ proof: await proof() }),
      async () => ({ epochMark: null, keyMark: null }),
      "accepted",
      false,
    ],
    [
      "a row without an epoch, proven at 1",
      async () => row({ epoch: null, proof: await proof({ epoch: 1 }) }),
      async () => ({ epochMark: null, keyMark: null }),
      "accepted",
      false,
    ],
    [
      "a master wrap planted beside a proof of none",
      async () => row({ byMaster: planted, proof: await proof() }),
      async () => ({ epochMark: null, keyMark: null }),
      "accepted",
      false,
    ],
    [
      "a master wrap swapped for another",
      async () =>
        row({ byMaster: planted, proof: await proof({ byMaster: chosen }) }),
      async () => ({ epochMark: null, keyMark: null }),
      "accepted",
      false,
    ],
    [
      "a master wrap taken out",
      async () => row({ proof: await proof({ byMaster: chosen }) }),
      async () => ({ epochMark: null, keyMark: null }),
      "accepted",
      false,
    ],
    [
      "a row without a proof",
      async () => row({ byMaster: chosen }),
      async () => ({ epochMark: null, keyMark: null }),
      "unverified",
      false,
    ],
    [
      "a relabelled epoch",
      async () => row({ epoch: 4, proof: await proof() }),
      async () => ({ epochMark: null, keyMark: null }),
      "unverified",
      false,
    ],
    [
      "a proof made under another key",
      async () => row({ proof: await proof({ by: otherKey }) }),
      async () => ({ epochMark: null, keyMark: null }),
      "unverified",
      false,
    ],
    [
      "another account's row with the same key and passphrase",
      async () => row({ proof: await proof({ account: "account-y" }) }),
      async () => ({ epochMark: null, keyMark: null }),
      "unverified",
      false,
    ],
    [
      "a proof in the form that named no account, on a new device",
      async () =>
        row({
          proof: await sealJson(
            { v: 1, epoch: 3, master: null },
            key,
            "keyrow",
          ),
        }),
      async () => ({ epochMark: null, keyMark: null }),
      "unverified",
      false,
    ],
    [
      "that form, for the key this device took at that epoch",
      async () =>
        row({
          byMaster: chosen,
          proof: await sealJson(
            { v: 1, epoch: 3, master: await masterWrapDigest(chosen) },
            key,
            "keyrow",
          ),
        }),
      async () => ({ epochMark: 3, keyMark: await mark(key, 3, 0) }),
      "accepted",
      true,
    ],
    [
      "no proof at all, for the key this device took at that epoch",
      async () => row({ byMaster: chosen }),
      async () => ({ epochMark: 3, keyMark: await mark(key, 3, 0) }),
      "accepted",
      false,
    ],
    [
      "no proof, once this device saw the row proven at that epoch",
      async () => row({ byMaster: chosen }),
      async () => ({ epochMark: 3, keyMark: await mark(key, 3, 1) }),
      "unverified",
      false,
    ],
    [
      "a proof of another version",
      async () =>
        row({
          proof: await sealJson(
            { v: 3, epoch: 3, seq: 1, master: null, lineage: [] },
            key,
            keyRowProofContext(account),
          ),
        }),
      async () => ({ epochMark: null, keyMark: null }),
      "unverified",
      false,
    ],
    [
      "a row envelope put in the proof's place",
      async () =>
        row({
          proof: await sealJson(
            { v: 2, epoch: 3, seq: 1, master: null, lineage: [] },
            key,
            "note:p1",
          ),
        }),
      async () => ({ epochMark: null, keyMark: null }),
      "unverified",
      false,
    ],
    [
      "a row below the epoch this device took",
      async () => row({ proof: await proof() }),
      async () => ({ epochMark: 4, keyMark: null }),
      "older",
      false,
    ],
    [
      "an earlier write of the row at the epoch this device took",
      async () =>
        row({
          byMaster: chosen,
          proof: await proof({ seq: 2, byMaster: chosen }),
        }),
      async () => ({ epochMark: 3, keyMark: await mark(key, 3, 3) }),
      "older",
      false,
    ],
    [
      "the same write, or a later one",
      async () => row({ proof: await proof({ seq: 3 }) }),
      async () => ({ epochMark: 3, keyMark: await mark(key, 3, 3) }),
      "accepted",
      false,
    ],
    [
      "another key, proven by itself, at the epoch this device took",
      async () => row({ proof: await proof({ by: otherKey }) }),
      async () => ({ epochMark: 3, keyMark: await mark(key, 3) }),
      "unverified",
      false,
    ],
    [
      "a successor whose lineage holds this device's key",
      async () =>
        row({ proof: await proof({ lineage: [await link(olderKey, 2)] }) }),
      async () => ({ epochMark: 2, keyMark: await mark(olderKey, 2, 5) }),
      "accepted",
      false,
    ],
    [
      "a successor two rotations on",
      async () =>
        row({
          proof: await proof({
            lineage: [await link(oldestKey, 1), await link(olderKey, 2)],
          }),
        }),
      async () => ({ epochMark: 1, keyMark: await mark(oldestKey, 1) }),
      "accepted",
      false,
    ],
    [
      "a key the server made a successor of its own, naming another key's link",
      async () =>
        row({
          proof: await proof({
            by: otherKey,
            lineage: [await link(oldestKey, 2)],
          }),
        }),
      async () => ({ epochMark: 2, keyMark: await mark(olderKey, 2) }),
      "unverified",
      false,
    ],
    [
      "a successor naming no key at this device's epoch",
      async () =>
        row({ proof: await proof({ lineage: [await link(oldestKey, 1)] }) }),
      async () => ({ epochMark: 2, keyMark: await mark(olderKey, 2) }),
      "unverified",
      false,
    ],
    [
      "this device's own key relabelled as its own successor",
      async () =>
        row({ proof: await proof({ lineage: [await link(key, 2)] }) }),
      async () => ({ epochMark: 2, keyMark: await mark(key, 2) }),
      "unverified",
      false,
    ],
  ])("%s", async (_name, makeRow, makeMarks, outcome, escrow) => {
    const keys = await makeRow();
    const verdict = await judgeKeyRow(keys, key, account, await makeMarks());
    expect(verdict.accepted ? "accepted" : verdict.refusal).toBe(outcome);
    expect(
      verdict.accepted && (await isEscrowClaimed(keys, verdict.claim)),
    ).toBe(escrow);
  });
});
