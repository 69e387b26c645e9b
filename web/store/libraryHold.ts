// Whether this page has the library. One page of a browser profile works on it at a time (the
// page's tab claim decides which); the others do not sync, and a page taking the library reads the
// rows again when another page may have written them since it read them.

import { reloadAll } from "./account.ts";
import type { StoreContext } from "./state.ts";

/**
 * The library goes to another page, or is not yet this page's: syncing stops and what memory
 * still holds is written. Resolves once none of it runs, so the other page reads after it.
 */
export async function releaseLibrary(ctx: StoreContext): Promise<void> {
  const { memory } = ctx;
  memory.libraryHeld = false;
  // Rows read (or being read) may change before the library comes back.
  if (memory.syncEngine) memory.rowsOutdated = true;
  await memory.syncEngine?.hold(false);
  await memory.pageSaves.settle();
  await memory.libraryRows.settle();
}

/** This page has the library: reads the rows again when they may be outdated, then syncs. */
export async function holdLibrary(ctx: StoreContext): Promise<void> {
  const { memory } = ctx;
  if (memory.libraryHeld) return;
  memory.libraryHeld = true;
  try {
    if (memory.rowsOutdated) {
      memory.rowsOutdated = false;
      await reloadAll(ctx);
    }
  } finally {
    await memory.syncEngine?.hold(true);
  }
}
