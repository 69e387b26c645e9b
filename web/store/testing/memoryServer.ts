// A server kept in memory behind the account's adapter, for the real sync engine: rows kept in the
// cloud's row form through the real row mapping, each with a revision, pulled in revision order;
// the key row as the stand-ins keep it. Another device's change is a row put straight into it.

import type { PushOutcome } from "../../cloud/cloudAdapter.ts";
import {
  holderFromRow,
  holderToRow,
  pageFromRow,
  pageToRow,
  type Row,
} from "../../cloud/rowMapping.ts";
import type { PullResult } from "../../cloud/syncCursor.ts";
import { SyncEngine, type SyncAdapter } from "../../cloud/syncEngine.ts";
import type { HolderRecord, PageRecord } from "../../model/records.ts";
import type { PushBatch } from "../../model/sync.ts";
import { memoryKeyRow } from "../../vault/testing/fakes.ts";
import type { WrappedKeys } from "../../vault/wrappedKeys.ts";
import type { StoreCloudAdapter, StoreServices } from "../services.ts";
import { standInAuth } from "./standIns.ts";

type Kind = "pages" | "holders";

interface Stored {
  rev: number;
  row: Row;
}

export class MemoryServer {
  private rev = 0;
  private readonly tables: Record<Kind, Map<string, Stored>> = {
    pages: new Map(),
    holders: new Map(),
  };
  private held: { answered: boolean; released: Promise<void> } | null = null;
  private requestWaiting = false;

  constructor(private readonly userId: string) {}

  /** A row as another device pushed it. */
  put(kind: "pages", record: PageRecord): void;
  put(kind: "holders", record: HolderRecord): void;
  put(kind: Kind, record: PageRecord | HolderRecord): void {
    const row =
      kind === "pages"
        ? pageToRow(record as PageRecord, this.userId)
        : holderToRow(record as HolderRecord, this.userId);
    this.rev += 1;
    this.tables[kind].set(record.id, { rev: this.rev, row });
  }

  pages(): PageRecord[] {
    return [...this.tables.pages.values()].map(({ row }) => pageFromRow(row));
  }

  holders(): HolderRecord[] {
    return [...this.tables.holders.values()].map(({ row }) =>
      holderFromRow(row),
    );
  }

  page(id: string): PageRecord {
    const stored = this.tables.pages.get(id);
    if (!stored) throw new Error(`no page ${id} on the server`);
    return pageFromRow(stored.row);
  }

  holder(id: string): HolderRecord {
    const stored = this.tables.holders.get(id);
    if (!stored) throw new Error(`no holder ${id} on the server`);
    return holderFromRow(stored.row);
  }

  /**
   * The next pull's first answer says more rows follow, and the request after it waits until
   * `release`: the rows of that answer are on the device while the pull goes on.
   */
  holdAfterNextAnswer(): () => void {
    let release = () => {};
    const released = new Promise<void>((resolve) => (release = resolve));
    this.held = { answered: false, released };
    return release;
  }

  /** Whether a held pull's next request waits for its release. */
  waiting(): boolean {
    return this.requestWaiting;
  }

  private async pull(cursor: string | null): Promise<PullResult> {
    const held = this.held;
    if (held?.answered) {
      this.held = null;
      this.requestWaiting = true;
      await held.released;
      this.requestWaiting = false;
    }
    const after = cursor === null ? 0 : Number(cursor);
    const newer = (kind: Kind) =>
      [...this.tables[kind].values()]
        .filter(({ rev }) => rev > after)
        .sort((a, b) => a.rev - b.rev);
    const pages = newer("pages");
    const holders = newer("holders");
    const last = Math.max(after, ...[...pages, ...holders].map((s) => s.rev));
    const result: PullResult = {
      pages: pages.map(({ row }) => pageFromRow(row)),
      holders: holders.map(({ row }) => holderFromRow(row)),
      attachments: [],
      leftOut: { pages: [], holders: [], attachments: [] },
      cursor: String(last),
      hasMore: false,
    };
    if (held && !held.answered) {
      held.answered = true;
      result.hasMore = true;
    }
    return result;
  }

  private async push(batch: PushBatch): Promise<PushOutcome> {
    for (const page of batch.pages) this.put("pages", page);
    for (const holder of batch.holders) this.put("holders", holder);
    if (batch.attachments.length > 0)
      throw new Error("this server keeps no attachments");
    return { tooLarge: [] };
  }

  /** The account's adapter: the sync engine's side and the store's (key row, vault key). */
  adapter(keys: WrappedKeys | null): SyncAdapter & StoreCloudAdapter {
    const refused = async (): Promise<never> => {
      throw new Error("this server keeps no attachments");
    };
    return Object.assign(memoryKeyRow(keys, this.userId), {
      setVaultKey: () => {},
      pull: (cursor: string | null) => this.pull(cursor),
      push: (batch: PushBatch) => this.push(batch),
      uploadBlob: refused,
      downloadBlob: refused,
      subscribe: () => () => {},
    });
  }
}

/**
 * The store's cloud services over a server in memory (a new one, or the one another page of the
 * profile uses), with the real sync engine (`engine()` once the store has started).
 */
export function memoryServerServices(
  userId: string,
  keys: WrappedKeys,
  server = new MemoryServer(userId),
) {
  const adapter = server.adapter(keys);
  let engine: SyncEngine | null = null;
  const auth = standInAuth();
  const services: StoreServices = {
    auth,
    makeCloudAdapter: () => adapter,
    makeSyncEngine: (events) => {
      const made = new SyncEngine(events);
      engine = made;
      return {
        setAdapter: (given, status) =>
          made.setAdapter(given === null ? null : adapter, status),
        requestSync: () => made.requestSync(),
        syncNow: () => made.syncNow(),
        flush: () => made.flush(),
      };
    },
  };
  return {
    server,
    services,
    auth,
    engine: () => {
      if (!engine) throw new Error("the store has not started");
      return engine;
    },
  };
}
