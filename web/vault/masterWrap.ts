// The master (escrow) wrap: a copy of a vault or lock key encrypted under the
// operator's RSA public key, installed from the build. Nothing here opens one;
// the matching private key stays offline with the operator.

import { exportRawKey } from "./crypto.ts";
import { base64UrlDecode, base64UrlEncode } from "./encoding.ts";

export const masterKeyAlgorithm = {
  name: "RSA-OAEP",
  hash: "SHA-256",
} as const;
const masterWrapAlg = "RSA-OAEP-256";

export interface MasterWrap {
  v: 1;
  alg: typeof masterWrapAlg;
  /** First 8 bytes of the SHA-256 of the public key's DER, base64url; "" when unknown. */
  fp: string;
  ct: string;
}

let masterPublicKeyText = "";

/** Installs the build's master public key (base64 of its SubjectPublicKeyInfo); "" installs none. */
export function setMasterPublicKey(text: string): void {
  masterPublicKeyText = text.trim();
}

export function hasMasterPublicKey(): boolean {
  return masterPublicKeyText.length > 0;
}

export async function masterKeyFingerprint(text: string): Promise<string> {
  const digest = new Uint8Array(
    await crypto.subtle.digest("SHA-256", base64UrlDecode(text.trim())),
  );
  return base64UrlEncode(digest.slice(0, 8));
}

/**
 * Whether a master wrap from the key row was made for this build's master key. The server can put
 * any wrap in the row; one for another key, or with no build key at all, counts as none.
 */
export async function isBuildMasterWrap(
  wrap: MasterWrap | null,
): Promise<boolean> {
  if (!wrap || !hasMasterPublicKey()) return false;
  return wrap.fp === (await masterKeyFingerprint(masterPublicKeyText));
}

/** Null when no master key is installed; fails when the installed text is not a usable RSA key. */
export async function wrapKeyForMaster(
  key: CryptoKey,
): Promise<MasterWrap | null> {
  if (!hasMasterPublicKey()) return null;
  const text = masterPublicKeyText;
  const publicKey = await crypto.subtle.importKey(
    "spki",
    base64UrlDecode(text),
    masterKeyAlgorithm,
    false,
    ["encrypt"],
  );
  const ct = new Uint8Array(
    await crypto.subtle.encrypt(
      { name: "RSA-OAEP" },
      publicKey,
      await exportRawKey(key),
    ),
  );
  return {
    v: 1,
    alg: masterWrapAlg,
    fp: await masterKeyFingerprint(text),
    ct: base64UrlEncode(ct),
  };
}

export function parseMasterWrap(value: unknown): MasterWrap | null {
  if (typeof value !== "object" || value === null || Array.isArray(value))
    return null;
  const record = value as Record<string, unknown>;
  if (
    record.v !== 1 ||
    record.alg !== masterWrapAlg ||
    typeof record.ct !== "string" ||
    record.ct.length === 0
  )
    return null;
  return {
    v: 1,
    alg: masterWrapAlg,
    fp: typeof record.fp === "string" ? record.fp : "",
    ct: record.ct,
  };
}
