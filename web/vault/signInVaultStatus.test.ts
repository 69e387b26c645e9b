// The vault status worked out at sign-in, on fake-indexeddb.
import "fake-indexeddb/auto";
import {
  afterEach,
  beforeAll,
  beforeEach,
  describe,
  expect,
  it,
  vi,
} from "vitest";
import { startupAnswerMs } from "../model/deadline.ts";
import { localDb } from "../model/db.ts";
import { exportRawKey, generateVaultKey, sealJson } from "./crypto.ts";
import { sealWithDeviceSecret } from "./deviceCopy.ts";
import { setDeviceSecretProvider } from "./deviceSecret.ts";
import { base64UrlEncode } from "./encoding.ts";
import { dropVaultKey, loadVaultKey } from "./keyManager.ts";
import {
  judgeKeyRow,
  keyAnchorOf,
  masterWrapDigest,
  proveKeyRow,
} from "./keyRowProof.ts";
import {
  setMasterPublicKey,
  wrapKeyForMaster,
  type MasterWrap,
} from "./masterWrap.ts";
import { decideSignInVaultStatus } from "./signInVaultStatus.ts";
import {
  masterKeyPair,
  memoryKeyRow,
  memorySecretProvider,
  testAccountId,
  type MemoryKeyRow,
} from "./testing/fakes.ts";
import { readVaultMeta, writeVaultMeta } from "./vaultMeta.ts";
import type { WrappedKeys } from "./wrappedKeys.ts";

const secret = base64UrlEncode(new Uint8Array(32).fill(5));
// The decision reads only which wraps are present, never opens them.
const serverRow = (
  epoch: number | null,
  byMaster: MasterWrap | null = null,
): WrappedKeys => ({
  byPass: {
    v: 1,
    kdf: { name: "PBKDF2-SHA256", iterations: 1, salt: "AAAA" },
    iv: "AAAA",
    ct: "AAAA",
  },
  byRecovery: { v: 1, iv: "AAAA", ct: "AAAA" },
  byMaster,
  epoch,
});

/** The row as the device holding `key` wrote it: proven for the account under that key. */
async function provenRow(
  key: CryptoKey,
  epoch: number,
  byMaster: MasterWrap | null = null,
  seq = 1,
): Promise<WrappedKeys> {
  return {
    ...serverRow(epoch, byMaster),
    proof: await proveKeyRow(key, testAccountId, {
      epoch,
      seq,
      byMaster,
      lineage: [],
    }),
  };
}

async function deviceHoldsSealedKey(epoch: number | null): Promise<CryptoKey> {
  const key = await generateVaultKey();
  const raw = await exportRawKey(key);
  await writeVaultMeta("vault.key", await sealWithDeviceSecret(raw, secret));
  if (epoch !== null) await writeVaultMeta("vault.epoch", epoch);
  return key;
}

/** The server's answer to the key-row read, held until the test gives it. */
function withLateRead(server: MemoryKeyRow) {
  let ask = () => {};
  let answer = () => {};
  const asked = new Promise<void>((resolve) => (ask = resolve));
  const answered = new Promise<void>((resolve) => (answer = resolve));
  const late: MemoryKeyRow = {
    ...server,
    async fetchWrappedKeys() {
      ask();
      await answered;
      return server.fetchWrappedKeys();
    },
  };
  return { server: late, asked, answer };
}

let buildKeyText: string;
let otherKeyText: string;

beforeAll(async () => {
  const [build, other] = await Promise.all([
    masterKeyPair(0),
    masterKeyPair(1),
  ]);
  buildKeyText = build.publicKeyText;
  otherKeyText = other.publicKeyText;
});

beforeEach(async () => {
  dropVaultKey();
  await localDb.meta.clear();
});
afterEach(() => setMasterPublicKey(""));

/** A master wrap made for the given key, then the build's key installed (or none). */
async function masterWrapFor(
  wrappedFor: string,
  buildKey: string,
): Promise<MasterWrap> {
  setMasterPublicKey(wrappedFor);
  const wrap = (await wrapKeyForMaster(await generateVaultKey()))!;
  setMasterPublicKey(buildKey);
  return wrap;
}

describe("vault status at sign-in", () => {
  it("opens a device key that never recorded an epoch, recording the server's when its key proves it", async () => {
    const provider = memorySecretProvider(secret);
    setDeviceSecretProvider(provider);
    const key = await deviceHoldsSealedKey(null);
    const byMaster = await masterWrapFor(buildKeyText, buildKeyText);
    const decision = await decideSignInVaultStatus(
      memoryKeyRow(await provenRow(key, 4, byMaster)),
    );
    expect(decision).toMatchObject({
      status: "open",
      reason: null,
      masterRecovery: true,
      unreachable: false,
    });
    expect(decision.key).not.toBeNull();
    expect(await readVaultMeta("vault.epoch")).toBe(4);
  });

  it("records no epoch from a row its key does not prove", async () => {
    setDeviceSecretProvider(memorySecretProvider(secret));
    const key = await deviceHoldsSealedKey(null);
    const relabelled = { ...(await provenRow(key, 4)), epoch: 1_000_000_000 };
    expect(
      await decideSignInVaultStatus(memoryKeyRow(relabelled)),
    ).toMatchObject({ status: "open", masterRecovery: null });
    expect([
      await readVaultMeta("vault.epoch"),
      await readVaultMeta("vault.epochMark"),
    ]).toEqual([null, null]);
  });

  it("forgets a key the row says another device has rotated past: no later start opens with it, reachable or not", async () => {
    const provider = memorySecretProvider(secret);
    setDeviceSecretProvider(provider);
    const key = await deviceHoldsSealedKey(1);
    const server = memoryKeyRow(serverRow(2));
    expect(await decideSignInVaultStatus(server)).toMatchObject({
      status: "locked",
      reason: "stale",
      key: null,
      staleKey: true,
    });
    expect([
      await readVaultMeta("vault.key"),
      await readVaultMeta("vault.epoch"),
      provider.secret,
    ]).toEqual([null, null, null]);
    // What the device knew of its key stays: a successor must name it.
    expect(await readVaultMeta("vault.keyMark")).toEqual({
      epoch: 1,
      seq: 0,
      anchor: await keyAnchorOf(key),
    });

    // The next start cannot reach the server, or its read comes later than the start waits.
    server.failReads = true;
    dropVaultKey();
    expect(await decideSignInVaultStatus(server)).toMatchObject({
      status: "locked",
      reason: "offline",
      key: null,
    });
    server.failReads = false;
    const late = withLateRead(server);
    dropVaultKey();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      const deciding = decideSignInVaultStatus(late.server);
      await late.asked;
      vi.advanceTimersByTime(startupAnswerMs);
      expect(await deciding).toMatchObject({
        status: "locked",
        reason: "offline",
        key: null,
      });
    } finally {
      vi.useRealTimers();
    }
    late.answer();
    expect(await loadVaultKey()).toBeNull();
  });

  it("opens a remembered key offline", async () => {
    setDeviceSecretProvider(memorySecretProvider(secret));
    await deviceHoldsSealedKey(1);
    const server = memoryKeyRow(serverRow(2));
    server.failReads = true;
    expect(await decideSignInVaultStatus(server)).toMatchObject({
      status: "open",
      masterRecovery: null,
      unreachable: true,
      staleKey: false,
    });
  });

  it.each([
    [
      "no key here and the server unreachable",
      false,
      true,
      serverRow(1),
      "locked",
      "offline",
    ],
    [
      "a sealed copy that does not open, offline",
      true,
      true,
      serverRow(1),
      "locked",
      "unreadable",
    ],
    [
      "a sealed copy that does not open",
      true,
      false,
      serverRow(1),
      "locked",
      "unreadable",
    ],
    [
      "no key here, an account with a vault",
      false,
      false,
      serverRow(1),
      "locked",
      "no-key",
    ],
    [
      "no key here, an account without a vault",
      false,
      false,
      null,
      "off",
      null,
    ],
  ] as const)("%s", async (_name, sealedCopy, offline, row, status, reason) => {
    setDeviceSecretProvider(
      memorySecretProvider(base64UrlEncode(new Uint8Array(32))),
    );
    if (sealedCopy) await deviceHoldsSealedKey(1);
    const server = memoryKeyRow(row);
    server.failReads = offline;
    const decision = await decideSignInVaultStatus(server);
    expect(decision).toMatchObject({
      status,
      reason,
      key: null,
      staleKey: false,
      // No key is open here to check the account's choice with.
      masterRecovery: null,
    });
  });
});

describe("a key row older than this device knows", () => {
  it.each([
    // name, device key, recorded epoch, mark, server epoch, decision, epoch and mark after
    [
      "the row from before this device rotated",
      true,
      2,
      2,
      1,
      { status: "open", reason: null, olderKeyRow: true },
      [2, 2],
    ],
    [
      "that row without an epoch (read as 1)",
      true,
      2,
      2,
      null,
      { status: "open", reason: null, olderKeyRow: true },
      [2, 2],
    ],
    [
      "a device from before the mark: its recorded epoch counts",
      true,
      3,
      null,
      2,
      { status: "open", reason: null, olderKeyRow: true },
      [3, null],
    ],
    [
      "no key here after the device was locked",
      false,
      null,
      2,
      1,
      { status: "locked", reason: "no-key", olderKeyRow: true },
      [null, 2],
    ],
    [
      "the same epoch",
      true,
      2,
      2,
      2,
      { status: "open", reason: null, olderKeyRow: false },
      [2, 2],
    ],
    [
      "another device rotated: the key is forgotten, the mark stays",
      true,
      2,
      2,
      3,
      { status: "locked", reason: "stale", olderKeyRow: false },
      [null, 2],
    ],
    [
      "another device rotated past a device from before the mark",
      true,
      1,
      null,
      2,
      { status: "locked", reason: "stale", olderKeyRow: false },
      [null, 1],
    ],
    [
      "a huge epoch once: the key is forgotten, the mark does not move",
      true,
      2,
      2,
      1_000_000_000,
      { status: "locked", reason: "stale", olderKeyRow: false },
      [null, 2],
    ],
  ] as const)(
    "%s",
    async (_name, deviceKey, epoch, mark, serverEpoch, expected, after) => {
      setDeviceSecretProvider(memorySecretProvider(secret));
      if (deviceKey) await deviceHoldsSealedKey(epoch);
      else if (epoch !== null) await writeVaultMeta("vault.epoch", epoch);
      if (mark !== null) await writeVaultMeta("vault.epochMark", mark);
      const decision = await decideSignInVaultStatus(
        memoryKeyRow(serverRow(serverEpoch)),
      );
      expect(decision).toMatchObject({
        ...expected,
        staleKey: expected.reason === "stale",
      });
      // A device key is kept against an older row, and forgotten when found stale.
      expect(decision.key !== null).toBe(expected.status === "open");
      expect((await readVaultMeta("vault.key")) !== null).toBe(
        deviceKey && expected.reason !== "stale",
      );
      expect([
        await readVaultMeta("vault.epoch"),
        await readVaultMeta("vault.epochMark"),
      ]).toEqual(after);
    },
  );
});

describe("master recovery at sign-in", () => {
  // name, wrap in the row, build's key, what the account's proof names, shown
  it.each([
    ["a wrap for the build's key, proven", "build", "build", "row", true],
    ["a wrap planted with no fingerprint", "planted", "build", "row", false],
    ["a wrap for another key", "other", "build", "row", false],
    [
      "a wrap with the build's fingerprint that the proof does not name (planted, or put back after master recovery was turned off)",
      "build",
      "build",
      "none",
      false,
    ],
    [
      "a wrap swapped for another of the build's key",
      "build",
      "build",
      "another",
      false,
    ],
    [
      "a wrap planted in a build with no master key",
      "planted",
      "",
      "row",
      false,
    ],
    ["a genuine wrap in a build with no master key", "build", "", "row", false],
  ] as const)("%s", async (_name, wrap, build, proven, shown) => {
    setDeviceSecretProvider(memorySecretProvider(secret));
    const key = await deviceHoldsSealedKey(1);
    const buildKey = build === "build" ? buildKeyText : "";
    const byMaster =
      wrap === "planted"
        ? ({ v: 1, alg: "RSA-OAEP-256", fp: "", ct: "AAAA" } as const)
        : await masterWrapFor(
            wrap === "build" ? buildKeyText : otherKeyText,
            buildKey,
          );
    const provenMaster =
      proven === "row"
        ? byMaster
        : proven === "another"
          ? await masterWrapFor(buildKeyText, buildKey)
          : null;
    setMasterPublicKey(buildKey);
    const decision = await decideSignInVaultStatus(
      memoryKeyRow({
        ...serverRow(1, byMaster),
        proof: await proveKeyRow(key, testAccountId, {
          epoch: 1,
          seq: 1,
          byMaster: provenMaster,
          lineage: [],
        }),
      }),
    );
    expect(decision).toMatchObject({ status: "open", masterRecovery: shown });
  });
});

describe("the row of this device's own key", () => {
  it.each([
    ["in the form that named no account", true],
    ["without any proof", false],
  ] as const)(
    "%s is written again in the current form, which a new device then takes",
    async (_name, accountless) => {
      setMasterPublicKey(buildKeyText);
      setDeviceSecretProvider(memorySecretProvider(secret));
      const key = await deviceHoldsSealedKey(2);
      const byMaster = await masterWrapFor(buildKeyText, buildKeyText);
      const written = {
        ...serverRow(2, byMaster),
        proof: accountless
          ? await sealJson(
              { v: 1, epoch: 2, master: await masterWrapDigest(byMaster) },
              key,
              "keyrow",
            )
          : null,
      };
      const server = memoryKeyRow(written);
      expect(await decideSignInVaultStatus(server)).toMatchObject({
        status: "open",
        masterRecovery: accountless,
      });
      expect(server.writes).toHaveLength(1);
      const { proof, ...wraps } = server.row!;
      expect(wraps).toEqual({ ...written, proof: undefined, epoch: 2 });
      expect(proof).not.toEqual(written.proof);
      const onNewDevice = await judgeKeyRow(server.row!, key, testAccountId, {
        epochMark: null,
        keyMark: null,
      });
      expect(onNewDevice).toMatchObject({
        accepted: true,
        claim: { epoch: 2, seq: 1 },
      });
      // Written once: the next start finds it in the current form.
      dropVaultKey();
      await decideSignInVaultStatus(server);
      expect(server.writes).toHaveLength(1);
    },
  );

  it("an earlier write put back (master recovery on again after it was turned off) is refused", async () => {
    setMasterPublicKey(buildKeyText);
    setDeviceSecretProvider(memorySecretProvider(secret));
    const key = await deviceHoldsSealedKey(2);
    const byMaster = await masterWrapFor(buildKeyText, buildKeyText);
    const off = memoryKeyRow(await provenRow(key, 2, null, 4));
    expect(await decideSignInVaultStatus(off)).toMatchObject({
      masterRecovery: false,
      olderKeyRow: false,
    });
    dropVaultKey();
    const on = memoryKeyRow(await provenRow(key, 2, byMaster, 3));
    // Nothing it claims is taken: the account's choice cannot be told from it.
    expect(await decideSignInVaultStatus(on)).toMatchObject({
      status: "open",
      masterRecovery: null,
      olderKeyRow: true,
    });
  });
});
