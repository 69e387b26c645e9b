// Telling the host from a browser, and installing the desktop platform against a fake host.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeHost } from "./testing/fakeHost.ts";
import { hostPageInterfaceGlobals } from "./desktopShell.ts";

type Modules = {
  platform: typeof import("./desktopPlatform.ts");
  bridge: typeof import("./desktopBridge.ts");
  secret: typeof import("../vault/deviceSecret.ts");
  shell: typeof import("./desktopShell.ts");
};
let m: Modules;

function settled(promise: Promise<unknown>): () => boolean {
  let done = false;
  void promise.then(
    () => (done = true),
    () => (done = true),
  );
  return () => done;
}

beforeEach(async () => {
  vi.resetModules();
  m = {
    platform: await import("./desktopPlatform.ts"),
    bridge: await import("./desktopBridge.ts"),
    secret: await import("../vault/deviceSecret.ts"),
    shell: await import("./desktopShell.ts"),
  };
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("isDesktopShell", () => {
  it.each<[string, object | undefined, boolean]>([
    ["no window (a worker or the server)", undefined, false],
    ["a plain browser window", {}, false],
    ...hostPageInterfaceGlobals.map((name): [string, object, boolean] => [
      `a window carrying ${name}`,
      { [name]: {} },
      true,
    ]),
  ])("%s: %s", (_name, scope, expected) => {
    if (scope !== undefined) vi.stubGlobal("window", scope);
    expect(m.shell.isDesktopShell()).toBe(expected);
  });
});

describe("installing the desktop platform", () => {
  it("in a browser arms no wait and installs nothing", async () => {
    vi.stubGlobal("window", {});
    m.platform.expectDesktopSecretProvider();
    await m.platform.installDesktopPlatform();
    expect(m.bridge.getDesktopBridge()).toBeNull();
    expect(await m.bridge.whenDesktopBridgeSettled()).toBeNull();
    expect(m.secret.hasDeviceSecretProvider()).toBe(false);
    await m.secret.waitForDeviceSecretProvider(1e9);
  });

  it("releases the vault's wait at once when the host's interfaces fail to load", async () => {
    vi.useFakeTimers();
    // Only the public interface: the command call cannot be set up.
    const host = fakeHost();
    vi.stubGlobal("window", { __TAVREL__: { invoke: host.call } });
    m.platform.expectDesktopSecretProvider();
    const waiting = settled(m.secret.waitForDeviceSecretProvider());
    await expect(m.platform.installDesktopPlatform()).rejects.toThrow();
    await vi.advanceTimersByTimeAsync(0);
    expect(waiting()).toBe(true);
    expect(m.secret.hasDeviceSecretProvider()).toBe(false);
    expect(m.bridge.getDesktopBridge()).toBeNull();
    expect(await m.bridge.whenDesktopBridgeSettled()).toBeNull();
    expect(host.calls).toEqual([]);
  });

  it("installs the provider, releasing the wait, and the bridge over the host's command call", async () => {
    const host = fakeHost();
    host.credential = "stored";
    vi.stubGlobal("window", {
      __TAVREL_INTERNALS__: { claim: () => ({ invoke: host.call }) },
    });
    m.platform.expectDesktopSecretProvider();
    const wait = m.secret.waitForDeviceSecretProvider(1e9);
    await m.platform.installDesktopPlatform();
    await wait;
    expect(await m.secret.readDeviceSecret()).toBe("stored");
    const bridge = m.bridge.getDesktopBridge()!;
    expect(await m.bridge.whenDesktopBridgeSettled()).toBe(bridge);
    await bridge.setAutostart(true);
    expect(await bridge.isAutostart()).toBe(true);
    expect(await bridge.notify({ title: "t" })).toBe(true);
    expect(host.calls).toEqual([
      "device_secret_get",
      "plugin:autostart|enable",
      "plugin:autostart|is_enabled",
      "plugin:notification|is_permission_granted",
      "plugin:notification|notify",
    ]);
  });
});
