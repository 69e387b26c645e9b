// The theme: the user's mode ("system", "light" or "dark") kept under "ui.theme", and the resolved
// theme on the document element's data-theme, where the stylesheet's tokens read it.
import { useEffect, useSyncExternalStore } from "react";
import { create } from "zustand";
import { getMeta, metaKeys, setMeta } from "../model/meta.ts";

export type ThemeMode = "system" | "light" | "dark";
export type ResolvedTheme = "light" | "dark";

const themeModes: readonly ThemeMode[] = ["system", "light", "dark"];
const darkSchemeQuery = "(prefers-color-scheme: dark)";

const useThemeMode = create<{ mode: ThemeMode }>(() => ({ mode: "system" }));
let storedModeRead = false;
// A mode chosen while the stored one is still being read wins over what the read brings back.
let modeChosen = false;

export function resolveTheme(
  mode: ThemeMode,
  systemDark: boolean,
): ResolvedTheme {
  if (mode === "system") return systemDark ? "dark" : "light";
  return mode;
}

function subscribeToSystemScheme(onChange: () => void): () => void {
  const query = window.matchMedia(darkSchemeQuery);
  query.addEventListener("change", onChange);
  return () => query.removeEventListener("change", onChange);
}

const systemPrefersDark = () => window.matchMedia(darkSchemeQuery).matches;

function readStoredMode(): void {
  if (storedModeRead) return;
  storedModeRead = true;
  getMeta<unknown>(metaKeys.uiTheme, "system").then(
    (stored) => {
      if (!modeChosen && themeModes.includes(stored as ThemeMode))
        useThemeMode.setState({ mode: stored as ThemeMode });
    },
    () => undefined,
  );
}

/** Chooses the mode; it shows at once and is stored for the next start. */
export function setThemeMode(mode: ThemeMode): void {
  modeChosen = true;
  useThemeMode.setState({ mode });
  setMeta(metaKeys.uiTheme, mode).catch((error: unknown) => {
    console.warn("[Tavrel] 테마를 저장하지 못했습니다", error);
  });
}

/** The chosen mode and the theme it resolves to; applies the resolved theme to the document. */
export function useTheme(): { mode: ThemeMode; resolved: ResolvedTheme } {
  const mode = useThemeMode((state) => state.mode);
  const systemDark = useSyncExternalStore(
    subscribeToSystemScheme,
    systemPrefersDark,
  );
  const resolved = resolveTheme(mode, systemDark);
  useEffect(readStoredMode, []);
  useEffect(() => {
    document.documentElement.dataset.theme = resolved;
  }, [resolved]);
  return { mode, resolved };
}
