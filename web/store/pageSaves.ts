// The pending and running page writes: one debounced write per page, and the writes of one page
// run one after another, so that an action that re-seals or re-wraps a page can first wait until
// every write that was asked for has landed.

import { Debouncer } from "../model/debounce.ts";

export const pageSaveDelayMs = 400;

export class PageSaves {
  private readonly pending = new Map<string, Debouncer>();
  private readonly running = new Map<string, Promise<void>>();

  /**
   * `capture` takes the page and its key as they are when the write starts and answers the write;
   * the write reports its own failure and never rejects.
   */
  constructor(
    private readonly capture: (pageId: string) => () => Promise<void>,
  ) {}

  /** Writes the page 400 ms after the last request for it. */
  later(pageId: string): void {
    let debouncer = this.pending.get(pageId);
    if (!debouncer) {
      debouncer = new Debouncer(pageSaveDelayMs);
      this.pending.set(pageId, debouncer);
    }
    debouncer.schedule(() => {
      this.pending.delete(pageId);
      void this.start(pageId);
    });
  }

  /** Starts the page's write now, dropping its pending one; resolves when it has landed. */
  now(pageId: string): Promise<void> {
    this.pending.get(pageId)?.cancel();
    this.pending.delete(pageId);
    return this.start(pageId);
  }

  /** Starts every pending write at once without waiting for them. */
  flushAll(): void {
    const ids = [...this.pending.keys()];
    for (const id of ids) void this.now(id);
  }

  /** Starts every pending write and waits until every write of the pages (all when omitted) has landed. */
  async settle(pageIds?: readonly string[]): Promise<void> {
    this.flushAll();
    const ids = pageIds ?? [...this.running.keys()];
    await Promise.all(ids.map((id) => this.running.get(id)));
  }

  hasPending(pageId?: string): boolean {
    return pageId === undefined
      ? this.pending.size > 0
      : this.pending.has(pageId);
  }

  private start(pageId: string): Promise<void> {
    const write = this.capture(pageId);
    const before = this.running.get(pageId) ?? Promise.resolve();
    const next = before.then(write);
    this.running.set(pageId, next);
    void next.finally(() => {
      if (this.running.get(pageId) === next) this.running.delete(pageId);
    });
    return next;
  }
}
