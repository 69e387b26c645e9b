// Rows a long pull writes batch after batch reach memory a few at a time: the ids gather and are
// read again at most once per spacing, one reload at a time, so that the screens redraw the growing
// library now and then rather than after every batch. A status the engine reports waits for the
// reloads before it, so that "synced" is never shown over a library still being read.

import type { ChangedRows } from "./services.ts";

export const pulledRowsSpacingMs = 300;

export class PulledRows {
  private readonly pageIds = new Set<string>();
  private readonly holderIds = new Set<string>();
  private timer: ReturnType<typeof setTimeout> | null = null;
  private lastReloadAt = Number.NEGATIVE_INFINITY;
  private tail: Promise<void> = Promise.resolve();
  private queued = 0;

  constructor(
    private readonly reloadRows: (changed: ChangedRows) => Promise<void>,
    private readonly spacingMs = pulledRowsSpacingMs,
  ) {}

  /** Gathers the ids; the first batch after a quiet spell is read at once. */
  add(changed: ChangedRows): void {
    for (const id of changed.pageIds) this.pageIds.add(id);
    for (const id of changed.holderIds) this.holderIds.add(id);
    if (this.timer !== null) return;
    const wait = Math.max(0, this.lastReloadAt + this.spacingMs - Date.now());
    this.timer = setTimeout(() => {
      this.timer = null;
      this.enqueue(() => this.reloadGathered());
    }, wait);
  }

  /**
   * Runs `apply` after the reloads already asked for (at once when there are none); with
   * `gatheredFirst`, the gathered rows are read before it without waiting for the spacing.
   */
  inOrder(apply: () => void, gatheredFirst: boolean): void {
    if (gatheredFirst && this.pageIds.size + this.holderIds.size > 0) {
      if (this.timer !== null) clearTimeout(this.timer);
      this.timer = null;
      this.enqueue(() => this.reloadGathered());
    }
    if (this.queued === 0) apply();
    else this.enqueue(async () => apply());
  }

  private enqueue(step: () => Promise<void>): void {
    this.queued += 1;
    this.tail = this.tail.then(step).finally(() => {
      this.queued -= 1;
    });
  }

  private async reloadGathered(): Promise<void> {
    if (this.pageIds.size + this.holderIds.size === 0) return;
    const changed = {
      pageIds: [...this.pageIds],
      holderIds: [...this.holderIds],
    };
    this.pageIds.clear();
    this.holderIds.clear();
    this.lastReloadAt = Date.now();
    try {
      await this.reloadRows(changed);
    } catch (error) {
      // Read again with the next batch or at the end of the cycle.
      for (const id of changed.pageIds) this.pageIds.add(id);
      for (const id of changed.holderIds) this.holderIds.add(id);
      console.warn("[Tavrel] reload of pulled rows failed", error);
    }
  }
}
