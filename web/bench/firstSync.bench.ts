// First sync of 10,000 sealed pages of about 2 KB from the local cloud into a fresh Chromium
// profile through the sync engine, timed to "idle", as a ratio to the least the same work costs in
// this run: the rows read over plain HTTP in pages of 200, each envelope opened, and one bulk
// IndexedDB write. Then the steady state: one edited page's round trip from the ask for a sync to
// the other device's merge, over the change feed.
import { randomUUID } from "node:crypto";
import type { Page } from "playwright-core";
import { CloudAdapter } from "../cloud/cloudAdapter.ts";
import { pushDebounceMs } from "../cloud/syncRules.ts";
import { importRawKey } from "../vault/crypto.ts";
import { emptyDoc } from "../model/doc.ts";
import { testPage } from "../model/testRows.ts";
import {
  loadModulesInPage,
  startBrowserHarness,
  type BrowserHarness,
} from "../tests/browser/harness.ts";
import type { DeviceSetup } from "../tests/browser/syncDevice.ts";
import {
  callInPage,
  newAccount,
  signInDevice,
  type ArgsOf,
  type Account,
  type Callable,
} from "../tests/browser/syncDevices.ts";
import {
  startLocalCloud,
  type LocalCloud,
} from "../tests/localcloud/server.ts";

const pageCount = 10_000;
const trials = 3;
const roundTrips = 5;

type BenchPage = typeof import("./firstSyncPage.ts");

const median = (values: number[]) =>
  [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]!;
const ms = (value: number) => `${Math.round(value).toLocaleString("en-US")} ms`;

async function setupFor(
  cloud: LocalCloud,
  account: Account,
): Promise<{ setup: DeviceSetup; adapter: CloudAdapter }> {
  const { setup, signedIn } = await signInDevice(cloud, account);
  const adapter = new CloudAdapter(signedIn.client, signedIn.user.id);
  adapter.setVaultKey(await importRawKey(new Uint8Array(account.vaultKey)));
  return { setup, adapter };
}

/** About 2 KB sealed: a paragraph of text and its plain form. */
async function seedPages(adapter: CloudAdapter): Promise<void> {
  const text = "동기화 벤치마크 본문 ".repeat(30).slice(0, 330);
  const at = Date.now();
  const pages = Array.from({ length: pageCount }, (_, i) =>
    testPage({
      id: randomUUID(),
      title: `페이지 ${i}`,
      content: {
        ...emptyDoc(),
        content: [{ type: "paragraph", content: [{ type: "text", text }] }],
      },
      plain: text,
      createdAt: at,
      updatedAt: at + i,
    }),
  );
  for (let i = 0; i < pages.length; i += 500)
    await adapter.push({
      pages: pages.slice(i, i + 500),
      holders: [],
      attachments: [],
    });
}

async function benchPage(harness: BrowserHarness): Promise<Page> {
  const page = await harness.newPage();
  await loadModulesInPage(page, { bench: "/bench/firstSyncPage.ts" });
  return page;
}

function inPage<K extends Callable<BenchPage>>(
  page: Page,
  name: K,
  ...args: ArgsOf<BenchPage[K]>
) {
  return callInPage<BenchPage, K>(page, "bench", name, ...args);
}

/** Each trial in a fresh profile (own context, empty IndexedDB). */
async function trial(
  harness: BrowserHarness,
  name: "timeFirstSync" | "timeRawLimit",
  setup: DeviceSetup,
): Promise<number> {
  const page = await benchPage(harness);
  try {
    return await inPage(page, name, setup);
  } finally {
    await page.context().close();
  }
}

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
      engine.push(await trial(harness, "timeFirstSync", run));
      limit.push(await trial(harness, "timeRawLimit", run));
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
