// Screenshots of the screens in both themes, kept as test artefacts, and the check that what the
// user reads is Korean.
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";

export const artifactsDir = fileURLToPath(
  new URL("../../../../build/artifacts/screens/", import.meta.url),
);

/** Saves `<name>-light.png` and `<name>-dark.png` of the page as it is now. */
export async function shootBothThemes(page: Page, name: string): Promise<void> {
  mkdirSync(artifactsDir, { recursive: true });
  for (const theme of ["light", "dark"] as const) {
    await page.evaluate((t) => {
      document.documentElement.dataset.theme = t;
    }, theme);
    await page.screenshot({ path: `${artifactsDir}${name}-${theme}.png` });
  }
  await page.evaluate(() => {
    delete document.documentElement.dataset.theme;
  });
}

// Words the user may meet in Latin letters: the product's name, the account's address, the code.
const allowedLatin =
  /Tavrel|[\w.+-]+@[\w.-]+|\b[A-Z2-7]{4}(?:-[A-Z2-7]{4}){7}\b|X{4}(?:-X{4}){7}/g;

/** The visible texts, labels, tooltips and placeholders that hold a Latin word. */
export async function englishTexts(page: Page): Promise<string[]> {
  const texts = await page.evaluate(() => {
    const found: string[] = [];
    // The recovery code is laid out group by group: it is read whole.
    const codes = new Set<Element>();
    const walker = document.createTreeWalker(
      document.body,
      NodeFilter.SHOW_TEXT,
    );
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const parent = node.parentElement;
      if (!parent || !parent.checkVisibility()) continue;
      if (parent.closest("script, style")) continue;
      const code = parent.closest(".vault-recovery");
      if (code) {
        if (!codes.has(code)) found.push(code.textContent ?? "");
        codes.add(code);
        continue;
      }
      found.push(node.textContent ?? "");
    }
    for (const element of document.body.querySelectorAll("*")) {
      if (!element.checkVisibility()) continue;
      for (const name of ["aria-label", "title", "placeholder"]) {
        const value = element.getAttribute(name);
        if (value) found.push(value);
      }
    }
    return found;
  });
  return texts
    .map((text) => text.replace(allowedLatin, ""))
    .filter((text) => /[A-Za-z]{2,}/.test(text));
}
