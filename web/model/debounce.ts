// Timers that keep one pending callback and restart on each request.

export class Debouncer {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private pending: (() => void) | null = null;

  constructor(private readonly waitMs: number) {}

  /** Keeps `callback` as the one pending callback and restarts the wait. */
  schedule(callback: () => void): void {
    this.pending = callback;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => this.flush(), this.waitMs);
  }

  /** Stops the wait and runs the pending callback now. */
  flush(): void {
    const callback = this.take();
    callback?.();
  }

  /** Drops the wait and the callback. */
  cancel(): void {
    this.take();
  }

  hasPending(): boolean {
    return this.pending !== null;
  }

  private take(): (() => void) | null {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    const callback = this.pending;
    this.pending = null;
    return callback;
  }
}

/** One `Debouncer` per key, such as one pending save per page. */
export class KeyedDebouncer {
  private readonly byKey = new Map<string, Debouncer>();

  constructor(private readonly waitMs: number) {}

  schedule(key: string, callback: () => void): void {
    let debouncer = this.byKey.get(key);
    if (!debouncer) {
      debouncer = new Debouncer(this.waitMs);
      this.byKey.set(key, debouncer);
    }
    debouncer.schedule(() => {
      this.byKey.delete(key);
      callback();
    });
  }

  /** Runs every pending callback now; one that throws does not keep the others from running. */
  flushAll(): void {
    const debouncers = [...this.byKey.values()];
    this.byKey.clear();
    const errors: unknown[] = [];
    for (const debouncer of debouncers) {
      try {
        debouncer.flush();
      } catch (error) {
        errors.push(error);
      }
    }
    if (errors.length === 1) throw errors[0];
    if (errors.length > 1)
      throw new AggregateError(errors, "pending callbacks failed");
  }

  /** Whether `key` (or, without a key, any key) has a pending callback. */
  hasPending(key?: string): boolean {
    if (key === undefined) return this.byKey.size > 0;
    return this.byKey.get(key)?.hasPending() ?? false;
  }
}
