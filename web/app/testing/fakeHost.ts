// A stand-in for the desktop host's page interfaces: commands are recorded and
// the device secret lives in an in-memory credential.

import type { HostInterfaces } from "../hostInterfaces.ts";

export interface FakeHost extends HostInterfaces {
  calls: string[];
  credential: string | null;
  autostartOn: boolean;
  notificationsGranted: boolean;
  /** Commands that fail with their name as the error text. */
  failing: Set<string>;
  shown: { title: string; body?: string }[];
}

export function fakeHost(): FakeHost {
  const host: FakeHost = {
    calls: [],
    credential: null,
    autostartOn: false,
    notificationsGranted: true,
    failing: new Set(),
    shown: [],
    async call(command, args) {
      host.calls.push(command);
      // Answer on a later turn, like a message to another process.
      await new Promise((resolve) => setTimeout(resolve, 1));
      if (host.failing.has(command)) throw new Error(command);
      switch (command) {
        case "device_secret_get":
          return host.credential === "" ? null : host.credential;
        case "device_secret_set":
          host.credential = String(args.value);
          return null;
        case "device_secret_clear":
          host.credential = null;
          return null;
        case "set_close_to_tray":
          return null;
        case "plugin:notification|is_permission_granted":
          return host.notificationsGranted;
        case "plugin:notification|request_permission":
          return host.notificationsGranted ? "granted" : "denied";
        case "plugin:notification|notify":
          host.shown.push(args.options as { title: string; body?: string });
          return null;
        case "plugin:autostart|is_enabled":
          return host.autostartOn;
        case "plugin:autostart|enable":
          host.autostartOn = true;
          return null;
        case "plugin:autostart|disable":
          host.autostartOn = false;
          return null;
        default:
          throw new Error(`unknown command ${command}`);
      }
    },
    notification: {
      isPermissionGranted: async () =>
        (await host.call(
          "plugin:notification|is_permission_granted",
          {},
        )) as boolean,
      requestPermission: async () =>
        (await host.call(
          "plugin:notification|request_permission",
          {},
        )) as string,
      sendNotification: async (options) => {
        await host.call("plugin:notification|notify", { options });
      },
    },
    autostart: {
      isEnabled: async () =>
        (await host.call("plugin:autostart|is_enabled", {})) as boolean,
      enable: async () => {
        await host.call("plugin:autostart|enable", {});
      },
      disable: async () => {
        await host.call("plugin:autostart|disable", {});
      },
    },
  };
  return host;
}
