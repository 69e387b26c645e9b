// Pending page saves are written at once when the page is hidden, unloaded or about to close, so
// text typed in the last 400 ms before a reload or a closed tab is not lost.

import type { StoreContext } from "./state.ts";

export function installUnloadHooks(ctx: StoreContext): void {
  if (typeof window === "undefined") return;
  const writePending = () => ctx.memory.pageSaves.flushAll();
  window.addEventListener("pagehide", writePending);
  window.addEventListener("beforeunload", writePending);
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") writePending();
  });
}
