// First sync of 10,000 sealed pages of about 2 KB from the local cloud into a fresh Chromium
// profile through the sync engine, timed to "idle", as a ratio to the least the same work costs in
// this run: the rows read over plain HTTP in pages of 200, each envelope opened, and one bulk
// IndexedDB write. Then the steady state: one edited page's round trip from the ask for a sync to
// the other device's merge, over the change feed.
import { randomUUID } from "node:crypto";
import { pushDebounceMs } from "../cloud/syncRules.ts";
import {
  startBrowserHarness,
  type BrowserHarness,
} from "../tests/browser/harness.ts";
import { newAccount } from "../tests/browser/syncDevices.ts";
import {
  startLocalCloud,
  type LocalCloud,
} from "../tests/localcloud/server.ts";
import {
  benchPage,
  freshProfileTrial,
  inPage,
  median,
  ms,
  pageCount,
  seedPages,
  setupFor,
} from "./sealedLibrary.ts";

const trials = 3;
const roundTrips = 5;

async function steadyState(harness: BrowserHarness, cloud: LocalCloud) {
  const account = newAccount("bench-steady@example.com");
  const [editor, viewer] = [await benchPage(harness), await benchPage(harness)];
  for (const page of [editor, viewer]) {
    const { setup } = await setupFor(cloud, account);
    await inPage(page, "startSyncing", setup);
  }
  const times: number[] = [];
  const id = randomUUID();
  for (let round = 0; round < roundTrips; round++) {
    const title = `편집 ${round}`;
    // Echoes of the last round (each device hears its own push) end before the next edit.
    for (const page of [editor, viewer]) await inPage(page, "quiet", 500);
    const merged = inPage(viewer, "mergedAt", id, title);
    const asked = await inPage(editor, "editAndRequest", id, title);
    times.push((await merged) - asked);
  }
  return median(times);
}

export default async function run() {
  const harness = await startBrowserHarness();
  const cloud = await startLocalCloud();
  try {
    const account = newAccount("bench-first-sync@example.com");
    const { setup, adapter } = await setupFor(cloud, account);
    await seedPages(adapter);
    const run = { ...setup, expectPages: pageCount };

    const engine: number[] = [];
    const limit: number[] = [];
    for (let i = 0; i < trials; i++) {
      engine.push(await freshProfileTrial(harness, "timeFirstSync", run));
      limit.push(await freshProfileTrial(harness, "timeRawLimit", run));
    }
    const engineMs = median(engine);
    const limitMs = median(limit);
    console.log(
      `first sync of ${pageCount.toLocaleString("en-US")} sealed pages into a fresh Chromium profile (median of ${trials})`,
    );
    console.log(
      `  engine to "idle": ${ms(engineMs)}; limit (HTTP select in pages of 200 + AES-GCM open + one IndexedDB write): ${ms(limitMs)}; ratio ${(engineMs / limitMs).toFixed(2)} (goal <= 2)`,
    );

    const roundTrip = await steadyState(harness, cloud);
    console.log(
      `steady state, one edited page from requestSync to the other device's merge over the change feed (median of ${roundTrips})`,
    );
    console.log(
      `  ${ms(roundTrip)}, of which ${ms(pushDebounceMs)} is the debounce; ${ms(roundTrip - pushDebounceMs)} of sync`,
    );
  } finally {
    await harness.close();
    await cloud.dispose();
  }
}
