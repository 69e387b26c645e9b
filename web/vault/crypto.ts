// The vault's cryptographic interface: random bytes, text forms, the vault key and its two wraps
// (by passphrase through PBKDF2, by recovery code through HKDF), and the AES-256-GCM seals bound to
// a context. Stateless. Everything that reads stored or received data answers null when it cannot,
// never an error, except for wraps whose parameters this code never writes (see the unwraps).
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

/** Always at `pbkdf2Iterations`: a wrap at any other count would never be opened. */
export function wrapKeyWithPassphrase(
  key: CryptoKey,
  passphrase: string,
): Promise<PassphraseWrap> {
  return wrapKeyWithPassphraseUsing(
    randomBytes(saltBytes),
    randomBytes(ivBytes),
    key,
    passphrase,
    pbkdf2Iterations,
  );
}

export const foreignWrapMessage =
  "서버의 열쇠 기록이 이 앱이 쓰지 않는 설정으로 되어 있어 열지 않았습니다.";

/**
 * The salt of a wrap with exactly the parameters this code writes; throws for any other. A server
 * could otherwise offer a cheap derivation to make guessing easy, or a huge one to stall unlock.
 */
function ownPassphraseWrapSalt(wrap: PassphraseWrap): Bytes {
  const { name, iterations, salt } = wrap.kdf as Partial<PassphraseWrap["kdf"]>;
  const saltRead = decodedOrNull(salt);
  if (
    wrap.v !== 1 ||
    name !== "PBKDF2-SHA256" ||
    iterations !== pbkdf2Iterations ||
    saltRead?.length !== saltBytes
  )
    throw new Error(foreignWrapMessage);
  return saltRead;
}

function decodedOrNull(text: unknown): Bytes | null {
  if (typeof text !== "string") return null;
  try {
    return base64UrlDecode(text);
  } catch {
    return null;
  }
}

/**
 * Null for a wrap without `kdf`, a wrong passphrase or altered `iv`/`ct`. Throws instead, before
 * deriving anything, for a wrap whose version, KDF name, iteration count or salt length this code
 * never writes: the caller must not mistake such a wrap for a wrong passphrase.
 */
export async function unwrapKeyWithPassphrase(
  wrap: PassphraseWrap,
  passphrase: string,
): Promise<CryptoKey | null> {
  const kdf: unknown =
    typeof wrap === "object" && wrap !== null ? wrap.kdf : undefined;
  if (kdf === undefined || kdf === null) return null;
  const salt = ownPassphraseWrapSalt(wrap);
  const wrappingKey = await derivePassphraseKey(
    passphrase,
    salt,
    pbkdf2Iterations,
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
  if (typeof wrap === "object" && wrap !== null && wrap.v !== 1)
    throw new Error(foreignWrapMessage);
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
