// The desktop choices sent to the host once per start of the page.
import { useEffect, useRef } from "react";
import { whenDesktopBridgeSettled } from "./desktopBridge.ts";
import {
  isAutostartInitDone,
  markAutostartInitDone,
  readCloseToTray,
} from "./desktopPreferenceStorage.ts";

/**
 * After the owner's first mount, inside the host: sends the stored close-to-tray
 * choice, and turns start at login on once, recording that only after the host
 * confirmed, so a failed attempt is retried at the next start of the page.
 * The bridge is installed alongside the first mount, in no set order, so this
 * waits for its installation to end rather than reading the slot once.
 */
export function useDesktopStartup(): void {
  const ran = useRef(false);
  useEffect(() => {
    if (ran.current) return;
    ran.current = true;
    void whenDesktopBridgeSettled().then((bridge) => {
      if (!bridge) return;
      bridge.setCloseToTray(readCloseToTray()).catch(() => {});
      if (!isAutostartInitDone()) {
        bridge.setAutostart(true).then(markAutostartInitDone, () => {});
      }
    });
  }, []);
}
