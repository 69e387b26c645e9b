// The device copy of the vault key across page starts in real Chromium: real IndexedDB and Web
// Crypto, with the device secret held by a stand-in for the host's credential store on the Node side.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { fakeHost, type FakeHost } from "../../app/testing/fakeHost.ts";
import {
  loadModulesInPage,
  startBrowserHarness,
  type BrowserHarness,
} from "./harness.ts";

type Modules = {
  provider: typeof import("../../app/desktopSecretProvider.ts");
  secret: typeof import("../../vault/deviceSecret.ts");
  keys: typeof import("../../vault/keyManager.ts");
  crypto: typeof import("../../vault/crypto.ts");
  meta: typeof import("../../model/meta.ts");
};
type PageScope = {
  modules: Modules;
  hostCall: (
    command: string,
    args: Record<string, unknown>,
  ) => Promise<unknown>;
};

let harness: BrowserHarness;
beforeAll(async () => {
  harness = await startBrowserHarness();
});
afterAll(async () => harness?.close());

async function loadModules(page: Page) {
  await loadModulesInPage(page, {
    provider: "/app/desktopSecretProvider.ts",
    secret: "/vault/deviceSecret.ts",
    keys: "/vault/keyManager.ts",
    crypto: "/vault/crypto.ts",
    meta: "/model/meta.ts",
  });
}

async function pageOverHost(host: FakeHost): Promise<Page> {
  const page = await harness.newPage();
  await page.exposeFunction("hostCall", host.call);
  await loadModules(page);
  return page;
}

/** A new start of the page: the provider arrives a little after the vault starts waiting. */
async function loadOnNextStart(page: Page) {
  await page.reload();
  await loadModules(page);
  return page.evaluate(async () => {
    const { modules: m, hostCall } = globalThis as unknown as PageScope;
    m.secret.expectDeviceSecretProvider();
    setTimeout(
      () =>
        m.secret.setDeviceSecretProvider(
          m.provider.createDesktopSecretProvider(hostCall),
        ),
      50,
    );
    const key = await m.keys.loadVaultKey();
    return {
      raw: key ? Array.from(await m.crypto.exportRawKey(key)) : null,
      miss: m.keys.lastKeyMiss(),
    };
  });
}

describe("device copy of the vault key in Chromium", () => {
  it("is sealed under a new device secret, opens at the next start, and is unreadable once the secret is gone", async () => {
    const host = fakeHost();
    const page = await pageOverHost(host);
    const adopted = await page.evaluate(async () => {
      const { modules: m, hostCall } = globalThis as unknown as PageScope;
      m.secret.setDeviceSecretProvider(
        m.provider.createDesktopSecretProvider(hostCall),
      );
      const key = await m.crypto.generateVaultKey();
      const mode = await m.keys.adoptVaultKey(key, true, {
        epoch: 1,
        seq: 1,
      });
      return {
        mode,
        raw: Array.from(await m.crypto.exportRawKey(key)),
        stored: await m.meta.getMeta("vault.key", null),
      };
    });
    expect(adopted.mode).toBe("sealed");
    expect(host.credential).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(adopted.stored).toMatchObject({ v: 1, guard: "os" });

    expect(await loadOnNextStart(page)).toEqual({
      raw: adopted.raw,
      miss: "none",
    });

    host.credential = null;
    expect(await loadOnNextStart(page)).toEqual({
      raw: null,
      miss: "unreadable",
    });
    await page.close();
  });
});
