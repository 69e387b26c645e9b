// Fixed numbers and small decisions of the sync engine, free of I/O.

/** Rows asked for per table in one pull request. */
export const pullPageSize = 200;
/** Pull requests at most in one cycle. */
export const pullRequestsPerCycle = 100;
/** Rows a pull merges before it tells the store of them (and at its end, however few). */
export const rowsToldAtOnce = 10_000;
/** Rows of one kind in one push request. */
export const pushBatchSize = 50;
/** Attachment uploads at most, and downloads at most, in one cycle. */
export const blobTransfersPerCycle = 4;
/** Quiet time after the last `requestSync` before its cycle runs. */
export const pushDebounceMs = 1_500;
/** Time between timed cycles. */
export const pollIntervalMs = 60_000;
/** Value of "sync.repull.envelope" once the one-time full re-pull is done. */
export const envelopeRepullVersion = 1;
/** Waits for a cycle in flight that `flush` makes at most before its own cycle. */
export const flushWaitsAtMost = 5;

export type SyncStatus =
  "disabled" | "signed-out" | "idle" | "offline" | "syncing" | "error";

export interface SyncStatusExtra {
  lastSyncedAt?: number;
  error?: string;
}

/** Consecutive slices of at most `size` items, in order. */
export function slices<T>(items: readonly T[], size: number): T[][] {
  const out: T[][] = [];
  for (let start = 0; start < items.length; start += size)
    out.push(items.slice(start, start + size));
  return out;
}

/** Said while rows stay on this device because the backend refuses them as too large. */
export function tooLargeText(count: number): string {
  return `서버가 받는 크기보다 큰 항목 ${count}개를 올리지 못했습니다. 이 기기에는 그대로 있고, 줄이면 다시 올립니다.`;
}

/**
 * The rows still to push, less those the backend refused as too large and that have not changed
 * since (the same local change mark).
 */
export function withoutSetAside<R extends { id: string; localRev?: string }>(
  rows: readonly R[],
  setAside: ReadonlyMap<string, string | undefined>,
): R[] {
  return rows.filter(
    (row) => !setAside.has(row.id) || setAside.get(row.id) !== row.localRev,
  );
}

/**
 * Items in the order to try them: those that have not failed first, as they come, then those that
 * failed longest ago, so that a few that always fail cannot hold back the rest.
 */
export function leastRecentlyFailed<T extends { id: string }>(
  items: readonly T[],
  failedAt: ReadonlyMap<string, number>,
): T[] {
  const never = items.filter((item) => !failedAt.has(item.id));
  const failed = items
    .filter((item) => failedAt.has(item.id))
    .sort((a, b) => failedAt.get(a.id)! - failedAt.get(b.id)!);
  return [...never, ...failed];
}

/** A failed cycle while the browser reports no network is "offline", not "error". */
export function failedCycleStatus(online: boolean): SyncStatus {
  return online ? "error" : "offline";
}

/** Where a pull pass starts, whether it is a pass over every row, and whether it re-seals. */
export interface PullStart {
  cursor: string | null;
  repull: boolean;
  /** The pass sends up again the rows it cannot open that hold this device's version. */
  reseal: boolean;
}

/**
 * A re-pull starts at the beginning of every table: the one-time re-pull, and a pass asked for to
 * re-seal. One that could not reach the end within a cycle left its progress behind; it goes on
 * from there as long as the stored cursor is still the one it left (a cursor reset to null
 * meanwhile asks for a pass from the beginning anyway).
 */
export function pullStart(
  storedCursor: string | null,
  repullDone: number,
  repullProgress: string | null,
  resealing: boolean,
): PullStart {
  if (repullDone >= envelopeRepullVersion && !resealing)
    return { cursor: storedCursor, repull: false, reseal: false };
  const carriesOn = repullProgress !== null && repullProgress === storedCursor;
  return {
    cursor: carriesOn ? repullProgress : null,
    repull: true,
    reseal: resealing,
  };
}
