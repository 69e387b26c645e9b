// Wrapping the vault key for the master recovery key.
import { createHash } from "node:crypto";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { exportRawKey, generateVaultKey } from "./crypto.ts";
import { base64UrlDecode, base64UrlEncode } from "./encoding.ts";
import {
  hasMasterPublicKey,
  masterKeyFingerprint,
  parseMasterWrap,
  setMasterPublicKey,
  wrapKeyForMaster,
} from "./masterWrap.ts";
import { masterKeyPair } from "./testing/fakes.ts";

let privateKey: CryptoKey;
let publicKeyText: string;

beforeAll(async () => {
  ({ publicKeyText, privateKey } = await masterKeyPair());
});
afterEach(() => setMasterPublicKey(""));

describe("master wrap", () => {
  it("wraps a key so that the operator's private key recovers its raw bytes", async () => {
    setMasterPublicKey(`  ${publicKeyText}\n`);
    expect(publicKeyText).toHaveLength(563);
    const key = await generateVaultKey();
    const wrap = await wrapKeyForMaster(key);
    expect(wrap && Object.keys(wrap)).toEqual(["v", "alg", "fp", "ct"]);
    expect(wrap).toMatchObject({ v: 1, alg: "RSA-OAEP-256" });
    expect(wrap!.ct).toHaveLength(512);
    const opened = await crypto.subtle.decrypt(
      { name: "RSA-OAEP" },
      privateKey,
      base64UrlDecode(wrap!.ct),
    );
    expect(new Uint8Array(opened)).toEqual(await exportRawKey(key));

    const expectedFp = base64UrlEncode(
      createHash("sha256")
        .update(base64UrlDecode(publicKeyText))
        .digest()
        .subarray(0, 8),
    );
    const again = await wrapKeyForMaster(await generateVaultKey());
    expect([wrap!.fp, again!.fp]).toEqual([expectedFp, expectedFp]);
    expect(expectedFp).toHaveLength(11);
    expect(await masterKeyFingerprint(publicKeyText)).toBe(expectedFp);
  });

  it("answers null with no key installed, and fails on a key text that does not import", async () => {
    setMasterPublicKey("   ");
    expect(hasMasterPublicKey()).toBe(false);
    expect(await wrapKeyForMaster(await generateVaultKey())).toBeNull();
    setMasterPublicKey("AAAA");
    expect(hasMasterPublicKey()).toBe(true);
    await expect(wrapKeyForMaster(await generateVaultKey())).rejects.toThrow();
  });

  it.each([
    [
      "a full wrap",
      { v: 1, alg: "RSA-OAEP-256", fp: "f", ct: "c", x: 1 },
      { v: 1, alg: "RSA-OAEP-256", fp: "f", ct: "c" },
    ],
    [
      "a wrap without fp",
      { v: 1, alg: "RSA-OAEP-256", ct: "c" },
      { v: 1, alg: "RSA-OAEP-256", fp: "", ct: "c" },
    ],
    [
      "a wrap with a numeric fp",
      { v: 1, alg: "RSA-OAEP-256", fp: 3, ct: "c" },
      { v: 1, alg: "RSA-OAEP-256", fp: "", ct: "c" },
    ],
    ["v 2", { v: 2, alg: "RSA-OAEP-256", ct: "c" }, null],
    ["an empty ct", { v: 1, alg: "RSA-OAEP-256", ct: "" }, null],
    ["another alg", { v: 1, alg: "RSA-OAEP", ct: "c" }, null],
    ["null", null, null],
    ["text", "wrap", null],
    ["an array", [1], null],
  ])("parses %s", (_name, value, expected) => {
    expect(parseMasterWrap(value)).toEqual(expected);
  });
});
