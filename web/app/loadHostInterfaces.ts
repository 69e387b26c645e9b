// Loads the host's page bindings that the desktop bridge uses, only when the page runs inside the host.
import type { HostInterfaces } from "./hostInterfaces.ts";

/**
 * Loads the host's command call, notification and start-at-login interfaces
 * together, only when asked (inside the host), so the web build never runs them.
 * Fails when any of them cannot be loaded.
 */
export async function loadHostInterfaces(): Promise<HostInterfaces> {
  const [core, notification, autostart] = await Promise.all([
    import("./host/core.ts"),
    import("./host/notification.ts"),
    import("./host/autostart.ts"),
  ]);
  // Fails here, not at the first command, when the host's page interface is absent.
  core.hostInternals();
  return { call: core.invoke, notification, autostart };
}
