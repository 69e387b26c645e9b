// Pulled rows taken into memory batch by batch, and the status that waits for them.
import "fake-indexeddb/auto";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { localDb } from "../model/db.ts";
import { testPage } from "../model/testing/testRows.ts";
import {
  PulledRows,
  pulledRowsShownEveryMs,
  pulledRowsSpacingMs,
} from "./pulledRows.ts";
import type { ChangedRows } from "./services.ts";
import { standInServices } from "./testing/standIns.ts";

const rows = (...pageIds: string[]): ChangedRows => ({
  pageIds,
  holderIds: [],
});

describe("gathering pulled rows", () => {
  /** What the callbacks were asked, in order: a read with its ids, or "take in". */
  let steps: (ChangedRows | "take in")[];
  let failNextRead: boolean;
  let pulled: PulledRows;

  beforeEach(() => {
    vi.useFakeTimers();
    steps = [];
    failNextRead = false;
    pulled = new PulledRows(
      async (changed) => {
        steps.push(changed);
        if (failNextRead) {
          failNextRead = false;
          throw new Error("읽기 실패");
        }
      },
      async () => void steps.push("take in"),
    );
  });
  afterEach(() => vi.useRealTimers());

  it("reads the first batch at once, the next ones together after the spacing, and shows them now and then", async () => {
    pulled.add(rows("a"));
    await vi.advanceTimersByTimeAsync(0);
    expect(steps).toEqual([rows("a"), "take in"]);
    pulled.add(rows("b"));
    pulled.add({ pageIds: ["c", "b"], holderIds: ["n"] });
    await vi.advanceTimersByTimeAsync(pulledRowsSpacingMs - 1);
    expect(steps).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(steps.slice(2)).toEqual([{ pageIds: ["b", "c"], holderIds: ["n"] }]);
    await vi.advanceTimersByTimeAsync(pulledRowsShownEveryMs);
    pulled.add(rows("d"));
    await vi.advanceTimersByTimeAsync(0);
    expect(steps.slice(3)).toEqual([rows("d"), "take in"]);
  });

  it("applies a status at once when nothing waits, and after every row is taken in otherwise", async () => {
    const applied: string[] = [];
    pulled.inOrder(() => applied.push("syncing"), false);
    expect(applied).toEqual(["syncing"]);
    pulled.add(rows("a"));
    await vi.advanceTimersByTimeAsync(0);
    pulled.add(rows("b"));
    pulled.inOrder(() => applied.push("idle"), true);
    expect(applied).toEqual(["syncing"]);
    await vi.advanceTimersByTimeAsync(0);
    expect(steps).toEqual([rows("a"), "take in", rows("b"), "take in"]);
    expect(applied).toEqual(["syncing", "idle"]);
  });

  it("keeps the ids of a failed read for the next one", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    failNextRead = true;
    pulled.add(rows("a"));
    await vi.advanceTimersByTimeAsync(0);
    pulled.inOrder(() => {}, true);
    await vi.advanceTimersByTimeAsync(0);
    expect(steps).toEqual([rows("a"), rows("a"), "take in"]);
  });
});

describe("the store during a pull", () => {
  beforeEach(async () => {
    await Promise.all(localDb.tables.map((table) => table.clear()));
  });

  it("takes in the batches' rows over memory and reports the end only with them in", async () => {
    const kept = testPage({ id: "kept", title: "그대로" });
    const gone = testPage({ id: "gone" });
    await localDb.pages.bulkPut([kept, gone]);
    const setup = standInServices({});
    await setup.store.getState().init();
    const s = () => setup.store.getState();
    const events = setup.engine().events;
    // A row the device changed that no batch told of stays as memory holds it.
    await localDb.pages.put({ ...kept, title: "몰래 바뀜" });
    const pagesWhenIdle: string[][] = [];
    setup.store.subscribe((state, previous) => {
      if (state.syncStatus === "idle" && previous.syncStatus !== "idle")
        pagesWhenIdle.push(Object.keys(state.pages).sort());
    });

    events.onStatus("syncing");
    await localDb.pages.put(testPage({ id: "first", title: "첫 묶음" }));
    events.onLocalDataChanged(rows("first"));
    await localDb.pages.delete("gone");
    await localDb.pages.put(testPage({ id: "second" }));
    events.onLocalDataChanged(rows("gone", "second"));
    events.onStatus("idle", { lastSyncedAt: 7 });

    await vi.waitFor(() => expect(s().syncStatus).toBe("idle"));
    expect(pagesWhenIdle).toEqual([["first", "kept", "second"]]);
    expect(s().pages["first"]?.title).toBe("첫 묶음");
    expect(s().pages["kept"]?.title).toBe("그대로");
    expect(s().lastSyncedAt).toBe(7);
  });

  it("keeps a page edited after its pulled row was read", async () => {
    const mine = testPage({ id: "mine", title: "처음" });
    await localDb.pages.put(mine);
    const setup = standInServices({});
    await setup.store.getState().init();
    const s = () => setup.store.getState();
    const events = setup.engine().events;

    // Both tables' reads go through the one prototype.
    const reads = vi.spyOn(Object.getPrototypeOf(localDb.pages), "bulkGet");
    const pageReads = () =>
      reads.mock.contexts.filter((table) => table === localDb.pages).length;
    events.onStatus("syncing");
    events.onLocalDataChanged(rows("other"));
    await vi.waitFor(() => expect(pageReads()).toBe(1));
    await localDb.pages.put({ ...mine, title: "원격" });
    events.onLocalDataChanged(rows("mine"));
    // The second read comes after the spacing; the edit after it and before the end.
    await vi.waitFor(() => expect(pageReads()).toBe(2), { timeout: 3_000 });
    await Promise.all(reads.mock.results.map((result) => result.value));
    await new Promise((resolve) => setTimeout(resolve, 0));
    s().setPageTitle("mine", "내 편집");
    events.onStatus("idle", { lastSyncedAt: 8 });

    await vi.waitFor(() => expect(s().syncStatus).toBe("idle"));
    expect(s().pages["mine"]?.title).toBe("내 편집");
    expect((await localDb.pages.get("mine"))?.title).toBe("내 편집");
  });
});
