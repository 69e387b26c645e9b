// The front end as it ships: a production build served by Vite's preview server, and a Chromium
// to open it in, for tests of what only the built page does (its policy, its offline shell).
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build, preview } from "vite";
import { chromium, type Browser } from "playwright-core";
import { chromiumArgs, chromiumPath } from "./harness.ts";

const webRoot = fileURLToPath(new URL("../..", import.meta.url));

export interface BuiltApp {
  browser: Browser;
  /** The address the built page is served at. */
  address: string;
  close(): Promise<void>;
}

export async function startBuiltApp(): Promise<BuiltApp> {
  const outDir = mkdtempSync(join(tmpdir(), "tavrel-dist-"));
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
  const server = await preview({
    root: webRoot,
    configFile: `${webRoot}/vite.config.ts`,
    logLevel: "error",
    build: { outDir },
    preview: { host: "127.0.0.1", port: 0, strictPort: false },
  });
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    args: chromiumArgs,
  });
  return {
    browser,
    address: server.resolvedUrls!.local[0]!,
    async close() {
      await browser.close();
      await new Promise<void>((resolve) =>
        server.httpServer.close(() => resolve()),
      );
      rmSync(outDir, { recursive: true, force: true });
    },
  };
}
