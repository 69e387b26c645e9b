// Notifications through the host bridge and the web fallback.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DesktopBridge } from "./desktopBridge.ts";

type Permission = "default" | "granted" | "denied";

// The web notification interface as a page sees it, with a scripted user.
function webNotifications(
  permission: Permission,
  userAnswers: Permission = "granted",
) {
  const created: {
    title: string;
    options: NotificationOptions;
    closed: boolean;
    onclick: (() => void) | null;
  }[] = [];
  const requestPermission = vi.fn(async () => userAnswers);
  class FakeNotification {
    static permission = permission;
    static requestPermission = requestPermission;
    onclick: (() => void) | null = null;
    closed = false;
    constructor(
      public title: string,
      public options: NotificationOptions,
    ) {
      created.push(this);
    }
    close() {
      this.closed = true;
    }
  }
  vi.stubGlobal("Notification", FakeNotification);
  return { created, requestPermission };
}

const bridgeAnswering = (notify: DesktopBridge["notify"]): DesktopBridge => ({
  notify,
  setCloseToTray: async () => {},
  isAutostart: async () => false,
  setAutostart: async () => {},
});

let showNotification: typeof import("./showNotification.ts").showNotification;
let setDesktopBridge: typeof import("./desktopBridge.ts").setDesktopBridge;

beforeEach(async () => {
  vi.resetModules();
  ({ setDesktopBridge } = await import("./desktopBridge.ts"));
  ({ showNotification } = await import("./showNotification.ts"));
});
afterEach(() => vi.unstubAllGlobals());

describe("showNotification", () => {
  it("uses the host when it takes the notification, passing title and body only", async () => {
    const web = webNotifications("granted");
    const notify = vi.fn(async () => true);
    setDesktopBridge(bridgeAnswering(notify));
    expect(
      await showNotification({
        title: "t",
        body: "b",
        tag: "r1",
        onClick: () => {},
      }),
    ).toBe(true);
    expect(notify).toHaveBeenCalledWith({ title: "t", body: "b" });
    expect(web.created).toEqual([]);
  });

  it.each([
    ["refuses", async () => false],
    ["fails", () => Promise.reject(new Error("host gone"))],
  ])("takes the web path when the host %s", async (_name, notify) => {
    const web = webNotifications("granted");
    setDesktopBridge(bridgeAnswering(notify));
    expect(await showNotification({ title: "t" })).toBe(true);
    expect(web.created).toHaveLength(1);
  });

  it.each([
    ["granted", "granted", true, 0],
    ["denied", "granted", false, 0],
    ["default", "granted", true, 1],
    ["default", "denied", false, 1],
  ] as const)(
    "with web permission %s and the user answering %s: %s",
    async (permission, answer, shown, asked) => {
      const web = webNotifications(permission, answer);
      expect(await showNotification({ title: "t", body: "b", tag: "r1" })).toBe(
        shown,
      );
      expect(web.requestPermission).toHaveBeenCalledTimes(asked);
      expect(web.created.map((n) => [n.title, n.options])).toEqual(
        shown ? [["t", { body: "b", tag: "r1" }]] : [],
      );
    },
  );

  it("runs the click action and then closes the notification", async () => {
    const web = webNotifications("granted");
    const onClick = vi.fn();
    await showNotification({ title: "t", onClick });
    web.created[0]!.onclick!();
    expect(onClick).toHaveBeenCalledOnce();
    expect(web.created[0]!.closed).toBe(true);
  });

  it("answers false without a notification interface, or when creating one fails", async () => {
    expect(await showNotification({ title: "t" })).toBe(false);
    vi.stubGlobal(
      "Notification",
      Object.assign(
        function () {
          throw new TypeError("Illegal constructor");
        },
        { permission: "granted" },
      ),
    );
    expect(await showNotification({ title: "t" })).toBe(false);
  });
});
