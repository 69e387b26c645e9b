// Loading and keeping the vault key on the device, on fake-indexeddb.
import "fake-indexeddb/auto";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { localDb } from "../model/db.ts";
import { exportRawKey, generateVaultKey } from "./crypto.ts";
import { sealWithDeviceSecret } from "./deviceCopy.ts";
import { vaultKeyStorageMode } from "./deviceKeyStore.ts";
import {
  expectDeviceSecretProvider,
  setDeviceSecretProvider,
  type DeviceSecretProvider,
} from "./deviceSecret.ts";
import { base64UrlEncode } from "./encoding.ts";
import {
  adoptVaultKey,
  dropVaultKey,
  forgetVaultKey,
  initLocalVaultEpoch,
  lastKeyMiss,
  loadVaultKey,
  localVaultEpoch,
  setAskEveryTime,
} from "./keyManager.ts";
import { memorySecretProvider } from "./testing/fakes.ts";
import { readVaultMeta, writeVaultMeta } from "./vaultMeta.ts";

const meta = async () => ({
  key: await readVaultMeta("vault.key"),
  askEveryTime: await readVaultMeta("vault.askEveryTime"),
  epoch: await readVaultMeta("vault.epoch"),
});
const rawOf = async (key: CryptoKey | null) =>
  key ? Array.from(await exportRawKey(key)) : null;
const secret = base64UrlEncode(new Uint8Array(32).fill(9));

/** A provider that reads its secret when asked but answers only once released. */
function heldProvider(held: string) {
  const inner = memorySecretProvider(held);
  let release = () => {};
  const released = new Promise<void>((resolve) => (release = resolve));
  let markAsked = () => {};
  const asked = new Promise<void>((resolve) => (markAsked = resolve));
  const provider: DeviceSecretProvider = {
    async get() {
      const answer = await inner.get();
      markAsked();
      await released;
      return answer;
    },
    clear: () => inner.clear(),
  };
  return { provider, asked, release };
}

beforeEach(async () => {
  dropVaultKey();
  setDeviceSecretProvider(null);
  await localDb.meta.clear();
});
afterEach(() => vi.useRealTimers());

describe("loadVaultKey", () => {
  it("answers null with the miss 'none' when the device keeps no copy", async () => {
    expect(await loadVaultKey()).toBeNull();
    expect(lastKeyMiss()).toBe("none");
  });

  it("opens a sealed copy with the device secret and then answers from memory", async () => {
    const raw = Array.from(await exportRawKey(await generateVaultKey()));
    setDeviceSecretProvider(memorySecretProvider(secret));
    await writeVaultMeta(
      "vault.key",
      await sealWithDeviceSecret(Uint8Array.from(raw), secret),
    );
    expect(await rawOf(await loadVaultKey())).toEqual(raw);
    await localDb.meta.clear();
    expect(await rawOf(await loadVaultKey())).toEqual(raw);
  });

  it.each([
    ["a sealed copy without a provider (a browser)", null],
    [
      "a sealed copy under a replaced secret",
      memorySecretProvider(base64UrlEncode(new Uint8Array(32).fill(1))),
    ],
  ])("reports %s as unreadable", async (_name, provider) => {
    setDeviceSecretProvider(provider);
    await writeVaultMeta(
      "vault.key",
      await sealWithDeviceSecret(new Uint8Array(32), secret),
    );
    expect(await loadVaultKey()).toBeNull();
    expect(lastKeyMiss()).toBe("unreadable");
  });

  it("reports a plain copy of the wrong length as unreadable", async () => {
    await writeVaultMeta("vault.key", [1, 2, 3]);
    expect(await loadVaultKey()).toBeNull();
    expect(lastKeyMiss()).toBe("unreadable");
  });

  it("seals a plain copy at the first load with a provider, unless asking every time", async () => {
    const raw = Array.from(await exportRawKey(await generateVaultKey()));
    setDeviceSecretProvider(memorySecretProvider());
    await writeVaultMeta("vault.key", raw);
    expect(await vaultKeyStorageMode()).toBe("sealed");
    expect(await rawOf(await loadVaultKey())).toEqual(raw);
    expect((await meta()).key).toMatchObject({ v: 1, guard: "os" });

    dropVaultKey();
    await writeVaultMeta("vault.key", raw);
    await writeVaultMeta("vault.askEveryTime", true);
    expect(await rawOf(await loadVaultKey())).toEqual(raw);
    expect((await meta()).key).toEqual(raw);
  });

  it("still answers the key read when sealing the plain copy fails", async () => {
    const raw = Array.from(await exportRawKey(await generateVaultKey()));
    setDeviceSecretProvider(memorySecretProvider("not base64 at all!"));
    await writeVaultMeta("vault.key", raw);
    expect(await rawOf(await loadVaultKey())).toEqual(raw);
    expect((await meta()).key).toEqual(raw);
  });

  it("goes on without a provider that is late, and opens the copy once it arrives", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const raw = Array.from(await exportRawKey(await generateVaultKey()));
    await writeVaultMeta(
      "vault.key",
      await sealWithDeviceSecret(Uint8Array.from(raw), secret),
    );
    expectDeviceSecretProvider();
    const first = loadVaultKey();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(await first).toBeNull();
    expect(lastKeyMiss()).toBe("unreadable");
    setDeviceSecretProvider(memorySecretProvider(secret));
    expect(await rawOf(await loadVaultKey())).toEqual(raw);
    expect(lastKeyMiss()).toBe("none");
  });
});

describe("a load overtaken while it waits for the device secret", () => {
  it.each([
    ["the user locks this device", forgetVaultKey],
    ["the device switches to another account", dropVaultKey],
  ])("brings back no key after %s", async (_name, overtake) => {
    const held = heldProvider(secret);
    setDeviceSecretProvider(held.provider);
    await writeVaultMeta(
      "vault.key",
      await sealWithDeviceSecret(new Uint8Array(32).fill(5), secret),
    );
    const load = loadVaultKey();
    await held.asked;
    await overtake();
    held.release();
    expect(await load).toBeNull();
    // With no copy left, only a key held in memory could answer.
    await localDb.meta.clear();
    expect(await loadVaultKey()).toBeNull();
  });

  const otherAccountsCopy = Array.from(new Uint8Array(32).fill(7));
  it.each([
    ["locks this device", forgetVaultKey, null],
    [
      "asks for the passphrase at every start",
      () => setAskEveryTime(true),
      null,
    ],
    [
      "switches to an account with a copy of its own",
      async () => {
        dropVaultKey();
        await writeVaultMeta("vault.key", otherAccountsCopy);
      },
      otherAccountsCopy,
    ],
  ])(
    "seals no plain copy back onto the device after the user %s",
    async (_name, overtake, copyAfter) => {
      await writeVaultMeta(
        "vault.key",
        Array.from(await exportRawKey(await generateVaultKey())),
      );
      const held = heldProvider(secret);
      setDeviceSecretProvider(held.provider);
      const load = loadVaultKey();
      await held.asked;
      await overtake();
      held.release();
      await load;
      expect((await meta()).key).toEqual(copyAfter);
    },
  );
});

describe("keeping the key on the device", () => {
  it.each([
    ["remembered, with a provider", true, true, "sealed", false],
    ["remembered, in a browser", true, false, "plain", false],
    ["not remembered", false, true, "none", true],
  ] as const)(
    "adopts a key %s",
    async (_name, remember, withProvider, mode, askEveryTime) => {
      const provider = memorySecretProvider(secret);
      if (withProvider) setDeviceSecretProvider(provider);
      const key = await generateVaultKey();
      expect(await adoptVaultKey(key, remember, { epoch: 4, seq: 1 })).toBe(
        mode,
      );
      const stored = await meta();
      expect(stored.epoch).toBe(4);
      expect(stored.askEveryTime).toBe(askEveryTime);
      expect(stored.key === null).toBe(mode === "none");
      expect(provider.secret === null).toBe(mode === "none");
      expect(await loadVaultKey()).toBe(key);
    },
  );

  it("keeps the device's setting when remember is not given, and leaves the epoch alone", async () => {
    await writeVaultMeta("vault.epoch", 2);
    await writeVaultMeta("vault.askEveryTime", true);
    expect(await adoptVaultKey(await generateVaultKey())).toBe("none");
    await writeVaultMeta("vault.askEveryTime", false);
    expect(await adoptVaultKey(await generateVaultKey())).toBe("plain");
    expect((await meta()).epoch).toBe(2);
  });

  it("asking every time removes the copy and the secret; turning it off stores the key again", async () => {
    const provider = memorySecretProvider(secret);
    setDeviceSecretProvider(provider);
    const key = await generateVaultKey();
    await adoptVaultKey(key, true, { epoch: 1, seq: 1 });
    await setAskEveryTime(true);
    expect(await meta()).toEqual({ key: null, askEveryTime: true, epoch: 1 });
    expect(provider.secret).toBeNull();
    expect(await vaultKeyStorageMode()).toBe("none");
    await setAskEveryTime(false);
    expect((await meta()).key).toMatchObject({ guard: "os" });
    dropVaultKey();
    expect(await loadVaultKey()).not.toBeNull();
  });

  it("forgets the key in memory and on the device", async () => {
    const provider = memorySecretProvider(secret);
    setDeviceSecretProvider(provider);
    await adoptVaultKey(await generateVaultKey(), true, { epoch: 3, seq: 1 });
    await forgetVaultKey();
    expect(await meta()).toEqual({
      key: null,
      askEveryTime: false,
      epoch: null,
    });
    expect(provider.secret).toBeNull();
    expect(await loadVaultKey()).toBeNull();
  });

  it("records the server's epoch only when none is recorded", async () => {
    await initLocalVaultEpoch(null);
    expect(await localVaultEpoch()).toBeNull();
    await initLocalVaultEpoch(4);
    await initLocalVaultEpoch(5);
    expect(await localVaultEpoch()).toBe(4);
  });
});
