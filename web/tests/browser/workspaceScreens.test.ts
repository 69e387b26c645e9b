// The workspace and its lock controls in Chromium on the page's own store, with real vault flows
// and locks (the key row in memory): write a page, lock and open it, lock a note, and the settings.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startSceneServers, type SceneServers } from "./screens/scenePage.ts";
import { englishTexts, shootBothThemes } from "./screens/shots.ts";

type Scenes = typeof import("./screens/scenes.tsx");
type Scope = {
  modules: { scenes: Scenes };
  titlesSeen: string[];
  hostCalls: string[];
};

let servers: SceneServers;
beforeAll(async () => {
  servers = await startSceneServers();
});
afterAll(() => servers?.close());

const passphrase = "작업 공간 암호문구";
const title = "비밀 일기 첫 장";
const body = "오늘 본 것을 적는다";

/** Signed in with the vault set up, the workspace shown, and every dialog title recorded. */
async function workspacePage(): Promise<Page> {
  const page = await servers.signedInPage();
  await page.evaluate(async (p) => {
    const scope = globalThis as unknown as Scope;
    const { scenes } = scope.modules;
    await scenes.useAppStore.getState().enableEncryption(p, true, false);
    scenes.mountWorkspace();
    scope.titlesSeen = [];
    new MutationObserver(() => {
      for (const heading of document.querySelectorAll("[role=dialog] h2"))
        if (scope.titlesSeen.at(-1) !== heading.textContent)
          scope.titlesSeen.push(heading.textContent ?? "");
    }).observe(document.body, {
      subtree: true,
      childList: true,
      characterData: true,
    });
  }, passphrase);
  return page;
}

const titlesSeen = (page: Page) =>
  page.evaluate(() => (globalThis as unknown as Scope).titlesSeen);
const lastToast = (page: Page) =>
  page.evaluate(() =>
    (globalThis as unknown as Scope).modules.scenes.lastToast(),
  );

async function answer(page: Page, dialogTitle: string, typed: string) {
  const dialog = page.getByRole("dialog", { name: dialogTitle });
  await dialog.getByLabel("암호문구", { exact: true }).fill(typed);
  await dialog.getByLabel("암호문구", { exact: true }).press("Enter");
}

async function writePage(page: Page) {
  await page.getByRole("button", { name: "첫 노트 만들기" }).click();
  await page.getByRole("button", { name: "새 노트 메뉴" }).click();
  await page.getByRole("menuitem", { name: "이름 바꾸기" }).click();
  await page.getByLabel("새 이름").fill("일기장");
  await page.getByLabel("새 이름").press("Enter");
  await page.getByRole("button", { name: "새 페이지" }).click();
  await page.getByLabel("제목").fill(title);
  await page.getByLabel("본문").fill(body);
  await page.getByText("저장됨").waitFor();
}

describe("lock controls in the workspace", () => {
  it("locks a page, shows its sheet, opens it, and a locked note hides its titles", async () => {
    const page = await workspacePage();
    await writePage(page);
    await page.locator(".page-card", { hasText: title }).waitFor();
    await shootBothThemes(page, "workspace");
    expect(await englishTexts(page)).toEqual([]);

    const lockButton = page.getByRole("button", { name: "글 잠그기" });
    expect(await lockButton.getAttribute("aria-pressed")).toBe("false");
    await lockButton.click();
    const lockDialog = page.getByRole("dialog", { name: "이 글을 잠급니다" });
    expect(await lockDialog.locator(".modal__warn").innerText()).toContain(
      "암호문구를 잊으면 이 글은 아무도 열지 못합니다 — 저도, 복구키도.",
    );
    await shootBothThemes(page, "page-lock-dialog");
    expect(await englishTexts(page)).toEqual([]);
    await answer(page, "이 글을 잠급니다", "다른 암호문구");
    await lockDialog.getByText("암호문구가 맞지 않습니다.").waitFor();
    await answer(page, "이 글을 잠급니다", passphrase);
    await lockDialog.waitFor({ state: "detached" });

    const sealedButton = page.getByRole("button", { name: "잠긴 글 열기" });
    expect(await sealedButton.getAttribute("aria-pressed")).toBe("true");
    expect(await sealedButton.getAttribute("class")).toContain(
      "icon-btn--locked",
    );
    await page.getByRole("heading", { name: "잠긴 글입니다" }).waitFor();
    expect(await page.getByLabel("본문").isVisible()).toBe(false);
    expect(await page.getByLabel("제목").inputValue()).toBe(title);
    expect(await page.getByText(body).count()).toBe(0);
    await page
      .locator(".page-card", { hasText: title })
      .getByLabel("잠긴 글")
      .waitFor();
    await shootBothThemes(page, "page-sealed");
    expect(await englishTexts(page)).toEqual([]);

    await page.getByRole("button", { name: "암호문구로 열기" }).click();
    await answer(page, "잠긴 글 열기", passphrase);
    await page.getByRole("button", { name: "자물쇠 떼기" }).waitFor();
    expect(await page.getByLabel("본문").inputValue()).toBe(body);

    await page.getByRole("button", { name: "일기장 메뉴" }).click();
    await page.getByRole("menuitem", { name: "노트 잠그기" }).click();
    await answer(page, "이 노트를 잠급니다", passphrase);
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await page.locator(".locked-sheet--pane").waitFor();
    expect(await page.getByText(title).count()).toBe(0);
    expect(await page.getByLabel("제목").count()).toBe(0);
    expect(
      await page.getByRole("button", { name: "잠긴 노트 열기" }).count(),
    ).toBe(2);
    await shootBothThemes(page, "note-sealed");
    expect(await englishTexts(page)).toEqual([]);

    await page
      .locator(".locked-sheet--pane")
      .getByRole("button", { name: "암호문구로 열기" })
      .click();
    await answer(page, "잠긴 노트 열기", passphrase);
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await page.locator(".page-card", { hasText: title }).waitFor();
    // Syncing between the lock actions made no conflict copy on this one device.
    expect(await page.locator(".page-card").allInnerTexts()).toEqual([title]);
    expect(await page.getByLabel("본문").inputValue()).toBe(body);
    // The open dialog kept its meaning while its own success opened the note.
    expect(await titlesSeen(page)).not.toContain("노트 자물쇠를 뗍니다");
    expect(
      await page
        .getByRole("button", { name: "노트 자물쇠 떼기" })
        .first()
        .isVisible(),
    ).toBe(true);
    await page.close();
  });
});

describe("pages and the trash", () => {
  it("a written page goes to the trash and comes back", async () => {
    const page = await workspacePage();
    await writePage(page);
    await page.getByRole("button", { name: "휴지통으로" }).click();
    await expect.poll(() => lastToast(page)).toBe("휴지통으로 옮겼습니다.");
    expect(await page.locator(".page-card").count()).toBe(0);
    await page.locator(".tree-row__open", { hasText: "휴지통" }).click();
    await page.locator(".page-card", { hasText: title }).click();
    expect(await page.getByRole("button", { name: "글 잠그기" }).count()).toBe(
      0,
    );
    await page.getByRole("button", { name: "되살리기" }).click();
    await page.locator(".tree-row__open", { hasText: "일기장" }).click();
    await page.locator(".page-card", { hasText: title }).click();
    expect(await page.getByLabel("본문").inputValue()).toBe(body);
    await page.close();
  });

  it("an empty page's entry says it deletes for good, and does; once written it says the trash", async () => {
    const page = await workspacePage();
    await page.getByRole("button", { name: "첫 노트 만들기" }).click();
    await page.getByRole("button", { name: "새 페이지" }).click();
    const forGood = page.getByRole("button", { name: "영구 삭제" });
    await forGood.waitFor();
    await page.getByLabel("본문").fill("한 마디");
    await page.getByRole("button", { name: "휴지통으로" }).waitFor();
    expect(await forGood.count()).toBe(0);
    await page.getByLabel("본문").fill("  ");
    await forGood.click();
    await page.locator(".page-card").waitFor({ state: "detached" });
    await page.locator(".tree-row__open", { hasText: "휴지통" }).click();
    await page.getByText("휴지통이 비었습니다.").waitFor();
    await page.close();
  });

  it("a trashed note is listed in the trash, read only, and comes back with its pages", async () => {
    const page = await workspacePage();
    await writePage(page);
    await page.getByRole("button", { name: "일기장 메뉴" }).click();
    await page.getByRole("menuitem", { name: "휴지통으로" }).click();
    await page.locator(".tree-row__open", { hasText: "일기장" }).waitFor({
      state: "detached",
    });
    await page.locator(".tree-row__open", { hasText: "휴지통" }).click();
    await page.locator(".page-card", { hasText: "일기장" }).click();
    await page.locator(".page-card", { hasText: title }).click();
    expect(await page.getByLabel("본문").inputValue()).toBe(body);
    expect(await page.getByLabel("본문").getAttribute("readonly")).toBe("");
    expect(await page.getByRole("button", { name: "새 페이지" }).count()).toBe(
      0,
    );
    await page.getByRole("button", { name: "되살리기" }).click();
    await page.locator(".tree-row__open", { hasText: "일기장" }).click();
    await page.locator(".page-card", { hasText: title }).click();
    expect(await page.getByLabel("본문").getAttribute("readonly")).toBeNull();
    await page.locator(".tree-row__open", { hasText: "휴지통" }).click();
    await page.getByText("휴지통이 비었습니다.").waitFor();
    await page.close();
  });
});

describe("settings", () => {
  it("changes the passphrase, reissues the code, rotates the key and keeps the remember choice", async () => {
    const page = await workspacePage();
    await page.getByRole("button", { name: "설정" }).click();
    const settings = page.getByRole("dialog", { name: "설정" });
    await settings
      .getByText("서버에는 제목도 본문도 남지 않습니다", { exact: false })
      .waitFor();
    await shootBothThemes(page, "settings");
    expect(await englishTexts(page)).toEqual([]);

    await settings.getByRole("button", { name: "암호문구 바꾸기" }).click();
    const change = page.getByRole("dialog", { name: "암호문구 바꾸기" });
    await shootBothThemes(page, "vault-change");
    expect(await englishTexts(page)).toEqual([]);
    const newPassphrase = "새로 정한 암호문구";
    await change.getByLabel("지금 암호문구").fill("틀린 암호문구");
    await change.getByLabel("새 암호문구", { exact: true }).fill(newPassphrase);
    await change.getByLabel("새 암호문구 다시").fill(newPassphrase);
    await change.getByRole("button", { name: "바꾸기" }).click();
    await change.getByText("지금 암호문구가 맞지 않습니다.").waitFor();
    await change.getByLabel("지금 암호문구").fill(passphrase);
    await change.getByRole("button", { name: "바꾸기" }).click();
    await settings.waitFor();
    expect(await lastToast(page)).toBe("암호문구를 바꿨습니다.");

    await settings.getByRole("button", { name: "복구키 새로 내기" }).click();
    await shootBothThemes(page, "vault-reissue");
    expect(await englishTexts(page)).toEqual([]);
    await page.getByRole("button", { name: "새 복구키 만들기" }).click();
    await page
      .getByRole("dialog", { name: "새 복구키 — 지금 적어 두세요" })
      .waitFor();
    await page.getByLabel("적어 두었습니다.", { exact: false }).check();
    await page.getByRole("button", { name: "닫기" }).click();
    await settings.waitFor();

    await settings.getByRole("button", { name: "열쇠 갈기" }).click();
    const rotate = page.getByRole("dialog", { name: "암호화 열쇠 갈기" });
    await shootBothThemes(page, "vault-rotate");
    expect(await englishTexts(page)).toEqual([]);
    await rotate.getByLabel("지금 암호문구").fill(passphrase);
    await rotate.getByRole("button", { name: "열쇠 갈기" }).click();
    await rotate.getByText("암호문구가 맞지 않습니다.").waitFor();
    await rotate.getByLabel("지금 암호문구").fill(newPassphrase);
    await rotate.getByRole("button", { name: "열쇠 갈기" }).click();
    await page
      .getByRole("dialog", { name: "새 복구키 — 지금 적어 두세요" })
      .waitFor();
    await page.getByLabel("적어 두었습니다.", { exact: false }).check();
    await page.getByRole("button", { name: "닫기" }).click();

    const remember = settings.getByLabel("열 때마다 암호문구 묻지 않기");
    await expect.poll(() => remember.isChecked()).toBe(true);
    await remember.uncheck();
    await expect
      .poll(() => lastToast(page))
      .toBe(
        "다음부터 열 때 암호문구를 묻습니다. 이 기기에 둔 열쇠는 지웠습니다.",
      );
    expect(await remember.isChecked()).toBe(false);

    await settings.getByRole("button", { name: "이 기기 잠그기" }).click();
    await settings.getByText("이 기기에는 열쇠가 없습니다.").waitFor();
    expect(
      await settings.getByRole("button", { name: "열쇠 갈기" }).count(),
    ).toBe(0);
    await page.close();
  });
});

describe("desktop rows of the settings", () => {
  it("show only with the host's bridge, and hand the choices to it", async () => {
    const page = await workspacePage();
    const settings = page.getByRole("dialog", { name: "설정" });
    await page.getByRole("button", { name: "설정" }).click();
    await settings.getByText("서버 암호화").waitFor();
    expect(
      await settings.getByRole("heading", { name: "데스크톱" }).count(),
    ).toBe(0);
    await page.keyboard.press("Escape");

    await page.evaluate(() => {
      const scope = globalThis as unknown as Scope;
      scope.hostCalls = scope.modules.scenes.installDesktopBridge();
    });
    await page.getByRole("button", { name: "설정" }).click();
    const tray = settings.getByLabel("창을 닫으면 트레이로 숨기기");
    const login = settings.getByLabel("로그인할 때 Tavrel 시작하기");
    expect(await tray.isChecked()).toBe(true);
    await expect.poll(() => login.isEnabled()).toBe(true);
    expect(await login.isChecked()).toBe(false);
    await tray.uncheck();
    await login.check();
    expect(
      await page.evaluate(() => (globalThis as unknown as Scope).hostCalls),
    ).toEqual(["closeToTray:false", "autostart:true"]);
    await page.close();
  });
});

describe("long lists draw what is on screen", () => {
  const counts = { pages: 3_000, trashed: 1_500, notes: 300 };
  /** Far fewer than the rows listed: about a screenful and a few either side. */
  const screenful = 40;

  async function libraryPage() {
    const page = await workspacePage();
    const library = await page.evaluate(
      (c) => (globalThis as unknown as Scope).modules.scenes.seedLibrary(c),
      counts,
    );
    await page.locator(".tree-row__open", { hasText: "큰 노트" }).click();
    await page.locator(".page-card", { hasText: "페이지 0000" }).waitFor();
    return { page, library };
  }

  const cardTitles = (page: Page) =>
    page.locator(".page-list .page-card__title").allInnerTexts();
  const scrollTo = (page: Page, list: string, end: "top" | "bottom") =>
    page.evaluate(
      ([selector, to]) => {
        const box = document.querySelector(selector!)!.parentElement!;
        box.scrollTop = to === "top" ? 0 : box.scrollHeight;
      },
      [list, end],
    );

  it("lists the first cards of a note of thousands, later ones on scrolling, and the tree and trash likewise", async () => {
    const { page } = await libraryPage();
    const first = await cardTitles(page);
    expect(first.length).toBeGreaterThan(5);
    expect(first.length).toBeLessThan(screenful);
    expect(first.slice(0, 3)).toEqual([
      "페이지 0000",
      "페이지 0001",
      "페이지 0002",
    ]);

    await scrollTo(page, ".page-list", "bottom");
    await page.locator(".page-card", { hasText: "페이지 2999" }).waitFor();
    await page
      .locator(".page-card", { hasText: "페이지 0000" })
      .waitFor({ state: "detached" });
    expect((await cardTitles(page)).length).toBeLessThan(screenful);

    expect(await page.locator(".tree-row").count()).toBeLessThan(screenful);
    await scrollTo(page, ".tree.windowed-list", "bottom");
    await page.locator(".tree-row__open", { hasText: "노트 0299" }).click();
    await page.getByText("아직 페이지가 없습니다.").waitFor();

    await page.locator(".tree-row__open", { hasText: "휴지통" }).click();
    await page
      .locator(".page-card", { hasText: "버린 페이지" })
      .first()
      .waitFor();
    expect((await cardTitles(page)).length).toBeLessThan(screenful);

    // Back in the long note, the list starts from its top again.
    await scrollTo(page, ".tree.windowed-list", "top");
    await page.locator(".tree-row__open", { hasText: "큰 노트" }).click();
    await page.locator(".page-card", { hasText: "페이지 0000" }).waitFor();
    await page.close();
  });

  it("a page changed by a pull changes its card alone; the other cards stay as they were", async () => {
    const { page, library } = await libraryPage();
    const changedId = library.pageIds[2]!;
    await page.evaluate(() => {
      const scope = globalThis as unknown as Scope & {
        cardsBefore: Element[];
        mutated: Node[];
      };
      scope.cardsBefore = [
        ...document.querySelectorAll(".page-list .page-card"),
      ];
      scope.mutated = [];
      new MutationObserver((records) => {
        for (const record of records) scope.mutated.push(record.target);
      }).observe(document.querySelector(".page-list")!, {
        subtree: true,
        childList: true,
        characterData: true,
        attributes: true,
      });
    });
    await page.evaluate(
      (id) =>
        (globalThis as unknown as Scope).modules.scenes.changeAsIfPulled(
          id,
          "다른 기기에서 고친 제목",
        ),
      changedId,
    );
    await page
      .locator(".page-card", { hasText: "다른 기기에서 고친 제목" })
      .waitFor();
    const outcome = await page.evaluate(() => {
      const scope = globalThis as unknown as {
        cardsBefore: Element[];
        mutated: Node[];
      };
      const after = [...document.querySelectorAll(".page-list .page-card")];
      const changed = after[2]!;
      return {
        sameCards: after.every((card, i) => card === scope.cardsBefore[i]),
        outside: scope.mutated.filter((node) => !changed.contains(node)).length,
      };
    });
    expect(outcome).toEqual({ sameCards: true, outside: 0 });
    await page.close();
  });

  it("the keys move between cards, reach rows not drawn, and keep the focused card while scrolled away", async () => {
    const { page } = await libraryPage();
    const focusedTitle = () =>
      page.evaluate(
        () =>
          document.activeElement?.querySelector(".page-card__title")
            ?.textContent ?? null,
      );
    await page.locator(".page-card", { hasText: "페이지 0000" }).focus();
    await page.keyboard.press("ArrowDown");
    expect(await focusedTitle()).toBe("페이지 0001");
    await page.keyboard.press("End");
    await expect.poll(focusedTitle).toBe("페이지 2999");
    await page.keyboard.press("Enter");
    await expect
      .poll(() => page.getByLabel("제목").inputValue())
      .toBe("페이지 2999");
    await page.locator(".page-card", { hasText: "페이지 2999" }).focus();
    await page.keyboard.press("ArrowUp");
    expect(await focusedTitle()).toBe("페이지 2998");
    await page.keyboard.press("Home");
    await expect.poll(focusedTitle).toBe("페이지 0000");

    // Scrolled far away, the focused card is still there and still focused.
    await scrollTo(page, ".page-list", "bottom");
    await page.locator(".page-card", { hasText: "페이지 2999" }).waitFor();
    expect(await focusedTitle()).toBe("페이지 0000");
    await page.keyboard.press("ArrowDown");
    await expect.poll(focusedTitle).toBe("페이지 0001");
    await page.close();
  });
});
