// Desktop sign-in, page side: inside the host the provider's page opens in the host's sign-in
// window (or the system browser, by the user's choice) and a loopback listener on this machine
// catches the redirect, so the main window never leaves the app.
import { isDesktopShell } from "../app/desktopShell.ts";
import { setAuthBridge, type AuthBridge } from "./auth.ts";

/** What the sign-in road uses of the host; loaded together, only inside the host. */
export interface DesktopSignInBindings {
  startListener(config: { response: string }): Promise<number>;
  cancelListener(port: number): Promise<void>;
  openUrl(url: string): Promise<void>;
  call(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(
    event: string,
    handler: (payload: unknown) => void,
  ): Promise<() => void>;
}

export const useBrowserStorageKey = "tavrel.auth.useBrowser";
export const signInTimeoutMs = 300_000;

export const redirectEventName = "oauth://url";
export const invalidRedirectEventName = "oauth://invalid-url";
export const loginWindowClosedEvent = "login-window-closed";

export const signInTexts = {
  timedOut: "로그인이 5분 안에 끝나지 않아 취소했습니다.",
  windowClosed: "로그인 창을 닫았습니다.",
  unreadable: "로그인 응답을 읽지 못했습니다: ",
  windowFailed: "로그인 창을 열지 못했습니다: ",
  browserFailed: "브라우저를 열지 못했습니다: ",
} as const;

/** The page the loopback listener answers to the redirect; it closes its own window. */
export const signInDonePage = `<!doctype html>
<html lang="ko">
<head>
<meta charset="utf-8">
<title>Tavrel 로그인</title>
<style>
body { font-family: system-ui; margin: 0; min-height: 100vh; display: grid; place-items: center; }
main { text-align: center; }
h2 { margin: 0 0 8px; }
#say { color: #666; margin: 0; }
</style>
</head>
<body>
<main>
<h2>로그인되었습니다</h2>
<p id="say">Tavrel 로 돌아갑니다.</p>
</main>
<script>
window.addEventListener("load", function () {
  setTimeout(function () { window.close(); }, 50);
  setTimeout(function () {
    document.getElementById("say").textContent = "이 창은 닫으셔도 됩니다 — Tavrel 에서 이어집니다.";
  }, 700);
});
</script>
</body>
</html>
`;

export function prefersBrowserSignIn(): boolean {
  try {
    return localStorage.getItem(useBrowserStorageKey) === "yes";
  } catch {
    return false;
  }
}

export function setPrefersBrowserSignIn(on: boolean): void {
  try {
    if (on) localStorage.setItem(useBrowserStorageKey, "yes");
    else localStorage.removeItem(useBrowserStorageKey);
  } catch {
    // The choice is only a preference; the window stays the default.
  }
}

function failureText(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure);
}

/**
 * The bridge over the given host bindings. One attempt at a time: a new `redirectUri` ends
 * whatever the previous attempt left open.
 */
export function createDesktopAuthBridge(
  host: DesktopSignInBindings,
  timeoutMs = signInTimeoutMs,
): AuthBridge {
  let loopbackPort: number | null = null;
  let attemptUnlisteners: (() => void)[] = [];

  async function endSignInAttempt(): Promise<void> {
    const unlisteners = attemptUnlisteners;
    attemptUnlisteners = [];
    for (const unlisten of unlisteners) unlisten();
    await host.call("close_login_window").catch(() => undefined);
    if (loopbackPort !== null) {
      const port = loopbackPort;
      await host.cancelListener(port).catch(() => undefined);
      loopbackPort = null;
    }
  }

  return {
    async redirectUri() {
      await endSignInAttempt();
      const port = await host.startListener({ response: signInDonePage });
      loopbackPort = port;
      return `http://localhost:${port}`;
    },
    prefersBrowser: prefersBrowserSignIn,
    setPrefersBrowser: setPrefersBrowserSignIn,
    authorize(url) {
      return new Promise<string>((resolve, reject) => {
        let settled = false;
        const settle = (outcome: () => void) => {
          if (settled) return;
          settled = true;
          clearTimeout(timer);
          void endSignInAttempt();
          outcome();
        };
        const timer = setTimeout(
          () => settle(() => reject(new Error(signInTexts.timedOut))),
          timeoutMs,
        );
        const subscribe = async (
          event: string,
          handler: (payload: unknown) => void,
        ) => {
          attemptUnlisteners.push(await host.listen(event, handler));
        };
        const failOpening = (inBrowser: boolean, failure: unknown) => {
          const lead = inBrowser
            ? signInTexts.browserFailed
            : signInTexts.windowFailed;
          settle(() => reject(new Error(lead + failureText(failure))));
        };

        void (async () => {
          try {
            await subscribe(redirectEventName, (payload) =>
              settle(() => {
                host.call("focus_main").catch(() => undefined);
                resolve(String(payload));
              }),
            );
            await subscribe(invalidRedirectEventName, (payload) =>
              settle(() =>
                reject(new Error(signInTexts.unreadable + String(payload))),
              ),
            );
            await subscribe(loginWindowClosedEvent, () =>
              settle(() => reject(new Error(signInTexts.windowClosed))),
            );
          } catch (failure) {
            // Without its events the attempt could only run into the time limit: nothing opens.
            failOpening(prefersBrowserSignIn(), failure);
            return;
          }
          if (settled) return;
          const inBrowser = prefersBrowserSignIn();
          try {
            if (inBrowser) await host.openUrl(url);
            else await host.call("open_login_window", { url });
          } catch (failure) {
            failOpening(inBrowser, failure);
          }
        })();
      });
    },
  };
}

async function loadDesktopSignInBindings(): Promise<DesktopSignInBindings> {
  const [oauth, opener, core, event] = await Promise.all([
    import("../app/host/oauth.ts"),
    import("../app/host/opener.ts"),
    import("../app/host/core.ts"),
    import("../app/host/event.ts"),
  ]);
  core.hostInternals();
  return {
    startListener: oauth.start,
    cancelListener: oauth.cancel,
    openUrl: opener.openUrl,
    call: core.invoke,
    listen: (name, handler) =>
      event.listen(name, (message) => handler(message.payload)),
  };
}

/** Inside the host, installs the desktop sign-in bridge; elsewhere does nothing. */
export async function installDesktopSignIn(
  timeoutMs = signInTimeoutMs,
): Promise<void> {
  if (!isDesktopShell()) return;
  const bindings = await loadDesktopSignInBindings();
  setAuthBridge(createDesktopAuthBridge(bindings, timeoutMs));
}
