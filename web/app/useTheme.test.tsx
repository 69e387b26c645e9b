// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { expect, it, vi } from "vitest";

(
  globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }
).IS_REACT_ACT_ENVIRONMENT = true;

// The stored mode answers when the test says so.
const storedRead = vi.hoisted(() => {
  let answer: (mode: unknown) => void = () => undefined;
  const promise = new Promise<unknown>((resolve) => (answer = resolve));
  return { promise, answer: (mode: unknown) => answer(mode) };
});
vi.mock("../model/meta.ts", () => ({
  metaKeys: { uiTheme: "ui.theme" },
  getMeta: () => storedRead.promise,
  setMeta: async () => undefined,
}));

const { setThemeMode, useTheme } = await import("./useTheme.ts");

function ThemeProbe() {
  useTheme();
  return null;
}

it("a mode chosen while the stored one is read is not undone when the read answers", async () => {
  window.matchMedia = ((query: string) => ({
    matches: true,
    media: query,
    addEventListener: () => undefined,
    removeEventListener: () => undefined,
  })) as unknown as typeof window.matchMedia;
  const root = createRoot(document.createElement("div"));
  await act(async () => root.render(<ThemeProbe />));
  expect(document.documentElement.dataset.theme).toBe("dark");

  await act(async () => setThemeMode("light"));
  expect(document.documentElement.dataset.theme).toBe("light");

  await act(async () => storedRead.answer("system"));
  expect(document.documentElement.dataset.theme).toBe("light");
  await act(async () => root.unmount());
});
