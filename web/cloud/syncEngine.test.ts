// The sync engine's cycle against a stand-in adapter and a fake-indexeddb database.
import "fake-indexeddb/auto";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { localDb } from "../model/db.ts";
import { BackendFailure } from "../model/failureText.ts";
import { getMeta, metaKeys, setMeta } from "../model/meta.ts";
import type { AttachmentRecord, PageRecord } from "../model/records.ts";
import {
  mergePulled,
  type ChangedRows,
  type PushBatch,
} from "../model/sync.ts";
import {
  testAttachment,
  testHolder,
  testPage,
} from "../model/testing/testRows.ts";
import { limitFollowing } from "../model/testing/workLimit.ts";
import type { ChangeMessage, PushOutcome } from "./cloudAdapter.ts";
import { SyncEngine, type SyncAdapter } from "./syncEngine.ts";
import {
  rowsToldAtOnce,
  tooLargeText,
  type SyncStatus,
  type SyncStatusExtra,
} from "./syncRules.ts";

type PullAnswer = Awaited<ReturnType<SyncAdapter["pull"]>>;

// The longest work here is a pull of one and a half times the rows told at once; the limit follows
// a merge of one request's rows, timed on a table that each test's start empties.
const longPullRequests = Math.ceil((rowsToldAtOnce * 1.5) / 200);
vi.setConfig({
  testTimeout: await limitFollowing(longPullRequests, () =>
    mergePulled(
      Array.from({ length: 200 }, (_, i) => testPage({ id: `timed-${i}` })),
      [],
    ),
  ),
});

function answer(changes: Partial<PullAnswer> = {}): PullAnswer {
  return {
    pages: [],
    holders: [],
    attachments: [],
    leftOut: { pages: [], holders: [], attachments: [] },
    cursor: "c1",
    hasMore: false,
    ...changes,
  };
}

/** Resolves when `open` is called; lets a test hold a cycle in flight. */
function gate() {
  let open!: () => void;
  const opened = new Promise<void>((resolve) => (open = resolve));
  return { opened, open };
}

class FakeAdapter implements SyncAdapter {
  pulls: (string | null)[] = [];
  pushes: PushBatch[] = [];
  uploads: string[] = [];
  downloads: string[] = [];
  subscriptions = 0;
  unsubscribed = 0;
  feed: ((message: ChangeMessage) => void) | null = null;
  rejoin: (() => void) | null = null;
  nextPull: (cursor: string | null) => Promise<PullAnswer> = async () =>
    answer();
  onPush: (batch: PushBatch) => Promise<PushOutcome | void> = async () => {};
  onUpload: (a: AttachmentRecord) => Promise<string> = async (a) =>
    `user/${a.id}`;
  onDownload: (path: string) => Promise<Uint8Array> = async (path) =>
    new TextEncoder().encode(`bytes of ${path}`);

  pull(cursor: string | null, limit: number) {
    expect(limit).toBe(200);
    this.pulls.push(cursor);
    return this.nextPull(cursor);
  }
  async push(batch: PushBatch): Promise<PushOutcome> {
    this.pushes.push(batch);
    return (await this.onPush(batch)) ?? { tooLarge: [] };
  }
  uploadBlob(attachment: AttachmentRecord) {
    this.uploads.push(attachment.id);
    return this.onUpload(attachment);
  }
  downloadBlob(path: string) {
    this.downloads.push(path);
    return this.onDownload(path);
  }
  subscribe(onChange: (message: ChangeMessage) => void, onRejoin?: () => void) {
    this.subscriptions += 1;
    this.feed = onChange;
    this.rejoin = onRejoin ?? null;
    return () => {
      this.unsubscribed += 1;
      this.feed = null;
    };
  }
}

let statuses: [SyncStatus, SyncStatusExtra | undefined][];
let changed: ChangedRows[];
let conflictCalls: PageRecord[][];
let sessionEndedCalls: number;
let engine: SyncEngine;
let adapter: FakeAdapter;
const browser = { onLine: true };

function newEngine() {
  return new SyncEngine({
    onStatus: (status, extra) => statuses.push([status, extra]),
    onLocalDataChanged: (rows) => void changed.push(rows),
    onConflicts: (copies) => void conflictCalls.push(copies),
    onSessionEnded: () => void sessionEndedCalls++,
  });
}

/** Lets pending promises and database work settle without moving the fake clock. */
async function settle() {
  for (let i = 0; i < 20; i++)
    await new Promise((resolve) => setImmediate(resolve));
}

const statusNames = () => statuses.map(([status]) => status);

beforeEach(async () => {
  vi.useFakeTimers({
    toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"],
  });
  browser.onLine = true;
  vi.stubGlobal("navigator", browser);
  vi.stubGlobal("window", new EventTarget());
  await Promise.all(localDb.tables.map((table) => table.clear()));
  // Devices below are past the one-time re-pull unless a test says otherwise.
  await setMeta(metaKeys.syncRepullEnvelope, 1);
  statuses = [];
  changed = [];
  conflictCalls = [];
  sessionEndedCalls = 0;
  engine = newEngine();
  adapter = new FakeAdapter();
});

afterEach(async () => {
  await engine.setAdapter(null);
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("triggers and folding", () => {
  it("without an adapter does nothing and reports nothing", async () => {
    engine.requestSync();
    await engine.syncNow();
    await engine.flush();
    vi.advanceTimersByTime(120_000);
    expect(statuses).toEqual([]);
  });

  it("offline: reports it, runs no cycle and queues none", async () => {
    await engine.setAdapter(adapter);
    adapter.pulls = [];
    statuses = [];
    browser.onLine = false;
    await engine.syncNow();
    browser.onLine = true;
    await settle();
    expect(statusNames()).toEqual(["offline"]);
    expect(adapter.pulls).toEqual([]);
    // The network's return brings the next cycle.
    window.dispatchEvent(new Event("online"));
    await settle();
    expect(adapter.pulls).toHaveLength(1);
  });

  it("folds any number of calls during a cycle into one further cycle, started as it ends", async () => {
    await engine.setAdapter(adapter);
    const held = gate();
    adapter.nextPull = async () => {
      await held.opened;
      return answer();
    };
    const first = engine.syncNow();
    await settle();
    for (let i = 0; i < 10; i++) void engine.syncNow();
    expect(adapter.pulls).toHaveLength(2);
    adapter.nextPull = async () => answer();
    held.open();
    await first;
    await settle();
    expect(adapter.pulls).toHaveLength(3);
    expect(statusNames().slice(-4)).toEqual([
      "syncing",
      "idle",
      "syncing",
      "idle",
    ]);
  });

  it("debounces requests to one cycle 1,500 ms after the last", async () => {
    await engine.setAdapter(adapter);
    const before = adapter.pulls.length;
    for (let i = 0; i < 10; i++) {
      engine.requestSync();
      vi.advanceTimersByTime(200);
    }
    vi.advanceTimersByTime(1_299);
    await settle();
    expect(adapter.pulls.length).toBe(before);
    vi.advanceTimersByTime(1);
    await settle();
    expect(adapter.pulls.length).toBe(before + 1);
  });

  it("flush waits for the cycle in flight and the folded one, then runs one more; alone it runs one", async () => {
    await engine.setAdapter(adapter);
    await engine.flush();
    expect(adapter.pulls).toHaveLength(2);

    const held = gate();
    adapter.nextPull = async () => {
      await held.opened;
      return answer();
    };
    engine.requestSync();
    void engine.syncNow();
    void engine.syncNow();
    const flushed = engine.flush();
    held.open();
    await flushed;
    expect(adapter.pulls).toHaveLength(5);
    // The pending request was dropped: nothing runs later.
    vi.advanceTimersByTime(5_000);
    await settle();
    expect(adapter.pulls).toHaveLength(5);
  });

  it("runs a cycle on the change feed, its rejoin, the poll and visibility, and stops all of them with the adapter", async () => {
    const visibility = new EventTarget() as EventTarget & {
      visibilityState: string;
    };
    visibility.visibilityState = "visible";
    vi.stubGlobal("document", visibility);
    await engine.setAdapter(adapter);
    expect(adapter.subscriptions).toBe(1);
    adapter.feed?.({ eventType: "UPDATE" });
    await settle();
    vi.advanceTimersByTime(60_000);
    await settle();
    visibility.dispatchEvent(new Event("visibilitychange"));
    await settle();
    // The feed back after a drop: what changed meanwhile is pulled now, not at the next poll.
    adapter.rejoin?.();
    await settle();
    expect(adapter.pulls).toHaveLength(5);

    // The same adapter again: a new subscription and a new poll, not a second one.
    await engine.setAdapter(adapter);
    expect([adapter.subscriptions, adapter.unsubscribed]).toEqual([2, 1]);
    await engine.setAdapter(null);
    expect(adapter.unsubscribed).toBe(2);
    const pulls = adapter.pulls.length;
    vi.advanceTimersByTime(180_000);
    window.dispatchEvent(new Event("online"));
    visibility.dispatchEvent(new Event("visibilitychange"));
    await settle();
    expect(adapter.pulls).toHaveLength(pulls);
    expect(statuses.at(-1)).toEqual(["signed-out", undefined]);
  });

  it("a change feed that cannot be subscribed leaves the poll and a first cycle", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    adapter.subscribe = () => {
      throw new Error("socket refused");
    };
    await engine.setAdapter(adapter);
    vi.advanceTimersByTime(60_000);
    await settle();
    expect(adapter.pulls).toHaveLength(2);
    expect(warn).toHaveBeenCalled();
  });
});

describe("cycle outcome", () => {
  it("a cycle that did not fail stores the time it reports", async () => {
    vi.spyOn(Date, "now").mockReturnValue(1_234_567);
    await engine.setAdapter(adapter);
    expect(statuses).toEqual([
      ["idle", undefined],
      ["syncing", undefined],
      ["idle", { lastSyncedAt: 1_234_567 }],
    ]);
    expect(await getMeta(metaKeys.syncLastSyncedAt, 0)).toBe(1_234_567);
  });

  it.each([
    [true, "error"],
    [false, "offline"],
  ])(
    "a failed cycle while online is %s: reports %s with the message and keeps the last sync time",
    async (online, status) => {
      await setMeta(metaKeys.syncLastSyncedAt, 5);
      adapter.nextPull = async () => {
        browser.onLine = online;
        throw new BackendFailure(
          "노트 pull 실패",
          "TypeError: Failed to fetch",
        );
      };
      await engine.setAdapter(adapter);
      expect(statuses.at(-1)).toEqual([
        status,
        { error: "노트 pull 실패: 서버에 연결하지 못했습니다" },
      ]);
      expect(sessionEndedCalls).toBe(0);
      expect(await getMeta(metaKeys.syncLastSyncedAt, 0)).toBe(5);
    },
  );

  it("a cycle whose adapter is taken away stops at the next step and leaves the status reported then", async () => {
    await localDb.pages.bulkPut(
      Array.from({ length: 120 }, (_, i) =>
        testPage({ id: `p${i}`, dirty: 1 }),
      ),
    );
    const held = gate();
    adapter.onPush = () => held.opened;
    const cycle = engine.setAdapter(adapter);
    await settle();
    expect(adapter.pushes).toHaveLength(1);
    const removed = engine.setAdapter(null);
    held.open();
    await Promise.all([cycle, removed]);
    await settle();
    expect(adapter.pushes).toHaveLength(1);
    expect(statuses.at(-1)).toEqual(["signed-out", undefined]);
    expect(await getMeta(metaKeys.syncLastSyncedAt, null)).toBeNull();
  });

  it("a cycle waiting for an answer ends as soon as its adapter is taken away, and merges nothing", async () => {
    adapter.nextPull = () => new Promise<PullAnswer>(() => {});
    const cycle = engine.setAdapter(adapter);
    await settle();
    expect(adapter.pulls).toHaveLength(1);
    await engine.setAdapter(null);
    // The flush waits for the cycle in flight: it ends without the answer.
    await engine.flush();
    await cycle;
    expect(changed).toEqual([]);
    expect(await getMeta(metaKeys.syncCursor, null)).toBeNull();
  });
});

describe("pull phase", () => {
  it("a first pull of short pages takes one request and stores the new cursor", async () => {
    adapter.nextPull = async () =>
      answer({ pages: [testPage()], holders: [testHolder()], cursor: "c9" });
    await engine.setAdapter(adapter);
    expect(adapter.pulls).toEqual([null]);
    expect(await getMeta(metaKeys.syncCursor, null)).toBe("c9");
    expect(await localDb.pages.get("page-1")).toBeDefined();
    expect(changed).toEqual([
      { pages: ["page-1"], holders: ["note-1"], attachments: [] },
    ]);
  });

  it("asks for the next page while the current one is merged", async () => {
    const steps: string[] = [];
    const bulkPut = Object.getPrototypeOf(localDb.pages).bulkPut;
    vi.spyOn(
      Object.getPrototypeOf(localDb.pages),
      "bulkPut",
    ).mockImplementation(function (this: unknown, ...args: unknown[]) {
      if (this === localDb.pages) steps.push("merge");
      return bulkPut.apply(this, args);
    });
    adapter.nextPull = async (cursor) => {
      steps.push(`pull ${cursor}`);
      return answer({
        pages: [testPage({ id: `from-${cursor}` })],
        cursor: cursor === null ? "c1" : "c2",
        hasMore: cursor === null,
      });
    };
    await engine.setAdapter(adapter);
    expect(steps).toEqual(["pull null", "pull c1", "merge", "merge"]);
    expect(await getMeta(metaKeys.syncCursor, null)).toBe("c2");
  });

  it("tells the store of a long pull's rows in parts as they are merged, the rest at its end", async () => {
    adapter.nextPull = async (cursor) => {
      const at = cursor === null ? 0 : Number(cursor.slice(1));
      return answer({
        pages: Array.from({ length: 200 }, (_, i) =>
          testPage({ id: `p${at}-${i}` }),
        ),
        cursor: `c${at + 1}`,
        hasMore: at + 1 < longPullRequests,
      });
    };
    await engine.setAdapter(adapter);
    expect(changed.map((rows) => rows.pages.length)).toEqual([
      rowsToldAtOnce,
      longPullRequests * 200 - rowsToldAtOnce,
    ]);
  });

  it("stores the cursor of every request merged before a failure", async () => {
    adapter.nextPull = async (cursor) => {
      if (cursor === "c2") throw new Error("끊김");
      return answer({
        pages: [testPage({ id: `from-${cursor}` })],
        cursor: cursor === null ? "c1" : "c2",
        hasMore: true,
      });
    };
    await engine.setAdapter(adapter);
    expect(adapter.pulls).toEqual([null, "c1", "c2"]);
    expect(await getMeta(metaKeys.syncCursor, null)).toBe("c2");
    expect(await localDb.pages.count()).toBe(2);
    // The rows merged before the failure are told all the same.
    expect(changed.map((rows) => rows.pages)).toEqual([
      ["from-null", "from-c1"],
    ]);
  });

  /** Pulls of a table that needs `rows` requests to its end. */
  const tableOf =
    (rows: number, prefix: string) => async (cursor: string | null) => {
      const at = cursor === null ? 0 : Number(cursor.slice(prefix.length));
      return answer({ cursor: `${prefix}${at + 1}`, hasMore: at + 1 < rows });
    };
  const cursors = (prefix: string, from: number, to: number) =>
    Array.from({ length: to - from }, (_, i) => `${prefix}${from + i}`);

  it("a pass stopped at 100 requests with more to read goes on at once, and reads as synced only at its end", async () => {
    adapter.nextPull = tableOf(250, "c");
    await engine.setAdapter(adapter);
    expect(adapter.pulls.slice(0, 100)).toEqual([
      null,
      ...cursors("c", 1, 100),
    ]);
    // "idle" only from start(), before the first cycle.
    expect(statusNames().filter((s) => s === "idle")).toHaveLength(1);
    await engine.flush();
    expect(adapter.pulls.slice(0, 251)).toEqual([
      null,
      ...cursors("c", 1, 251),
    ]);
    const synced = statuses.findIndex(
      ([status], i) => i > 0 && status === "idle",
    );
    expect(statusNames().slice(1, synced)).not.toContain("idle");
    expect(statuses[synced]![1]).toEqual({ lastSyncedAt: expect.any(Number) });
  });

  it("a pass whose cursor stops moving waits for the next trigger", async () => {
    adapter.nextPull = async () => answer({ cursor: "stuck", hasMore: true });
    await engine.setAdapter(adapter);
    await engine.flush();
    const asked = adapter.pulls.length;
    await settle();
    expect(adapter.pulls).toHaveLength(asked);
    expect(statusNames().at(-1)).toBe("idle");
  });

  it("the one-time re-pull ignores the stored cursor, and is recorded once it reaches the end", async () => {
    await setMeta(metaKeys.syncRepullEnvelope, 0);
    await setMeta(metaKeys.syncCursor, "stored");
    await engine.setAdapter(adapter);
    await engine.syncNow();
    expect(adapter.pulls).toEqual([null, "c1"]);
    expect(await getMeta(metaKeys.syncRepullEnvelope, 0)).toBe(1);
  });

  it("a re-pull longer than one cycle carries on in the next, and is recorded at its end", async () => {
    await setMeta(metaKeys.syncRepullEnvelope, 0);
    await setMeta(metaKeys.syncCursor, "stored");
    adapter.nextPull = tableOf(250, "r");
    await engine.setAdapter(adapter);
    await engine.flush();
    expect(adapter.pulls.slice(0, 251)).toEqual([
      null,
      ...cursors("r", 1, 251),
    ]);
    expect(await getMeta(metaKeys.syncRepullEnvelope, 0)).toBe(1);
    expect(await getMeta(metaKeys.syncRepullProgress, "x")).toBeNull();
  });

  it("a re-pull starts over when the cursor was reset after it left its progress", async () => {
    await setMeta(metaKeys.syncRepullEnvelope, 0);
    await setMeta(metaKeys.syncRepullProgress, "r100");
    await setMeta(metaKeys.syncCursor, null);
    await engine.setAdapter(adapter);
    expect(adapter.pulls[0]).toBeNull();
  });

  it("a pass asked for re-sealing starts over, sends up again what it left out of this device's, and ends with the pass", async () => {
    const leftOut = {
      pages: [{ id: "sent-under-old-key", updatedAt: 100 }],
      holders: [],
      attachments: [],
    };
    await localDb.pages.put(testPage({ id: "sent-under-old-key" }));
    adapter.nextPull = async (cursor) =>
      answer({
        leftOut,
        cursor: cursor === null ? "r1" : "r2",
        hasMore: cursor === null,
      });
    // An ordinary pass leaves such rows as they are.
    await engine.setAdapter(adapter);
    expect(adapter.pushes).toEqual([]);

    await engine.setAdapter(null);
    await setMeta(metaKeys.syncResealPass, true);
    // Cut short after its first request: the next cycle goes on with the same pass.
    adapter.nextPull = async (cursor) => {
      if (cursor === "r1") throw new Error("끊김");
      return answer({ leftOut, cursor: "r1", hasMore: true });
    };
    adapter.pulls = [];
    await engine.setAdapter(adapter);
    expect(adapter.pulls).toEqual([null, "r1"]);
    expect(await getMeta(metaKeys.syncResealPass, false)).toBe(true);
    expect(adapter.pushes.flatMap((batch) => batch.pages)).toEqual([]);

    adapter.nextPull = async (cursor) =>
      answer({ cursor: `${cursor}+`, hasMore: false });
    await engine.syncNow();
    expect(adapter.pulls).toEqual([null, "r1", "r1"]);
    expect(adapter.pushes.flatMap((batch) => batch.pages)).toMatchObject([
      { id: "sent-under-old-key", updatedAt: 100 },
    ]);
    expect(await getMeta(metaKeys.syncResealPass, true)).toBe(false);
  });

  it("tells of all conflict copies of a pull at once and asks for a further cycle", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await localDb.pages.bulkPut([
      testPage({ id: "a", title: "내 것", dirty: 1, updatedAt: 150 }),
      testPage({ id: "b", title: "내 것", dirty: 1, updatedAt: 150 }),
    ]);
    adapter.nextPull = async (cursor) =>
      cursor === null
        ? answer({
            pages: [
              testPage({ id: "a", updatedAt: 160 }),
              testPage({ id: "b", updatedAt: 160 }),
            ],
          })
        : answer();
    await engine.setAdapter(adapter);
    expect(conflictCalls).toHaveLength(1);
    expect(conflictCalls[0]!.map((copy) => copy.title)).toEqual([
      "내 것 (충돌 사본)",
      "내 것 (충돌 사본)",
    ]);
    // The copies already went up in this cycle's push.
    expect(adapter.pushes.flatMap((b) => b.pages)).toHaveLength(2);
    vi.advanceTimersByTime(1_500);
    await settle();
    expect(adapter.pulls).toHaveLength(2);
  });
});

describe("push phase", () => {
  it("pushes holders, then pages, then attachments in slices of 50, each marked before the next goes", async () => {
    await localDb.pages.bulkPut(
      Array.from({ length: 120 }, (_, i) =>
        testPage({ id: `p${String(i).padStart(3, "0")}`, dirty: 1 }),
      ),
    );
    await localDb.holders.bulkPut(
      ["h1", "h2", "h3"].map((id) => testHolder({ id, dirty: 1 })),
    );
    await localDb.attachments.put(testAttachment({ dirty: 1 }));
    const stillDirtyAtPush: number[] = [];
    adapter.onPush = async () => {
      stillDirtyAtPush.push(
        await localDb.pages.where("dirty").equals(1).count(),
      );
    };
    await engine.setAdapter(adapter);
    expect(
      adapter.pushes.map((b) => [
        b.holders.length,
        b.pages.length,
        b.attachments.length,
      ]),
    ).toEqual([
      [3, 0, 0],
      [0, 50, 0],
      [0, 50, 0],
      [0, 20, 0],
      [0, 0, 1],
    ]);
    expect(stillDirtyAtPush).toEqual([120, 120, 70, 20, 0]);
  });

  it("a refused push ends the cycle: earlier slices stay marked, the rest stay dirty", async () => {
    await localDb.pages.bulkPut(
      Array.from({ length: 60 }, (_, i) => testPage({ id: `p${i}`, dirty: 1 })),
    );
    adapter.onPush = async () => {
      if (adapter.pushes.length === 2)
        throw new BackendFailure("노트 push 실패", "JWT expired", "", 401);
    };
    await engine.setAdapter(adapter);
    expect(await localDb.pages.where("dirty").equals(1).count()).toBe(10);
    expect(statuses.at(-1)).toEqual([
      "error",
      { error: "노트 push 실패: 로그인이 끝났습니다" },
    ]);
    expect(sessionEndedCalls).toBe(1);
  });

  it("a row the backend refuses as too large stays dirty and is not sent again until it changes; the rest go up", async () => {
    await localDb.pages.bulkPut(
      ["p0", "p1", "p2"].map((id) =>
        testPage({ id, dirty: 1, localRev: `${id}-1` }),
      ),
    );
    adapter.onPush = async (batch) => ({
      tooLarge: batch.pages.some((p) => p.id === "p1" && p.localRev === "p1-1")
        ? ["p1"]
        : [],
    });
    const dirtyIds = async () =>
      (await localDb.pages.where("dirty").equals(1).toArray()).map((p) => p.id);
    vi.spyOn(Date, "now").mockReturnValue(5_000);
    await engine.setAdapter(adapter);
    expect(await dirtyIds()).toEqual(["p1"]);
    const stillHere = [
      "error",
      { lastSyncedAt: 5_000, error: tooLargeText(1) },
    ];
    expect(statuses.at(-1)).toEqual(stillHere);

    await engine.syncNow();
    expect(adapter.pushes).toHaveLength(1);
    expect(statuses.at(-1)).toEqual(stillHere);

    // Shortened on the device: a new change mark, sent again and taken.
    await localDb.pages.update("p1", { localRev: "p1-2" });
    await engine.syncNow();
    expect(adapter.pushes.map((b) => b.pages.map((p) => p.id))).toEqual([
      ["p0", "p1", "p2"],
      ["p1"],
    ]);
    expect(await dirtyIds()).toEqual([]);
    expect(statuses.at(-1)).toEqual(["idle", { lastSyncedAt: 5_000 }]);
  });

  it("no dirty rows: no push request", async () => {
    await localDb.pages.put(testPage());
    await engine.setAdapter(adapter);
    expect(adapter.pushes).toEqual([]);
  });
});

describe("blob phase", () => {
  const waiting = (count: number) =>
    localDb.attachments.bulkPut(
      Array.from({ length: count }, (_, i) =>
        testAttachment({ id: `a${i}`, storagePath: null }),
      ),
    );

  it("moves four each way a cycle and asks for another when the limit was reached", async () => {
    await waiting(6);
    await engine.setAdapter(adapter);
    expect(adapter.uploads).toEqual(["a0", "a1", "a2", "a3"]);
    expect(await localDb.attachments.get("a0")).toMatchObject({
      storagePath: "user/a0",
      dirty: 1,
    });
    vi.advanceTimersByTime(1_500);
    await settle();
    expect(adapter.uploads.slice(4)).toEqual(["a4", "a5"]);
  });

  it("a failed upload ends the phase: reports its error, then the cycle's idle; no download, no further cycle", async () => {
    await waiting(6);
    await localDb.attachments.put(testAttachment({ id: "d", blob: null }));
    adapter.onUpload = async (a) => {
      if (a.id === "a2") throw new Error("첨부 업로드 실패: 503");
      return `user/${a.id}`;
    };
    await engine.setAdapter(adapter);
    const paths = (await localDb.attachments.toArray()).map(
      (a) => a.storagePath,
    );
    expect(paths).toEqual([
      "user/a0",
      "user/a1",
      null,
      null,
      null,
      null,
      "user/att-1/1",
    ]);
    expect(adapter.downloads).toEqual([]);
    expect(
      statuses.slice(-2).map(([s, e]) => [s, Object.keys(e ?? {})]),
    ).toEqual([
      ["error", ["error"]],
      ["idle", ["lastSyncedAt"]],
    ]);
    expect(statuses.at(-2)?.[1]).toEqual({ error: "첨부 업로드 실패: 503" });
    vi.advanceTimersByTime(5_000);
    await settle();
    expect(adapter.pulls).toHaveLength(1);
  });

  it("downloads that keep failing neither hold back the others nor bring cycle after cycle", async () => {
    await localDb.attachments.bulkPut(
      Array.from({ length: 6 }, (_, i) =>
        testAttachment({ id: `d${i}`, blob: null, storagePath: `user/d${i}` }),
      ),
    );
    const broken = new Set(["user/d0", "user/d1", "user/d2", "user/d3"]);
    adapter.onDownload = async (path) => {
      if (broken.has(path)) throw new Error("첨부 내려받기 실패: 404");
      return new TextEncoder().encode(path);
    };
    await engine.setAdapter(adapter);
    expect(adapter.downloads).toEqual([...broken]);
    vi.advanceTimersByTime(5_000);
    await settle();
    expect(adapter.pulls).toHaveLength(1);

    await engine.syncNow();
    expect(adapter.downloads.slice(4)).toEqual([
      "user/d4",
      "user/d5",
      "user/d0",
      "user/d1",
    ]);
    expect(await (await localDb.attachments.get("d5"))?.blob?.text()).toBe(
      "user/d5",
    );
    await engine.syncNow();
    expect(adapter.downloads.slice(8)).toEqual([
      "user/d2",
      "user/d3",
      "user/d0",
      "user/d1",
    ]);
  });

  it("stores downloaded bytes, skips a failed download without a report", async () => {
    await localDb.attachments.bulkPut([
      testAttachment({ id: "ok", blob: null, storagePath: "user/ok" }),
      testAttachment({ id: "bad", blob: null, storagePath: "user/bad" }),
    ]);
    adapter.onDownload = async (path) => {
      if (path === "user/bad") throw new Error("첨부 내려받기 실패: 404");
      return new TextEncoder().encode("ok bytes");
    };
    await engine.setAdapter(adapter);
    expect(await (await localDb.attachments.get("ok"))?.blob?.text()).toBe(
      "ok bytes",
    );
    expect((await localDb.attachments.get("bad"))?.blob).toBeNull();
    expect(statuses.at(-1)?.[0]).toBe("idle");
    expect(changed).toEqual([{ pages: [], holders: [], attachments: ["ok"] }]);
  });
});
