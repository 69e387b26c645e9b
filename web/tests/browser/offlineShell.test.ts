// The built front end on the web: the offline shell worker keeps the application's own files, so a
// reload without a network still opens the page.
import { afterAll, beforeAll, expect, test } from "vitest";
import { startBuiltApp, type BuiltApp } from "./builtApp.ts";

let app: BuiltApp;

beforeAll(async () => {
  app = await startBuiltApp();
});

afterAll(async () => {
  await app?.close();
});

test("a reload without a network opens the shell from the worker's cache", async () => {
  const context = await app.browser.newContext();
  const page = await context.newPage();
  await page.goto(app.address);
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
