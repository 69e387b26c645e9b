// @vitest-environment jsdom
import { StrictMode, act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DesktopBridge } from "./desktopBridge.ts";
import type { DesktopPreferences } from "./useDesktopPreferences.ts";

(
  globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }
).IS_REACT_ACT_ENVIRONMENT = true;

type Modules = {
  bridge: typeof import("./desktopBridge.ts");
  startup: typeof import("./useDesktopStartup.ts");
  preferences: typeof import("./useDesktopPreferences.ts");
};
let m: Modules;
let root: Root | null = null;

interface Deferred {
  resolve: () => void;
  reject: (error: Error) => void;
}

// A bridge whose host answers when the test says so.
function scriptedBridge() {
  const pending: Deferred[] = [];
  const later = () =>
    new Promise<void>((resolve, reject) => {
      pending.push({ resolve, reject });
    });
  const bridge = {
    notify: vi.fn(async () => true),
    setCloseToTray: vi.fn<DesktopBridge["setCloseToTray"]>(async () => {}),
    isAutostart: vi.fn(async () => true),
    setAutostart: vi.fn<DesktopBridge["setAutostart"]>(() => later()),
  } satisfies DesktopBridge;
  return { bridge, pending };
}

async function mount(element: React.ReactElement) {
  const container = document.createElement("div");
  root = createRoot(container);
  await act(async () => root!.render(element));
}

async function unmount() {
  await act(async () => root?.unmount());
  root = null;
}

beforeEach(async () => {
  vi.resetModules();
  localStorage.clear();
  m = {
    bridge: await import("./desktopBridge.ts"),
    startup: await import("./useDesktopStartup.ts"),
    preferences: await import("./useDesktopPreferences.ts"),
  };
});
afterEach(unmount);

function Startup() {
  m.startup.useDesktopStartup();
  return null;
}

describe("useDesktopStartup", () => {
  it.each([
    [null, true],
    ["on", true],
    ["yes", true],
    ["off", false],
  ])("sends close to tray %s as %s", async (stored, sent) => {
    const { bridge } = scriptedBridge();
    if (stored !== null)
      localStorage.setItem("tavrel.desktop.closeToTray", stored);
    m.bridge.setDesktopBridge(bridge);
    await mount(<Startup />);
    expect(bridge.setCloseToTray.mock.calls).toEqual([[sent]]);
  });

  it("turns start at login on once, recording it only after the host confirms", async () => {
    const { bridge, pending } = scriptedBridge();
    m.bridge.setDesktopBridge(bridge);
    // StrictMode runs effects twice on mount; the step must still run once.
    await mount(
      <StrictMode>
        <Startup />
      </StrictMode>,
    );
    await act(async () =>
      root!.render(
        <StrictMode>
          <Startup />
        </StrictMode>,
      ),
    );
    expect(bridge.setAutostart.mock.calls).toEqual([[true]]);
    expect(bridge.setCloseToTray).toHaveBeenCalledOnce();
    expect(localStorage.getItem("tavrel.desktop.autostartInit")).toBeNull();
    await act(async () => pending[0]!.resolve());
    expect(localStorage.getItem("tavrel.desktop.autostartInit")).toBe("yes");

    await unmount();
    await mount(<Startup />);
    expect(bridge.setAutostart).toHaveBeenCalledTimes(1);
  });

  it("leaves the marker unwritten when the host fails, so the next start tries again", async () => {
    const { bridge, pending } = scriptedBridge();
    m.bridge.setDesktopBridge(bridge);
    await mount(<Startup />);
    await act(async () => pending[0]!.reject(new Error("no autostart folder")));
    expect(localStorage.getItem("tavrel.desktop.autostartInit")).toBeNull();
    await unmount();
    await mount(<Startup />);
    expect(bridge.setAutostart).toHaveBeenCalledTimes(2);
  });

  it("waits for an installation that lands after the first mount", async () => {
    const { bridge, pending } = scriptedBridge();
    localStorage.setItem("tavrel.desktop.closeToTray", "off");
    await mount(<Startup />);
    await act(async () => m.bridge.setDesktopBridge(bridge));
    expect(bridge.setCloseToTray.mock.calls).toEqual([[false]]);
    expect(bridge.setAutostart.mock.calls).toEqual([[true]]);
    await act(async () => pending[0]!.resolve());
    expect(localStorage.getItem("tavrel.desktop.autostartInit")).toBe("yes");
  });

  it("does nothing when the installation ends without a bridge", async () => {
    await mount(<Startup />);
    await act(async () => m.bridge.settleWithoutDesktopBridge());
    expect(localStorage.length).toBe(0);
  });
});

describe("useDesktopPreferences", () => {
  let seen: DesktopPreferences;
  function Settings() {
    seen = m.preferences.useDesktopPreferences();
    return null;
  }

  it("in a browser: not available, and the close-to-tray choice is still stored", async () => {
    await mount(<Settings />);
    expect(seen).toMatchObject({
      available: false,
      closeToTray: true,
      autostart: null,
    });
    await act(async () => seen.setCloseToTray(false));
    expect(seen.closeToTray).toBe(false);
    expect(localStorage.getItem("tavrel.desktop.closeToTray")).toBe("off");
  });

  it("reads start at login from the host, and shows null when that fails", async () => {
    const { bridge } = scriptedBridge();
    m.bridge.setDesktopBridge(bridge);
    await mount(<Settings />);
    expect(seen).toMatchObject({ available: true, autostart: true });
    await unmount();
    bridge.isAutostart.mockRejectedValueOnce(new Error("unreadable"));
    await mount(<Settings />);
    expect(seen.autostart).toBeNull();
  });

  it("sends close to tray to the host and ignores its failure", async () => {
    const { bridge } = scriptedBridge();
    bridge.setCloseToTray.mockRejectedValue(new Error("refused"));
    m.bridge.setDesktopBridge(bridge);
    await mount(<Settings />);
    await act(async () => seen.setCloseToTray(false));
    expect(bridge.setCloseToTray).toHaveBeenCalledWith(false);
    expect([
      seen.closeToTray,
      localStorage.getItem("tavrel.desktop.closeToTray"),
    ]).toEqual([false, "off"]);
  });

  it("shows the opposite of the request when the host fails, marker written all the same", async () => {
    const { bridge, pending } = scriptedBridge();
    m.bridge.setDesktopBridge(bridge);
    await mount(<Settings />);
    await act(async () => seen.setAutostart(false));
    expect(seen.autostart).toBe(false);
    expect(localStorage.getItem("tavrel.desktop.autostartInit")).toBe("yes");
    await act(async () => pending[0]!.reject(new Error("refused")));
    expect(seen.autostart).toBe(true);
  });

  it("the user's choice wins over the first-run step", async () => {
    const { bridge, pending } = scriptedBridge();
    m.bridge.setDesktopBridge(bridge);
    await mount(<Settings />);
    await act(async () => seen.setAutostart(false));
    await act(async () => pending[0]!.resolve());
    await unmount();
    await mount(<Startup />);
    expect(bridge.setAutostart.mock.calls).toEqual([[false]]);
  });
});
