// The page-wide slot holding the desktop host's bridge; empty outside the host.

export interface DesktopNotice {
  title: string;
  body?: string;
}

export interface DesktopBridge {
  /** True when handed to the host; false when notification permission is refused. */
  notify(notice: DesktopNotice): Promise<boolean>;
  setCloseToTray(on: boolean): Promise<void>;
  isAutostart(): Promise<boolean>;
  setAutostart(on: boolean): Promise<void>;
}

let installedBridge: DesktopBridge | null = null;

/** Filled once, when the host's page interfaces have loaded; never cleared. */
export function setDesktopBridge(bridge: DesktopBridge): void {
  installedBridge = bridge;
}

export function getDesktopBridge(): DesktopBridge | null {
  return installedBridge;
}
