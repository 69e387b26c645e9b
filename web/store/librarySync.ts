// The sync engine runs only while this page has the library. Every page of a browser profile
// shares the device's rows and the pull cursor: a page without the library that pulled would move
// the cursor past rows the page with the library then never hears of, and would show them only to
// a screen nobody works in.

import type { StoreCloudAdapter, StoreSyncEngine } from "./services.ts";

type SignedOutStatus = "signed-out" | "disabled";

export class SyncWhileHeld implements StoreSyncEngine {
  /** What the account wiring set last: given to the engine whenever the library is held. */
  private wanted: {
    adapter: StoreCloudAdapter | null;
    status?: SignedOutStatus;
  } = { adapter: null };
  /** The engine's stop when the library was let go: done once no cycle runs. */
  private stopped: Promise<void> = Promise.resolve();

  constructor(
    private readonly engine: StoreSyncEngine,
    private held: boolean,
  ) {}

  setAdapter(
    adapter: StoreCloudAdapter | null,
    status?: SignedOutStatus,
  ): Promise<void> {
    this.wanted = { adapter, status };
    return this.engine.setAdapter(this.held ? adapter : null, status);
  }

  // Without the library the engine holds no adapter, and these do nothing.
  requestSync(): void {
    this.engine.requestSync();
  }

  syncNow(): Promise<void> {
    return this.engine.syncNow();
  }

  flush(): Promise<void> {
    return this.engine.flush();
  }

  /**
   * Held: the engine gets the adapter set meanwhile and starts a cycle (not waited for). Let go:
   * resolves once no cycle runs (however often asked), so every row it merged is on the device
   * before another page reads.
   */
  async hold(held: boolean): Promise<void> {
    if (held !== this.held) {
      this.held = held;
      const { adapter, status } = this.wanted;
      if (held) {
        void this.engine.setAdapter(adapter, status);
        return;
      }
      this.stopped = this.stop(status);
    }
    if (!held) await this.stopped;
  }

  private async stop(status?: SignedOutStatus): Promise<void> {
    await this.engine.setAdapter(null, status);
    // The cycle in flight ends at its next step.
    await this.engine.flush();
  }
}
