// The small things a user meets on the screens, in Chromium: where the cursor goes after "새 페이지",
// buttons that end the dialogs, bold Hangul and emoji as drawn, the recovery code's line breaks and
// how the screens name the product.
import type { Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startSceneServers, type SceneServers } from "./screens/scenePage.ts";
import {
  artifactsDir,
  englishTexts,
  shootBothThemes,
} from "./screens/shots.ts";

type Scenes = typeof import("./screens/scenes.tsx");
type Scope = { modules: { scenes: Scenes } };

let servers: SceneServers;
beforeAll(async () => {
  servers = await startSceneServers();
});
afterAll(() => servers?.close());

const passphrase = "화면 손질 암호문구";

/** Signed in with the vault set up and the workspace shown. */
async function workspacePage(): Promise<Page> {
  const page = await servers.signedInPage();
  await page.evaluate(async (p) => {
    const { scenes } = (globalThis as unknown as Scope).modules;
    await scenes.useAppStore.getState().enableEncryption(p, true, false);
    scenes.mountWorkspace();
  }, passphrase);
  return page;
}

async function newNamedNote(page: Page, name: string) {
  await page.getByRole("button", { name: "첫 노트 만들기" }).click();
  await renameNote(page, "새 노트", name);
}

async function renameNote(page: Page, from: string, to: string) {
  await page.getByRole("button", { name: `${from} 메뉴` }).click();
  await page.getByRole("menuitem", { name: "이름 바꾸기" }).click();
  await page.getByLabel("새 이름").fill(to);
  await page.getByLabel("새 이름").press("Enter");
  await page.locator(".pane-head__title", { hasText: to }).waitFor();
}

const focusedLabel = (page: Page) =>
  page.evaluate(() => document.activeElement?.getAttribute("aria-label"));

type Rgb = [number, number, number];

/** Decodes an element's screenshot in the page and gives its pixels. */
async function pixelsOf(page: Page, shot: Buffer): Promise<Rgb[]> {
  return page.evaluate(async (base64) => {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(
      new Blob([bytes], { type: "image/png" }),
    );
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const context = canvas.getContext("2d")!;
    context.drawImage(bitmap, 0, 0);
    const { data } = context.getImageData(0, 0, bitmap.width, bitmap.height);
    const pixels: Array<[number, number, number]> = [];
    for (let i = 0; i < data.length; i += 4)
      pixels.push([data[i]!, data[i + 1]!, data[i + 2]!]);
    return pixels;
  }, shot.toString("base64"));
}

/**
 * The ink of text on a plain background (its commonest shade): how far each pixel is from that
 * shade, added up, so that thicker strokes weigh more whatever their antialiasing.
 */
function inkOf(pixels: Rgb[]): number {
  const shades = pixels.map(
    ([r, g, b]) => (r * 299 + g * 587 + b * 114) / 1000,
  );
  const counts = new Map<number, number>();
  for (const shade of shades)
    counts.set(Math.round(shade), (counts.get(Math.round(shade)) ?? 0) + 1);
  const [background = 0] = [...counts]
    .sort((a, b) => b[1] - a[1])
    .map(([shade]) => shade);
  return shades.reduce(
    (ink, shade) => ink + Math.abs(shade - background) / 255,
    0,
  );
}

interface DrawnFace {
  family: string;
  face: string;
  glyphs: number;
}

/** The faces Chromium drew the element's text with. */
async function facesOf(page: Page, selector: string): Promise<DrawnFace[]> {
  const cdp = await page.context().newCDPSession(page);
  const { root } = await cdp.send("DOM.getDocument");
  const { nodeId } = await cdp.send("DOM.querySelector", {
    nodeId: root.nodeId,
    selector,
  });
  await cdp.send("CSS.enable");
  const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
  await cdp.detach();
  return fonts.map((font) => ({
    family: font.familyName,
    face: font.postScriptName,
    glyphs: font.glyphCount,
  }));
}

/** Pixels of strong colour: a colour emoji has many, a grey text or an empty box none. */
const colouredPixels = (pixels: Rgb[]) =>
  pixels.filter((rgb) => Math.max(...rgb) - Math.min(...rgb) > 100).length;

async function shootInLightTheme(
  page: Page,
  element: Locator,
  name: string,
): Promise<Buffer> {
  await page.evaluate(() => {
    document.documentElement.dataset.theme = "light";
  });
  const shot = await element.screenshot({
    path: `${artifactsDir}${name}.png`,
  });
  await page.evaluate(() => {
    delete document.documentElement.dataset.theme;
  });
  return shot;
}

/**
 * Where a dialog's closing row sits: how far its primary button stands from the right end of the
 * dialog's body, and the buttons of its row in order.
 */
const closingRow = (dialog: Locator) =>
  dialog.evaluate((modal) => {
    const body = modal.querySelector(".modal__body")!.getBoundingClientRect();
    const primaries = modal.querySelectorAll(".btn--primary");
    const primary = primaries[primaries.length - 1]!;
    return {
      fromRight: Math.round(body.right - primary.getBoundingClientRect().right),
      order: [...primary.parentElement!.children].map((b) => b.textContent),
    };
  });

describe("a new page", () => {
  it("takes what is typed next into its title, each time", async () => {
    const page = await workspacePage();
    await newNamedNote(page, "받아 적기");
    for (const title of ["첫 장의 제목", "둘째 장의 제목"]) {
      await page.getByRole("button", { name: "새 페이지" }).click();
      await expect.poll(() => focusedLabel(page)).toBe("제목");
      await page.keyboard.type(title);
      expect(await page.getByLabel("제목").inputValue()).toBe(title);
      await page.locator(".page-card", { hasText: title }).waitFor();
    }
    await page.getByText("저장됨").waitFor();
    expect(await page.locator(".page-card__title").allInnerTexts()).toEqual(
      expect.arrayContaining(["첫 장의 제목", "둘째 장의 제목"]),
    );
    await shootBothThemes(page, "new-page-title");
    await page.close();
  });
});

describe("dialogs opened from the settings", () => {
  it("a double click on the gear opens the settings, and only a click on the backdrop itself closes them", async () => {
    const page = await workspacePage();
    const settings = page.getByRole("dialog", { name: "설정" });
    await page.getByRole("button", { name: "설정" }).dblclick();
    await settings.getByText("서버 암호화").waitFor();
    const rendered = () =>
      page.evaluate(
        () => new Promise((done) => requestAnimationFrame(() => done(null))),
      );
    await rendered();
    expect(await settings.count()).toBe(1);

    const title = await settings
      .getByText("설정", { exact: true })
      .boundingBox();
    const drags: Array<[string, [number, number], [number, number]]> = [
      [
        "from the dialog onto the backdrop",
        [title!.x + 5, title!.y + 5],
        [5, 5],
      ],
      [
        "from the backdrop into the dialog",
        [5, 5],
        [title!.x + 5, title!.y + 5],
      ],
    ];
    for (const [what, from, to] of drags) {
      await page.mouse.move(...from);
      await page.mouse.down();
      await page.mouse.move(...to);
      await page.mouse.up();
      await rendered();
      expect({ what, open: await settings.count() }).toEqual({ what, open: 1 });
    }
    await page.mouse.click(5, 5);
    await settings.waitFor({ state: "detached" });
    await page.close();
  });

  it("the settings close with their own button, and each vault change can be cancelled", async () => {
    const page = await workspacePage();
    const settings = page.getByRole("dialog", { name: "설정" });
    await page.getByRole("button", { name: "설정" }).click();
    await settings.getByText("서버 암호화").waitFor();
    await shootBothThemes(page, "settings-close-button");
    expect(await englishTexts(page)).toEqual([]);
    await settings.getByRole("button", { name: "닫기" }).click();
    await settings.waitFor({ state: "detached" });

    await page.getByRole("button", { name: "설정" }).click();
    const changes: Array<[string, string, string, string]> = [
      ["암호문구 바꾸기", "암호문구 바꾸기", "바꾸기", "vault-change-cancel"],
      [
        "복구키 새로 내기",
        "복구키 새로 내기",
        "새 복구키 만들기",
        "vault-reissue-cancel",
      ],
      ["열쇠 갈기", "암호화 열쇠 갈기", "열쇠 갈기", "vault-rotate-cancel"],
    ];
    for (const [button, title, action, shot] of changes) {
      await settings.getByRole("button", { name: button }).click();
      const dialog = page.getByRole("dialog", { name: title });
      await dialog.waitFor();
      // Cancel, then the action, at the right end, as in every other dialog.
      expect(await closingRow(dialog)).toEqual({
        fromRight: 0,
        order: ["취소", action],
      });
      await shootBothThemes(page, shot);
      await dialog.getByRole("button", { name: "취소" }).click();
      await settings.waitFor();
      expect(await page.getByRole("dialog", { name: title }).count()).toBe(0);
    }
    // Cancelling changed nothing: the vault is open as before.
    expect(
      await page.evaluate(
        () =>
          (globalThis as unknown as Scope).modules.scenes.useAppStore.getState()
            .vaultStatus,
      ),
    ).toBe("open");
    await page.close();
  });
});

describe("a narrow window", () => {
  it("keeps the editor wide enough to write in, with the tree and the page list in reach", async () => {
    const page = await workspacePage();
    await newNamedNote(page, "좁은 창");
    await page.getByRole("button", { name: "새 페이지" }).click();
    await expect.poll(() => focusedLabel(page)).toBe("제목");
    const body = page.getByLabel("본문");
    const sizes: Array<[number, number]> = [
      [420, 760],
      [360, 480],
    ];
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      const text = `${width}px 폭에서 적은 글`;
      await body.click();
      await page.keyboard.type(text);
      expect(await body.inputValue()).toContain(text);
      const editor = await body.boundingBox();
      expect({ width, editor: editor!.width >= width * 0.75 }).toEqual({
        width,
        editor: true,
      });
      // Each part, brought into view, is on screen whole and not covered or cut off.
      const parts: Array<[string, Locator]> = [
        ["body", body],
        ["tree", page.locator(".tree-row__open", { hasText: "좁은 창" })],
        ["card", page.locator(".page-card").first()],
        ["gear", page.getByRole("button", { name: "설정" })],
      ];
      for (const [name, part] of parts) {
        await part.scrollIntoViewIfNeeded();
        const shown = await part.evaluate((element) => {
          const box = element.getBoundingClientRect();
          const hit = document.elementFromPoint(
            box.x + box.width / 2,
            box.y + box.height / 2,
          );
          return (
            box.left >= 0 &&
            box.right <= innerWidth &&
            box.top >= 0 &&
            box.bottom <= innerHeight &&
            element.contains(hit)
          );
        });
        expect({ width, name, shown }).toEqual({ width, name, shown: true });
      }
      await page.getByRole("button", { name: "설정" }).click();
      await page
        .getByRole("dialog", { name: "설정" })
        .getByRole("button", { name: "닫기" })
        .click();
      await page.getByText("저장됨").waitFor();
      await shootBothThemes(page, `narrow-window-${width}`);
    }
    await page.close();
  });
});

describe("closing buttons", () => {
  it("stand at the right end of every vault dialog and of the recovery sheet", async () => {
    const page = await servers.signedInPage();
    const dialogs: Array<[string, string, string[]]> = [
      ["enable", "암호문구 정하기", ["시작하기"]],
      ["unlock", "이 기기 잠금 풀기", ["암호문구를 잊었습니다", "잠금 풀기"]],
    ];
    for (const [mode, title, order] of dialogs) {
      await page.evaluate(
        (m) =>
          (globalThis as unknown as Scope).modules.scenes.mountVaultDialog(
            m as "enable",
          ),
        mode,
      );
      const dialog = page.getByRole("dialog", { name: title });
      await dialog.waitFor();
      expect({ mode, ...(await closingRow(dialog)) }).toEqual({
        mode,
        fromRight: 0,
        order,
      });
      await shootBothThemes(page, `vault-${mode}-buttons`);
    }
    await page.evaluate(() =>
      (globalThis as unknown as Scope).modules.scenes.mountRecoverySheet(
        "2QX4-3ABC-4DEF-5GHJ-6KLM-7NPQ-2RST-3UVW",
      ),
    );
    const sheet = page.getByRole("dialog", {
      name: "복구키 — 지금 적어 두세요",
    });
    await sheet.waitFor();
    expect(await closingRow(sheet)).toEqual({ fromRight: 0, order: ["닫기"] });
    await shootBothThemes(page, "recovery-sheet-buttons");
    await page.close();
  });
});

describe("fonts", () => {
  it("draws a bold Hangul card title heavier than the same title at regular weight", async () => {
    const page = await workspacePage();
    await newNamedNote(page, "글꼴 노트");
    const title = "굵은 한글 제목";
    await page.getByRole("button", { name: "새 페이지" }).click();
    await page.getByLabel("제목").fill(title);
    const cardTitle = page.locator(".page-card__title", { hasText: title });
    await cardTitle.waitFor();
    await page.mouse.move(1, 1);
    await shootBothThemes(page, "bold-hangul-card");

    expect(
      await cardTitle.evaluate((e) => getComputedStyle(e).fontWeight),
    ).toBe("600");
    // Every syllable comes from a Korean family the stack names, in a bold face of its own rather
    // than from whatever the system falls back to, perhaps a regular face thickened or not at all.
    const named = await cardTitle.evaluate((e) =>
      getComputedStyle(e)
        .fontFamily.split(",")
        .map((name) => name.trim().replace(/^"|"$/g, "")),
    );
    const faces = await facesOf(page, ".page-card__title");
    expect(faces.filter(({ face }) => !/Bold/.test(face))).toEqual([]);
    const syllables = title.replace(/[^가-힣]/g, "").length;
    expect(
      faces
        .filter(({ family }) => named.includes(family))
        .reduce((sum, { glyphs }) => sum + glyphs, 0),
    ).toBeGreaterThanOrEqual(syllables);
    const bold = inkOf(
      await pixelsOf(
        page,
        await shootInLightTheme(page, cardTitle, "bold-hangul-title-bold"),
      ),
    );
    await cardTitle.evaluate((e) => {
      (e as HTMLElement).style.fontWeight = "400";
    });
    const regular = inkOf(
      await pixelsOf(
        page,
        await shootInLightTheme(page, cardTitle, "bold-hangul-title-regular"),
      ),
    );
    expect(regular).toBeGreaterThan(0);
    expect(bold / regular).toBeGreaterThan(1.3);
    await page.close();
  });

  it("draws emoji in a note's name in colour, and its letters and digits as before", async () => {
    const page = await workspacePage();
    // 😀 is one the system's text font draws in black and white of its own.
    const cases: Array<[string, string]> = [
      ["🍎 사과 노트", "emoji-name"],
      ["😀 Smile 2024", "emoji-smile-name"],
    ];
    let named = "새 노트";
    await page.getByRole("button", { name: "첫 노트 만들기" }).click();
    for (const [name, shot] of cases) {
      await renameNote(page, named, name);
      named = name;
      const heading = page.locator(".pane-head__title", { hasText: name });
      await shootBothThemes(page, shot);
      const coloured = colouredPixels(
        await pixelsOf(
          page,
          await shootInLightTheme(page, heading, `${shot}-heading`),
        ),
      );
      expect({ name, coloured: coloured > 20 }).toEqual({
        name,
        coloured: true,
      });
    }
    // The emoji from the colour font; the rest from the faces the same text takes without it.
    const faces = await facesOf(page, "h2.pane-head__title");
    await page.locator("h2.pane-head__title").evaluate((e) => {
      (e as HTMLElement).textContent = "Smile 2024";
    });
    const colourFont = ({ family }: DrawnFace) => family === "Noto Color Emoji";
    expect(faces.filter(colourFont)).toEqual([
      { family: "Noto Color Emoji", face: "NotoColorEmoji", glyphs: 1 },
    ]);
    const facesOnly = (drawn: DrawnFace[]) =>
      drawn.map(({ family, face }) => ({ family, face }));
    // Asked again until the new text is laid out.
    await expect
      .poll(async () => facesOnly(await facesOf(page, "h2.pane-head__title")))
      .toEqual(facesOnly(faces.filter((f) => !colourFont(f))));
    await page.close();
  });
});

describe("the recovery code", () => {
  // Groups that start with a digit: some engines give such text no break after a dash.
  const code = "2QX4-3ABC-4DEF-5GHJ-6KLM-7NPQ-2RST-3UVW";

  /** The shown code, line by line as it is laid out. */
  const shownLines = (page: Page) =>
    page.locator(".vault-recovery").evaluate((box) => {
      const lines: string[] = [];
      let lastTop: number | null = null;
      const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const text = node.textContent ?? "";
        for (let i = 0; i < text.length; i++) {
          const range = document.createRange();
          range.setStart(node, i);
          range.setEnd(node, i + 1);
          const top = Math.round(range.getBoundingClientRect().top);
          if (top !== lastTop) lines.push("");
          lines[lines.length - 1] += text.charAt(i);
          lastTop = top;
        }
      }
      return lines;
    });

  it("breaks only between groups, however narrow its box, and reads as the code", async () => {
    const page = await servers.signedInPage();
    await page.evaluate((c) => {
      (globalThis as unknown as Scope).modules.scenes.mountRecoverySheet(c);
    }, code);
    const box = page.locator(".vault-recovery");
    await box.waitFor();
    expect(await box.textContent()).toBe(code);

    const wholeGroups = /^(?:[A-Z2-7]{4}-?)+$/;
    const layouts: Array<[string, () => Promise<void>]> = [
      ["wide", () => page.setViewportSize({ width: 1100, height: 760 })],
      ["narrow", () => page.setViewportSize({ width: 360, height: 760 })],
      // The narrowest the box can be made: every place the text may break is taken.
      [
        "min-content",
        () =>
          box.evaluate((e) => {
            (e as HTMLElement).style.width = "min-content";
          }),
      ],
    ];
    const linesIn: Record<string, string[]> = {};
    for (const [layout, apply] of layouts) {
      await apply();
      const lines = await shownLines(page);
      expect(lines.join("")).toBe(code);
      expect({
        layout,
        split: lines.filter((l) => !wholeGroups.test(l)),
      }).toEqual({ layout, split: [] });
      linesIn[layout] = lines;
      if (layout === "narrow")
        await shootBothThemes(page, "recovery-code-narrow");
    }
    expect(linesIn.wide!.length).toBeLessThanOrEqual(2);
    expect(linesIn["min-content"]).toEqual(
      code
        .split("-")
        .map((group, i, all) => (i < all.length - 1 ? `${group}-` : group)),
    );

    await box.click();
    expect(await page.evaluate(() => String(window.getSelection()))).toBe(code);
    await page.close();
  });
});

describe("the product's name", () => {
  /** The particles after "Tavrel" in what the user reads. */
  const particles = async (page: Page) =>
    (await page.locator("body").innerText()).match(
      /(?<=Tavrel )[가-힣](?=\s)/g,
    ) ?? [];

  it("takes 는, 가 and 를 on every screen", async () => {
    const page = await servers.signedInPage();
    await page.evaluate(() =>
      (globalThis as unknown as Scope).modules.scenes.mountTabGate(),
    );
    const gate = page.getByRole("dialog", {
      name: "다른 탭에서 열려 있습니다",
    });
    await gate.waitFor();
    expect(await gate.locator(".modal__description").innerText()).toBe(
      "Tavrel 는 한 번에 한 탭에서 씁니다. 두 탭에서 고치면 서로의 글을 덮어쓰기 때문입니다. 다른 탭을 닫으면 여기서 이어집니다.",
    );
    await shootBothThemes(page, "tab-gate");
    const seen: string[] = await particles(page);

    await page.evaluate(() =>
      (globalThis as unknown as Scope).modules.scenes.mountVaultDialog(
        "enable",
      ),
    );
    await page.getByRole("dialog", { name: "암호문구 정하기" }).waitFor();
    seen.push(...(await particles(page)));

    await page.evaluate(() => {
      const { scenes } = (globalThis as unknown as Scope).modules;
      scenes.installDesktopBridge();
      scenes.mountWorkspace();
    });
    await page.getByRole("button", { name: "설정" }).click();
    await page.getByText("창을 닫으면 트레이로 숨기기").waitFor();
    seen.push(...(await particles(page)));

    expect(seen.length).toBeGreaterThanOrEqual(3);
    expect(seen.filter((p) => !["는", "가", "를"].includes(p))).toEqual([]);
    await page.close();
  });
});
