// base64url and base32 encodings.
import { describe, expect, it } from "vitest";
import {
  base32Decode,
  base32Encode,
  base64UrlDecode,
  base64UrlEncode,
} from "./encoding.ts";
import { fromHex, toHex } from "./fixtures/knownAnswers.ts";

describe("base64url", () => {
  it.each([
    ["", ""],
    ["66", "Zg"],
    ["666f", "Zm8"],
    ["666f6f", "Zm9v"],
    ["fbfffe", "-__-"],
    ["00112233445566778899aabbccddeeff3e3fbeef", "ABEiM0RVZneImaq7zN3u_z4_vu8"],
  ])("%s encodes as %j without fill and decodes back", (hex, text) => {
    expect(base64UrlEncode(fromHex(hex))).toBe(text);
    expect(toHex(base64UrlDecode(text))).toBe(hex);
  });

  it.each([
    ["Zg==", "66"],
    ["Zg=", "66"],
    ["Zm8=", "666f"],
    ["+/+/", "fbffbf"],
    ["-/+_", "fbffbf"],
    [
      "ABEiM0RVZneImaq7zN3u/z4/vu8=",
      "00112233445566778899aabbccddeeff3e3fbeef",
    ],
  ])("decodes standard base64 and fill: %j", (text, hex) => {
    expect(toHex(base64UrlDecode(text))).toBe(hex);
  });

  it.each([
    "Z",
    "Zm9vY",
    "Zm9v=",
    "Zg===",
    "=",
    "Zg=g",
    "Zm9v!",
    "Zm 9v",
    "Zm9v\n",
    "Zé9v",
    "Zm9v😀",
  ])("throws on %j, which is not base64", (text) => {
    expect(() => base64UrlDecode(text)).toThrow();
  });

  it("agrees with Node's own base64url on random bytes of every small length", () => {
    for (let length = 0; length < 200; length++) {
      const bytes = crypto.getRandomValues(new Uint8Array(length));
      const text = base64UrlEncode(bytes);
      expect(text).toBe(Buffer.from(bytes).toString("base64url"));
      expect(base64UrlDecode(text)).toEqual(bytes);
      expect(base64UrlDecode(Buffer.from(bytes).toString("base64"))).toEqual(
        bytes,
      );
    }
  });
});

describe("base32", () => {
  // RFC 4648 §10 test vectors, fill removed.
  it.each([
    ["", ""],
    ["f", "MY"],
    ["fo", "MZXQ"],
    ["foo", "MZXW6"],
    ["foob", "MZXW6YQ"],
    ["fooba", "MZXW6YTB"],
    ["foobar", "MZXW6YTBOI"],
  ])("%j encodes as %j and decodes back", (plain, text) => {
    const bytes = new TextEncoder().encode(plain);
    expect(base32Encode(bytes)).toBe(text);
    expect(base32Decode(text)).toEqual(bytes);
  });

  it("encodes 20 bytes as 32 characters that decode back", () => {
    const bytes = crypto.getRandomValues(new Uint8Array(20));
    const text = base32Encode(bytes);
    expect(text).toMatch(/^[A-Z2-7]{32}$/);
    expect(base32Decode(text)).toEqual(bytes);
  });

  it.each(["MZ1Q", "mzxq", "MZXQ=", "MZ XQ", "MZ-XQ", "MZXÖ"])(
    "answers null for %j",
    (text) => {
      expect(base32Decode(text)).toBeNull();
    },
  );
});
