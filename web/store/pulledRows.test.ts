// Pulled rows taken into memory batch by batch, and the status that waits for them.
import "fake-indexeddb/auto";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { localDb } from "../model/db.ts";
import { testPage } from "../model/testing/testRows.ts";
import { PulledRows, pulledRowsSpacingMs } from "./pulledRows.ts";
import type { ChangedRows } from "./services.ts";
import { standInServices } from "./testing/standIns.ts";

const rows = (...pageIds: string[]): ChangedRows => ({
  pageIds,
  holderIds: [],
});

describe("gathering pulled rows", () => {
  let reloads: ChangedRows[];
  let failNext: boolean;
  let pulled: PulledRows;

  beforeEach(() => {
    vi.useFakeTimers();
    reloads = [];
    failNext = false;
    pulled = new PulledRows(async (changed) => {
      reloads.push(changed);
      if (failNext) {
        failNext = false;
        throw new Error("읽기 실패");
      }
    });
  });
  afterEach(() => vi.useRealTimers());

  it("reads the first batch at once and the next ones together after the spacing", async () => {
    pulled.add(rows("a"));
    await vi.advanceTimersByTimeAsync(0);
    expect(reloads).toEqual([rows("a")]);
    pulled.add(rows("b"));
    pulled.add({ pageIds: ["c", "b"], holderIds: ["n"] });
    await vi.advanceTimersByTimeAsync(pulledRowsSpacingMs - 1);
    expect(reloads).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(reloads[1]).toEqual({ pageIds: ["b", "c"], holderIds: ["n"] });
  });

  it("applies a status at once when nothing waits, and after the gathered rows otherwise", async () => {
    const applied: string[] = [];
    pulled.inOrder(() => applied.push("syncing"), false);
    expect(applied).toEqual(["syncing"]);
    pulled.add(rows("a"));
    pulled.inOrder(() => applied.push("idle"), true);
    expect(applied).toEqual(["syncing"]);
    await vi.advanceTimersByTimeAsync(0);
    expect(reloads).toEqual([rows("a")]);
    expect(applied).toEqual(["syncing", "idle"]);
  });

  it("keeps the ids of a failed reload for the next one", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    failNext = true;
    pulled.add(rows("a"));
    await vi.advanceTimersByTimeAsync(0);
    pulled.inOrder(() => {}, true);
    await vi.advanceTimersByTimeAsync(0);
    expect(reloads).toEqual([rows("a"), rows("a")]);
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
});
