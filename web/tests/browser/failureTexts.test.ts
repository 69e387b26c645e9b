// What a user reads when the network or the session fails, in Chromium against the local cloud:
// passphrase dialogs never blame the passphrase for a server out of reach, the sync status and the
// toasts stay Korean, and a sign-in on another device signs this one out at once.
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { startBrowserHarness, type BrowserHarness } from "./harness.ts";
import { startLocalCloud, type LocalCloud } from "../localcloud/server.ts";
import { englishTexts } from "./screens/shots.ts";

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
  delete process.env.VITE_SUPABASE_URL;
  delete process.env.VITE_SUPABASE_ANON_KEY;
});

const unreachableLine = "서버에 연결하지 못했습니다. 연결되면 다시 해 주세요.";
const forcedSignOut =
  "다른 곳에서 이 계정으로 로그인해 여기서는 로그아웃되었습니다. 이 기기의 글은 그대로 있고, 올리지 못한 것은 다시 로그인하면 올라갑니다.";

interface Profile {
  context: BrowserContext;
  page: Page;
}

async function openProfile(browser: Browser): Promise<Profile> {
  const context = await browser.newContext({
    viewport: { width: 1200, height: 800 },
  });
  const page = await context.newPage();
  page.on("pageerror", (error) => console.error("[app]", error));
  await page.goto(appAddress);
  return { context, page };
}

async function signIn(page: Page, email: string) {
  await page.getByRole("button", { name: "Google(으)로 계속" }).click();
  await page.waitForURL((url) => url.pathname === "/auth/v1/authorize");
  await page.getByLabel("이메일").fill(email);
  await page.getByLabel("이름").fill("사용자");
  await page.getByRole("button", { name: "로그인" }).click();
  await page.waitForURL((url) => url.href.startsWith(appAddress));
}

async function setUpVault(page: Page, passphrase: string) {
  const enable = page.getByRole("dialog", { name: "암호문구 정하기" });
  await enable.getByLabel("암호문구 (8자 이상)").fill(passphrase);
  await enable.getByLabel("암호문구 다시").fill(passphrase);
  await enable.getByRole("button", { name: "시작하기" }).click();
  const sheet = page.getByRole("dialog", { name: "복구키 — 지금 적어 두세요" });
  await sheet.getByLabel("적어 두었습니다.", { exact: false }).check();
  await sheet.getByRole("button", { name: "닫기" }).click();
  await page.locator(".workspace").waitFor();
}

async function unlockWithPassphrase(page: Page, passphrase: string) {
  const unlock = page.getByRole("dialog", { name: "이 기기 잠금 풀기" });
  await unlock.getByLabel("암호문구", { exact: true }).fill(passphrase);
  await unlock.getByRole("button", { name: "잠금 풀기" }).click();
  await unlock.waitFor({ state: "detached" });
  await page.locator(".workspace").waitFor();
}

async function writeNoteAndPage(page: Page) {
  await page
    .locator(".sidebar .pane-head")
    .getByRole("button", { name: "새 노트" })
    .click();
  await page.getByRole("button", { name: "새 페이지" }).click();
  await page
    .locator('.page-card[aria-current="true"]', { hasText: "제목 없음" })
    .waitFor();
  await page.getByLabel("제목").fill("글");
  await page.getByLabel("본문").fill("본문");
  await page.getByText("저장됨").waitFor();
}

async function syncNow(page: Page) {
  await page.getByRole("button", { name: "지금 동기화" }).click();
  await page.locator('.sync-status[data-status="idle"]').waitFor();
}

/** The account's first device: vault set up, one page written and synced. */
async function firstDevice(email: string, passphrase: string) {
  const profile = await openProfile(harness.browser);
  await signIn(profile.page, email);
  await setUpVault(profile.page, passphrase);
  await writeNoteAndPage(profile.page);
  await syncNow(profile.page);
  return profile;
}

async function toastTexts(page: Page): Promise<string[]> {
  return page.locator(".toast").allInnerTexts();
}

it("offline, the vault and lock dialogs say the server is out of reach, never that the passphrase is wrong", async () => {
  const passphrase = "올바른 암호문구";
  const x = await firstDevice("offline@example.com", passphrase);
  const X = x.page;

  await x.context.setOffline(true);
  await X.getByRole("button", { name: "설정" }).click();
  const settings = X.getByRole("dialog", { name: "설정" });
  await settings.getByRole("button", { name: "암호문구 바꾸기" }).click();
  const change = X.getByRole("dialog", { name: "암호문구 바꾸기" });
  await change.getByLabel("지금 암호문구").fill(passphrase);
  await change
    .getByLabel("새 암호문구", { exact: true })
    .fill("새로운 암호문구");
  await change.getByLabel("새 암호문구 다시").fill("새로운 암호문구");
  await change.getByRole("button", { name: "바꾸기" }).click();
  await change.getByText(unreachableLine).waitFor();
  expect(await change.getByText("맞지 않습니다").count()).toBe(0);
  expect(await toastTexts(X)).toContain(
    "암호문구를 바꾸지 못했습니다: 열쇠 읽기 실패: 서버에 연결하지 못했습니다",
  );
  expect(await englishTexts(X)).toEqual([]);
  await X.keyboard.press("Escape");
  await X.keyboard.press("Escape");

  await X.getByRole("button", { name: "글 잠그기" }).click();
  const lock = X.getByRole("dialog", { name: "이 글을 잠급니다" });
  await lock.getByLabel("암호문구", { exact: true }).fill(passphrase);
  await lock.getByLabel("암호문구", { exact: true }).press("Enter");
  await lock.getByText(unreachableLine).waitFor();
  expect(await lock.getByText("맞지 않습니다").count()).toBe(0);
  expect(await englishTexts(X)).toEqual([]);
  await X.keyboard.press("Escape");
  await x.context.setOffline(false);

  // Back online, the same passphrase does what it was asked to.
  await X.getByRole("button", { name: "글 잠그기" }).click();
  await lock.getByLabel("암호문구", { exact: true }).fill(passphrase);
  await lock.getByLabel("암호문구", { exact: true }).press("Enter");
  await lock.waitFor({ state: "detached" });

  const y = await openProfile(harness.browser);
  const Y = y.page;
  await signIn(Y, "offline@example.com");
  const unlock = Y.getByRole("dialog", { name: "이 기기 잠금 풀기" });
  await unlock.waitFor();
  await y.context.setOffline(true);
  await unlock.getByLabel("암호문구", { exact: true }).fill(passphrase);
  await unlock.getByRole("button", { name: "잠금 풀기" }).click();
  await unlock.getByText(unreachableLine).waitFor();
  expect(await unlock.getByText("맞지 않습니다").count()).toBe(0);
  expect(await englishTexts(Y)).toEqual([]);
  await y.context.setOffline(false);
  await unlock.getByRole("button", { name: "잠금 풀기" }).click();
  await unlock.waitFor({ state: "detached" });
  await x.context.close();
  await y.context.close();
}, 120_000);

it("a sign-in on another device signs this one out at its next sync, in Korean", async () => {
  const passphrase = "둘째 로그인 암호문구";
  const x = await firstDevice("second@example.com", passphrase);
  const X = x.page;
  const y = await openProfile(harness.browser);
  await signIn(y.page, "second@example.com");
  await unlockWithPassphrase(y.page, passphrase);

  await X.getByLabel("본문").fill("Y가 들어온 뒤에 쓴 말");
  await X.getByText("저장됨").waitFor();
  await X.getByRole("button", { name: "지금 동기화" }).click();
  // Well before the timed session check.
  await X.getByText(forcedSignOut).waitFor({ timeout: 10_000 });
  // The start screen names the sign-in provider; the notices say nothing in English.
  expect((await toastTexts(X)).join(" ")).not.toMatch(/[A-Za-z]{2,}/);
  await x.context.close();
  await y.context.close();
}, 90_000);

// Last: the cloud does not come back.
it("with the server gone, the sync status reads Korean", async () => {
  const x = await openProfile(harness.browser);
  const X = x.page;
  await signIn(X, "gone@example.com");
  await setUpVault(X, "사라진 서버 암호문구");
  await syncNow(X);
  await cloud.kill();
  await X.getByRole("button", { name: "지금 동기화" }).click();
  const status = X.locator('.sync-status[data-status="error"]');
  await status.waitFor({ timeout: 20_000 });
  const said = "동기화 실패: 노트북 pull 실패: 서버에 연결하지 못했습니다";
  expect(await status.innerText()).toContain(said);
  // The only Latin letters are those of the lead the system writes itself.
  expect(await englishTexts(X)).toEqual([said]);
  await x.context.close();
}, 60_000);
