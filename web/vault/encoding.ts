// Text forms of bytes used by the vault: base64url (RFC 4648 §5, no fill) for keys, IVs and
// ciphertexts, and Base32 (RFC 4648 §6, no fill) for the recovery code.
//
// Sealing a row costs about as much in this encoding as in the cipher itself, so base64 uses the
// engine's own Uint8Array.prototype.toBase64 / Uint8Array.fromBase64 where they exist and a
// table-driven fallback elsewhere (Node 20, older web views).

export const base32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

const base64Url =
  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

interface NativeBase64 {
  toBase64?: (
    this: Uint8Array,
    options: { alphabet: "base64" | "base64url"; omitPadding: boolean },
  ) => string;
}
interface NativeBase64Constructor {
  fromBase64?: (
    text: string,
    options: {
      alphabet: "base64" | "base64url";
      lastChunkHandling: "loose" | "strict" | "stop-before-partial";
    },
  ) => Uint8Array<ArrayBuffer>;
}

const nativeToBase64 = (Uint8Array.prototype as NativeBase64).toBase64;
const nativeFromBase64 = (Uint8Array as NativeBase64Constructor).fromBase64;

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
  if (nativeToBase64)
    return nativeToBase64.call(bytes, {
      alphabet: "base64url",
      omitPadding: true,
    });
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
  if (typeof text !== "string") throw new TypeError("base64 text expected");
  let end = text.length;
  while (end > 0 && text.charCodeAt(end - 1) === 61 /* "=" */) end--;
  const fill = text.length - end;
  if (end % 4 === 1 || fill > (4 - (end % 4)) % 4)
    throw new SyntaxError("not base64 text");
  const data = fill === 0 ? text : text.slice(0, end);
  if (nativeFromBase64) {
    // The native decoder accepts one alphabet at a time and skips white space, so the text is
    // checked first and mixed-alphabet text goes through the table instead.
    const url = !/[+/]/.test(data);
    if ((url || !/[-_]/.test(data)) && !/[^A-Za-z0-9+/_-]/.test(data)) {
      return nativeFromBase64(data, {
        alphabet: url ? "base64url" : "base64",
        lastChunkHandling: "loose",
      });
    }
  }
  return decodeBase64Fallback(data);
}

function decodeBase64Fallback(data: string): Uint8Array<ArrayBuffer> {
  const length = data.length;
  const chars = new Uint8Array(length);
  // A non-ASCII character takes more than one byte, so fewer characters than bytes get written.
  if (asciiEncoder.encodeInto(data, chars).written !== length)
    throw new SyntaxError("not base64 text");
  const out = new Uint8Array(Math.floor((length * 3) / 4));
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
  return out;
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
