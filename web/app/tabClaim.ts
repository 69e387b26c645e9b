// One tab of a browser profile works on the library at a time. Each tab keeps whole pages in
// memory and saves them whole, so two tabs editing would write over each other's words. The
// desktop program has one window and needs none of this.
import { isDesktopShell } from "./desktopShell.ts";

export type TabClaim = "waiting" | "mine" | "elsewhere";

const lockName = "tavrel-library";
/** How long a new tab waits for the library before saying that another tab has it. */
export const claimWaitMs = 1_500;

let claim: TabClaim = "waiting";
const listeners = new Set<() => void>();
let whenRegained: () => void = () => {};
let queued: AbortController | null = null;

function setClaim(next: TabClaim): void {
  if (claim === next) return;
  claim = next;
  for (const listener of listeners) listener();
}

export function currentTabClaim(): TabClaim {
  return claim;
}

export function onTabClaimChange(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** Held until the tab goes away or another tab takes the library over. */
async function holdLibrary(): Promise<void> {
  const hadItElsewhere = claim === "elsewhere";
  setClaim("mine");
  // Another tab wrote meanwhile: what this tab holds in memory is read again.
  if (hadItElsewhere) whenRegained();
  await new Promise<never>(() => {});
}

/** Waits in line for the library; a tab that took it over sends this one back in line. */
function queueForLibrary(): void {
  queued = new AbortController();
  const signal = queued.signal;
  navigator.locks.request(lockName, { signal }, holdLibrary).catch(() => {
    if (signal.aborted) return;
    setClaim("elsewhere");
    queueForLibrary();
  });
}

/** Starts once per page; `regained` runs when the library comes back from another tab. */
export function startTabClaim(regained: () => void): void {
  whenRegained = regained;
  if (
    isDesktopShell() ||
    typeof navigator === "undefined" ||
    !navigator.locks
  ) {
    setClaim("mine");
    return;
  }
  queueForLibrary();
  setTimeout(() => {
    if (claim === "waiting") setClaim("elsewhere");
  }, claimWaitMs);
}

/** "이 탭에서 쓰기": this tab takes the library; the other one shows the notice. */
export function takeOverLibrary(): void {
  queued?.abort();
  queued = null;
  setClaim("elsewhere");
  navigator.locks.request(lockName, { steal: true }, holdLibrary).catch(() => {
    setClaim("elsewhere");
    queueForLibrary();
  });
}
