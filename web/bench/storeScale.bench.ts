// The store at the size of a library: one page edited on another device taken in, and one
// keystroke in a page's title, in a library of 100,000 pages against the same work in one of
// 1,000 (the note on screen holds 1,000 pages in both, so the ratio shows what the rest of the
// library adds); and the JavaScript heap the store keeps per page after garbage collection.
import type { Page } from "playwright-core";
import {
  loadModulesInPage,
  startBrowserHarness,
  type BrowserHarness,
} from "../tests/browser/harness.ts";
import {
  callInPage,
  type ArgsOf,
  type Callable,
} from "../tests/browser/syncDevices.ts";
import { median, ms } from "./sealedLibrary.ts";

type StorePage = typeof import("./storeScalePage.ts");

const sizes = [1_000, 10_000, 100_000];
const rounds = 15;

function inPage<K extends Callable<StorePage>>(
  page: Page,
  name: K,
  ...args: ArgsOf<StorePage[K]>
) {
  return callInPage<StorePage, K>(page, "bench", name, ...args);
}

/** The heap in use after a full collection, in bytes. */
async function heapAfterGc(page: Page): Promise<number> {
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send("HeapProfiler.collectGarbage");
    return (await cdp.send("Runtime.getHeapUsage")).usedSize;
  } finally {
    await cdp.detach();
  }
}

interface Figures {
  start: number;
  longestTask: number;
  remoteEdit: number;
  keystroke: number;
  heapPerPage: number;
}

async function measure(
  harness: BrowserHarness,
  size: number,
): Promise<Figures> {
  const page = await harness.newPage();
  try {
    await loadModulesInPage(page, { bench: "/bench/storeScalePage.ts" });
    await inPage(page, "seedLibrary", size);
    const before = await heapAfterGc(page);
    const { ms: start, longestTask } = await inPage(page, "startStore");
    const held = await inPage(page, "storedPages");
    if (held !== size)
      throw new Error(`the store holds ${held} of ${size} pages`);
    const heapPerPage = ((await heapAfterGc(page)) - before) / size;
    const remoteEdit = median(await inPage(page, "remoteEdits", rounds));
    const keystroke = median(await inPage(page, "keystrokes", rounds, 50));
    return { start, longestTask, remoteEdit, keystroke, heapPerPage };
  } finally {
    await page.context().close();
  }
}

const fixed = (value: number) =>
  value < 10 ? `${value.toFixed(3)} ms` : ms(value);

export default async function run() {
  const harness = await startBrowserHarness();
  try {
    const figures = new Map<number, Figures>();
    for (const size of sizes) {
      const measured = await measure(harness, size);
      figures.set(size, measured);
      console.log(
        `  ${size.toLocaleString("en-US")} pages: start (every row read) ${ms(measured.start)}, its longest task ${ms(measured.longestTask)}; ` +
          `one remote edit taken in ${fixed(measured.remoteEdit)}; keystroke ${fixed(measured.keystroke)}; ` +
          `heap kept ${(measured.heapPerPage / 1024).toFixed(2)} KB per page`,
      );
    }
    const small = figures.get(1_000)!;
    const mid = figures.get(10_000)!;
    const large = figures.get(100_000)!;
    console.log(
      `  one remote edit, from the engine's event to the store showing it: 100,000 pages ${fixed(large.remoteEdit)}; ` +
        `limit (the same in 1,000) ${fixed(small.remoteEdit)}; ratio ${(large.remoteEdit / small.remoteEdit).toFixed(2)} (goal <= 2)`,
    );
    console.log(
      `  keystroke in a title, the store's part: 100,000 pages ${fixed(large.keystroke)}; ` +
        `limit (the same in 1,000) ${fixed(small.keystroke)}; ratio ${(large.keystroke / small.keystroke).toFixed(2)} (goal <= 1.5)`,
    );
    console.log(
      `  heap kept per page after GC: 100,000 pages ${(large.heapPerPage / 1024).toFixed(2)} KB; ` +
        `limit (the same at 10,000) ${(mid.heapPerPage / 1024).toFixed(2)} KB; ratio ${(large.heapPerPage / mid.heapPerPage).toFixed(2)} (goal <= 1)`,
    );
  } finally {
    await harness.close();
  }
}
