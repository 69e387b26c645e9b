// The format of the vault key's copy kept on this device.
import { describe, expect, it } from "vitest";
import {
  deviceKeyAad,
  deviceSecretInfoLabel,
  openWithDeviceSecret,
  parseStoredVaultKey,
  sealWithDeviceSecret,
  storedKeyMode,
} from "./deviceCopy.ts";
import { base64UrlEncode } from "./encoding.ts";

const secretA = base64UrlEncode(new Uint8Array(32).fill(7));
const secretB = base64UrlEncode(new Uint8Array(32).fill(8));
const raw = Uint8Array.from({ length: 32 }, (_, i) => i * 3);

describe("device copy format", () => {
  it("pins the sealing labels: changing them would strand every sealed copy", () => {
    expect([deviceSecretInfoLabel, deviceKeyAad]).toEqual([
      "tavrel-device-secret-v1",
      "tavrel-device-key-v1",
    ]);
    expect(/^[\x20-\x7e]+$/.test(deviceSecretInfoLabel + deviceKeyAad)).toBe(
      true,
    );
    expect([deviceSecretInfoLabel.length, deviceKeyAad.length]).toEqual([
      23, 20,
    ]);
  });

  it("opens a copy sealed by an independent HKDF-SHA256 + AES-256-GCM implementation", async () => {
    // Made with Python's cryptography package: HKDF(secret bytes 7 x 32, empty salt, the info label),
    // then AES-GCM with the additional data above.
    const blob =
      "B392sX2TzdlAQ5SxO5sC2LIBKTkqwXmU568aJlTwVxIAzjsFPstia6jnSnE2hG5pvxMcqz6j6jMUA6zX";
    expect(
      await openWithDeviceSecret({ v: 1, guard: "os", blob }, secretA),
    ).toEqual(raw);
  });

  it("seals to an 80-character blob with a fresh IV that opens only with its secret", async () => {
    const first = await sealWithDeviceSecret(raw, secretA);
    const second = await sealWithDeviceSecret(raw, secretA);
    expect(Object.keys(first)).toEqual(["v", "guard", "blob"]);
    expect(first).toMatchObject({ v: 1, guard: "os" });
    expect(first.blob).toHaveLength(80);
    expect(first.blob).not.toBe(second.blob);
    expect(await openWithDeviceSecret(first, secretA)).toEqual(raw);
    expect(await openWithDeviceSecret(second, secretA)).toEqual(raw);
    expect(await openWithDeviceSecret(first, secretB)).toBeNull();
  });

  it("opens damaged blobs as null", async () => {
    const sealed = await sealWithDeviceSecret(raw, secretA);
    const flipped =
      sealed.blob.slice(0, 40) +
      (sealed.blob[40] === "A" ? "B" : "A") +
      sealed.blob.slice(41);
    for (const blob of [
      flipped,
      "A".repeat(16),
      "not base64!",
      sealed.blob.slice(0, 17),
    ]) {
      expect(
        await openWithDeviceSecret({ v: 1, guard: "os", blob }, secretA),
      ).toBeNull();
    }
  });

  it.each([
    ["absent", null, "none"],
    ["an empty array", [], "none"],
    ["a byte array", [0, 17, 255], "plain"],
    ["an array with 300", [1, 300], "none"],
    ["an array with -1", [-1, 2], "none"],
    ["an array with a fraction", [1.5], "none"],
    ["an array with text", ["1"], "none"],
    [
      "a sealed copy",
      { v: 1, guard: "os", blob: "abc", extra: true },
      "sealed",
    ],
    ["a sealed copy of v 2", { v: 2, guard: "os", blob: "abc" }, "none"],
    ["another guard", { v: 1, guard: "pw", blob: "abc" }, "none"],
    ["an empty blob", { v: 1, guard: "os", blob: "" }, "none"],
    ["text", "abc", "none"],
  ] as const)("reads %s as %s", (_name, value, kind) => {
    expect(parseStoredVaultKey(value).kind).toBe(kind);
  });

  it("keeps exactly the three fields of a sealed copy and the bytes of a plain one", () => {
    expect(
      parseStoredVaultKey({ v: 1, guard: "os", blob: "abc", extra: 1 }),
    ).toEqual({
      kind: "sealed",
      sealed: { v: 1, guard: "os", blob: "abc" },
    });
    expect(parseStoredVaultKey([0, 255])).toEqual({
      kind: "plain",
      raw: Uint8Array.from([0, 255]),
    });
  });

  it.each([
    ["none", false, "none"],
    ["none", true, "none"],
    ["plain", false, "plain"],
    ["plain", true, "sealed"],
    ["sealed", false, "sealed"],
  ] as const)(
    "a %s copy with provider %s is held %s",
    (kind, provider, mode) => {
      const stored =
        kind === "none"
          ? parseStoredVaultKey(null)
          : kind === "plain"
            ? parseStoredVaultKey([1])
            : parseStoredVaultKey({ v: 1, guard: "os", blob: "x" });
      expect(storedKeyMode(stored, provider)).toBe(mode);
    },
  );
});
