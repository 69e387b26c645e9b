// The vault status worked out at sign-in, on fake-indexeddb.
import "fake-indexeddb/auto";
import { beforeEach, describe, expect, it } from "vitest";
import { localDb } from "../model/db.ts";
import { exportRawKey, generateVaultKey } from "./crypto.ts";
import { sealWithDeviceSecret } from "./deviceCopy.ts";
import { setDeviceSecretProvider } from "./deviceSecret.ts";
import { base64UrlEncode } from "./encoding.ts";
import { dropVaultKey, loadVaultKey } from "./keyManager.ts";
import { decideSignInVaultStatus } from "./signInVaultStatus.ts";
import { memoryKeyRow, memorySecretProvider } from "./testing/fakes.ts";
import { readVaultMeta, writeVaultMeta } from "./vaultMeta.ts";
import type { WrappedKeys } from "./wrappedKeys.ts";

const secret = base64UrlEncode(new Uint8Array(32).fill(5));
// The decision reads only which wraps are present, never opens them.
const serverRow = (epoch: number | null, byMaster = false): WrappedKeys => ({
  byPass: {
    v: 1,
    kdf: { name: "PBKDF2-SHA256", iterations: 1, salt: "AAAA" },
    iv: "AAAA",
    ct: "AAAA",
  },
  byRecovery: { v: 1, iv: "AAAA", ct: "AAAA" },
  byMaster: byMaster ? { v: 1, alg: "RSA-OAEP-256", fp: "", ct: "AAAA" } : null,
  epoch,
});

async function deviceHoldsSealedKey(epoch: number | null) {
  const raw = await exportRawKey(await generateVaultKey());
  await writeVaultMeta("vault.key", await sealWithDeviceSecret(raw, secret));
  if (epoch !== null) await writeVaultMeta("vault.epoch", epoch);
}

beforeEach(async () => {
  dropVaultKey();
  await localDb.meta.clear();
});

describe("vault status at sign-in", () => {
  it("opens a device key that never recorded an epoch, recording the server's", async () => {
    const provider = memorySecretProvider(secret);
    setDeviceSecretProvider(provider);
    await deviceHoldsSealedKey(null);
    const decision = await decideSignInVaultStatus(
      memoryKeyRow(serverRow(4, true)),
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

  it("locks a key another device has rotated past and forgets it here", async () => {
    const provider = memorySecretProvider(secret);
    setDeviceSecretProvider(provider);
    await deviceHoldsSealedKey(1);
    const decision = await decideSignInVaultStatus(memoryKeyRow(serverRow(2)));
    expect(decision).toMatchObject({
      status: "locked",
      reason: "stale",
      key: null,
      staleKeyForgotten: true,
    });
    expect([
      await readVaultMeta("vault.key"),
      await readVaultMeta("vault.epoch"),
      provider.secret,
    ]).toEqual([null, null, null]);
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
      staleKeyForgotten: false,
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
      staleKeyForgotten: false,
    });
    expect(decision.masterRecovery).toBe(
      offline || row === null ? null : false,
    );
  });
});
