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
let settle: (bridge: DesktopBridge | null) => void = () => {};
const settled = new Promise<DesktopBridge | null>((resolve) => {
  settle = resolve;
});

/** Filled once, when the host's page interfaces have loaded; never cleared. */
export function setDesktopBridge(bridge: DesktopBridge): void {
  installedBridge = bridge;
  settle(bridge);
}

/** The installation ended without a bridge: outside the host, or it failed. */
export function settleWithoutDesktopBridge(): void {
  settle(installedBridge);
}

export function getDesktopBridge(): DesktopBridge | null {
  return installedBridge;
}

/**
 * The bridge once its installation has ended, or null when it ended without
 * one; pending while the installation runs.
 */
export function whenDesktopBridgeSettled(): Promise<DesktopBridge | null> {
  return settled;
}
