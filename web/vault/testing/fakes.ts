// Test doubles for the vault: an account key row kept in memory, and a device
// secret provider over an in-memory credential.

import { BackendFailure } from "../../model/failureText.ts";
import type { DeviceSecretProvider } from "../deviceSecret.ts";
import { base64UrlDecode, base64UrlEncode } from "../encoding.ts";
import masterKeyPairs from "../fixtures/master-key-pairs.json";
import { masterKeyAlgorithm } from "../masterWrap.ts";
import type { WrappedKeys, WrappedKeysAccess } from "../wrappedKeys.ts";

export interface MemoryKeyRow extends WrappedKeysAccess {
  row: WrappedKeys | null;
  writes: WrappedKeys[];
  failReads: boolean;
  failWrites: boolean;
}

/** The account of a key row kept in memory, unless a test names another. */
export const testAccountId = "account-1";

export function memoryKeyRow(
  initial: WrappedKeys | null = null,
  userId = testAccountId,
): MemoryKeyRow {
  const store: MemoryKeyRow = {
    userId,
    row: initial,
    writes: [],
    failReads: false,
    failWrites: false,
    async fetchWrappedKeys() {
      if (store.failReads)
        throw new BackendFailure(
          "열쇠 읽기 실패",
          "TypeError: Failed to fetch",
        );
      return store.row && structuredClone(store.row);
    },
    async saveWrappedKeys(keys) {
      if (store.failWrites)
        throw new BackendFailure(
          "열쇠 저장 실패",
          "permission denied",
          "42501",
        );
      store.row = structuredClone(keys);
      store.writes.push(structuredClone(keys));
    },
  };
  return store;
}

export interface MemorySecretProvider extends DeviceSecretProvider {
  secret: string | null;
}

/** Makes a secret when none is stored, like the desktop host's provider. */
export function memorySecretProvider(
  secret: string | null = null,
): MemorySecretProvider {
  const provider: MemorySecretProvider = {
    secret,
    async get() {
      provider.secret ??= base64UrlEncode(
        crypto.getRandomValues(new Uint8Array(32)),
      );
      return provider.secret;
    },
    async clear() {
      provider.secret = null;
    },
  };
  return provider;
}

/**
 * One of two operators' 3072-bit master key pairs, the public half as the build would give it.
 * Made once and kept: generating RSA keys takes a time that varies widely, more so on a busy
 * machine.
 */
export async function masterKeyPair(which: 0 | 1 = 0): Promise<{
  publicKeyText: string;
  privateKey: CryptoKey;
}> {
  const pair = masterKeyPairs[which]!;
  const privateKey = await crypto.subtle.importKey(
    "pkcs8",
    base64UrlDecode(pair.pkcs8),
    masterKeyAlgorithm,
    true,
    ["decrypt"],
  );
  return { publicKeyText: pair.spki, privateKey };
}
