// The key row's proof: what it proves, under which key, and what a server's change breaks.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { generateVaultKey, sealJson } from "./crypto.ts";
import {
  isEscrowProven,
  isKeyRowProven,
  keyRowProofContext,
  proveKeyRow,
} from "./keyRowProof.ts";
import {
  setMasterPublicKey,
  wrapKeyForMaster,
  type MasterWrap,
} from "./masterWrap.ts";
import { masterKeyPair } from "./testing/fakes.ts";
import type { WrappedKeys } from "./wrappedKeys.ts";

let key: CryptoKey;
let otherKey: CryptoKey;
let chosen: MasterWrap;
let planted: MasterWrap;

beforeAll(async () => {
  setMasterPublicKey((await masterKeyPair()).publicKeyText);
  [key, otherKey] = await Promise.all([generateVaultKey(), generateVaultKey()]);
  chosen = (await wrapKeyForMaster(key))!;
  planted = (await wrapKeyForMaster(await generateVaultKey()))!;
});
afterAll(() => setMasterPublicKey(""));

// The proof reads only the epoch and the master wrap; the wraps themselves are not opened.
const row = (changes: Partial<WrappedKeys>): WrappedKeys => ({
  byPass: null,
  byRecovery: null,
  byMaster: null,
  epoch: 3,
  ...changes,
});

describe("key row proof", () => {
  it.each([
    // name, the row as read, proven, escrow proven
    [
      "the row as its writer proved it",
      async () =>
        row({ proof: await proveKeyRow(key, 3, chosen), byMaster: chosen }),
      true,
      true,
    ],
    [
      "a row without escrow",
      async () => row({ proof: await proveKeyRow(key, 3, null) }),
      true,
      false,
    ],
    [
      "a row without an epoch, proven at 1",
      async () => row({ epoch: null, proof: await proveKeyRow(key, 1, null) }),
      true,
      false,
    ],
    [
      "a row without a proof",
      async () => row({ byMaster: chosen }),
      false,
      false,
    ],
    [
      "a relabelled epoch",
      async () => row({ epoch: 4, proof: await proveKeyRow(key, 3, null) }),
      false,
      false,
    ],
    [
      "a proof made under another key",
      async () => row({ proof: await proveKeyRow(otherKey, 3, null) }),
      false,
      false,
    ],
    [
      "a master wrap planted beside a proof of none",
      async () =>
        row({ proof: await proveKeyRow(key, 3, null), byMaster: planted }),
      true,
      false,
    ],
    [
      "a master wrap swapped for another",
      async () =>
        row({ proof: await proveKeyRow(key, 3, chosen), byMaster: planted }),
      true,
      false,
    ],
    [
      "a master wrap taken out",
      async () => row({ proof: await proveKeyRow(key, 3, chosen) }),
      true,
      false,
    ],
    [
      "a proof of another version",
      async () =>
        row({
          proof: await sealJson(
            { v: 2, epoch: 3, master: null },
            key,
            keyRowProofContext,
          ),
        }),
      false,
      false,
    ],
    [
      "a row envelope put in the proof's place",
      async () =>
        row({
          proof: await sealJson(
            { v: 1, epoch: 3, master: null },
            key,
            "note:p1",
          ),
        }),
      false,
      false,
    ],
  ] as const)("%s", async (_name, makeRow, proven, escrow) => {
    const keys = await makeRow();
    expect(await isKeyRowProven(keys, key)).toBe(proven);
    expect(await isEscrowProven(keys, key)).toBe(escrow);
  });
});
