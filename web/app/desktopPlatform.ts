// Start-up inside the host: loads its page interfaces, then installs the device-secret provider and the desktop bridge.
import {
  expectDeviceSecretProvider,
  setDeviceSecretProvider,
} from "../vault/deviceSecret.ts";
import { createDesktopBridge } from "./createDesktopBridge.ts";
import {
  setDesktopBridge,
  settleWithoutDesktopBridge,
} from "./desktopBridge.ts";
import { createDesktopSecretProvider } from "./desktopSecretProvider.ts";
import { isDesktopShell } from "./desktopShell.ts";
import { loadHostInterfaces } from "./loadHostInterfaces.ts";

/** Inside the host only: makes the vault wait for the device-secret provider. */
export function expectDesktopSecretProvider(): void {
  if (isDesktopShell()) expectDeviceSecretProvider();
}

/**
 * Inside the host only: loads the host's page interfaces and installs the
 * device-secret provider, then the bridge. When the interfaces cannot be
 * loaded it installs no provider at once, so the vault stops waiting, and
 * fails. Either way, whoever waits for the bridge learns that it settled.
 */
export async function installDesktopPlatform(): Promise<void> {
  if (!isDesktopShell()) {
    settleWithoutDesktopBridge();
    return;
  }
  let host;
  try {
    host = await loadHostInterfaces();
  } catch (error) {
    setDeviceSecretProvider(null);
    settleWithoutDesktopBridge();
    throw error;
  }
  setDeviceSecretProvider(createDesktopSecretProvider(host.call));
  setDesktopBridge(createDesktopBridge(host));
}
