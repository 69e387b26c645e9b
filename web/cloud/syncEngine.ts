// Mirrors the device's library to the signed-in account's cloud rows and back: one cycle at a
// time, pull and merge, push what is dirty, then move attachment bytes.
import {
  blobsToDownload,
  blobsToUpload,
  notifyAttachmentChanged,
  storeDownloadedBytes,
  storeUploadedPath,
} from "../model/attachments.ts";
import { Debouncer } from "../model/debounce.ts";
import { reportFailure } from "../model/failureText.ts";
import { getMeta, metaKeys, setMeta } from "../model/meta.ts";
import type { PageRecord } from "../model/records.ts";
import {
  dirtyRows,
  markPushed,
  markRowsToSendAgain,
  mergePulled,
  type ChangedRows,
  type RowStamp,
} from "../model/sync.ts";
import type { CloudAdapter } from "./cloudAdapter.ts";
import {
  blobTransfersPerCycle,
  envelopeRepullVersion,
  failedCycleStatus,
  flushWaitsAtMost,
  pollIntervalMs,
  pullPageSize,
  pullRequestsPerCycle,
  pullStart,
  pushBatchSize,
  pushDebounceMs,
  rowsToldAtOnce,
  slices,
  leastRecentlyFailed,
  tooLargeText,
  withoutSetAside,
  type SyncStatus,
  type SyncStatusExtra,
} from "./syncRules.ts";

export type { SyncStatus, SyncStatusExtra } from "./syncRules.ts";

/** What the engine uses of the cloud adapter. */
export type SyncAdapter = Pick<
  CloudAdapter,
  "pull" | "push" | "uploadBlob" | "downloadBlob" | "subscribe"
>;

export interface SyncEvents {
  onStatus(status: SyncStatus, extra?: SyncStatusExtra): void;
  /** Rows were written by a pull, or bytes stored by a download: those rows, by id. */
  onLocalDataChanged(changed: ChangedRows): void;
  /** A pull made conflict copies. */
  onConflicts(copies: PageRecord[]): void;
  /** The backend no longer takes this session's token. */
  onSessionEnded?(): void;
}

const noRows = (): ChangedRows => ({ pages: [], holders: [], attachments: [] });

const stampOf = (row: RowStamp): RowStamp => ({
  id: row.id,
  updatedAt: row.updatedAt,
});

const countOf = (rows: ChangedRows) =>
  rows.pages.length + rows.holders.length + rows.attachments.length;

/** Thrown inside a cycle whose adapter was taken away or replaced: it ends without a report. */
class AdapterGone extends Error {}

/** Rejects with `AdapterGone` once `replace` is called. */
function replacement(): { replaced: Promise<never>; replace: () => void } {
  let replace = () => {};
  const replaced = new Promise<never>((_resolve, reject) => {
    replace = () => reject(new AdapterGone());
  });
  replaced.catch(() => undefined);
  return { replaced, replace };
}

export class SyncEngine {
  private adapter: SyncAdapter | null = null;
  // Raised by every setAdapter, so that a cycle can tell that its adapter is no longer the one set.
  private adapterGeneration = 0;
  // The adapter of this generation is replaced: a cycle waiting for its answer ends at once.
  private generationEnd = replacement();
  private running = false;
  private inFlight = false;
  private inFlightPromise: Promise<void> | null = null;
  private queuedAgain = false;
  private unsubscribeRealtime: (() => void) | null = null;
  private pollTimer: ReturnType<typeof setInterval> | null = null;
  private readonly pushDebouncer = new Debouncer(pushDebounceMs);
  private statusValue: SyncStatus = "disabled";
  // Rows the backend refused as too large, by id, with their local change mark then: they are
  // not sent again until changed, and each cycle says they are still here only.
  private readonly setAside = new Map<string, string | undefined>();
  private setAsideInCycle = 0;
  // When each download last failed: the next cycles try the others first.
  private readonly downloadFailedAt = new Map<string, number>();
  private downloadFailures = 0;

  constructor(private readonly events: SyncEvents) {}

  get status(): SyncStatus {
    return this.statusValue;
  }

  /** Stops, takes the adapter (or none), and with one starts the triggers and runs a cycle. */
  async setAdapter(
    adapter: SyncAdapter | null,
    statusWithout: SyncStatus = "signed-out",
  ): Promise<void> {
    this.stop();
    this.adapter = adapter;
    this.adapterGeneration += 1;
    this.generationEnd.replace();
    this.generationEnd = replacement();
    this.setAside.clear();
    this.downloadFailedAt.clear();
    if (!adapter) {
      this.setStatus(statusWithout);
      return;
    }
    this.start();
    await this.syncNow();
  }

  /** A cycle 1,500 ms after the last of a burst of requests. */
  requestSync(): void {
    if (!this.adapter) return;
    this.pushDebouncer.schedule(() => void this.syncNow());
  }

  /** Runs a cycle now, or folds into the one in flight; never rejects. */
  async syncNow(): Promise<void> {
    if (!this.adapter) return;
    if (!this.isOnline()) {
      this.setStatus("offline");
      return;
    }
    if (this.inFlight) {
      this.queuedAgain = true;
      return;
    }
    this.inFlight = true;
    const cycle = this.runCycle();
    this.inFlightPromise = cycle;
    await cycle;
  }

  /** Waits for the cycles in flight (folded ones included), then runs one more. */
  async flush(): Promise<void> {
    this.pushDebouncer.cancel();
    for (let wait = 0; wait < flushWaitsAtMost && this.inFlightPromise; wait++)
      await this.inFlightPromise;
    await this.syncNow();
  }

  start(): void {
    const adapter = this.adapter;
    if (this.running || !adapter) return;
    this.running = true;
    try {
      this.unsubscribeRealtime = adapter.subscribe(
        () => void this.syncNow(),
        () => void this.syncNow(),
      );
    } catch (error) {
      // The poll still brings other devices' changes, only later.
      console.warn("[Tavrel] change feed subscribe failed", error);
    }
    this.pollTimer = setInterval(() => void this.syncNow(), pollIntervalMs);
    if (typeof window !== "undefined") {
      window.addEventListener("online", this.handleOnline);
      window.addEventListener("offline", this.handleOffline);
    }
    if (typeof document !== "undefined")
      document.addEventListener("visibilitychange", this.handleVisibility);
    this.setStatus(this.isOnline() ? "idle" : "offline");
  }

  stop(): void {
    this.pushDebouncer.cancel();
    const unsubscribe = this.unsubscribeRealtime;
    this.unsubscribeRealtime = null;
    try {
      unsubscribe?.();
    } catch (error) {
      console.warn("[Tavrel] change feed unsubscribe failed", error);
    }
    if (this.pollTimer !== null) clearInterval(this.pollTimer);
    this.pollTimer = null;
    if (typeof window !== "undefined") {
      window.removeEventListener("online", this.handleOnline);
      window.removeEventListener("offline", this.handleOffline);
    }
    if (typeof document !== "undefined")
      document.removeEventListener("visibilitychange", this.handleVisibility);
    this.running = false;
  }

  private async runCycle(): Promise<void> {
    const generation = this.adapterGeneration;
    this.setStatus("syncing");
    try {
      const moreToRead = await this.pullPhase(generation);
      await this.pushPhase(generation);
      await this.blobPhase(generation);
      // A pull cut short by the request limit goes on at once, and the device does not read as
      // synced before it has reached the end.
      if (moreToRead && this.adapterGeneration === generation)
        this.queuedAgain = true;
      else if (this.adapterGeneration === generation) {
        const lastSyncedAt = Date.now();
        await setMeta(metaKeys.syncLastSyncedAt, lastSyncedAt);
        if (this.setAsideInCycle > 0)
          this.setStatus("error", {
            lastSyncedAt,
            error: tooLargeText(this.setAsideInCycle),
          });
        else this.setStatus("idle", { lastSyncedAt });
      }
    } catch (thrown) {
      // A cycle whose adapter was taken away leaves the status that setAdapter reported.
      if (
        !(thrown instanceof AdapterGone) &&
        this.adapterGeneration === generation
      ) {
        this.setStatus(failedCycleStatus(this.isOnline()), {
          error: this.failureText(thrown),
        });
      }
    } finally {
      this.inFlight = false;
      this.inFlightPromise = null;
      if (this.queuedAgain) {
        this.queuedAgain = false;
        void this.syncNow();
      }
    }
  }

  /** The adapter of the cycle's generation; throws once it was removed or replaced. */
  private adapterOf(generation: number): SyncAdapter {
    if (this.adapterGeneration !== generation || !this.adapter)
      throw new AdapterGone();
    return this.adapter;
  }

  /**
   * The answer to a request of the cycle's adapter, or `AdapterGone` as soon as that adapter is
   * replaced: a cycle does not wait for a server that may never answer before it can end. Only for
   * reads: a push or an upload left on the way could reach the server after a newer one of the
   * same row or object (under a new key, after a rotation) and replace it.
   */
  private answerOf<T>(generation: number, request: Promise<T>): Promise<T> {
    this.adapterOf(generation);
    return Promise.race([request, this.generationEnd.replaced]);
  }

  /**
   * Answers whether rows are left to read: the pass stopped at the request limit after moving on
   * (a cursor that does not move waits for the next trigger).
   */
  private async pullPhase(generation: number): Promise<boolean> {
    this.adapterOf(generation);
    const start = pullStart(
      await getMeta<string | null>(metaKeys.syncCursor, null),
      await getMeta<number>(metaKeys.syncRepullEnvelope, 0),
      await getMeta<string | null>(metaKeys.syncRepullProgress, null),
      (await getMeta<boolean>(metaKeys.syncResealPass, false)) === true,
    );
    let cursor = start.cursor;
    let reachedEnd = false;
    let written = noRows();
    const tell = () => {
      if (countOf(written) > 0) this.events.onLocalDataChanged(written);
      written = noRows();
    };
    const conflicts: PageRecord[] = [];
    try {
      let next = this.adapterOf(generation).pull(cursor, pullPageSize);
      for (let request = 0; request < pullRequestsPerCycle; request++) {
        const result = await this.answerOf(generation, next);
        this.adapterOf(generation);
        // The next page is asked for while this one is merged; it is used only after this one's
        // rows and cursor are stored, and a failure of it waits until then.
        if (result.hasMore && request + 1 < pullRequestsPerCycle) {
          next = this.adapterOf(generation).pull(result.cursor, pullPageSize);
          next.catch(() => undefined);
        }
        if (
          result.pages.length +
            result.holders.length +
            result.attachments.length >
          0
        ) {
          const merged = await mergePulled(
            result.pages,
            result.holders,
            result.attachments,
          );
          for (const kind of ["pages", "holders", "attachments"] as const)
            for (const id of merged.written[kind]) written[kind].push(id);
          // A long first pull shows as it comes, in parts.
          if (countOf(written) >= rowsToldAtOnce) tell();
          conflicts.push(...merged.conflicts);
        }
        // Rows this device sent under a key it no longer holds go up again under the one it holds.
        if (start.reseal)
          await markRowsToSendAgain({
            leftOut: result.leftOut,
            opened: {
              pages: result.pages.map(stampOf),
              holders: result.holders.map(stampOf),
              attachments: result.attachments.map(stampOf),
            },
          });
        if (result.cursor !== cursor) {
          cursor = result.cursor;
          await setMeta(metaKeys.syncCursor, cursor);
          if (start.repull) await setMeta(metaKeys.syncRepullProgress, cursor);
        }
        if (!result.hasMore) {
          reachedEnd = true;
          break;
        }
      }
      if (start.repull && reachedEnd) {
        await setMeta(metaKeys.syncRepullEnvelope, envelopeRepullVersion);
        await setMeta(metaKeys.syncRepullProgress, null);
        if (start.reseal) await setMeta(metaKeys.syncResealPass, false);
      }
      return !reachedEnd && cursor !== start.cursor;
    } finally {
      // Rows merged before a failure are on the device all the same.
      tell();
      if (conflicts.length > 0) {
        this.events.onConflicts(conflicts);
        this.requestSync();
      }
    }
  }

  private async pushPhase(generation: number): Promise<void> {
    this.adapterOf(generation);
    const stored = await dirtyRows();
    const dirty = {
      pages: withoutSetAside(stored.pages, this.setAside),
      holders: withoutSetAside(stored.holders, this.setAside),
      attachments: withoutSetAside(stored.attachments, this.setAside),
    };
    this.setAsideInCycle =
      stored.pages.length +
      stored.holders.length +
      stored.attachments.length -
      (dirty.pages.length + dirty.holders.length + dirty.attachments.length);
    const kinds = [
      ...slices(dirty.holders, pushBatchSize).map((holders) => ({
        pages: [],
        holders,
        attachments: [],
      })),
      ...slices(dirty.pages, pushBatchSize).map((pages) => ({
        pages,
        holders: [],
        attachments: [],
      })),
      ...slices(dirty.attachments, pushBatchSize).map((attachments) => ({
        pages: [],
        holders: [],
        attachments,
      })),
    ];
    for (const batch of kinds) {
      const { tooLarge } = await this.adapterOf(generation).push(batch);
      const refused = new Set(tooLarge);
      const taken = <R extends { id: string; localRev?: string }>(
        rows: readonly R[],
      ) =>
        rows.filter((row) => {
          if (!refused.has(row.id)) {
            this.setAside.delete(row.id);
            return true;
          }
          this.setAside.set(row.id, row.localRev);
          this.setAsideInCycle += 1;
          return false;
        });
      await markPushed(
        taken(batch.pages),
        taken(batch.holders),
        taken(batch.attachments),
      );
    }
  }

  private async blobPhase(generation: number): Promise<void> {
    this.adapterOf(generation);
    const uploads = (await blobsToUpload()).slice(0, blobTransfersPerCycle);
    for (const attachment of uploads) {
      let path: string;
      try {
        path = await this.adapterOf(generation).uploadBlob(attachment);
      } catch (thrown) {
        if (thrown instanceof AdapterGone) throw thrown;
        this.adapterOf(generation);
        this.setStatus("error", { error: this.failureText(thrown) });
        return;
      }
      this.adapterOf(generation);
      await storeUploadedPath(attachment, path);
    }
    const downloads = leastRecentlyFailed(
      await blobsToDownload(),
      this.downloadFailedAt,
    ).slice(0, blobTransfersPerCycle);
    const stored: string[] = [];
    let failed = 0;
    for (const attachment of downloads) {
      const path = attachment.storagePath;
      if (path === null) continue;
      let bytes: Uint8Array;
      try {
        bytes = await this.answerOf(
          generation,
          this.adapterOf(generation).downloadBlob(path),
        );
      } catch (thrown) {
        if (thrown instanceof AdapterGone) throw thrown;
        this.downloadFailures += 1;
        this.downloadFailedAt.set(attachment.id, this.downloadFailures);
        failed += 1;
        continue;
      }
      this.downloadFailedAt.delete(attachment.id);
      this.adapterOf(generation);
      const blob = new Blob([bytes as Uint8Array<ArrayBuffer>], {
        type: attachment.mime,
      });
      if (await storeDownloadedBytes(attachment, blob)) {
        stored.push(attachment.id);
        notifyAttachmentChanged(attachment.id);
      }
    }
    if (stored.length > 0)
      this.events.onLocalDataChanged({
        pages: [],
        holders: [],
        attachments: stored,
      });
    // Another cycle at once only while transfers move: downloads that all failed wait for the
    // poll instead of being asked for again every moment.
    if (
      uploads.length === blobTransfersPerCycle ||
      (downloads.length === blobTransfersPerCycle && failed < downloads.length)
    )
      this.requestSync();
  }

  /** True unless the browser reports no network. */
  private isOnline(): boolean {
    return typeof navigator === "undefined" || navigator.onLine !== false;
  }

  /** The Korean text of a failed cycle; a session the backend ended is reported at once. */
  private failureText(thrown: unknown): string {
    const { kind, text } = reportFailure(thrown);
    if (kind === "session-ended") this.events.onSessionEnded?.();
    return text;
  }

  private setStatus(status: SyncStatus, extra?: SyncStatusExtra): void {
    this.statusValue = status;
    this.events.onStatus(status, extra);
  }

  private readonly handleOnline = (): void => void this.syncNow();

  private readonly handleOffline = (): void => this.setStatus("offline");

  private readonly handleVisibility = (): void => {
    if (document.visibilityState === "visible") void this.syncNow();
  };
}
