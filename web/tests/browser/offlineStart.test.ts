// Starting the app with a remembered vault key while the server cannot answer, in Chromium against
// the local cloud: a server that went quiet, a server that is gone, and a session that must be
// renewed while the server is gone. The library opens every time, the device stays signed in, and
// what was written meanwhile goes up once the server is back.
import { execFileSync } from "node:child_process";
import { rmSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { startLocalCloud } from "../localcloud/server.ts";
import {
  openProfile,
  setUpVault,
  signIn,
  startAppWorld,
  stopAppWorld,
  syncNow,
  type AppWorld,
} from "./appProfiles.ts";

let world: AppWorld;
beforeAll(async () => {
  world = await startAppWorld();
});

afterAll(async () => {
  const dataDir = world?.cloud.dataDir;
  await stopAppWorld(world);
  // A restarted server was given the folder, so disposing it leaves the folder behind.
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

/** When the server last took the one page. */
const pageWrittenOnServer = () =>
  Number(
    execFileSync(
      "sqlite3",
      [
        join(world.cloud.dataDir, "localcloud.db"),
        "select updated_at from notes",
      ],
      { encoding: "utf8" },
    ),
  );

/** The library is shown with the page in it, and no sign-in screen. */
async function libraryShown(page: Page) {
  await page.locator(".workspace").waitFor({ timeout: 20_000 });
  await page.locator(".tree-row__open", { hasText: "새 노트" }).click();
  await page.locator(".page-card", { hasText: "길 위의 메모" }).waitFor();
  expect(await page.locator(".gate").count()).toBe(0);
}

it("a quiet server, a gone server and a session to renew: the library opens, the device stays signed in, and the offline edit goes up later", async () => {
  const { page } = await openProfile(world);
  await signIn(world, page, "away@example.com");
  await setUpVault(page, "멀리서도 여는 말");
  await page
    .locator(".sidebar .pane-head")
    .getByRole("button", { name: "새 노트" })
    .click();
  await page.getByRole("button", { name: "새 페이지" }).click();
  await page.getByLabel("제목").fill("길 위의 메모");
  await page.getByText("저장됨").waitFor();
  await syncNow(page);
  const before = pageWrittenOnServer();

  // Accepts connections and never answers: the start must not wait on it for ever.
  process.kill(world.cloud.pid, "SIGSTOP");
  try {
    await page.reload();
    await libraryShown(page);
  } finally {
    process.kill(world.cloud.pid, "SIGCONT");
  }

  // Gone, with an access token that has run out: the client cannot renew it, which is no
  // sign-out — the library stays, also once the client has given up retrying.
  const port = new URL(world.cloud.url).port;
  await world.cloud.kill();
  await page.evaluate(() => {
    const stored = JSON.parse(localStorage.getItem("tavrel.auth")!) as {
      expires_at: number;
    };
    stored.expires_at = Math.floor(Date.now() / 1000) - 60;
    localStorage.setItem("tavrel.auth", JSON.stringify(stored));
  });
  await page.reload();
  await libraryShown(page);
  await page.locator(".page-card", { hasText: "길 위의 메모" }).click();
  await page.getByLabel("본문").fill("서버 없이 쓴 말");
  await page.getByText("저장됨").waitFor();
  await page.waitForTimeout(35_000);
  expect(await page.locator(".gate").count()).toBe(0);
  expect(await page.getByLabel("본문").inputValue()).toBe("서버 없이 쓴 말");

  // Back: the session is renewed and the edit goes up.
  world.cloud = await startLocalCloud({
    dataDir: world.cloud.dataDir,
    args: ["--providers", "google", "--port", port],
  });
  // The client renews the session on its own schedule of retries; until then a cycle fails.
  await expect
    .poll(
      async () => {
        await page.getByRole("button", { name: "지금 동기화" }).click();
        return pageWrittenOnServer();
      },
      { timeout: 60_000, interval: 2_000 },
    )
    .toBeGreaterThan(before);
  expect(await page.locator(".gate").count()).toBe(0);
}, 180_000);
