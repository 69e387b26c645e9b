// What a user reads when the network or the session fails, in Chromium against the local cloud:
// passphrase dialogs never blame the passphrase for a server out of reach, the sync status and the
// toasts stay Korean, and a sign-in on another device signs this one out at once.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import {
  openProfile,
  setUpVault,
  signIn,
  startAppWorld,
  stopAppWorld,
  syncNow,
  unlockDevice,
  type AppWorld,
} from "./appProfiles.ts";
import { checkFailedText } from "../../model/failureText.ts";
import {
  olderKeyRowMessage,
  unverifiedKeyRowMessage,
} from "../../vault/vaultFlows.ts";
import { signIn as signInAccount } from "../localcloud/server.ts";
import { englishTexts } from "./screens/shots.ts";

let world: AppWorld;
beforeAll(async () => {
  world = await startAppWorld();
});
afterAll(() => stopAppWorld(world));

const unreachableLine = "서버에 연결하지 못했습니다. 연결되면 다시 해 주세요.";
const forcedSignOut =
  "다른 곳에서 이 계정으로 로그인해 여기서는 로그아웃되었습니다. 이 기기의 글은 그대로 있고, 올리지 못한 것은 다시 로그인하면 올라갑니다.";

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

/** The account's first device: vault set up, one page written and synced. */
async function firstDevice(email: string, passphrase: string) {
  const profile = await openProfile(world);
  await signIn(world, profile.page, email);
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

  const y = await openProfile(world);
  const Y = y.page;
  await signIn(world, Y, "offline@example.com");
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
  const y = await openProfile(world);
  await signIn(world, y.page, "second@example.com");
  await unlockDevice(y.page, passphrase);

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

it("a key row that cannot be verified as the account's is named as such on a new device, never as older or to be tried again later", async () => {
  const passphrase = "검증할 암호문구";
  const email = "unproven@example.com";
  const x = await firstDevice(email, passphrase);
  // The server takes the proof out of the account's key row.
  const owner = await signInAccount(world.cloud, email);
  const { data, error } = await owner.client
    .from("user_keys")
    .select("by_pass")
    .eq("user_id", owner.user.id)
    .single();
  if (error) throw error;
  const wrap = { ...(data as { by_pass: Record<string, unknown> }).by_pass };
  delete wrap.proof;
  const stripped = await owner.client
    .from("user_keys")
    .update({ by_pass: wrap })
    .eq("user_id", owner.user.id);
  if (stripped.error) throw stripped.error;

  const y = await openProfile(world);
  const Y = y.page;
  await signIn(world, Y, email);
  const unlock = Y.getByRole("dialog", { name: "이 기기 잠금 풀기" });
  await unlock.getByLabel("암호문구", { exact: true }).fill(passphrase);
  await unlock.getByRole("button", { name: "잠금 풀기" }).click();
  await unlock.getByText(unverifiedKeyRowMessage).waitFor();
  expect(await unlock.getByText(checkFailedText).count()).toBe(0);
  expect(await unlock.getByText("맞지 않습니다").count()).toBe(0);
  expect((await toastTexts(Y)).join(" ")).not.toContain(olderKeyRowMessage);
  expect(await englishTexts(Y)).toEqual([]);
  await x.context.close();
  await y.context.close();
}, 90_000);

// Last: the cloud does not come back.
it("with the server gone, the sync status reads Korean", async () => {
  const x = await openProfile(world);
  const X = x.page;
  await signIn(world, X, "gone@example.com");
  await setUpVault(X, "사라진 서버 암호문구");
  await syncNow(X);
  await world.cloud.kill();
  await X.getByRole("button", { name: "지금 동기화" }).click();
  const status = X.locator('.sync-status[data-status="error"]');
  await status.waitFor({ timeout: 20_000 });
  const said = "동기화 실패: 노트북 pull 실패: 서버에 연결하지 못했습니다";
  expect(await status.innerText()).toContain(said);
  // The only Latin letters are those of the lead the system writes itself.
  expect(await englishTexts(X)).toEqual([said]);
  await x.context.close();
}, 60_000);
