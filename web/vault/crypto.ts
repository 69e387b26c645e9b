// The vault's cryptographic interface: random bytes, text forms, the vault key and its two wraps
// (by passphrase through PBKDF2, by recovery code through HKDF), and the AES-256-GCM seals bound to
// a context. Stateless. Everything that reads stored or received data answers null when it cannot,
// never an error, except the two cases of unwrapKeyWithPassphrase noted there.
import {
  bufferSource,
  concatBytes,
  contextBytes,
  deriveRecoveryKey,
  derivePassphraseKey,
  envelopeVersion,
  importRawKey,
  ivBytes,
  pbkdf2Iterations,
  randomBytes,
  saltBytes,
  sealBytesWithIv,
  sealJsonWithIv,
  wrapKeyWithPassphraseUsing,
  wrapKeyWithRecoveryUsing,
  type Bytes,
  type PassphraseWrap,
  type RecoveryWrap,
  type WrappedRawKey,
} from "./cipher.ts";
import { base64UrlDecode, base64UrlDecodeTransient } from "./encoding.ts";

export {
  base64UrlDecode,
  base64UrlEncode,
  base32Alphabet,
  base32Decode,
  base32Encode,
} from "./encoding.ts";
export {
  contextBytes,
  deriveRecoveryKey,
  derivePassphraseKey,
  envelopeVersion,
  exportRawKey,
  generateVaultKey,
  importRawKey,
  ivBytes,
  pbkdf2Iterations,
  randomBytes,
  recoveryCodeBytes,
  recoveryInfoLabel,
  saltBytes,
  sealLabel,
  type Bytes,
  type PassphraseWrap,
  type RecoveryWrap,
  type WrappedRawKey,
} from "./cipher.ts";
export {
  groupRecoveryCode,
  newRecoveryCode,
  parseRecoveryCode,
  type RecoveryCode,
} from "./recoveryCode.ts";

/** `SealedEnvelope`: "v1.<iv>.<ciphertext with tag>", both parts base64url. */
export type SealedEnvelope = string;
/** `SealedBytes`: IV, ciphertext, tag; 28 bytes longer than the plaintext. */
export type SealedBytes = Bytes;

const subtle = globalThis.crypto.subtle;
const utf8Strict = new TextDecoder("utf-8", { fatal: true });

export async function unwrapRawKey(
  wrapped: WrappedRawKey,
  wrappingKey: CryptoKey,
): Promise<CryptoKey | null> {
  try {
    const iv = base64UrlDecode(wrapped.iv);
    const ct = base64UrlDecode(wrapped.ct);
    const raw = await subtle.decrypt({ name: "AES-GCM", iv }, wrappingKey, ct);
    return await importRawKey(new Uint8Array(raw));
  } catch {
    return null;
  }
}

export function wrapKeyWithPassphrase(
  key: CryptoKey,
  passphrase: string,
  iterations: number = pbkdf2Iterations,
): Promise<PassphraseWrap> {
  return wrapKeyWithPassphraseUsing(
    randomBytes(saltBytes),
    randomBytes(ivBytes),
    key,
    passphrase,
    iterations,
  );
}

/**
 * Null for a wrap without `kdf`, a wrong passphrase or altered `iv`/`ct`. Throws instead when the
 * stored salt is missing or not base64, or the stored iteration count is one PBKDF2 refuses: such a
 * wrap was never written by this code, and the caller must not mistake it for a wrong passphrase.
 */
export async function unwrapKeyWithPassphrase(
  wrap: PassphraseWrap,
  passphrase: string,
): Promise<CryptoKey | null> {
  const kdf: unknown =
    typeof wrap === "object" && wrap !== null ? wrap.kdf : undefined;
  if (kdf === undefined || kdf === null) return null;
  const { salt, iterations } = kdf as Partial<PassphraseWrap["kdf"]>;
  if (typeof salt !== "string")
    throw new TypeError("the passphrase wrap has no salt");
  if (typeof iterations !== "number")
    throw new TypeError("the passphrase wrap has no iteration count");
  const wrappingKey = await derivePassphraseKey(
    passphrase,
    base64UrlDecode(salt),
    iterations,
  );
  return unwrapRawKey(wrap, wrappingKey);
}

export function wrapKeyWithRecovery(
  key: CryptoKey,
  recoveryBytes: Uint8Array,
): Promise<RecoveryWrap> {
  return wrapKeyWithRecoveryUsing(randomBytes(ivBytes), key, recoveryBytes);
}

export async function unwrapKeyWithRecovery(
  wrap: RecoveryWrap,
  recoveryBytes: Uint8Array,
): Promise<CryptoKey | null> {
  try {
    return await unwrapRawKey(wrap, await deriveRecoveryKey(recoveryBytes));
  } catch {
    return null;
  }
}

export function sealBytes(
  bytes: Uint8Array,
  key: CryptoKey,
  context: string,
): Promise<SealedBytes> {
  return sealBytesWithIv(randomBytes(ivBytes), bytes, key, context);
}

export function openBytes(
  sealed: Uint8Array,
  key: CryptoKey,
  context: string,
): Promise<Bytes | null> {
  if (!(sealed instanceof Uint8Array) || sealed.length <= ivBytes)
    return Promise.resolve(null);
  return decryptGcm(
    sealed.subarray(0, ivBytes),
    sealed.subarray(ivBytes),
    key,
    context,
  );
}

export function sealJson(
  value: unknown,
  key: CryptoKey,
  context: string,
): Promise<SealedEnvelope> {
  return sealJsonWithIv(randomBytes(ivBytes), value, key, context);
}

/** Null for a wrong shape or version, bad base64, a wrong key or context, altered data or non-JSON. */
export async function openJson(
  envelope: SealedEnvelope,
  key: CryptoKey,
  context: string,
): Promise<unknown> {
  if (typeof envelope !== "string") return null;
  const parts = envelope.split(".");
  if (parts.length !== 3 || parts[0] !== envelopeVersion) return null;
  try {
    let iv = base64UrlDecode(parts[1]!);
    let ct = base64UrlDecodeTransient(parts[2]!);
    if (iv.length !== ivBytes) {
      // The two parts read as one sealed byte string, split after the IV's 12 bytes.
      const sealed = concatBytes(iv, ct);
      if (sealed.length <= ivBytes) return null;
      [iv, ct] = [sealed.subarray(0, ivBytes), sealed.subarray(ivBytes)];
    }
    // One async step between the text and the value: opening rows is on the sync path.
    const plain = await subtle.decrypt(gcmParams(iv, context), key, ct);
    return JSON.parse(utf8Strict.decode(plain));
  } catch {
    return null;
  }
}

function gcmParams(iv: Uint8Array, context: string): AesGcmParams {
  return {
    name: "AES-GCM",
    iv: bufferSource(iv),
    additionalData: contextBytes(context),
  };
}

async function decryptGcm(
  iv: Uint8Array,
  ciphertext: Uint8Array,
  key: CryptoKey,
  context: string,
): Promise<Bytes | null> {
  try {
    const plain = await subtle.decrypt(
      gcmParams(iv, context),
      key,
      bufferSource(ciphertext),
    );
    return new Uint8Array(plain);
  } catch {
    return null;
  }
}
