// A person driving the whole app in Chromium against the local cloud: browser profiles of one
// account, each with its own IndexedDB, and the steps the tests take in them.
import type { BrowserContext, Page } from "playwright-core";
import { startLocalCloud, type LocalCloud } from "../localcloud/server.ts";
import { startBrowserHarness, type BrowserHarness } from "./harness.ts";

export interface AppWorld {
  cloud: LocalCloud;
  harness: BrowserHarness;
  appAddress: string;
}

export async function startAppWorld(): Promise<AppWorld> {
  const cloud = await startLocalCloud({ args: ["--providers", "google"] });
  // The dev server builds the page against this cloud.
  process.env.VITE_SUPABASE_URL = cloud.url;
  process.env.VITE_SUPABASE_ANON_KEY = cloud.anonKey;
  const harness = await startBrowserHarness();
  // The local cloud takes any http://localhost:<port> as a sign-in return address.
  const appAddress = harness.origin.replace("127.0.0.1", "localhost") + "/";
  return { cloud, harness, appAddress };
}

export async function stopAppWorld(world: AppWorld | undefined) {
  await world?.harness.close();
  await world?.cloud.dispose();
  delete process.env.VITE_SUPABASE_URL;
  delete process.env.VITE_SUPABASE_ANON_KEY;
}

export interface Profile {
  context: BrowserContext;
  page: Page;
}

export async function openProfile(world: AppWorld): Promise<Profile> {
  const context = await world.harness.browser.newContext({
    viewport: { width: 1200, height: 800 },
  });
  const page = await context.newPage();
  page.on("pageerror", (error) => console.error("[app]", error));
  await page.goto(world.appAddress);
  return { context, page };
}

/** The sign-in dialog, the development page filled like a user, and the way back. */
export async function signIn(world: AppWorld, page: Page, email: string) {
  await page.getByRole("button", { name: "Google(으)로 계속" }).click();
  await page.waitForURL((url) => url.pathname === "/auth/v1/authorize");
  await page.getByLabel("이메일").fill(email);
  await page.getByLabel("이름").fill("사용자");
  await page.getByRole("button", { name: "로그인" }).click();
  await page.waitForURL((url) => url.href.startsWith(world.appAddress));
}

/** "로그아웃" in the settings, then the sign-in dialog. */
export async function signOut(page: Page) {
  await page.getByRole("button", { name: "설정" }).click();
  await page
    .getByRole("dialog", { name: "설정" })
    .getByRole("button", { name: "로그아웃" })
    .click();
  await page.getByRole("dialog", { name: "Tavrel 시작하기" }).waitFor();
}

/** The account's first sign-in: sets the passphrase and closes the recovery sheet. */
export async function setUpVault(page: Page, passphrase: string) {
  const enable = page.getByRole("dialog", { name: "암호문구 정하기" });
  await enable.getByLabel("암호문구 (8자 이상)").fill(passphrase);
  await enable.getByLabel("암호문구 다시").fill(passphrase);
  await enable.getByRole("button", { name: "시작하기" }).click();
  const sheet = page.getByRole("dialog", {
    name: "복구키 — 지금 적어 두세요",
  });
  await sheet.getByLabel("적어 두었습니다.", { exact: false }).check();
  await sheet.getByRole("button", { name: "닫기" }).click();
  await page.locator(".workspace").waitFor();
}

export async function unlockDevice(page: Page, passphrase: string) {
  const unlock = page.getByRole("dialog", { name: "이 기기 잠금 풀기" });
  await unlock.getByLabel("암호문구", { exact: true }).fill(passphrase);
  await unlock.getByRole("button", { name: "잠금 풀기" }).click();
  await unlock.waitFor({ state: "detached" });
  await page.locator(".workspace").waitFor();
}

export async function answer(page: Page, dialogTitle: string, typed: string) {
  const dialog = page.getByRole("dialog", { name: dialogTitle });
  const field = dialog.getByLabel("암호문구", { exact: true });
  await field.fill(typed);
  await field.press("Enter");
  await dialog.waitFor({ state: "detached" });
}

export async function newNote(page: Page, name: string) {
  await page
    .locator(".sidebar .pane-head")
    .getByRole("button", { name: "새 노트" })
    .click();
  await page.getByRole("button", { name: "새 노트 메뉴" }).click();
  await page.getByRole("menuitem", { name: "이름 바꾸기" }).click();
  await page.getByLabel("새 이름").fill(name);
  await page.getByLabel("새 이름").press("Enter");
  await page.locator(".tree-row__open", { hasText: name }).waitFor();
}

export async function newPage(page: Page, title: string, body: string) {
  await page.getByRole("button", { name: "새 페이지" }).click();
  // Typed only once the new page is the one in the editor.
  await page
    .locator('.page-card[aria-current="true"]', {
      hasText: /제목 없음|잠긴 페이지/,
    })
    .waitFor();
  await page.getByLabel("제목").fill(title);
  await page.getByLabel("본문").fill(body);
  await page.getByText("저장됨").waitFor();
}

export async function openHolder(page: Page, name: string) {
  await page.locator(".tree-row__open", { hasText: name }).click();
}

export async function openCard(page: Page, title: string) {
  await page.locator(".page-card", { hasText: title }).first().click();
}

export async function cardTitles(page: Page): Promise<string[]> {
  return page.locator(".page-card .page-card__title").allInnerTexts();
}

/** Presses "sync now" and waits for the status to settle on synced. */
export async function syncNow(page: Page) {
  await page.getByRole("button", { name: "지금 동기화" }).click();
  await page.locator('.sync-status[data-status="idle"]').waitFor();
}

/** Every page row the profile's IndexedDB holds, as stored. */
export function storedPageRows(page: Page): Promise<string> {
  return page.evaluate(async () => {
    const request = indexedDB.open("tavrel");
    const db: IDBDatabase = await new Promise((resolve) => {
      request.onsuccess = () => resolve(request.result);
    });
    const rows: unknown[] = await new Promise((resolve) => {
      const all = db.transaction("pages").objectStore("pages").getAll();
      all.onsuccess = () => resolve(all.result);
    });
    db.close();
    return JSON.stringify(rows);
  });
}
