// The whole road as a user, in Chromium against the local cloud: a sign-in refused, then one done
// on the development page, set up the vault, keep the recovery code, write and lock, reload, lock a
// note; a second browser profile of the same account unlocks with the recovery code; the settings
// change the passphrase, rotate the key (the first profile must unlock again), reissue the code and
// keep or drop the key.
import { readFileSync } from "node:fs";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startBrowserHarness, type BrowserHarness } from "./harness.ts";
import { startLocalCloud, type LocalCloud } from "../localcloud/server.ts";
import {
  answer,
  newNote,
  newPage,
  openHolder,
  syncNow,
} from "./appProfiles.ts";
import {
  artifactsDir,
  englishTexts,
  shootBothThemes,
} from "./screens/shots.ts";

let cloud: LocalCloud;
let harness: BrowserHarness;
let appAddress: string;

beforeAll(async () => {
  cloud = await startLocalCloud({ args: ["--providers", "google"] });
  // The dev server builds the page against this cloud, as `make run` builds it against its own.
  process.env.VITE_SUPABASE_URL = cloud.url;
  process.env.VITE_SUPABASE_ANON_KEY = cloud.anonKey;
  harness = await startBrowserHarness();
  // The local cloud takes any http://localhost:<port> as a sign-in return address.
  appAddress = harness.origin.replace("127.0.0.1", "localhost") + "/";
});

afterAll(async () => {
  await harness?.close();
  await cloud?.dispose();
  delete process.env.VITE_SUPABASE_URL;
  delete process.env.VITE_SUPABASE_ANON_KEY;
});

const email = "road@example.com";
const passphrase = "길 위의 첫 암호문구";
const newPassphrase = "길 위의 새 암호문구";
const lockedTitle = "잠근 글";
const lockedBody = "봉투 안에만 있어야 할 말";
const plainTitle = "열린 글";
const noteTitle = "노트 속 글";

interface Profile {
  context: BrowserContext;
  page: Page;
}

async function openProfile(browser: Browser): Promise<Profile> {
  const context = await browser.newContext({
    acceptDownloads: true,
    viewport: { width: 1200, height: 800 },
  });
  const page = await context.newPage();
  page.on("pageerror", (error) => console.error("[app]", error));
  await page.goto(appAddress);
  return { context, page };
}

/** The sign-in dialog, the development page filled like a user, and the way back. */
async function signIn(page: Page) {
  await page.getByRole("button", { name: "Google(으)로 계속" }).click();
  await page.waitForURL((url) => url.pathname === "/auth/v1/authorize");
  await page.getByLabel("이메일").fill(email);
  await page.getByLabel("이름").fill("길손");
  await page.getByRole("button", { name: "로그인" }).click();
  await page.waitForURL((url) => url.href.startsWith(appAddress));
}

/** Saves the shown recovery code as its file, checks the file on disk, and closes the sheet. */
async function keepRecoveryCode(page: Page, sheetTitle: string, file: string) {
  const sheet = page.getByRole("dialog", { name: sheetTitle });
  const code = await sheet.locator(".vault-recovery").innerText();
  const [download] = await Promise.all([
    page.waitForEvent("download"),
    sheet.getByRole("button", { name: "파일로 저장" }).click(),
  ]);
  expect(download.suggestedFilename()).toBe("tavrel-recovery-key.txt");
  await download.saveAs(`${artifactsDir}${file}`);
  expect(readFileSync(`${artifactsDir}${file}`, "utf8")).toBe(
    `Tavrel 복구키\n\n${code}\n`,
  );
  await sheet.getByLabel("적어 두었습니다.", { exact: false }).check();
  await sheet.getByRole("button", { name: "닫기" }).click();
  await sheet.waitFor({ state: "detached" });
  return code;
}

async function expectKorean(page: Page, name: string) {
  await shootBothThemes(page, name);
  expect(await englishTexts(page)).toEqual([]);
}

const lastMinuteBody = "누구나 읽어도 되는 말, 그리고 떠나기 직전의 한 줄";
let recoveryCode = "";

describe("the first-run road", () => {
  let first: Profile;
  let second: Profile;

  it("signs in, sets up the vault, writes, locks, and stays shut across a reload", async () => {
    first = await openProfile(harness.browser);
    const { page } = first;
    const start = page.getByRole("dialog", { name: "Tavrel 시작하기" });
    await start.waitFor();
    // Refused on the provider's page: back with the reason, which a reload does not repeat.
    await start.getByRole("button", { name: "Google(으)로 계속" }).click();
    await page.waitForURL((url) => url.pathname === "/auth/v1/authorize");
    await page.getByRole("button", { name: "거부" }).click();
    await page.waitForURL((url) => url.href.startsWith(appAddress));
    await start.getByText("사용자가 로그인을 거부했습니다.").waitFor();
    expect(new URL(page.url()).search).toBe("");
    await page.reload();
    await start.waitFor();
    expect(await start.locator(".form-error").count()).toBe(0);
    await signIn(page);

    const enable = page.getByRole("dialog", { name: "암호문구 정하기" });
    await enable.waitFor();
    await expectKorean(page, "road-enable");
    await enable.getByLabel("암호문구 (8자 이상)").fill(passphrase);
    await enable.getByLabel("암호문구 다시").fill(passphrase);
    await enable.getByRole("button", { name: "시작하기" }).click();
    recoveryCode = await keepRecoveryCode(
      page,
      "복구키 — 지금 적어 두세요",
      "road-recovery-key.txt",
    );

    await newNote(page, "일기장");
    await newPage(page, plainTitle, "누구나 읽어도 되는 말");
    await newPage(page, lockedTitle, lockedBody);
    await page.getByRole("button", { name: "글 잠그기" }).click();
    await answer(page, "이 글을 잠급니다", passphrase);
    await page.getByRole("heading", { name: "잠긴 글입니다" }).waitFor();
    await syncNow(page);
    await expectKorean(page, "road-workspace");

    // Text typed just before a reload is written as the page goes, not lost with the 400 ms wait.
    await page.locator(".page-card", { hasText: plainTitle }).click();
    await page.getByLabel("본문").fill(lastMinuteBody);
    await page.reload();
    await openHolder(page, "일기장");
    await page.locator(".page-card", { hasText: plainTitle }).click();
    expect(await page.getByLabel("본문").inputValue()).toBe(lastMinuteBody);
    await page.locator(".page-card", { hasText: lockedTitle }).click();
    await page.getByRole("heading", { name: "잠긴 글입니다" }).waitFor();
    expect(await page.getByLabel("본문").isVisible()).toBe(false);
    expect(await page.getByText(lockedBody).count()).toBe(0);
    await page.getByRole("button", { name: "암호문구로 열기" }).click();
    await answer(page, "잠긴 글 열기", passphrase);
    expect(await page.getByLabel("본문").inputValue()).toBe(lockedBody);
  });

  it("locks a note: its page titles leave every list", async () => {
    const { page } = first;
    await newNote(page, "비밀 노트");
    await newPage(page, noteTitle, "노트째 잠길 말");
    await page.getByRole("button", { name: "비밀 노트 메뉴" }).click();
    await page.getByRole("menuitem", { name: "노트 잠그기" }).click();
    await answer(page, "이 노트를 잠급니다", passphrase);
    await page.locator(".locked-sheet--pane").waitFor();
    expect(await page.getByText(noteTitle).count()).toBe(0);
    await syncNow(page);
    await expectKorean(page, "road-note-locked");
  });

  it("a second profile unlocks with the recovery code, sees the pages and opens the locked one", async () => {
    second = await openProfile(harness.browser);
    const { page } = second;
    await signIn(page);
    const unlock = page.getByRole("dialog", { name: "이 기기 잠금 풀기" });
    await unlock.waitFor();
    await unlock.getByRole("button", { name: "암호문구를 잊었습니다" }).click();
    await unlock.getByLabel("복구키").fill(recoveryCode);
    await unlock.getByRole("button", { name: "잠금 풀기" }).click();
    await unlock.waitFor({ state: "detached" });

    await openHolder(page, "일기장");
    await page.locator(".page-card", { hasText: plainTitle }).waitFor();
    await page.locator(".page-card", { hasText: lockedTitle }).click();
    await page.getByRole("button", { name: "암호문구로 열기" }).click();
    await answer(page, "잠긴 글 열기", passphrase);
    expect(await page.getByLabel("본문").inputValue()).toBe(lockedBody);

    await openHolder(page, "비밀 노트");
    await page.locator(".locked-sheet--pane").waitFor();
    expect(await page.getByText(noteTitle).count()).toBe(0);
    await page
      .locator(".editor-pane")
      .getByText(
        "페이지 칸에서 암호문구로 열면 페이지 목록이 보이고 첫 페이지가 펴집니다.",
      )
      .waitFor();
  });

  it("settings: new passphrase opens the locks, rotation, reissue, the remember choice across reloads, re-upload and sign-out", async () => {
    const { page } = second;
    const settings = page.getByRole("dialog", { name: "설정" });
    const openSettings = async () => {
      await page.getByRole("button", { name: "설정" }).click();
      await settings.waitFor();
    };
    await openSettings();
    await expectKorean(page, "road-settings");

    await settings.getByRole("button", { name: "암호문구 바꾸기" }).click();
    const change = page.getByRole("dialog", { name: "암호문구 바꾸기" });
    await change.getByLabel("지금 암호문구").fill(passphrase);
    await change.getByLabel("새 암호문구", { exact: true }).fill(newPassphrase);
    await change.getByLabel("새 암호문구 다시").fill(newPassphrase);
    await change.getByRole("button", { name: "바꾸기" }).click();
    await settings.waitFor();
    await page.keyboard.press("Escape");
    await settings.waitFor({ state: "detached" });

    // The locks were re-wrapped: the note opens with the new passphrase only.
    await page
      .locator(".locked-sheet--pane")
      .getByRole("button", { name: "암호문구로 열기" })
      .click();
    const openNote = page.getByRole("dialog", { name: "잠긴 노트 열기" });
    await openNote.getByLabel("암호문구", { exact: true }).fill(passphrase);
    await openNote.getByLabel("암호문구", { exact: true }).press("Enter");
    await openNote.getByText("암호문구가 맞지 않습니다.").waitFor();
    await answer(page, "잠긴 노트 열기", newPassphrase);
    await page.locator(".page-card", { hasText: noteTitle }).waitFor();

    await openSettings();
    await settings.getByRole("button", { name: "복구키 새로 내기" }).click();
    await page.getByRole("button", { name: "새 복구키 만들기" }).click();
    const reissued = await keepRecoveryCode(
      page,
      "새 복구키 — 지금 적어 두세요",
      "road-reissued-key.txt",
    );
    expect(reissued).not.toBe(recoveryCode);

    await settings.getByRole("button", { name: "열쇠 갈기" }).click();
    const rotate = page.getByRole("dialog", { name: "암호화 열쇠 갈기" });
    await rotate.getByLabel("지금 암호문구").fill(newPassphrase);
    await rotate.getByRole("button", { name: "열쇠 갈기" }).click();
    await keepRecoveryCode(
      page,
      "새 복구키 — 지금 적어 두세요",
      "road-rotated-key.txt",
    );
    await settings.waitFor();

    await settings.getByLabel("열 때마다 암호문구 묻지 않기").uncheck();
    await page.reload();
    const unlock = page.getByRole("dialog", { name: "이 기기 잠금 풀기" });
    await unlock.waitFor();
    // The switch follows the stored choice once it has loaded.
    await expect
      .poll(() => unlock.getByLabel("열 때마다 암호문구 묻지 않기").isChecked())
      .toBe(false);
    await unlock.getByLabel("암호문구", { exact: true }).fill(newPassphrase);
    await unlock.getByRole("button", { name: "잠금 풀기" }).click();
    await unlock.waitFor({ state: "detached" });
    await openSettings();
    const remember = settings.getByLabel("열 때마다 암호문구 묻지 않기");
    expect(await remember.isChecked()).toBe(false);
    // Ticked once the key is stored again, a moment after the click.
    await remember.click();
    await expect.poll(() => remember.isChecked()).toBe(true);
    await page.reload();
    await page.locator(".workspace").waitFor();

    await openSettings();
    await settings
      .getByRole("button", { name: "이 기기의 사본 다시 올리기" })
      .click();
    await page
      .getByText("이 기기의 사본을 서버로 다시 올렸습니다 — 페이지 ", {
        exact: false,
      })
      .waitFor();
    await settings.getByRole("button", { name: "로그아웃" }).click();
    await page.getByRole("dialog", { name: "Tavrel 시작하기" }).waitFor();
  });

  it("the first profile, back after the rotation, must unlock again", async () => {
    const { page } = first;
    await page.reload();
    // Its session ended when the second profile signed in: one signed-in device per account.
    await page.getByRole("dialog", { name: "Tavrel 시작하기" }).waitFor();
    await signIn(page);
    const unlock = page.getByRole("dialog", { name: "이 기기 잠금 풀기" });
    await unlock
      .getByText(
        "다른 기기에서 열쇠를 새로 만들었습니다. 이 기기의 옛 열쇠로는 열 수 없습니다.",
      )
      .waitFor();
    await expectKorean(page, "road-unlock-stale");
    await unlock.getByLabel("암호문구", { exact: true }).fill(newPassphrase);
    await unlock.getByRole("button", { name: "잠금 풀기" }).click();
    await unlock.waitFor({ state: "detached" });
    await page.locator(".workspace").waitFor();
    await first.context.close();
    await second.context.close();
  });
});
