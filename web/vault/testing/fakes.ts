// Test doubles for the vault: an account key row kept in memory, and a device
// secret provider over an in-memory credential.

import { BackendFailure } from "../../model/failureText.ts";
import type { DeviceSecretProvider } from "../deviceSecret.ts";
import { base64UrlEncode } from "../encoding.ts";
import { masterKeyAlgorithm } from "../masterWrap.ts";
import type { WrappedKeys, WrappedKeysAccess } from "../wrappedKeys.ts";

export interface MemoryKeyRow extends WrappedKeysAccess {
  row: WrappedKeys | null;
  writes: WrappedKeys[];
  failReads: boolean;
  failWrites: boolean;
}

export function memoryKeyRow(initial: WrappedKeys | null = null): MemoryKeyRow {
  const store: MemoryKeyRow = {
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

/** An operator's 3072-bit master key pair, the public half as the build would give it. */
export async function masterKeyPair(): Promise<{
  publicKeyText: string;
  privateKey: CryptoKey;
}> {
  const pair = await crypto.subtle.generateKey(
    {
      ...masterKeyAlgorithm,
      modulusLength: 3072,
      publicExponent: new Uint8Array([1, 0, 1]),
    },
    true,
    ["encrypt", "decrypt"],
  );
  const spki = await crypto.subtle.exportKey("spki", pair.publicKey);
  return {
    publicKeyText: base64UrlEncode(new Uint8Array(spki)),
    privateKey: pair.privateKey,
  };
}
