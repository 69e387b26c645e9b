// The desktop bridge against a fake host: permission, commands and failures.
import { describe, expect, it } from "vitest";
import { createDesktopBridge } from "./createDesktopBridge.ts";
import { fakeHost } from "./testing/fakeHost.ts";

const settle = () => new Promise((resolve) => setTimeout(resolve, 10));

describe("desktop bridge", () => {
  it("hands a notification to the host when permission is granted, title and body only", async () => {
    const host = fakeHost();
    const bridge = createDesktopBridge(host);
    expect(await bridge.notify({ title: "회의" })).toBe(true);
    await settle();
    expect(host.shown).toEqual([{ title: "회의" }]);
    expect(host.calls).toEqual([
      "plugin:notification|is_permission_granted",
      "plugin:notification|notify",
    ]);
  });

  it("asks for permission when not granted and answers false on refusal, showing nothing", async () => {
    const host = fakeHost();
    host.notificationsGranted = false;
    expect(
      await createDesktopBridge(host).notify({ title: "t", body: "b" }),
    ).toBe(false);
    await settle();
    expect(host.calls).toEqual([
      "plugin:notification|is_permission_granted",
      "plugin:notification|request_permission",
    ]);
  });

  it("answers true even when the host then fails to show it", async () => {
    const host = fakeHost();
    host.failing.add("plugin:notification|notify");
    expect(
      await createDesktopBridge(host).notify({ title: "t", body: "b" }),
    ).toBe(true);
    await settle();
  });

  it("sends close to tray and start at login through the host", async () => {
    const host = fakeHost();
    const bridge = createDesktopBridge(host);
    await bridge.setCloseToTray(false);
    await bridge.setAutostart(true);
    expect(await bridge.isAutostart()).toBe(true);
    await bridge.setAutostart(false);
    expect(host.calls).toEqual([
      "set_close_to_tray",
      "plugin:autostart|enable",
      "plugin:autostart|is_enabled",
      "plugin:autostart|disable",
    ]);
    host.failing.add("set_close_to_tray");
    await expect(bridge.setCloseToTray(true)).rejects.toThrow();
  });
});
