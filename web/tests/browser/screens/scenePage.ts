// Opens test pages on the screen scenes, signed in to a local cloud through its development page.
import type { Page } from "playwright-core";
import {
  loadModulesInPage,
  startBrowserHarness,
  type BrowserHarness,
} from "../harness.ts";
import { startLocalCloud, type LocalCloud } from "../../localcloud/server.ts";

type Scope = { modules: { scenes: typeof import("./scenes.tsx") } };

const warmed = new WeakSet<BrowserHarness>();
const scenesModule = { scenes: "/tests/browser/screens/scenes.tsx" };

/**
 * The dev server discovers the screens' packages on their first import and re-bundles them, which
 * leaves that first page with two copies of React; one throwaway load per server takes that hit.
 */
async function warmUp(harness: BrowserHarness) {
  if (warmed.has(harness)) return;
  const first = await harness.newPage();
  await loadModulesInPage(first, scenesModule);
  await first.waitForTimeout(500);
  await first.context().close();
  warmed.add(harness);
}

/** The local cloud must take the harness's origin as a sign-in return address (`--site`). */
export async function openSignedInScene(
  harness: BrowserHarness,
  cloud: LocalCloud,
  email: string,
  withMasterKey = false,
): Promise<Page> {
  await warmUp(harness);
  const page = await harness.newPage();
  await page.setViewportSize({ width: 1100, height: 760 });
  const backend = {
    url: cloud.url,
    anonKey: cloud.anonKey,
    redirectTo: page.url(),
  };
  await loadModulesInPage(page, scenesModule);
  // The page leaves for the sign-in page while this call is still running.
  await page
    .evaluate(
      (b) => (globalThis as unknown as Scope).modules.scenes.startSignIn(b),
      backend,
    )
    .catch(() => {});
  await page.waitForURL((url) => url.pathname === "/auth/v1/authorize");
  await page.getByLabel("이메일").fill(email);
  await page.getByLabel("이름").fill("시험하는 이");
  await page.getByRole("button", { name: "로그인" }).click();
  await page.waitForURL((url) => url.searchParams.has("code"));
  await loadModulesInPage(page, scenesModule);
  await page.evaluate(
    ([b, master]) =>
      (globalThis as unknown as Scope).modules.scenes.finishSignIn(
        b as typeof backend,
        master as boolean,
      ),
    [backend, withMasterKey] as const,
  );
  return page;
}

export interface SceneServers {
  harness: BrowserHarness;
  cloud: LocalCloud;
  /** A page signed in to a new account, so that cases do not sign each other out. */
  signedInPage(withMasterKey?: boolean): Promise<Page>;
  close(): Promise<void>;
}

/** A dev server with Chromium, and a local cloud that takes its origin back from the sign-in. */
export async function startSceneServers(): Promise<SceneServers> {
  const harness = await startBrowserHarness();
  const cloud = await startLocalCloud({
    args: ["--providers", "google", "--site", harness.origin],
  });
  let accounts = 0;
  return {
    harness,
    cloud,
    signedInPage: (withMasterKey = false) =>
      openSignedInScene(
        harness,
        cloud,
        `screens${++accounts}@example.com`,
        withMasterKey,
      ),
    async close() {
      await harness.close();
      await cloud.dispose();
    },
  };
}
