// The vault's cipher building blocks on the Web Crypto interface: constants, keys, key derivation
// and the deterministic halves of sealing and wrapping, which take their IV and salt from the
// caller. Application code goes through crypto.ts, which always draws them fresh; only the
// known-answer tests pass fixed ones.
import { base64UrlEncode } from "./encoding.ts";

export const envelopeVersion = "v1";
export const pbkdf2Iterations = 1_000_000;
export const saltBytes = 16;
export const ivBytes = 12;
export const recoveryCodeBytes = 20;
// Both labels are bound into every seal and recovery wrap ever made: they can never change.
export const sealLabel = "tavrel:";
export const recoveryInfoLabel = "tavrel-recovery-v1";

export type Bytes = Uint8Array<ArrayBuffer>;

/** The vault key wrapped by another key: base64url IV and ciphertext with its tag. */
export interface WrappedRawKey {
  iv: string;
  ct: string;
}

export interface PassphraseWrap extends WrappedRawKey {
  v: 1;
  kdf: { name: "PBKDF2-SHA256"; iterations: number; salt: string };
}

export interface RecoveryWrap extends WrappedRawKey {
  v: 1;
}

const subtle = globalThis.crypto.subtle;
const utf8 = new TextEncoder();
const aesGcm256 = { name: "AES-GCM", length: 256 } as const;
const sealLabelBytes = utf8.encode(sealLabel);
const recoveryInfoBytes = utf8.encode(recoveryInfoLabel);

export function randomBytes(n: number): Bytes {
  const bytes = new Uint8Array(n);
  // getRandomValues fills at most 65,536 bytes per call.
  if (n <= 65_536) return globalThis.crypto.getRandomValues(bytes);
  for (let at = 0; at < n; at += 65_536) {
    globalThis.crypto.getRandomValues(bytes.subarray(at, at + 65_536));
  }
  return bytes;
}

/** Web Crypto takes ArrayBuffer-backed views only; every view the vault handles is one. */
export function bufferSource(bytes: Uint8Array): Bytes {
  return bytes as Bytes;
}

export function generateVaultKey(): Promise<CryptoKey> {
  return subtle.generateKey(aesGcm256, true, ["encrypt", "decrypt"]);
}

export async function exportRawKey(key: CryptoKey): Promise<Bytes> {
  return new Uint8Array(await subtle.exportKey("raw", key));
}

/** Fails when the bytes are not an AES key length; every key the vault makes has 32 bytes. */
export function importRawKey(raw: Uint8Array): Promise<CryptoKey> {
  return subtle.importKey("raw", bufferSource(raw), "AES-GCM", true, [
    "encrypt",
    "decrypt",
  ]);
}

/** PBKDF2-HMAC-SHA256 over the passphrase's UTF-8 exactly as given (no trimming, no normalising). */
export async function derivePassphraseKey(
  passphrase: string,
  salt: Uint8Array,
  iterations: number = pbkdf2Iterations,
): Promise<CryptoKey> {
  const material = await subtle.importKey(
    "raw",
    utf8.encode(passphrase),
    "PBKDF2",
    false,
    ["deriveKey"],
  );
  return subtle.deriveKey(
    { name: "PBKDF2", hash: "SHA-256", salt: bufferSource(salt), iterations },
    material,
    aesGcm256,
    false,
    ["encrypt", "decrypt"],
  );
}

/** HKDF-SHA256 with an empty salt, giving an AES-256-GCM key that cannot be exported. */
export async function deriveHkdfKey(
  material: Uint8Array,
  info: Uint8Array,
): Promise<CryptoKey> {
  const base = await subtle.importKey(
    "raw",
    bufferSource(material),
    "HKDF",
    false,
    ["deriveKey"],
  );
  return subtle.deriveKey(
    {
      name: "HKDF",
      hash: "SHA-256",
      salt: new Uint8Array(0),
      info: bufferSource(info),
    },
    base,
    aesGcm256,
    false,
    ["encrypt", "decrypt"],
  );
}

/** HKDF-SHA256 of the recovery bytes with an empty salt and `recoveryInfoLabel` as info. */
export function deriveRecoveryKey(
  recoveryBytes: Uint8Array,
): Promise<CryptoKey> {
  return deriveHkdfKey(recoveryBytes, recoveryInfoBytes);
}

/** Additional data of every seal: `sealLabel` followed by the context's UTF-8. */
export function contextBytes(context: string): Bytes {
  const start = sealLabelBytes.length;
  // Contexts are ASCII ids in practice; copying them directly is far cheaper than encodeInto.
  const ascii = new Uint8Array(start + context.length);
  ascii.set(sealLabelBytes);
  for (let i = 0; i < context.length; i++) {
    const code = context.charCodeAt(i);
    if (code > 0x7f) return concatBytes(sealLabelBytes, utf8.encode(context));
    ascii[start + i] = code;
  }
  return ascii;
}

export function concatBytes(first: Uint8Array, second: Uint8Array): Bytes {
  const out = new Uint8Array(first.length + second.length);
  out.set(first);
  out.set(second, first.length);
  return out;
}

/** IV, then ciphertext, then the 16-byte tag. */
export async function sealBytesWithIv(
  iv: Uint8Array,
  bytes: Uint8Array,
  key: CryptoKey,
  context: string,
): Promise<Bytes> {
  const encrypted = await encryptGcm(iv, bytes, key, context);
  return concatBytes(iv, new Uint8Array(encrypted));
}

/** "v1", the IV and the ciphertext with its tag, each base64url, joined by dots. */
export function envelopeOf(iv: Uint8Array, ciphertext: Uint8Array): string {
  return `${envelopeVersion}.${base64UrlEncode(iv)}.${base64UrlEncode(ciphertext)}`;
}

// Reused for the UTF-8 of each sealed JSON text: Web Crypto copies its input before encrypt()
// returns, and a fresh buffer per row costs more than the cipher on small rows.
const jsonScratch = new Uint8Array(64 * 1024);

export async function sealJsonWithIv(
  iv: Uint8Array,
  value: unknown,
  key: CryptoKey,
  context: string,
): Promise<string> {
  const text = JSON.stringify(value);
  if (text === undefined) throw new TypeError("the value has no JSON form");
  const plain =
    text.length * 3 <= jsonScratch.length
      ? jsonScratch.subarray(0, utf8.encodeInto(text, jsonScratch).written)
      : utf8.encode(text);
  const encrypted = await encryptGcm(iv, plain, key, context);
  return envelopeOf(iv, new Uint8Array(encrypted));
}

function encryptGcm(
  iv: Uint8Array,
  bytes: Uint8Array,
  key: CryptoKey,
  context: string,
): Promise<ArrayBuffer> {
  return subtle.encrypt(
    {
      name: "AES-GCM",
      iv: bufferSource(iv),
      additionalData: contextBytes(context),
    },
    key,
    bufferSource(bytes),
  );
}

export async function wrapRawKeyWithIv(
  iv: Uint8Array,
  key: CryptoKey,
  wrappingKey: CryptoKey,
): Promise<WrappedRawKey> {
  const raw = await exportRawKey(key);
  const ct = await subtle.encrypt(
    { name: "AES-GCM", iv: bufferSource(iv) },
    wrappingKey,
    raw,
  );
  return { iv: base64UrlEncode(iv), ct: base64UrlEncode(new Uint8Array(ct)) };
}

export async function wrapKeyWithPassphraseUsing(
  salt: Uint8Array,
  iv: Uint8Array,
  key: CryptoKey,
  passphrase: string,
  iterations: number,
): Promise<PassphraseWrap> {
  const wrapped = await wrapRawKeyWithIv(
    iv,
    key,
    await derivePassphraseKey(passphrase, salt, iterations),
  );
  return {
    v: 1,
    kdf: { name: "PBKDF2-SHA256", iterations, salt: base64UrlEncode(salt) },
    iv: wrapped.iv,
    ct: wrapped.ct,
  };
}

export async function wrapKeyWithRecoveryUsing(
  iv: Uint8Array,
  key: CryptoKey,
  recoveryBytes: Uint8Array,
): Promise<RecoveryWrap> {
  // A wrap under any other length could never be opened with a typed recovery code.
  if (recoveryBytes.length !== recoveryCodeBytes)
    throw new RangeError(`a recovery code has ${recoveryCodeBytes} bytes`);
  const wrapped = await wrapRawKeyWithIv(
    iv,
    key,
    await deriveRecoveryKey(recoveryBytes),
  );
  return { v: 1, iv: wrapped.iv, ct: wrapped.ct };
}
