// Starting the app with a remembered vault key while the server cannot answer, in Chromium against
// the local cloud: a server that went quiet, a server that is gone, and a session that must be
// renewed while the server is gone. The library opens every time, the device stays signed in, and
// what was written meanwhile goes up once the server is back.
import { execFileSync } from "node:child_process";
import { rmSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { startBrowserHarness, type BrowserHarness } from "./harness.ts";
import { startLocalCloud, type LocalCloud } from "../localcloud/server.ts";

let cloud: LocalCloud;
let harness: BrowserHarness;
let appAddress: string;

beforeAll(async () => {
  cloud = await startLocalCloud({ args: ["--providers", "google"] });
  process.env.VITE_SUPABASE_URL = cloud.url;
  process.env.VITE_SUPABASE_ANON_KEY = cloud.anonKey;
  harness = await startBrowserHarness();
  appAddress = harness.origin.replace("127.0.0.1", "localhost") + "/";
});

afterAll(async () => {
  await harness?.close();
  await cloud?.dispose();
  if (cloud) rmSync(cloud.dataDir, { recursive: true, force: true });
  delete process.env.VITE_SUPABASE_URL;
  delete process.env.VITE_SUPABASE_ANON_KEY;
});

async function signInAndSetUp(page: Page) {
  await page.getByRole("button", { name: "Google(으)로 계속" }).click();
  await page.waitForURL((url) => url.pathname === "/auth/v1/authorize");
  await page.getByLabel("이메일").fill("away@example.com");
  await page.getByLabel("이름").fill("길 떠난 이");
  await page.getByRole("button", { name: "로그인" }).click();
  await page.waitForURL((url) => url.href.startsWith(appAddress));
  const enable = page.getByRole("dialog", { name: "암호문구 정하기" });
  await enable.getByLabel("암호문구 (8자 이상)").fill("멀리서도 여는 말");
  await enable.getByLabel("암호문구 다시").fill("멀리서도 여는 말");
  await enable.getByRole("button", { name: "시작하기" }).click();
  const sheet = page.getByRole("dialog", { name: "복구키 — 지금 적어 두세요" });
  await sheet.getByLabel("적어 두었습니다.", { exact: false }).check();
  await sheet.getByRole("button", { name: "닫기" }).click();
  await page.locator(".workspace").waitFor();
}

/** When the server last took the one page. */
const pageWrittenOnServer = () =>
  Number(
    execFileSync(
      "sqlite3",
      [join(cloud.dataDir, "localcloud.db"), "select updated_at from notes"],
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
  const page = await (await harness.browser.newContext()).newPage();
  page.on("pageerror", (error) => console.error("[app]", error));
  await page.goto(appAddress);
  await signInAndSetUp(page);
  await page
    .locator(".sidebar .pane-head")
    .getByRole("button", { name: "새 노트" })
    .click();
  await page.getByRole("button", { name: "새 페이지" }).click();
  await page.getByLabel("제목").fill("길 위의 메모");
  await page.getByText("저장됨").waitFor();
  await page.getByRole("button", { name: "지금 동기화" }).click();
  await page.locator('.sync-status[data-status="idle"]').waitFor();
  const before = pageWrittenOnServer();

  // Accepts connections and never answers: the start must not wait on it for ever.
  process.kill(cloud.pid, "SIGSTOP");
  try {
    await page.reload();
    await libraryShown(page);
  } finally {
    process.kill(cloud.pid, "SIGCONT");
  }

  // Gone, with an access token that has run out: the client cannot renew it, which is no
  // sign-out — the library stays, also once the client has given up retrying.
  const port = new URL(cloud.url).port;
  await cloud.kill();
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
  cloud = await startLocalCloud({
    dataDir: cloud.dataDir,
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
