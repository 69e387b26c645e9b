// Whether this page has the library. One page of a browser profile works on it at a time (the
// page's tab claim decides which); the others do not sync, and a page taking the library reads the
// rows again when another page may have written them since it read them. Until the claim has
// decided, the page reads no rows: the page that gets the library at once reads them only once.

import { reloadAll } from "./account.ts";
import type { StoreContext } from "./state.ts";

/** Whether this page has the library is not known yet: the start waits with its rows until it is. */
export function awaitLibrary(ctx: StoreContext): void {
  const { memory } = ctx;
  if (memory.libraryHeld === null) return;
  memory.libraryHeld = null;
  let known = () => {};
  memory.libraryKnown = new Promise((resolve) => (known = resolve));
  memory.libraryKnownNow = known;
}

function knownNow(ctx: StoreContext, held: boolean): void {
  ctx.memory.libraryHeld = held;
  ctx.memory.libraryKnownNow();
}

/**
 * The library goes to another page, or is another page's: syncing stops and what memory still
 * holds is written. Resolves once none of it runs, so the other page reads after it.
 */
export async function releaseLibrary(ctx: StoreContext): Promise<void> {
  const { memory } = ctx;
  // Rows read (or about to be read) may change before the library comes to this page.
  if (memory.syncEngine) memory.rowsOutdated = true;
  knownNow(ctx, false);
  await memory.syncEngine?.hold(false);
  await memory.pageSaves.settle();
  await memory.libraryRows.settle();
}

/** This page has the library: reads the rows again when they may be outdated, then syncs. */
export async function holdLibrary(ctx: StoreContext): Promise<void> {
  const { memory } = ctx;
  if (memory.libraryHeld === true) return;
  knownNow(ctx, true);
  try {
    if (memory.rowsOutdated) {
      memory.rowsOutdated = false;
      await reloadAll(ctx);
    }
  } finally {
    await memory.syncEngine?.hold(true);
  }
}
