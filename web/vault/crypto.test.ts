// The vault's cryptography: known answers, recovery codes, keys, seals and wraps.
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  base32Decode,
  contextBytes,
  base64UrlEncode,
  exportRawKey,
  foreignWrapMessage,
  generateVaultKey,
  importRawKey,
  newRecoveryCode,
  openBytes,
  openJson,
  parseRecoveryCode,
  pbkdf2Iterations,
  randomBytes,
  sealBytes,
  sealJson,
  unwrapKeyWithPassphrase,
  unwrapKeyWithRecovery,
  unwrapRawKey,
  wrapKeyWithPassphrase,
  wrapKeyWithRecovery,
  type PassphraseWrap,
  type RecoveryWrap,
} from "./crypto.ts";
import {
  envelopeOf,
  deriveRecoveryKey,
  derivePassphraseKey,
} from "./cipher.ts";
import knownAnswers from "./fixtures/known-answers.json";
import { deriveQuickly, limitForDerivations } from "./testing/cryptoSteps.ts";
import {
  computeKnownAnswers,
  expectedKnownAnswers,
  toHex,
  type KnownAnswers,
} from "./fixtures/knownAnswers.ts";

const fixture = knownAnswers as KnownAnswers;

// Known answers and the written count derive at the full count; so does the wrap each refusal
// starts from. Each test derives at most twice that way.
vi.setConfig({ testTimeout: await limitForDerivations(2) });

/** Changes one base64url character in the middle of a text. */
function alterOneCharacter(text: string): string {
  const at = Math.floor(text.length / 2);
  return (
    text.slice(0, at) + (text[at] === "A" ? "B" : "A") + text.slice(at + 1)
  );
}

describe("known answers computed by OpenSSL", () => {
  it("seals, wraps, derives and opens exactly as the independent implementation", async () => {
    expect(await computeKnownAnswers(fixture)).toEqual(
      expectedKnownAnswers(fixture),
    );
  });
});

describe("recovery code", () => {
  const display = fixture.recoveryWrap.display; // "BOIL-ABCD-…": holds O, I and B
  const bytes = fixture.recoveryWrap.recoveryBytes;

  it("shows 20 random bytes as 8 groups of 4 Base32 characters", () => {
    const code = newRecoveryCode();
    expect(code.bytes).toHaveLength(20);
    expect(code.display).toMatch(/^([A-Z2-7]{4}-){7}[A-Z2-7]{4}$/);
    expect(parseRecoveryCode(code.display)).toEqual(code.bytes);
    expect(newRecoveryCode().display).not.toBe(code.display);
  });

  it.each([
    ["as shown", display],
    ["in lower case", display.toLowerCase()],
    ["with spaces", display.replaceAll("-", " ")],
    ["with line breaks and padding", ` ${display.replaceAll("-", "\r\n")}\n`],
    ["without separators", display.replaceAll("-", "")],
    [
      "with 0, 1 and 8 for O, I and B",
      display.replace("O", "0").replace("I", "1").replace("B", "8"),
    ],
    ["with a dotless i", display.toLowerCase().replace("i", "ı")],
  ])("reads the code typed %s", (_, typed) => {
    expect(toHex(parseRecoveryCode(typed))).toBe(bytes);
  });

  it.each([
    ["31 characters", display.slice(0, -1)],
    ["33 characters", `${display}A`],
    ["a 9", `9${display.slice(1)}`],
    ["nothing", ""],
    ["only separators", "----"],
  ])("answers null for %s", (_, typed) => {
    expect(parseRecoveryCode(typed)).toBeNull();
  });
});

describe("keys", () => {
  it("draws random bytes, also past one platform call's limit of 65,536", () => {
    const bytes = randomBytes(200_000);
    expect(bytes).toHaveLength(200_000);
    expect(bytes.subarray(-1_000).some((b) => b !== 0)).toBe(true);
    expect(randomBytes(16)).not.toEqual(randomBytes(16));
  });

  it("makes extractable 32-byte vault keys and refuses other raw lengths", async () => {
    const key = await generateVaultKey();
    const raw = await exportRawKey(key);
    expect(raw).toHaveLength(32);
    expect(await exportRawKey(await importRawKey(raw))).toEqual(raw);
    await expect(importRawKey(raw.subarray(0, 31))).rejects.toThrow();
  });

  it("derives keys that cannot be exported", async () => {
    const keys = [
      await derivePassphraseKey("pass", randomBytes(16), 1),
      await deriveRecoveryKey(randomBytes(20)),
    ];
    for (const key of keys) {
      expect(key.extractable).toBe(false);
      await expect(crypto.subtle.exportKey("raw", key)).rejects.toThrow();
    }
  });
});

describe("seals", () => {
  it.each([
    ["", "74617672656c3a"],
    ["notelock:n1:p1", "74617672656c3a6e6f74656c6f636b3a6e313a7031"],
    ["note:ü", "74617672656c3a6e6f74653ac3bc"],
    ["note:메", "74617672656c3a6e6f74653aeba994"],
  ])("binds context %j as the label and its UTF-8", (context, hex) => {
    expect(toHex(contextBytes(context))).toBe(hex);
  });

  const context = "note:page-1";
  const value = {
    title: "Grüße",
    body: "x".repeat(300),
    tags: ["a"],
    n: 1.5,
    none: null,
  };

  it("seals the same value twice into different envelopes that both open", async () => {
    const key = await generateVaultKey();
    const [a, b] = [
      await sealJson(value, key, context),
      await sealJson(value, key, context),
    ];
    expect(a).not.toBe(b);
    expect(a).toMatch(/^v1\.[A-Za-z0-9_-]{16}\.[A-Za-z0-9_-]+$/);
    expect(await openJson(a, key, context)).toEqual(value);
    expect(await openJson(b, key, context)).toEqual(value);
  });

  it("keeps interleaved seals apart, small and large values alike", async () => {
    const key = await generateVaultKey();
    const values = Array.from({ length: 50 }, (_, i) => ({
      i,
      text: (i % 2 ? "메모" : "page ").repeat(i * 700),
    }));
    const envelopes = await Promise.all(
      values.map((value) => sealJson(value, key, `note:${value.i}`)),
    );
    const opened = await Promise.all(
      envelopes.map((envelope, i) => openJson(envelope, key, `note:${i}`)),
    );
    expect(opened).toEqual(values);
  });

  it("refuses a value without a JSON form", async () => {
    await expect(
      sealJson(undefined, await generateVaultKey(), context),
    ).rejects.toThrow(TypeError);
  });

  it("opens to null under anything but the original key, context and text", async () => {
    const key = await generateVaultKey();
    const envelope = await sealJson(value, key, context);
    const [version, iv, ct] = envelope.split(".") as [string, string, string];
    const notJsonSealed = await sealBytes(
      new TextEncoder().encode("{title:"),
      key,
      context,
    );
    const notJson = envelopeOf(
      notJsonSealed.subarray(0, 12),
      notJsonSealed.subarray(12),
    );
    const cases: [string, string, CryptoKey, string][] = [
      ["another context", envelope, key, "note:page-2"],
      ["a context sharing a prefix", envelope, key, "note:page-1 "],
      ["another key", envelope, await generateVaultKey(), context],
      ["version v2", ["v2", iv, ct].join("."), key, context],
      ["two parts", [version, iv + ct].join("."), key, context],
      ["four parts", [version, iv, ct, ""].join("."), key, context],
      [
        "an altered ciphertext",
        [version, iv, alterOneCharacter(ct)].join("."),
        key,
        context,
      ],
      [
        "an altered IV",
        [version, alterOneCharacter(iv), ct].join("."),
        key,
        context,
      ],
      ["bad base64", [version, iv, `${ct}*`].join("."), key, context],
      ["a plaintext that is not JSON", notJson, key, context],
      ["an empty text", "", key, context],
    ];
    for (const [name, text, openKey, openContext] of cases) {
      expect(await openJson(text, openKey, openContext), name).toBeNull();
    }
  });

  it("seals bytes as IV, ciphertext and tag, bound to the context", async () => {
    const key = await generateVaultKey();
    const context = "attachment:a-1";
    for (const plain of [
      new Uint8Array(0),
      randomBytes(1),
      randomBytes(70_000),
    ]) {
      const sealed = await sealBytes(plain, key, context);
      expect(sealed).toHaveLength(plain.length + 28);
      expect(await openBytes(sealed, key, context)).toEqual(plain);
      expect(await openBytes(sealed, key, "attachment:a-2")).toBeNull();
      const altered = sealed.slice();
      altered[altered.length - 1]! ^= 1;
      expect(await openBytes(altered, key, context)).toBeNull();
    }
    const sealed = await sealBytes(randomBytes(10), key, context);
    expect(await openBytes(sealed.subarray(0, 12), key, context)).toBeNull();
    expect(await openBytes(sealed.subarray(0, 13), key, context)).toBeNull();
  });
});

describe("wraps", () => {
  afterEach(() => vi.restoreAllMocks());

  it("writes 1,000,000 PBKDF2 iterations unless told otherwise", async () => {
    const key = await generateVaultKey();
    const wrap = await wrapKeyWithPassphrase(key, "passphrase");
    expect(wrap.kdf).toMatchObject({
      name: "PBKDF2-SHA256",
      iterations: pbkdf2Iterations,
    });
    expect(pbkdf2Iterations).toBe(1_000_000);
    expect(wrap.kdf.salt).toHaveLength(22);
    expect(wrap.iv).toHaveLength(16);
    expect(wrap.ct).toHaveLength(64);
  });

  it("wraps one key twice with fresh salt and IV, both opening", async () => {
    deriveQuickly();
    const key = await generateVaultKey();
    const raw = await exportRawKey(key);
    const [a, b] = [
      await wrapKeyWithPassphrase(key, "Pässe "),
      await wrapKeyWithPassphrase(key, "Pässe "),
    ];
    expect(a.kdf.salt).not.toBe(b.kdf.salt);
    expect(a.iv).not.toBe(b.iv);
    expect(a.ct).not.toBe(b.ct);
    for (const wrap of [a, b]) {
      expect(
        await exportRawKey((await unwrapKeyWithPassphrase(wrap, "Pässe "))!),
      ).toEqual(raw);
    }
  });

  it("answers null for a wrong passphrase, a missing kdf or altered data", async () => {
    deriveQuickly();
    const wrap = await wrapKeyWithPassphrase(
      await generateVaultKey(),
      "Pässe ",
    );
    const cases: [string, PassphraseWrap, string][] = [
      ["wrong passphrase", wrap, "Pässe"],
      ["other normalisation", wrap, "Pa\u0308sse "],
      [
        "no kdf",
        { ...wrap, kdf: undefined } as unknown as PassphraseWrap,
        "Pässe ",
      ],
      [
        "kdf null",
        { ...wrap, kdf: null } as unknown as PassphraseWrap,
        "Pässe ",
      ],
      ["altered ct", { ...wrap, ct: alterOneCharacter(wrap.ct) }, "Pässe "],
      ["iv not base64", { ...wrap, iv: "not base64!" }, "Pässe "],
      [
        "ct missing",
        { ...wrap, ct: undefined } as unknown as PassphraseWrap,
        "Pässe ",
      ],
    ];
    for (const [name, stored, passphrase] of cases) {
      expect(
        await unwrapKeyWithPassphrase(stored, passphrase),
        name,
      ).toBeNull();
    }
  });

  describe("refuses, before deriving anything, parameters it never writes", () => {
    const salt = (n: number) => base64UrlEncode(new Uint8Array(n).fill(7));
    it.each([
      ["version 2", { v: 2 }, {}],
      ["no version", { v: undefined }, {}],
      ["a KDF named none", {}, { name: "none" }],
      ["PBKDF2 over SHA-512", {}, { name: "PBKDF2-SHA512" }],
      ["1 iteration", {}, { iterations: 1 }],
      ["one iteration too few", {}, { iterations: 999_999 }],
      ["a count that would stall unlock", {}, { iterations: 2 ** 31 - 1 }],
      ["a count written as text", {}, { iterations: "1000000" }],
      ["a missing count", {}, { iterations: undefined }],
      ["an empty salt", {}, { salt: "" }],
      ["a 15-byte salt", {}, { salt: salt(15) }],
      ["a 17-byte salt", {}, { salt: salt(17) }],
      ["a salt that is not base64", {}, { salt: "not base64 at all!!!!!" }],
      ["a missing salt", {}, { salt: undefined }],
    ])("%s", async (_, top, kdf) => {
      const wrap = await wrapKeyWithPassphrase(
        await generateVaultKey(),
        "passphrase",
      );
      const stored = {
        ...wrap,
        ...top,
        kdf: { ...wrap.kdf, ...kdf },
      } as PassphraseWrap;
      const derive = vi.spyOn(globalThis.crypto.subtle, "deriveKey");
      try {
        await expect(
          unwrapKeyWithPassphrase(stored, "passphrase"),
        ).rejects.toThrow(foreignWrapMessage);
        expect(derive).not.toHaveBeenCalled();
      } finally {
        derive.mockRestore();
      }
    });

    it.each([
      ["version 2", 2],
      ["no version", undefined],
    ])("a recovery wrap of %s", async (_, v) => {
      const code = newRecoveryCode();
      const wrap = await wrapKeyWithRecovery(
        await generateVaultKey(),
        code.bytes,
      );
      await expect(
        unwrapKeyWithRecovery({ ...wrap, v } as RecoveryWrap, code.bytes),
      ).rejects.toThrow(foreignWrapMessage);
    });
  });

  it("wraps by recovery code and opens only with that code", async () => {
    const key = await generateVaultKey();
    const code = newRecoveryCode();
    const wrap = await wrapKeyWithRecovery(key, code.bytes);
    expect(Object.keys(wrap)).toEqual(["v", "iv", "ct"]);
    expect(
      await exportRawKey(
        (await unwrapKeyWithRecovery(wrap, parseRecoveryCode(code.display)!))!,
      ),
    ).toEqual(await exportRawKey(key));
    expect(
      await unwrapKeyWithRecovery(wrap, newRecoveryCode().bytes),
    ).toBeNull();
    expect(
      await unwrapKeyWithRecovery(
        { ...wrap, ct: alterOneCharacter(wrap.ct) },
        code.bytes,
      ),
    ).toBeNull();
    expect(await unwrapKeyWithRecovery(wrap, new Uint8Array(0))).toBeNull();
    await expect(
      wrapKeyWithRecovery(key, code.bytes.subarray(0, 19)),
    ).rejects.toThrow(RangeError);
  });
});

describe("reading random data", () => {
  // Seeded, so every run draws the same texts and damage (keys and IVs still differ).
  function generator(seed: number) {
    return () => {
      seed = (seed + 0x6d2b79f5) | 0;
      let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
      t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
  }
  const random = generator(20261212);
  const pick = <T>(items: readonly T[]): T =>
    items[Math.floor(random() * items.length)]!;
  const bytesOf = (max: number) =>
    Uint8Array.from({ length: Math.floor(random() * max) }, () =>
      Math.floor(random() * 256),
    );
  const pieces = [
    "v1",
    ".",
    "-",
    "_",
    "=",
    "A",
    "z",
    "9",
    "9",
    " ",
    "é",
    "😀",
    "\u0000",
    "\ud800",
    "Zm9v",
    "AAAAAAAAAAAAAAAA",
  ];
  const textOf = (max: number) =>
    Array.from({ length: Math.floor(random() * max) }, () => pick(pieces)).join(
      "",
    );
  const rounds = 2_000;

  it("answers null and never throws, for random text and for damaged seals", async () => {
    const key = await generateVaultKey();
    const context = "note:x";
    const envelope = await sealJson({ a: 1 }, key, context);
    const sealed = await sealBytes(randomBytes(40), key, context);
    for (let round = 0; round < rounds; round++) {
      const text = textOf(40);
      const damaged =
        envelope.slice(0, Math.floor(random() * envelope.length)) + text;
      const bytes =
        random() < 0.5
          ? bytesOf(80)
          : Uint8Array.from(sealed, (b) => (random() < 0.02 ? b ^ 1 : b));
      const intact =
        bytes.length === sealed.length &&
        bytes.every((b, i) => b === sealed[i]);
      const wrapped = {
        iv: random() < 0.5 ? text : base64UrlEncode(bytesOf(16)),
        ct: base64UrlEncode(bytesOf(60)),
      };
      const [fromText, fromDamaged, opened, ...unwrapped] = await Promise.all([
        openJson(text, key, context),
        openJson(damaged, key, context),
        openBytes(bytes, key, context),
        unwrapRawKey(wrapped, key),
        unwrapKeyWithRecovery({ v: 1, ...wrapped }, bytesOf(24)),
      ]);
      expect(fromText).toBeNull();
      // A last character differing only in bits past the data decodes to the same bytes.
      expect([null, { a: 1 }]).toContainEqual(fromDamaged);
      expect(opened === null).toBe(!intact);
      expect(unwrapped).toEqual([null, null]);
      const base32 = base32Decode(text);
      expect(base32 === null || /^[A-Z2-7]*$/.test(text)).toBe(true);
      const code = parseRecoveryCode(text + textOf(40));
      expect(code === null || code.length === 20).toBe(true);
    }
  }, 60_000);
});
