import { useEffect, useRef } from "react";
import { getDesktopBridge } from "./desktopBridge.ts";
import {
  isAutostartInitDone,
  markAutostartInitDone,
  readCloseToTray,
} from "./desktopPreferenceStorage.ts";

/**
 * After the owner's first mount, inside the host: sends the stored close-to-tray
 * choice, and turns start at login on once, recording that only after the host
 * confirmed, so a failed attempt is retried at the next start of the page.
 */
export function useDesktopStartup(): void {
  const ran = useRef(false);
  useEffect(() => {
    if (ran.current) return;
    ran.current = true;
    const bridge = getDesktopBridge();
    if (!bridge) return;
    bridge.setCloseToTray(readCloseToTray()).catch(() => {});
    if (!isAutostartInitDone()) {
      bridge.setAutostart(true).then(markAutostartInitDone, () => {});
    }
  }, []);
}
