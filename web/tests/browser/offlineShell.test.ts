// The built front end on the web: the offline shell worker keeps the application's own files, so a
// reload without a network still opens the page.
import { afterAll, beforeAll, expect, test } from "vitest";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build, preview, type PreviewServer } from "vite";
import { chromium, type Browser } from "playwright-core";
import { chromiumArgs, chromiumPath } from "./harness.ts";

const webRoot = fileURLToPath(new URL("../..", import.meta.url));
const outDir = mkdtempSync(join(tmpdir(), "tavrel-dist-"));
let server: PreviewServer;
let browser: Browser;

beforeAll(async () => {
  // The test runner sets its own NODE_ENV, which would make this a development build.
  const runnerEnv = process.env.NODE_ENV;
  process.env.NODE_ENV = "production";
  await build({
    root: webRoot,
    configFile: `${webRoot}/vite.config.ts`,
    logLevel: "error",
    build: { outDir, emptyOutDir: true },
  }).finally(() => {
    process.env.NODE_ENV = runnerEnv;
  });
  server = await preview({
    root: webRoot,
    configFile: `${webRoot}/vite.config.ts`,
    logLevel: "error",
    build: { outDir },
    preview: { host: "127.0.0.1", port: 0, strictPort: false },
  });
  browser = await chromium.launch({
    executablePath: chromiumPath,
    args: chromiumArgs,
  });
});

afterAll(async () => {
  await browser?.close();
  await new Promise<void>((resolve) =>
    server?.httpServer.close(() => resolve()),
  );
  rmSync(outDir, { recursive: true, force: true });
});

test("a reload without a network opens the shell from the worker's cache", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(server.resolvedUrls!.local[0]!);
  await page.getByRole("dialog", { name: "서버 설정이 필요합니다" }).waitFor();
  // Installed means the shell and the files it names are in the cache.
  await page.evaluate(async () => {
    await navigator.serviceWorker.ready;
  });
  expect(await page.evaluate(() => caches.keys())).toEqual(["tavrel-shell-v2"]);

  await context.setOffline(true);
  await page.reload();
  await page.getByRole("dialog", { name: "서버 설정이 필요합니다" }).waitFor();
  await context.close();
});
