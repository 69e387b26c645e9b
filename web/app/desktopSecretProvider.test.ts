// The credential-store device secret against a fake host: made only when plainly missing, one lookup at a time.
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

  it("shares one get-or-create between overlapping calls when the host answers out of order", async () => {
    // Each command acts on the credential when it arrives; its answer comes back
    // only when the test releases it, the latest first.
    let credential: string | null = null;
    const waiting: (() => void)[] = [];
    const commands: string[] = [];
    const call = (command: string, args: Record<string, unknown>) => {
      commands.push(command);
      let answer: unknown = null;
      if (command === "device_secret_get") answer = credential;
      if (command === "device_secret_set") credential = String(args.value);
      return new Promise<unknown>((resolve) =>
        waiting.push(() => resolve(answer)),
      );
    };
    const provider = createDesktopSecretProvider(call);
    const answers = Promise.all([
      provider.get(),
      provider.get(),
      provider.get(),
    ]);
    for (let turn = 0; turn < 20; turn++) {
      waiting.pop()?.();
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
    const secrets = await answers;
    expect(new Set(secrets).size).toBe(1);
    expect(credential).toBe(secrets[0]);
    expect(commands).toEqual(["device_secret_get", "device_secret_set"]);
  });

  it.each<[string, (host: ReturnType<typeof fakeHost>) => void]>([
    [
      "the lookup fails (a locked keyring)",
      (host) => host.failing.add("device_secret_get"),
    ],
    [
      "the host answers something other than a text",
      (host) => {
        host.credential = 42 as unknown as string;
      },
    ],
  ])("never makes a new secret when %s", async (_case, arrange) => {
    const host = fakeHost();
    arrange(host);
    await expect(
      createDesktopSecretProvider(host.call).get(),
    ).rejects.toThrow();
    expect(host.calls).toEqual(["device_secret_get"]);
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
