// Text forms of bytes used by the vault: base64url (RFC 4648 §5, no fill) for keys, IVs and
// ciphertexts, and Base32 (RFC 4648 §6, no fill) for the recovery code.
//
// Sealing a row costs about as much in this encoding as in the cipher itself, so base64 uses the
// engine's own Uint8Array.prototype.toBase64 / setFromBase64 where they exist (called as methods
// with fixed options: anything else is measurably slower) and a table-driven fallback elsewhere
// (Node 20, older web views).

export const base32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

const base64Url =
  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Not yet in TypeScript's library.
interface NativeBase64 {
  toBase64: (options: {
    alphabet: "base64" | "base64url";
    omitPadding: boolean;
  }) => string;
  setFromBase64: (
    text: string,
    options: { alphabet: "base64" | "base64url"; lastChunkHandling: "loose" },
  ) => { read: number; written: number };
}

const nativeBase64 =
  "toBase64" in Uint8Array.prototype && "setFromBase64" in Uint8Array.prototype;
const encodeOptions = { alphabet: "base64url", omitPadding: true } as const;
const decodeOptions = {
  alphabet: "base64url",
  lastChunkHandling: "loose",
} as const;

const asciiDecoder = new TextDecoder("latin1");
const asciiEncoder = new TextEncoder();

// Character codes of every 12-bit pair of base64url characters, so the fallback emits two
// characters per lookup.
const encodePairs = (() => {
  const pairs = new Uint16Array(4096);
  for (let i = 0; i < 4096; i++) {
    const high = base64Url.charCodeAt(i >> 6);
    const low = base64Url.charCodeAt(i & 63);
    pairs[i] = high | (low << 8); // little-endian byte order once written through a Uint16Array
  }
  return pairs;
})();
const littleEndian = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

// Value of each ASCII character in either alphabet ("+" and "-" are 62, "/" and "_" are 63); 255
// marks characters outside both.
const decodeTable = (() => {
  const table = new Uint8Array(256).fill(255);
  for (let i = 0; i < 64; i++) table[base64Url.charCodeAt(i)] = i;
  table["+".charCodeAt(0)] = 62;
  table["/".charCodeAt(0)] = 63;
  return table;
})();

export function base64UrlEncode(bytes: Uint8Array): string {
  if (nativeBase64)
    return (bytes as Uint8Array & NativeBase64).toBase64(encodeOptions);
  return encodeBase64UrlFallback(bytes);
}

function encodeBase64UrlFallback(bytes: Uint8Array): string {
  const length = bytes.length;
  const whole = length - (length % 3);
  const out = new Uint8Array(Math.ceil((length * 4) / 3));
  const pairsOut =
    littleEndian && whole > 0
      ? new Uint16Array(out.buffer, 0, (whole / 3) * 2)
      : null;
  let o = 0;
  let i = 0;
  if (pairsOut) {
    let p = 0;
    for (; i < whole; i += 3) {
      const n = (bytes[i]! << 16) | (bytes[i + 1]! << 8) | bytes[i + 2]!;
      pairsOut[p++] = encodePairs[n >> 12]!;
      pairsOut[p++] = encodePairs[n & 4095]!;
    }
    o = p * 2;
  } else {
    for (; i < whole; i += 3) {
      const n = (bytes[i]! << 16) | (bytes[i + 1]! << 8) | bytes[i + 2]!;
      out[o++] = base64Url.charCodeAt(n >> 18);
      out[o++] = base64Url.charCodeAt((n >> 12) & 63);
      out[o++] = base64Url.charCodeAt((n >> 6) & 63);
      out[o++] = base64Url.charCodeAt(n & 63);
    }
  }
  const rest = length - whole;
  if (rest > 0) {
    const n = (bytes[i]! << 16) | (rest === 2 ? bytes[i + 1]! << 8 : 0);
    out[o++] = base64Url.charCodeAt(n >> 18);
    out[o++] = base64Url.charCodeAt((n >> 12) & 63);
    if (rest === 2) out[o++] = base64Url.charCodeAt((n >> 6) & 63);
  }
  return asciiDecoder.decode(out);
}

/**
 * Decodes base64url or standard base64, with or without "=" fill. Throws on text that is not
 * base64: a character outside both alphabets (white space included), a length that leaves a
 * remainder of 1 after division by 4, or more fill than that length calls for.
 */
export function base64UrlDecode(text: string): Uint8Array<ArrayBuffer> {
  return decodeBase64(text, null);
}

// Opening a row decodes its ciphertext only to hand it to Web Crypto, which copies its input at
// once; decoding into one reused buffer spares an allocation per row.
const transientTarget = new Uint8Array(64 * 1024);

/**
 * As base64UrlDecode, but the answer may be a view of a buffer that the next call overwrites:
 * only for passing straight to a Web Crypto call.
 */
export function base64UrlDecodeTransient(
  text: string,
): Uint8Array<ArrayBuffer> {
  return decodeBase64(text, transientTarget);
}

function decodeBase64(
  text: string,
  reusable: Uint8Array<ArrayBuffer> | null,
): Uint8Array<ArrayBuffer> {
  if (typeof text !== "string") throw new TypeError("base64 text expected");
  let end = text.length;
  while (end > 0 && text.charCodeAt(end - 1) === 61 /* "=" */) end--;
  const fill = text.length - end;
  if (end % 4 === 1 || fill > (4 - (end % 4)) % 4)
    throw new SyntaxError("not base64 text");
  const data = fill === 0 ? text : text.slice(0, end);
  const length = Math.floor((end * 3) / 4);
  const out =
    reusable && length <= reusable.length
      ? reusable.subarray(0, length)
      : new Uint8Array(length);
  if (nativeBase64) {
    // The native decoder refuses "+" and "/" in base64url, so standard and mixed text goes
    // through the table instead. It skips white space, which shows as fewer bytes written.
    try {
      const { read, written } = (
        out as Uint8Array & NativeBase64
      ).setFromBase64(data, decodeOptions);
      if (read === end && written === length) return out;
    } catch {
      // decoded by the table below, which throws on text that is not base64
    }
  }
  decodeBase64Fallback(data, out);
  return out;
}

const charScratch = new Uint8Array(64 * 1024);

function decodeBase64Fallback(data: string, out: Uint8Array): void {
  const length = data.length;
  const chars =
    length <= charScratch.length ? charScratch : new Uint8Array(length);
  // A non-ASCII character takes more than one byte, so fewer characters than bytes get written.
  if (asciiEncoder.encodeInto(data, chars).written !== length)
    throw new SyntaxError("not base64 text");
  const whole = length - (length % 4);
  let o = 0;
  let i = 0;
  for (; i < whole; i += 4) {
    const a = decodeTable[chars[i]!]!;
    const b = decodeTable[chars[i + 1]!]!;
    const c = decodeTable[chars[i + 2]!]!;
    const d = decodeTable[chars[i + 3]!]!;
    if ((a | b | c | d) === 255) throw new SyntaxError("not base64 text");
    const n = (a << 18) | (b << 12) | (c << 6) | d;
    out[o++] = n >> 16;
    out[o++] = (n >> 8) & 255;
    out[o++] = n & 255;
  }
  const rest = length - whole;
  if (rest > 0) {
    let n = 0;
    for (let k = 0; k < rest; k++) {
      const v = decodeTable[chars[i + k]!]!;
      if (v === 255) throw new SyntaxError("not base64 text");
      n |= v << (18 - 6 * k);
    }
    out[o++] = n >> 16;
    if (rest === 3) out[o++] = (n >> 8) & 255;
  }
}

export function base32Encode(bytes: Uint8Array): string {
  let out = "";
  let buffer = 0;
  let bits = 0;
  for (const byte of bytes) {
    buffer = ((buffer << 8) | byte) & 0xfff; // at most 4 + 8 bits wait at once
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += base32Alphabet[(buffer >> bits) & 31];
    }
  }
  if (bits > 0) out += base32Alphabet[(buffer << (5 - bits)) & 31];
  return out;
}

/** Null when the text holds a character outside `base32Alphabet`; leftover bits are dropped. */
export function base32Decode(text: string): Uint8Array<ArrayBuffer> | null {
  if (typeof text !== "string") return null;
  const out = new Uint8Array(Math.floor((text.length * 5) / 8));
  let buffer = 0;
  let bits = 0;
  let o = 0;
  for (let i = 0; i < text.length; i++) {
    const value = base32Alphabet.indexOf(text[i]!);
    if (value < 0) return null;
    buffer = ((buffer << 5) | value) & 0x1fff; // at most 7 + 5 bits wait at once
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = (buffer >> bits) & 255;
    }
  }
  return out;
}
