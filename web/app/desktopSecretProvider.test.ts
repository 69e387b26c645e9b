import { describe, expect, it } from "vitest";
import { createDesktopSecretProvider } from "./desktopSecretProvider.ts";
import { fakeHost } from "./testing/fakeHost.ts";

describe("desktop device-secret provider", () => {
  it("answers the stored secret without writing", async () => {
    const host = fakeHost();
    host.credential = "stored-secret";
    expect(await createDesktopSecretProvider(host.call).get()).toBe(
      "stored-secret",
    );
    expect(host.calls).toEqual(["device_secret_get"]);
  });

  it.each([null, ""])(
    "makes and stores a 43-character base64url secret when the store holds %j",
    async (held) => {
      const host = fakeHost();
      host.credential = held;
      const provider = createDesktopSecretProvider(host.call);
      const secret = await provider.get();
      expect(secret).toMatch(/^[A-Za-z0-9_-]{43}$/);
      expect(host.credential).toBe(secret);
      expect(host.calls).toEqual(["device_secret_get", "device_secret_set"]);
      expect(await provider.get()).toBe(secret);
    },
  );

  it("lets overlapping calls that find no secret share one creation", async () => {
    const host = fakeHost();
    const provider = createDesktopSecretProvider(host.call);
    const answers = await Promise.all([
      provider.get(),
      provider.get(),
      provider.get(),
    ]);
    expect(new Set(answers).size).toBe(1);
    expect(host.credential).toBe(answers[0]);
    expect(host.calls.filter((c) => c === "device_secret_set")).toHaveLength(1);
  });

  it("fails when a command fails, and tries again at the next call", async () => {
    const host = fakeHost();
    const provider = createDesktopSecretProvider(host.call);
    host.failing.add("device_secret_set");
    await expect(provider.get()).rejects.toThrow("device_secret_set");
    host.failing.clear();
    expect(await provider.get()).toMatch(/^[A-Za-z0-9_-]{43}$/);
    host.failing.add("device_secret_get");
    await expect(provider.get()).rejects.toThrow("device_secret_get");
  });

  it("clears through the host, letting a failure reach the caller", async () => {
    const host = fakeHost();
    host.credential = "x";
    const provider = createDesktopSecretProvider(host.call);
    await provider.clear();
    expect(host.credential).toBeNull();
    host.failing.add("device_secret_clear");
    await expect(provider.clear()).rejects.toThrow("device_secret_clear");
  });
});
