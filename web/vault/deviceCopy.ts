// The device copy of the vault key: its two stored forms, how a copy is sealed
// with the device secret, and how a stored value is read. No storage here.

import { base64UrlDecode, base64UrlEncode } from "./encoding.ts";
import { concatBytes, deriveHkdfKey } from "./cipher.ts";
import { randomBytes } from "./crypto.ts";

/** HKDF info when the device secret becomes the sealing key (23 ASCII bytes). */
export const deviceSecretInfoLabel = "tavrel-device-secret-v1";
/** Additional data of the sealed device copy (20 ASCII bytes). */
export const deviceKeyAad = "tavrel-device-key-v1";

const deviceIvBytes = 12;
const ascii = new TextEncoder();

export interface DeviceSealedKey {
  v: 1;
  guard: "os";
  blob: string;
}

export type StoredVaultKey =
  | { kind: "none" }
  | { kind: "plain"; raw: Uint8Array<ArrayBuffer> }
  | { kind: "sealed"; sealed: DeviceSealedKey };

export type VaultKeyStorageMode = "sealed" | "plain" | "none";

/** A non-exportable AES-GCM key derived from the device secret. */
export async function deriveDeviceKey(secret: string): Promise<CryptoKey> {
  return deriveHkdfKey(
    base64UrlDecode(secret),
    ascii.encode(deviceSecretInfoLabel),
  );
}

export async function sealWithDeviceSecret(
  raw: Uint8Array,
  secret: string,
): Promise<DeviceSealedKey> {
  const key = await deriveDeviceKey(secret);
  const iv = randomBytes(deviceIvBytes);
  const sealed = await crypto.subtle.encrypt(
    { name: "AES-GCM", iv, additionalData: ascii.encode(deviceKeyAad) },
    key,
    new Uint8Array(raw),
  );
  return {
    v: 1,
    guard: "os",
    blob: base64UrlEncode(concatBytes(iv, new Uint8Array(sealed))),
  };
}

/** The raw key bytes, or null for bad base64, another secret or altered data. */
export async function openWithDeviceSecret(
  sealed: DeviceSealedKey,
  secret: string,
): Promise<Uint8Array<ArrayBuffer> | null> {
  try {
    const blob = base64UrlDecode(sealed.blob);
    if (blob.length <= deviceIvBytes) return null;
    const key = await deriveDeviceKey(secret);
    const raw = await crypto.subtle.decrypt(
      {
        name: "AES-GCM",
        iv: blob.slice(0, deviceIvBytes),
        additionalData: ascii.encode(deviceKeyAad),
      },
      key,
      blob.slice(deviceIvBytes),
    );
    return new Uint8Array(raw);
  } catch {
    return null;
  }
}

function isByte(value: unknown): value is number {
  return (
    typeof value === "number" &&
    Number.isInteger(value) &&
    value >= 0 &&
    value <= 255
  );
}

/** Reads a stored "vault.key" value; anything damaged reads as no copy. */
export function parseStoredVaultKey(value: unknown): StoredVaultKey {
  if (Array.isArray(value)) {
    if (value.length === 0 || !value.every(isByte)) return { kind: "none" };
    return { kind: "plain", raw: Uint8Array.from(value) };
  }
  if (typeof value === "object" && value !== null) {
    const record = value as Record<string, unknown>;
    if (
      record.v === 1 &&
      record.guard === "os" &&
      typeof record.blob === "string" &&
      record.blob.length > 0
    ) {
      return {
        kind: "sealed",
        sealed: { v: 1, guard: "os", blob: record.blob },
      };
    }
  }
  return { kind: "none" };
}

/** A plain copy counts as sealed when a provider is present: the next load seals it. */
export function storedKeyMode(
  stored: StoredVaultKey,
  providerPresent: boolean,
): VaultKeyStorageMode {
  if (stored.kind === "none") return "none";
  if (stored.kind === "sealed" || providerPresent) return "sealed";
  return "plain";
}
