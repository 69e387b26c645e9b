// Real Chromium (Debian's /usr/bin/chromium, driven by playwright-core) on pages served by a Vite
// dev server, so that browser tests run the front end's own TypeScript modules unchanged:
//   await loadModulesInPage(page, { vault: "/vault/crypto.ts" });
//   await page.evaluate(() => (globalThis as any).modules.vault.someFunction());
import { chromium, type Browser, type Page } from "playwright-core";
import { createServer, type ViteDevServer } from "vite";
import { fileURLToPath } from "node:url";

const webRoot = fileURLToPath(new URL("../..", import.meta.url));

export const chromiumPath = process.env.TAVREL_CHROMIUM ?? "/usr/bin/chromium";

// The machine has no outside network: keep Chromium from trying to reach it.
export const chromiumArgs = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--disable-dev-shm-usage",
];

export interface BrowserHarness {
  origin: string;
  browser: Browser;
  /** A fresh page (own context, own storage) on an empty document of the app's origin. */
  newPage(): Promise<Page>;
  close(): Promise<void>;
}

export async function startBrowserHarness(): Promise<BrowserHarness> {
  const server: ViteDevServer = await createServer({
    root: webRoot,
    configFile: `${webRoot}/vite.config.ts`,
    // The dependency bundles of this checkout's own: another checkout's tests sharing the packages
    // would otherwise rebuild them under this run's pages, whose imports then fail.
    cacheDir: `${webRoot}/.vite`,
    logLevel: "error",
    server: {
      host: "127.0.0.1",
      port: 0,
      strictPort: false,
      hmr: false,
      ws: false,
    },
  });
  await server.listen();
  const address = server.httpServer?.address();
  if (!address || typeof address === "string")
    throw new Error("vite dev server has no port");
  const origin = `http://127.0.0.1:${address.port}`;
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    args: chromiumArgs,
    headless: true,
  });
  return {
    origin,
    browser,
    async newPage() {
      const context = await browser.newContext();
      const page = await context.newPage();
      page.on("pageerror", (error) => console.error("[browser]", error));
      await page.goto(`${origin}/tests/browser/blank.html`);
      return page;
    },
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

/**
 * Imports the given modules in the page and leaves them on `globalThis.modules` under their names.
 * The test runner rewrites import() inside functions handed to the page, so the imports travel as
 * script text.
 */
export async function loadModulesInPage(
  page: Page,
  modules: Record<string, string>,
): Promise<void> {
  const entries = Object.entries(modules);
  const imports = entries
    .map(([, path]) => `import(${JSON.stringify(path)})`)
    .join(", ");
  const names = JSON.stringify(entries.map(([name]) => name));
  await page.evaluate(`Promise.all([${imports}]).then((loaded) => {
    globalThis.modules = Object.fromEntries(${names}.map((name, i) => [name, loaded[i]]));
  })`);
}
