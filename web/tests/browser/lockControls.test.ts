// The passphrase prompt of the lock controls in Chromium: what the user can press, and what the
// prompt shows for a wrong passphrase, a refusal and an error.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  loadModulesInPage,
  startBrowserHarness,
  type BrowserHarness,
} from "./harness.ts";

type Scope = {
  modules: { mount: typeof import("./screens/mount.tsx") };
  scene: import("./screens/mount.tsx").PassphraseScene;
};

let harness: BrowserHarness;
beforeAll(async () => {
  harness = await startBrowserHarness();
});
afterAll(async () => harness?.close());

async function passphrasePage(
  answers: Array<boolean | "reject" | "offline">,
  danger?: string,
): Promise<Page> {
  const page = await harness.newPage();
  await loadModulesInPage(page, { mount: "/tests/browser/screens/mount.tsx" });
  await page.evaluate(
    ([a, d]) => {
      const scope = globalThis as unknown as Scope;
      scope.scene = scope.modules.mount.mountPassphraseDialog(
        a as Array<boolean | "reject" | "offline">,
        d as string | undefined,
      );
    },
    [answers, danger] as const,
  );
  await page.getByRole("dialog", { name: "잠긴 글 열기" }).waitFor();
  return page;
}

const scene = (page: Page) =>
  page.evaluate(() => {
    const { scene: s } = globalThis as unknown as Scope;
    return { submitted: [...s.submitted], closed: s.closed };
  });

const wrongLine = "암호문구가 맞지 않습니다.";

describe("PassphraseDialog", () => {
  it("keeps the confirm button shut and ignores Enter while the passphrase is empty", async () => {
    const page = await passphrasePage([true]);
    const field = page.getByLabel("암호문구");
    expect(await field.evaluate((e) => e === document.activeElement)).toBe(
      true,
    );
    expect(await field.getAttribute("type")).toBe("password");
    expect(await field.getAttribute("autocomplete")).toBe("current-password");
    expect(await page.getByRole("button", { name: "열기" }).isDisabled()).toBe(
      true,
    );
    await field.press("Enter");
    expect(await scene(page)).toEqual({ submitted: [], closed: 0 });
    await page.close();
  });

  it("shows the wrong line and selects the text, typing hides it, and the right passphrase closes", async () => {
    const page = await passphrasePage([false, true]);
    const field = page.getByLabel("암호문구");
    await field.fill("  틀린 말 ");
    await field.press("Enter");
    await page.getByText(wrongLine).waitFor();
    const selection = await field.evaluate((e) => {
      const input = e as HTMLInputElement;
      return [input.selectionStart, input.selectionEnd, input.value.length];
    });
    expect(selection[0]).toBe(0);
    expect(selection[1]).toBe(selection[2]);
    await field.press("x");
    expect(await page.getByText(wrongLine).count()).toBe(0);
    expect(await field.inputValue()).toBe("x");
    await field.fill("맞는 암호문구");
    await page.getByRole("button", { name: "열기" }).click();
    await expect
      .poll(() => scene(page))
      .toEqual({
        submitted: ["  틀린 말 ", "맞는 암호문구"],
        closed: 1,
      });
    await page.close();
  });

  it.each([
    ["offline", "서버에 연결하지 못했습니다. 연결되면 다시 해 주세요."],
    ["reject", "하지 못했습니다. 잠시 뒤에 다시 해 주세요."],
  ] as const)(
    "shows the busy label once and tells a failed check (%s) from a wrong passphrase, without selecting",
    async (answer, line) => {
      const page = await passphrasePage([answer]);
      const field = page.getByLabel("암호문구");
      await field.fill("암호문구입니다");
      await field.press("Enter");
      await field.press("Enter");
      const busy = page.getByRole("button", { name: "맞춰 보는 중…" });
      expect(await busy.isDisabled()).toBe(true);
      await page.getByText(line).waitFor();
      expect(await page.getByText(wrongLine).count()).toBe(0);
      expect(
        await field.evaluate((e) => (e as HTMLInputElement).selectionStart),
      ).toBe("암호문구입니다".length);
      expect((await scene(page)).submitted).toHaveLength(1);
      await page.close();
    },
  );

  it("closes with cancel and Escape, and shows the danger line", async () => {
    const page = await passphrasePage([], "되돌릴 수 없습니다");
    expect(await page.locator(".modal__warn").innerText()).toContain(
      "되돌릴 수 없습니다",
    );
    await page.getByRole("button", { name: "취소" }).click();
    await page.keyboard.press("Escape");
    expect((await scene(page)).closed).toBe(2);
    await page.close();
  });
});
