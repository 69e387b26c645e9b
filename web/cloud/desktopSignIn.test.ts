// @vitest-environment jsdom
// The sign-in bridge over a recording stand-in of the host's bindings: what it asks the host, in
// which order, and what each outcome tells the user. The real host road runs in the host tests.
import { beforeEach, describe, expect, test, vi } from "vitest";
import {
  createDesktopAuthBridge,
  prefersBrowserSignIn,
  setPrefersBrowserSignIn,
  type DesktopSignInBindings,
} from "./desktopSignIn.ts";

const port = 43117;
const authorizeUrl = "http://127.0.0.1:54321/auth/v1/authorize?provider=google";

function recordingHost(openFailure?: unknown, listenFailure?: unknown) {
  const calls: string[] = [];
  const handlers = new Map<string, (payload: unknown) => void>();
  const host: DesktopSignInBindings = {
    startListener: async () => {
      calls.push("start");
      return port;
    },
    cancelListener: async (cancelled) => void calls.push(`cancel ${cancelled}`),
    openUrl: async (url) => {
      calls.push(`browser ${url}`);
      if (openFailure) throw openFailure;
    },
    call: async (command, args) => {
      calls.push(args?.url ? `${command} ${String(args.url)}` : command);
      if (command === "open_login_window" && openFailure) throw openFailure;
      return null;
    },
    listen: async (event, handler) => {
      calls.push(`listen ${event}`);
      if (listenFailure && event === "login-window-closed") throw listenFailure;
      handlers.set(event, handler);
      return () => {
        calls.push(`unlisten ${event}`);
        handlers.delete(event);
      };
    },
  };
  const emit = (event: string, payload: unknown) =>
    handlers.get(event)?.(payload);
  return { host, calls, handlers, emit };
}

/** Starts an attempt and waits until the window or browser has been asked to open. */
async function startAttempt(
  recording: ReturnType<typeof recordingHost>,
  timeoutMs?: number,
) {
  const bridge = createDesktopAuthBridge(recording.host, timeoutMs);
  expect(await bridge.redirectUri()).toBe(`http://localhost:${port}`);
  const outcome = bridge.authorize(authorizeUrl).then(
    (address) => ({ address }),
    (error: Error) => ({ error: error.message }),
  );
  await vi.waitFor(() =>
    expect(recording.calls.join()).toMatch(/open_login_window|browser/),
  );
  return { outcome };
}

beforeEach(() => localStorage.clear());

describe("desktop sign-in attempt", () => {
  test("success in the window: the address comes back, then window, focus and listener are let go", async () => {
    const recording = recordingHost();
    const { outcome } = await startAttempt(recording);
    const callback = `http://localhost:${port}/?code=abc`;
    recording.calls.length = 0;
    recording.emit("oauth://url", callback);
    expect(await outcome).toEqual({ address: callback });
    await vi.waitFor(() => expect(recording.calls).toContain(`cancel ${port}`));
    expect(recording.calls).toEqual([
      "unlisten oauth://url",
      "unlisten oauth://invalid-url",
      "unlisten login-window-closed",
      "close_login_window",
      "focus_main",
      `cancel ${port}`,
    ]);
    // The window's own closing after success reaches nobody.
    recording.emit("login-window-closed", null);
  });

  test("the attempt opens the authorize address in the window, after the three subscriptions", async () => {
    const recording = recordingHost();
    void startAttempt(recording);
    await vi.waitFor(() =>
      expect(recording.calls).toEqual([
        "close_login_window",
        "start",
        "listen oauth://url",
        "listen oauth://invalid-url",
        "listen login-window-closed",
        `open_login_window ${authorizeUrl}`,
      ]),
    );
  });

  test.each([
    [
      "the user closes the window",
      (r: ReturnType<typeof recordingHost>) =>
        r.emit("login-window-closed", null),
      "로그인 창을 닫았습니다.",
    ],
    [
      "an unreadable redirect",
      (r: ReturnType<typeof recordingHost>) =>
        r.emit("oauth://invalid-url", "bad request line"),
      "로그인 응답을 읽지 못했습니다: bad request line",
    ],
  ])("%s", async (_name, happen, text) => {
    const recording = recordingHost();
    const { outcome } = await startAttempt(recording);
    happen(recording);
    expect(await outcome).toEqual({ error: text });
    await vi.waitFor(() => expect(recording.calls).toContain(`cancel ${port}`));
    expect(recording.handlers.size).toBe(0);
  });

  test.each([
    [
      false,
      "로그인 주소가 올바르지 않습니다",
      "로그인 창을 열지 못했습니다: 로그인 주소가 올바르지 않습니다",
    ],
    [true, new Error("no handler"), "브라우저를 열지 못했습니다: no handler"],
  ])("the place cannot open (browser %s)", async (inBrowser, failure, text) => {
    setPrefersBrowserSignIn(inBrowser);
    const recording = recordingHost(failure);
    expect(await (await startAttempt(recording)).outcome).toEqual({
      error: text,
    });
    await vi.waitFor(() => expect(recording.calls).toContain(`cancel ${port}`));
    expect(recording.calls.some((call) => call.startsWith("browser"))).toBe(
      inBrowser,
    );
  });

  test("an event that cannot be subscribed ends the attempt before anything opens", async () => {
    const recording = recordingHost(undefined, "event plugin refused");
    const bridge = createDesktopAuthBridge(recording.host);
    await bridge.redirectUri();
    await expect(bridge.authorize(authorizeUrl)).rejects.toThrow(
      "로그인 창을 열지 못했습니다: event plugin refused",
    );
    await vi.waitFor(() => expect(recording.calls).toContain(`cancel ${port}`));
    expect(recording.calls.join()).not.toMatch(/open_login_window|browser/);
    expect(recording.handlers.size).toBe(0);
  });

  test("the time limit ends the attempt and closes the window", async () => {
    const recording = recordingHost();
    const { outcome } = await startAttempt(recording, 30);
    expect(await outcome).toEqual({
      error: "로그인이 5분 안에 끝나지 않아 취소했습니다.",
    });
    await vi.waitFor(() => expect(recording.calls).toContain(`cancel ${port}`));
    expect(
      recording.calls.filter((c) => c === "close_login_window"),
    ).toHaveLength(2);
    expect(recording.handlers.size).toBe(0);
  });
});

describe("sign-in place preference", () => {
  test.each([
    ["yes", true],
    ["YES", false],
    ["true", false],
    [null, false],
  ])("stored %s means the browser: %s", (stored, browser) => {
    if (stored !== null) localStorage.setItem("tavrel.auth.useBrowser", stored);
    expect(prefersBrowserSignIn()).toBe(browser);
  });

  test("choosing the window removes the key", () => {
    setPrefersBrowserSignIn(true);
    expect(localStorage.getItem("tavrel.auth.useBrowser")).toBe("yes");
    setPrefersBrowserSignIn(false);
    expect(localStorage.getItem("tavrel.auth.useBrowser")).toBeNull();
  });
});
