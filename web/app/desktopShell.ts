// One test, shared by the entry module, the desktop sign-in and the desktop
// bridge, for whether this page runs inside the desktop host.

/**
 * The globals the host's shell injects into every page it hosts: its internal
 * interface (always there) and its public one (when the shell exposes it).
 */
export const hostPageInterfaceGlobals = [
  "__TAVREL_INTERNALS__",
  "__TAVREL__",
] as const;

export function isDesktopShell(): boolean {
  if (typeof window === "undefined" || window === null) return false;
  const scope = window as unknown as Record<string, unknown>;
  return hostPageInterfaceGlobals.some((name) => scope[name] != null);
}
