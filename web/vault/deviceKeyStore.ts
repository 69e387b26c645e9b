// Keeps the vault key on this device between runs: sealed with the device
// secret whenever one can be read, else plain.

import {
  openWithDeviceSecret,
  parseStoredVaultKey,
  sealWithDeviceSecret,
  storedKeyMode,
  type DeviceSealedKey,
  type StoredVaultKey,
  type VaultKeyStorageMode,
} from "./deviceCopy.ts";
import { hasDeviceSecretProvider, readDeviceSecret } from "./deviceSecret.ts";
import {
  askEveryTimeMetaKey,
  readVaultMeta,
  vaultKeyMetaKey,
} from "./vaultMeta.ts";

export async function storeVaultKeyValue(
  raw: Uint8Array,
): Promise<
  | { value: DeviceSealedKey; mode: "sealed" }
  | { value: number[]; mode: "plain" }
> {
  const secret = await readDeviceSecret();
  if (secret)
    return { value: await sealWithDeviceSecret(raw, secret), mode: "sealed" };
  return { value: Array.from(raw), mode: "plain" };
}

export async function loadVaultKeyBytes(
  stored: StoredVaultKey,
): Promise<Uint8Array<ArrayBuffer> | null> {
  if (stored.kind === "none") return null;
  if (stored.kind === "plain") return stored.raw;
  const secret = await readDeviceSecret();
  return secret ? openWithDeviceSecret(stored.sealed, secret) : null;
}

export async function isAskEveryTime(): Promise<boolean> {
  return (await readVaultMeta(askEveryTimeMetaKey)) === true;
}

/** How the device would hold its copy now, as the vault screens show it. */
export async function vaultKeyStorageMode(): Promise<VaultKeyStorageMode> {
  if (await isAskEveryTime()) return "none";
  return storedKeyMode(
    parseStoredVaultKey(await readVaultMeta(vaultKeyMetaKey)),
    hasDeviceSecretProvider(),
  );
}
