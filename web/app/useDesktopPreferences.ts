// The settings dialog's desktop switches (close to tray, start at login) read from and written to the host.
import { useCallback, useEffect, useState } from "react";
import { getDesktopBridge } from "./desktopBridge.ts";
import {
  markAutostartInitDone,
  readCloseToTray,
  writeCloseToTray,
} from "./desktopPreferenceStorage.ts";

export interface DesktopPreferences {
  /** A bridge is installed: the page runs inside the host. */
  available: boolean;
  closeToTray: boolean;
  setCloseToTray(on: boolean): void;
  /** Null while not yet known, or after a failed query. */
  autostart: boolean | null;
  setAutostart(on: boolean): void;
}

export function useDesktopPreferences(): DesktopPreferences {
  const bridge = getDesktopBridge();
  const [closeToTray, setCloseToTrayState] = useState(readCloseToTray);
  const [autostart, setAutostartState] = useState<boolean | null>(null);

  useEffect(() => {
    if (!bridge) return;
    let live = true;
    bridge.isAutostart().then(
      (on) => {
        if (live) setAutostartState(on);
      },
      () => {
        if (live) setAutostartState(null);
      },
    );
    return () => {
      live = false;
    };
  }, [bridge]);

  const setCloseToTray = useCallback(
    (on: boolean) => {
      setCloseToTrayState(on);
      writeCloseToTray(on);
      bridge?.setCloseToTray(on).catch(() => {});
    },
    [bridge],
  );

  const setAutostart = useCallback(
    (on: boolean) => {
      setAutostartState(on);
      // The user's choice settles it: the first-run step never overrides it.
      markAutostartInitDone();
      bridge?.setAutostart(on).catch(() => setAutostartState(!on));
    },
    [bridge],
  );

  return {
    available: bridge !== null,
    closeToTray,
    setCloseToTray,
    autostart,
    setAutostart,
  };
}
