// The device-secret provider slot: waiting for it, reading and clearing the secret.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type DeviceSecretModule = typeof import("./deviceSecret.ts");
let slot: DeviceSecretModule;

beforeEach(async () => {
  vi.resetModules();
  vi.useFakeTimers();
  slot = await import("./deviceSecret.ts");
});
afterEach(() => vi.useRealTimers());

function settled(promise: Promise<unknown>): () => boolean {
  let done = false;
  void promise.then(() => (done = true));
  return () => done;
}

const provider = (
  get: () => Promise<string | null>,
  clear = async () => {},
) => ({ get, clear });

describe("device secret provider wait", () => {
  it("does not wait when nothing is armed (a browser)", async () => {
    const isDone = settled(slot.waitForDeviceSecretProvider());
    await vi.advanceTimersByTimeAsync(0);
    expect(isDone()).toBe(true);
  });

  it("is released at once by a failed installation, not after the limit", async () => {
    slot.expectDeviceSecretProvider();
    const first = settled(slot.waitForDeviceSecretProvider());
    const second = settled(slot.waitForDeviceSecretProvider());
    await vi.advanceTimersByTimeAsync(100);
    expect(first()).toBe(false);
    slot.setDeviceSecretProvider(null);
    await vi.advanceTimersByTimeAsync(0);
    expect(first() && second()).toBe(true);
    expect(slot.hasDeviceSecretProvider()).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("gives up after the limit and stays armed; a provider arriving later is used", async () => {
    slot.expectDeviceSecretProvider();
    const waiting = settled(slot.waitForDeviceSecretProvider());
    await vi.advanceTimersByTimeAsync(4_999);
    expect(waiting()).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(waiting()).toBe(true);
    expect(await slot.readDeviceSecret()).toBeNull();

    const again = settled(slot.waitForDeviceSecretProvider());
    await vi.advanceTimersByTimeAsync(1_000);
    expect(again()).toBe(false);
    slot.setDeviceSecretProvider(provider(async () => "secret"));
    await vi.advanceTimersByTimeAsync(0);
    expect(again()).toBe(true);
    expect(await slot.readDeviceSecret()).toBe("secret");
  });
});

describe("reading and clearing the device secret", () => {
  it.each<[string, () => Promise<string | null>, string | null]>([
    ["a secret", async () => "abc", "abc"],
    ["null", async () => null, null],
    ["an empty text", async () => "", null],
    ["a failure", () => Promise.reject(new Error("locked collection")), null],
  ])("a provider answering %s reads as %s", async (_name, get, expected) => {
    slot.setDeviceSecretProvider(provider(get));
    expect(await slot.readDeviceSecret()).toBe(expected);
  });

  it("never fails to clear, with or without a provider", async () => {
    await expect(slot.clearDeviceSecret()).resolves.toBeUndefined();
    const clear = vi.fn(() => Promise.reject(new Error("store gone")));
    slot.setDeviceSecretProvider(provider(async () => "x", clear));
    await expect(slot.clearDeviceSecret()).resolves.toBeUndefined();
    expect(clear).toHaveBeenCalledOnce();
  });
});
