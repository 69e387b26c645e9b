// The vault screens in Chromium on the page's own store and real vault flows (the key row in
// memory): set-up with its input rules and the recovery sheet, unlock, and the settings' changes.
import { readFileSync } from "node:fs";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startSceneServers, type SceneServers } from "./screens/scenePage.ts";
import {
  artifactsDir,
  englishTexts,
  shootBothThemes,
} from "./screens/shots.ts";

type Scenes = typeof import("./screens/scenes.tsx");
type Scope = { modules: { scenes: Scenes }; scene: { closed: number } };

let servers: SceneServers;
beforeAll(async () => {
  servers = await startSceneServers();
});
afterAll(() => servers?.close());

const passphrase = "첫 금고 암호문구";

async function signedInPage(withMasterKey = false): Promise<Page> {
  return servers.signedInPage(withMasterKey);
}

function mountDialog(page: Page, mode: string) {
  return page.evaluate((m) => {
    const scope = globalThis as unknown as Scope;
    scope.scene = scope.modules.scenes.mountVaultDialog(m as never);
  }, mode);
}

const closedCount = (page: Page) =>
  page.evaluate(() => (globalThis as unknown as Scope).scene.closed);
const storeValue = <T>(page: Page, pick: string) =>
  page.evaluate(
    (p) =>
      (globalThis as unknown as Scope).modules.scenes.useAppStore.getState()[
        p as "vaultStatus"
      ] as unknown,
    pick,
  ) as Promise<T>;
const lastToast = (page: Page) =>
  page.evaluate(() =>
    (globalThis as unknown as Scope).modules.scenes.lastToast(),
  );

/** Runs the set-up dialog to its recovery sheet and gives the code shown. */
async function setUpVault(page: Page): Promise<string> {
  await mountDialog(page, "enable");
  return startVault(page);
}

/** Types the passphrase twice into the shown set-up dialog and starts. */
async function startVault(page: Page): Promise<string> {
  await page.getByLabel("암호문구 (8자 이상)").fill(passphrase);
  await page.getByLabel("암호문구 다시").fill(passphrase);
  await page.getByRole("button", { name: "시작하기" }).click();
  await page
    .getByRole("dialog", { name: "복구키 — 지금 적어 두세요" })
    .waitFor();
  return page.locator(".vault-recovery").innerText();
}

async function tickAndClose(page: Page) {
  await page.getByLabel("적어 두었습니다.", { exact: false }).check();
  await page.getByRole("button", { name: "닫기" }).click();
}

describe("VaultDialog", () => {
  it("set-up: input rules, no dismissal, the recovery sheet and its file", async () => {
    const page = await signedInPage();
    expect(await storeValue(page, "vaultStatus")).toBe("off");
    await mountDialog(page, "enable");
    const start = page.getByRole("button", { name: "시작하기" });
    const field = page.getByLabel("암호문구 (8자 이상)");
    const again = page.getByLabel("암호문구 다시");
    expect(await field.evaluate((e) => e === document.activeElement)).toBe(
      true,
    );
    expect(
      await page.getByLabel("열 때마다 암호문구 묻지 않기").isChecked(),
    ).toBe(true);
    expect(
      await page.getByText("마스터키로도 되살릴 수 있게 하기").count(),
    ).toBe(0);

    const rules: Array<[string, string, string | null, boolean]> = [
      ["1234567", "", "8자 이상으로 정해 주세요.", false],
      ["12345678", "", null, false],
      ["12345678", "1234567", "두 번 입력한 암호문구가 다릅니다.", false],
      ["12345678", "12345678", null, true],
    ];
    for (const [typed, confirmation, line, enabled] of rules) {
      await field.fill(typed);
      await again.fill(confirmation);
      const lines = await page.locator(".vault-error").allInnerTexts();
      expect(lines).toEqual(line ? [line] : []);
      expect(await start.isEnabled()).toBe(enabled);
    }
    await shootBothThemes(page, "vault-enable");
    expect(await englishTexts(page)).toEqual([]);

    await page.keyboard.press("Escape");
    await page.mouse.click(5, 5);
    expect(await closedCount(page)).toBe(0);

    await field.fill(passphrase);
    await again.fill(passphrase);
    await start.click();
    await page
      .getByRole("dialog", { name: "복구키 — 지금 적어 두세요" })
      .waitFor();
    const code = await page.locator(".vault-recovery").innerText();
    expect(code).toMatch(/^[A-Z2-7]{4}(-[A-Z2-7]{4}){7}$/);
    expect(await storeValue(page, "vaultStatus")).toBe("open");
    await shootBothThemes(page, "vault-recovery-sheet");
    expect(await englishTexts(page)).toEqual([]);

    await page
      .context()
      .grantPermissions(["clipboard-read", "clipboard-write"], {
        origin: new URL(page.url()).origin,
      });
    await page.getByRole("button", { name: "복사" }).click();
    await expect
      .poll(() => lastToast(page))
      .toBe("복구키를 복사했습니다. 안전한 곳에 옮겨 두세요.");
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(
      code,
    );

    const [download] = await Promise.all([
      page.waitForEvent("download"),
      page.getByRole("button", { name: "파일로 저장" }).click(),
    ]);
    expect(download.suggestedFilename()).toBe("tavrel-recovery-key.txt");
    const saved = `${artifactsDir}tavrel-recovery-key.txt`;
    await download.saveAs(saved);
    expect(readFileSync(saved, "utf8")).toBe(`Tavrel 복구키\n\n${code}\n`);
    expect(await lastToast(page)).toBe(
      "복구키를 파일로 내려받았습니다. 안전한 곳으로 옮겨 두세요.",
    );

    const close = page.getByRole("button", { name: "닫기" });
    expect(await close.isDisabled()).toBe(true);
    await page.keyboard.press("Escape");
    await page.mouse.click(5, 5);
    expect(await closedCount(page)).toBe(0);
    await tickAndClose(page);
    expect(await closedCount(page)).toBe(1);
    await page.close();
  });

  it("unlock: the reason line, wrong passphrase and code, then the recovery code opens", async () => {
    const page = await signedInPage();
    const code = await setUpVault(page);
    await tickAndClose(page);
    await page.evaluate(() =>
      (globalThis as unknown as Scope).modules.scenes.useAppStore
        .getState()
        .lockThisDevice(),
    );
    expect(await storeValue(page, "vaultLockReason")).toBe("no-key");
    await mountDialog(page, "unlock");
    await page.getByText("이 기기에는 아직 열쇠가 없습니다.").waitFor();
    await shootBothThemes(page, "vault-unlock");
    expect(await englishTexts(page)).toEqual([]);

    const unlock = page.getByRole("button", { name: "잠금 풀기" });
    expect(await unlock.isEnabled()).toBe(true);
    await page.getByLabel("암호문구", { exact: true }).fill("틀린 암호문구");
    await page.getByLabel("암호문구", { exact: true }).press("Enter");
    await page.getByText("암호문구가 맞지 않습니다.").waitFor();

    await page.getByRole("button", { name: "암호문구를 잊었습니다" }).click();
    expect(await page.locator(".vault-error").count()).toBe(0);
    const recovery = page.getByLabel("복구키");
    await recovery.fill("AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA");
    await unlock.click();
    await page.getByText("복구키가 맞지 않습니다.").waitFor();
    // Typed the way people copy it: lower case, no dashes.
    await recovery.fill(code.toLowerCase().replaceAll("-", ""));
    await unlock.click();
    await expect.poll(() => closedCount(page)).toBe(1);
    expect(await storeValue(page, "vaultStatus")).toBe("open");
    expect(await lastToast(page)).toBe(
      "잠금을 풀었습니다. 서버에서 노트를 다시 받아옵니다.",
    );
    await page.close();
  });

  it("with a master key installed: the switch changes what the dialogs promise, and the settings show it on", async () => {
    const page = await signedInPage(true);
    await mountDialog(page, "enable");
    const points = page.locator(".vault-points");
    expect(await points.innerText()).toContain(
      "서버로 가지 않습니다. 운영자도 내용을 볼 수 없습니다.",
    );
    const master = page.getByLabel("마스터키로도 되살릴 수 있게 하기");
    expect(await master.isChecked()).toBe(false);
    await master.check();
    expect(await points.innerText()).toContain(
      "마스터키까지 잃으면 아무도 되살릴 수 없습니다.",
    );
    await page
      .getByText("그만큼 운영자가 이 계정의 노트를 열 수 있게 됩니다.", {
        exact: false,
      })
      .waitFor();
    await startVault(page);
    expect(await storeValue(page, "masterRecovery")).toBe(true);
    await tickAndClose(page);

    await page.evaluate(() =>
      (globalThis as unknown as Scope).modules.scenes.mountWorkspace(),
    );
    // The lock dialog's warning follows the account's master recovery while it is shown.
    await page.getByRole("button", { name: "첫 노트 만들기" }).click();
    await page.getByRole("button", { name: "새 페이지" }).click();
    await page.getByRole("button", { name: "글 잠그기" }).click();
    const warning = page
      .getByRole("dialog", { name: "이 글을 잠급니다" })
      .locator(".modal__warn");
    expect(await warning.innerText()).toContain(
      "암호문구를 잊으면 이 글은 마스터 복구로만 열립니다.",
    );
    await page.evaluate(() =>
      (globalThis as unknown as Scope).modules.scenes.useAppStore
        .getState()
        .setMasterRecovery(false),
    );
    await expect
      .poll(() => warning.innerText())
      .toContain(
        "암호문구를 잊으면 이 글은 아무도 열지 못합니다 — 저도, 복구키도.",
      );
    await page.getByRole("button", { name: "취소" }).click();
    await page.evaluate(() =>
      (globalThis as unknown as Scope).modules.scenes.useAppStore
        .getState()
        .setMasterRecovery(true),
    );

    await page.getByRole("button", { name: "설정" }).click();
    const settings = page.getByRole("dialog", { name: "설정" });
    await settings.getByText("마스터키 복구가 켜져 있어").waitFor();
    const row = settings.getByLabel("마스터키로도 되살릴 수 있게 하기");
    expect(await row.isChecked()).toBe(true);
    await settings
      .getByText("서버 관리자의 악의로 데이터가 노출될 수 있습니다.")
      .waitFor();
    await shootBothThemes(page, "settings-master-on");
    expect(await englishTexts(page)).toEqual([]);
    // The switch shows the account's state, so it turns off once the server has the change.
    await row.click();
    await settings
      .getByText("데이터가 완전 보호됩니다.", { exact: false })
      .waitFor();
    expect(await lastToast(page)).toBe(
      "마스터키로 감싼 것을 지웠습니다. 이미 올라간 노트까지 거두려면 열쇠를 갈아야 합니다.",
    );
    await page.close();
  });
});
