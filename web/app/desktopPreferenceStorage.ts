// The desktop preferences this page keeps in local storage. Writes ignore any
// failure of local storage (private modes, quota): the feature then keeps its
// previous state.

export const closeToTrayStorageKey = "tavrel.desktop.closeToTray";
export const autostartInitStorageKey = "tavrel.desktop.autostartInit";

function readItem(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function writeItem(key: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    // ignored: see above
  }
}

/** Close to tray is on unless the stored choice is exactly "off". */
export function readCloseToTray(): boolean {
  return readItem(closeToTrayStorageKey) !== "off";
}

export function writeCloseToTray(on: boolean): void {
  writeItem(closeToTrayStorageKey, on ? "on" : "off");
}

/** The first-run step of start at login is done, or the user chose in the settings. */
export function isAutostartInitDone(): boolean {
  return readItem(autostartInitStorageKey) === "yes";
}

export function markAutostartInitDone(): void {
  writeItem(autostartInitStorageKey, "yes");
}
