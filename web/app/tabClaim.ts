// One tab of a browser profile works on the library at a time. Each tab keeps whole pages in
// memory and saves them whole, so two tabs editing would write over each other's words. The
// desktop program has one window and needs none of this.
//
// Two locks: the claim names the tab that has the library and can be taken over at once; the
// writes lock passes to that tab only once the tab that had the library has written what it still
// held and stopped syncing, so the tab taking over reads the rows after the last words typed
// elsewhere. A tab without the library does not sync: the tabs share the pull cursor, and rows one
// pulled would never reach the tab with the library.
import { isDesktopShell } from "./desktopShell.ts";

export type TabClaim = "waiting" | "mine" | "elsewhere";

const claimLock = "tavrel-library";
const writesLock = "tavrel-library-writes";
/** How long a new tab waits for the library before saying that another tab has it. */
export const claimWaitMs = 1_500;

export interface TabClaimHooks {
  /** Whether this tab has the library is not known yet. */
  waiting: () => void;
  /** This tab has the library (again: memory is read again if another tab had it meanwhile). */
  held: () => void;
  /**
   * The library is another tab's, or not yet this one's: stops syncing and writes what memory
   * still holds, resolving once none of it runs.
   */
  release: () => Promise<void>;
}

let claim: TabClaim = "waiting";
const listeners = new Set<() => void>();
let hooks: TabClaimHooks = {
  waiting: () => {},
  held: () => {},
  release: async () => {},
};
/** This tab's request for the library: aborted, it is withdrawn, or given up once held. */
let request: AbortController | null = null;

function setClaim(next: TabClaim): void {
  if (claim === next) return;
  claim = next;
  // Known to be another tab's: the store reads its rows, and stops what it did with the library.
  if (next === "elsewhere") void hooks.release();
  for (const listener of listeners) listener();
}

export function currentTabClaim(): TabClaim {
  return claim;
}

export function onTabClaimChange(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function untilAborted(signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    if (signal.aborted) resolve();
    else signal.addEventListener("abort", () => resolve(), { once: true });
  });
}

/**
 * With the claim: waits for the writes lock, then has the library until `ended` aborts, and
 * lets the writes lock go only after its own writes have landed.
 */
async function holdLibrary(ended: AbortSignal): Promise<void> {
  await navigator.locks
    .request(writesLock, { signal: ended }, async () => {
      if (ended.aborted) return;
      setClaim("mine");
      hooks.held();
      await untilAborted(ended);
      await hooks.release();
    })
    // Withdrawn before it was granted: the claim went on meanwhile.
    .catch(() => {});
}

/**
 * Asks for the library: in line, or taking it over from the tab that has it. A tab that loses it
 * to another stops writing and goes back in line.
 */
function askForLibrary(takeOver: boolean): void {
  const current = new AbortController();
  request = current;
  navigator.locks
    .request(
      claimLock,
      takeOver ? { steal: true } : { signal: current.signal },
      () => holdLibrary(current.signal),
    )
    .catch(() => {
      // Withdrawn or taken over by this tab itself: its newer request goes on.
      const replaced = request !== current;
      if (!replaced) setClaim("elsewhere");
      current.abort();
      if (!replaced) askForLibrary(false);
    });
}

/** Starts once per page. */
export function startTabClaim(claimHooks: TabClaimHooks): void {
  hooks = claimHooks;
  if (
    isDesktopShell() ||
    typeof navigator === "undefined" ||
    !navigator.locks
  ) {
    setClaim("mine");
    return;
  }
  hooks.waiting();
  askForLibrary(false);
  setTimeout(() => {
    if (claim === "waiting") setClaim("elsewhere");
  }, claimWaitMs);
}

/** "이 탭에서 쓰기": this tab takes the library; the other one shows the notice. */
export function takeOverLibrary(): void {
  const previous = request;
  askForLibrary(true);
  previous?.abort();
}
