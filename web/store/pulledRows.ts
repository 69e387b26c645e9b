// Rows a long pull writes batch after batch are read back while it goes on: the ids gather and are
// read at most once per spacing, one read at a time, and taken into memory now and then, so that
// the end of the pull neither reads the whole library again nor waits for the screens to redraw it
// after every batch. A status the engine reports waits for the work asked before it, and the end of
// a cycle takes in every row read first, so "synced" is never shown over a library half taken in.

import type { ChangedRows } from "./services.ts";

export const pulledRowsSpacingMs = 300;
/** How often rows read during a pull are taken into memory (the screens redraw) at the most. */
export const pulledRowsShownEveryMs = 2_000;

export class PulledRows {
  private readonly pageIds = new Set<string>();
  private readonly holderIds = new Set<string>();
  private timer: ReturnType<typeof setTimeout> | null = null;
  private lastReadAt = Number.NEGATIVE_INFINITY;
  private lastTakenAt = Number.NEGATIVE_INFINITY;
  private readSinceTaken = false;
  private tail: Promise<void> = Promise.resolve();
  private queued = 0;

  /**
   * `read` reads rows from the device and keeps them aside; `takeIn` lays what was kept aside over
   * memory.
   */
  constructor(
    private readonly read: (changed: ChangedRows) => Promise<void>,
    private readonly takeIn: () => Promise<void>,
    private readonly spacingMs = pulledRowsSpacingMs,
    private readonly shownEveryMs = pulledRowsShownEveryMs,
  ) {}

  /** Gathers the ids; the first batch after a quiet spell is read, and shown, at once. */
  add(changed: ChangedRows): void {
    this.gather(changed);
    if (this.timer !== null) return;
    const wait = Math.max(0, this.lastReadAt + this.spacingMs - Date.now());
    this.timer = setTimeout(() => {
      this.timer = null;
      this.enqueue(() => this.readGathered(false));
    }, wait);
  }

  /**
   * Runs `apply` after the work already asked for (at once when there is none); with
   * `takeInFirst`, the gathered rows are read and everything read is taken into memory before it.
   */
  inOrder(apply: () => void, takeInFirst: boolean): void {
    if (takeInFirst && (this.hasGathered() || this.readSinceTaken)) {
      if (this.timer !== null) clearTimeout(this.timer);
      this.timer = null;
      this.enqueue(() => this.readGathered(true));
    }
    if (this.queued === 0) apply();
    else this.enqueue(async () => apply());
  }

  private gather(changed: ChangedRows): void {
    for (const id of changed.pageIds) this.pageIds.add(id);
    for (const id of changed.holderIds) this.holderIds.add(id);
  }

  private hasGathered(): boolean {
    return this.pageIds.size + this.holderIds.size > 0;
  }

  private enqueue(step: () => Promise<void>): void {
    this.queued += 1;
    this.tail = this.tail.then(step).finally(() => {
      this.queued -= 1;
    });
  }

  private async readGathered(takeIn: boolean): Promise<void> {
    try {
      if (this.hasGathered()) {
        const changed = {
          pageIds: [...this.pageIds],
          holderIds: [...this.holderIds],
        };
        this.pageIds.clear();
        this.holderIds.clear();
        this.lastReadAt = Date.now();
        try {
          await this.read(changed);
        } catch (error) {
          // Read again with the next batch or at the end of the cycle.
          this.gather(changed);
          throw error;
        }
        this.readSinceTaken = true;
      }
      if (
        this.readSinceTaken &&
        (takeIn || Date.now() - this.lastTakenAt >= this.shownEveryMs)
      ) {
        this.lastTakenAt = Date.now();
        this.readSinceTaken = false;
        await this.takeIn();
      }
    } catch (error) {
      console.warn("[Tavrel] taking in pulled rows failed", error);
    }
  }
}
