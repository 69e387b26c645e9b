// Opens test pages on the screen scenes. The dev server discovers the screens' packages on their
// first import and re-bundles them, which leaves that first page with two copies of React; one
// throwaway load per server takes that hit.
import type { Page } from "playwright-core";
import { loadModulesInPage, type BrowserHarness } from "../harness.ts";

const warmed = new WeakSet<BrowserHarness>();

export async function openScenePage(harness: BrowserHarness): Promise<Page> {
  if (!warmed.has(harness)) {
    const first = await harness.newPage();
    await loadModulesInPage(first, {
      scenes: "/tests/browser/screens/scenes.tsx",
    });
    await first.waitForTimeout(500);
    await first.context().close();
    warmed.add(harness);
  }
  const page = await harness.newPage();
  await page.setViewportSize({ width: 1100, height: 760 });
  await loadModulesInPage(page, {
    scenes: "/tests/browser/screens/scenes.tsx",
  });
  return page;
}
