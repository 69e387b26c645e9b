// The desktop bridge built on the host's page interfaces: notifications, close to tray and start at login.
import type { DesktopBridge } from "./desktopBridge.ts";
import type { HostInterfaces } from "./hostInterfaces.ts";

export function createDesktopBridge(host: HostInterfaces): DesktopBridge {
  return {
    async notify(notice) {
      let granted = await host.notification.isPermissionGranted();
      if (!granted)
        granted = (await host.notification.requestPermission()) === "granted";
      if (!granted) return false;
      // Not awaited: a failure to show never reaches the page.
      Promise.resolve()
        .then(() => host.notification.sendNotification(notice))
        .catch(() => {});
      return true;
    },
    async setCloseToTray(on) {
      await host.call("set_close_to_tray", { on });
    },
    isAutostart() {
      return host.autostart.isEnabled();
    },
    async setAutostart(on) {
      await (on ? host.autostart.enable() : host.autostart.disable());
    },
  };
}
