// The sign-in road in Chromium against the local cloud: the dialog, the development sign-in page
// filled like a user, the way back with ?code=, the session check and the sign-out scopes.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";
import {
  loadModulesInPage,
  startBrowserHarness,
  type BrowserHarness,
} from "./harness.ts";
import {
  makeClient,
  signIn,
  startLocalCloud,
  type LocalCloud,
} from "../localcloud/server.ts";

const artifacts =
  process.env.TAVREL_ARTIFACTS ??
  fileURLToPath(new URL("../../../build/artifacts/sign-in", import.meta.url));

type Scope = {
  modules: {
    probe: typeof import("./signInProbe.tsx");
    auth: typeof import("../../cloud/auth.ts");
    backend: typeof import("../../cloud/backend.ts");
    desktop: typeof import("../../cloud/desktopSignIn.ts");
  };
  closes: number;
  failAttempt: (text: string) => void;
};

type ThemeScope = {
  modules: { theme: typeof import("../../app/useTheme.ts") };
};
type StoreScope = {
  modules: { store: typeof import("../../store/appStore.ts") };
};

let harness: BrowserHarness;
let cloud: LocalCloud;

beforeAll(async () => {
  harness = await startBrowserHarness();
  cloud = await startLocalCloud({
    args: ["--providers", "google", "--site", harness.origin],
  });
  mkdirSync(artifacts, { recursive: true });
  console.log(`[sign-in] screenshots in ${artifacts}`);
});

afterAll(async () => {
  await harness?.close();
  await cloud?.dispose();
});

const returnPage = () => `${harness.origin}/tests/browser/blank.html`;

async function loadAuth(page: Page): Promise<void> {
  await loadModulesInPage(page, {
    probe: "/tests/browser/signInProbe.tsx",
    auth: "/cloud/auth.ts",
    backend: "/cloud/backend.ts",
  });
}

/** Configures the page's backend as the entry module does. */
async function configure(page: Page): Promise<void> {
  await page.evaluate(
    (backend) =>
      (globalThis as unknown as Scope).modules.backend.configureBackend(
        backend,
      ),
    { url: cloud.url, anonKey: cloud.anonKey, redirectTo: returnPage() },
  );
}

/** Presses the provider button, fills the development page and waits for the way back. */
async function signInLikeUser(page: Page, email: string, name: string) {
  await loadAuth(page);
  await page.evaluate(
    (backend) =>
      (globalThis as unknown as Scope).modules.probe.mountSignInGate(backend),
    { url: cloud.url, anonKey: cloud.anonKey, redirectTo: returnPage() },
  );
  await page.getByRole("button", { name: "Google(으)로 계속" }).click();
  await page.waitForURL((url) => url.pathname === "/auth/v1/authorize");
  await page.getByLabel("이메일").fill(email);
  await page.getByLabel("이름").fill(name);
  await page.getByRole("button", { name: "로그인" }).click();
  await page.waitForURL((url) => url.searchParams.has("code"));
  await loadAuth(page);
  await configure(page);
  return page.evaluate(() =>
    (globalThis as unknown as Scope).modules.auth.currentUser(),
  );
}

function storedSession(page: Page) {
  return page.evaluate(() => {
    const raw = localStorage.getItem("tavrel.auth");
    return raw ? (JSON.parse(raw) as { access_token: string }) : null;
  });
}

/** Asks the server whether the session behind an access token still exists. */
async function sessionAlive(accessToken: string): Promise<boolean> {
  const { error } = await makeClient(cloud).auth.getUser(accessToken);
  return error === null;
}

const checkSession = (page: Page) =>
  page.evaluate(() =>
    (globalThis as unknown as Scope).modules.auth.checkSession(),
  );

describe("web sign-in", () => {
  test("dialog, development page, back with the code: the session is stored and the user known", async () => {
    const page = await harness.newPage();
    await loadAuth(page);
    await page.evaluate(
      (backend) =>
        (globalThis as unknown as Scope).modules.probe.mountSignInGate(backend),
      { url: cloud.url, anonKey: cloud.anonKey },
    );
    // The local cloud switches on Google only: the probe drops Apple.
    await expect
      .poll(() => page.locator(".oauth-btn").allTextContents())
      .toEqual(["Google(으)로 계속"]);
    expect(await page.locator(".auth-place").count()).toBe(0);
    await page.screenshot({ path: `${artifacts}/dialog-light.png` });

    const user = await signInLikeUser(page, "Mina@Example.com", " 민아 ");
    expect(new URL(page.url()).pathname).toBe("/tests/browser/blank.html");
    expect(user).toMatchObject({ email: "mina@example.com", name: "민아" });
    expect(user?.id).toMatch(/\S/);
    const session = await storedSession(page);
    expect(session?.access_token).toBeTruthy();
    expect(await checkSession(page)).toBe(true);
    await page.context().close();
  });

  test("a session ended from a second client makes checkSession answer false", async () => {
    const page = await harness.newPage();
    await signInLikeUser(page, "ended@example.com", "");
    // An unreachable server cannot tell.
    await page.route(`${cloud.url}/auth/v1/user`, (route) => route.abort());
    expect(await checkSession(page)).toBeNull();
    await page.unroute(`${cloud.url}/auth/v1/user`);
    const other = await signIn(cloud, "ended@example.com");
    const { error } = await other.client.auth.signOut({ scope: "others" });
    expect(error).toBeNull();
    expect(await checkSession(page)).toBe(false);
    await page.context().close();
  });

  test("each sign-out scope ends exactly its sessions on the server", async () => {
    const page = await harness.newPage();
    const email = "scopes@example.com";
    await signInLikeUser(page, email, "");
    const elsewhere = await signIn(cloud, email);

    await page.evaluate(() =>
      (globalThis as unknown as Scope).modules.auth.signOutOthers(),
    );
    const mine = (await storedSession(page))!.access_token;
    expect(await sessionAlive(mine)).toBe(true);
    expect(await sessionAlive(elsewhere.session.access_token)).toBe(false);

    const second = await signIn(cloud, email);
    await page.evaluate(() =>
      (globalThis as unknown as Scope).modules.auth.signOutLocal(),
    );
    expect(await storedSession(page)).toBeNull();
    expect(await sessionAlive(mine)).toBe(false);
    expect(await sessionAlive(second.session.access_token)).toBe(true);

    await signInLikeUser(page, email, "");
    const again = (await storedSession(page))!.access_token;
    await page.evaluate(() =>
      (globalThis as unknown as Scope).modules.auth.signOutEverywhere(),
    );
    expect(await storedSession(page)).toBeNull();
    expect(await sessionAlive(again)).toBe(false);
    expect(await sessionAlive(second.session.access_token)).toBe(false);
    await page.context().close();
  });

  test("a sign-out the server cannot hear still leaves no session on this device", async () => {
    const page = await harness.newPage();
    for (const signOut of ["signOutEverywhere", "signOutLocal"] as const) {
      await signInLikeUser(page, "offline-out@example.com", "");
      const kept = (await storedSession(page))!.access_token;
      await page.route(`${cloud.url}/auth/v1/logout**`, (route) =>
        route.abort(),
      );
      await page.evaluate(
        (name) => (globalThis as unknown as Scope).modules.auth[name](),
        signOut,
      );
      await page.unroute(`${cloud.url}/auth/v1/logout**`);
      expect(await storedSession(page)).toBeNull();
      expect(
        await page.evaluate(() =>
          (globalThis as unknown as Scope).modules.auth.currentUser(),
        ),
      ).toBeNull();
      // The server was not told: the session it knows stays until it ends by itself.
      expect(await sessionAlive(kept)).toBe(true);
    }
    await page.context().close();
  });

  test("callback addresses and failures give the user's texts", async () => {
    const page = await harness.newPage();
    await loadAuth(page);
    const outcomes = await page.evaluate(
      async (backend) => {
        const { auth, backend: config } = (globalThis as unknown as Scope)
          .modules;
        const failureOf = (run: () => Promise<unknown>) =>
          run().then(
            () => "resolved",
            (error: Error) => error.message,
          );
        config.configureBackend({});
        const unconfigured = [
          await failureOf(() => auth.signInWithProvider("google")),
          await failureOf(() =>
            auth.completeSignIn("http://localhost:1?code=x"),
          ),
        ];
        config.configureBackend(backend);
        const callbacks = [
          "http://localhost:4000?code=abc#error_description=거부했습니다",
          "http://localhost:4000?error_description=access%20denied",
          "http://localhost:4000",
          "http://localhost:4000/?state=xyz",
          "http://localhost:4000#access_token=only",
          "http://localhost:4000?code=not-a-real-code",
        ];
        const completed = [];
        for (const address of callbacks)
          completed.push(await failureOf(() => auth.completeSignIn(address)));
        return { unconfigured, completed };
      },
      { url: cloud.url, anonKey: cloud.anonKey },
    );
    expect(outcomes.unconfigured).toEqual([
      "Supabase 가 설정되지 않았습니다. .env 를 확인하세요.",
      "Supabase 가 설정되지 않았습니다. .env 를 확인하세요.",
    ]);
    expect(outcomes.completed.slice(0, 5)).toEqual([
      "거부했습니다",
      "access denied",
      "로그인 응답이 비어 있습니다. 되돌림이 `?code=` 로 오도록 설정돼 있는지 확인하세요 (flowType: pkce).",
      "로그인 응답에 인증 정보가 없습니다.",
      "로그인 응답에 인증 정보가 없습니다.",
    ]);
    // A refused exchange is reported, never taken for a sign-in.
    expect(outcomes.completed[5]).not.toBe("resolved");
    expect(await storedSession(page)).toBeNull();
    await page.context().close();
  });
});

describe("sign-in dialog", () => {
  async function mountWithSettings(page: Page, settings: unknown | "fail") {
    await page.route(`${cloud.url}/auth/v1/settings`, (route) =>
      settings === "fail" ? route.abort() : route.fulfill({ json: settings }),
    );
    await loadAuth(page);
    await page.evaluate(
      (backend) =>
        (globalThis as unknown as Scope).modules.probe.mountSignInGate(backend),
      { url: cloud.url, anonKey: cloud.anonKey },
    );
  }

  test.each([
    [{ external: { google: false, apple: false } }, []],
    [{ external: { apple: true, google: "true" } }, ["Apple(으)로 계속"]],
    ["fail", ["Google(으)로 계속", "Apple(으)로 계속"]],
  ])("provider answer %j shows %j", async (settings, buttons) => {
    const page = await harness.newPage();
    await mountWithSettings(page, settings);
    await page.waitForLoadState("networkidle");
    await expect
      .poll(() => page.locator(".oauth-btn").allTextContents())
      .toEqual(buttons);
    if (buttons.length === 0)
      expect(await page.locator(".form-note").textContent()).toBe(
        "로그인 공급자가 하나도 켜져 있지 않습니다. Supabase 대시보드의 Authentication → Providers 에서 Google 또는 Apple 을 켜 주세요.",
      );
    await page.context().close();
  });

  test("the probe asks once per backend address, with trailing slashes dropped", async () => {
    const page = await harness.newPage();
    const asked: string[] = [];
    await page.route(`${cloud.url}/**`, (route) => {
      asked.push(route.request().url());
      return route.abort();
    });
    await loadAuth(page);
    const answers = await page.evaluate(
      async (backend) => {
        const { auth, backend: config } = (globalThis as unknown as Scope)
          .modules;
        config.configureBackend(backend);
        return [
          await auth.fetchEnabledProviders(),
          await auth.fetchEnabledProviders(),
        ];
      },
      { url: `${cloud.url}//`, anonKey: cloud.anonKey },
    );
    expect(answers).toEqual([null, null]);
    expect(asked).toEqual([`${cloud.url}/auth/v1/settings`]);
    await page.context().close();
  });

  test("inside the host: the place switch, busy buttons, and the attempt's error", async () => {
    const page = await harness.newPage();
    await loadModulesInPage(page, {
      probe: "/tests/browser/signInProbe.tsx",
      auth: "/cloud/auth.ts",
      desktop: "/cloud/desktopSignIn.ts",
    });
    await page.evaluate(
      (backend) => {
        const { probe } = (globalThis as unknown as Scope).modules;
        probe.mountSignInGate(backend);
      },
      { url: cloud.url, anonKey: cloud.anonKey },
    );
    const place = page.locator(".auth-place");
    expect(await place.count()).toBe(0);

    // The bridge arrives after the dialog mounted: the switch shows from the next render on.
    await page.evaluate(() => {
      const { auth, desktop } = (globalThis as unknown as Scope).modules;
      localStorage.setItem("tavrel.auth.useBrowser", "yes");
      auth.setAuthBridge({
        redirectUri: async () => "http://localhost:45999",
        prefersBrowser: desktop.prefersBrowserSignIn,
        setPrefersBrowser: desktop.setPrefersBrowserSignIn,
        authorize: () =>
          new Promise<string>((_resolve, reject) => {
            (globalThis as unknown as Scope).failAttempt = (text: string) =>
              reject(new Error(text));
          }),
      });
    });
    const google = page.getByRole("button", { name: "Google(으)로 계속" });
    await google.click();
    await page.waitForFunction(() => "failAttempt" in globalThis);
    // Read once at mount, before the bridge: the window place, whatever was stored.
    expect(await place.textContent()).toBe(
      "로그인 창이 막히면 — 브라우저로 로그인하기",
    );
    expect(await google.isDisabled()).toBe(true);
    expect(await place.isDisabled()).toBe(false);

    const stored = () =>
      page.evaluate(() => localStorage.getItem("tavrel.auth.useBrowser"));
    await place.click();
    expect(await place.textContent()).toBe("앱 안에서 로그인하기");
    expect(await stored()).toBe("yes");
    await place.click();
    expect(await place.textContent()).toBe(
      "로그인 창이 막히면 — 브라우저로 로그인하기",
    );
    expect(await stored()).toBeNull();

    await page.evaluate(() =>
      (globalThis as unknown as Scope).failAttempt("로그인 창을 닫았습니다."),
    );
    await page.locator(".form-error").waitFor();
    expect(await page.locator(".form-error").textContent()).toBe(
      "로그인 창을 닫았습니다.",
    );
    expect(await google.isEnabled()).toBe(true);
    await page.context().close();
  });

  test("without a backend: the notice, no request, and every way to close calls onClose", async () => {
    const page = await harness.newPage();
    const requests: string[] = [];
    page.on("request", (request) => {
      if (!request.url().startsWith(harness.origin))
        requests.push(request.url());
    });
    await loadAuth(page);
    await page.evaluate(() =>
      (globalThis as unknown as Scope).modules.probe.mountSignInGate(null),
    );
    const dialog = page.getByRole("dialog", { name: "서버 설정이 필요합니다" });
    expect(await dialog.textContent()).toContain(
      "Tavrel 는 계정에 노트를 두는 앱이라, 서버 주소 없이는 쓸 수 없습니다. 아래 두 값을 채우면 바로 시작할 수 있습니다.",
    );
    expect(await dialog.locator("pre").textContent()).toBe(
      "VITE_SUPABASE_URL=https://your-project.supabase.co\nVITE_SUPABASE_ANON_KEY=your-anon-key",
    );
    await page.screenshot({ path: `${artifacts}/needs-config.png` });

    await dialog.getByRole("button", { name: "닫기" }).click();
    await page.keyboard.press("Escape");
    await dialog.click({ position: { x: 5, y: 5 } }); // inside: not a close
    await page.mouse.click(3, 3); // the backdrop
    expect(
      await page.evaluate(() => (globalThis as unknown as Scope).closes),
    ).toBe(3);
    expect(requests).toEqual([]);
    await page.context().close();
  });

  test("dark theme and the splash", async () => {
    const context = await harness.browser.newContext({ colorScheme: "dark" });
    const page = await context.newPage();
    await page.goto(`${harness.origin}/tests/browser/blank.html`);
    await loadAuth(page);
    await page.evaluate(
      (backend) =>
        (globalThis as unknown as Scope).modules.probe.mountSignInGate(backend),
      { url: cloud.url, anonKey: cloud.anonKey },
    );
    await expect.poll(() => page.locator(".oauth-btn").count()).toBe(1);
    const background = await page
      .locator(".modal")
      .evaluate((element) => getComputedStyle(element).backgroundColor);
    expect(background).toBe("rgb(38, 41, 45)");
    await page.screenshot({ path: `${artifacts}/dialog-dark.png` });
    await page.evaluate(() =>
      (globalThis as unknown as Scope).modules.probe.mountSplash(),
    );
    expect(await page.locator(".splash").textContent()).toBe(
      "Tavrel 를 여는 중…",
    );
    await page.screenshot({ path: `${artifacts}/splash.png` });
    await context.close();
  });
});

describe("application frame", () => {
  test("without a backend the gate shows the notice; toasts replace each other and go away", async () => {
    const page = await harness.newPage();
    await page.goto(`${harness.origin}/`);
    await page
      .getByRole("dialog", { name: "서버 설정이 필요합니다" })
      .waitFor();
    expect(await page.locator("#root > .gate").count()).toBe(1);
    await loadModulesInPage(page, { store: "/store/appStore.ts" });
    await page.evaluate(() => {
      const { useAppStore } = (globalThis as unknown as StoreScope).modules
        .store;
      useAppStore.getState().showToast("첫 알림");
      useAppStore.getState().showToast("저장 실패: 디스크", "error");
    });
    const toast = page.locator(".toast");
    expect(await toast.count()).toBe(1);
    expect(await toast.textContent()).toBe("저장 실패: 디스크");
    expect(await toast.getAttribute("data-tone")).toBe("error");
    await toast.waitFor({ state: "detached", timeout: 8_000 });
    await page.context().close();
  });

  test("the theme follows the system until the user chooses one, which is kept", async () => {
    const context = await harness.browser.newContext({ colorScheme: "dark" });
    const page = await context.newPage();
    const theme = () =>
      page.evaluate(() => document.documentElement.dataset.theme);
    const modalBackground = () =>
      page
        .locator(".modal")
        .evaluate((element) => getComputedStyle(element).backgroundColor);
    await page.goto(`${harness.origin}/`);
    await page
      .getByRole("dialog", { name: "서버 설정이 필요합니다" })
      .waitFor();
    await expect.poll(theme).toBe("dark");

    await loadModulesInPage(page, { theme: "/app/useTheme.ts" });
    await page.evaluate(() =>
      (globalThis as unknown as ThemeScope).modules.theme.setThemeMode("light"),
    );
    await expect.poll(theme).toBe("light");
    expect(await modalBackground()).toBe("rgb(255, 255, 255)");

    await page.reload();
    await page
      .getByRole("dialog", { name: "서버 설정이 필요합니다" })
      .waitFor();
    await expect.poll(theme).toBe("light");
    await context.close();
  });
});
