// First sync of 10,000, 30,000 and 100,000 sealed pages as a user meets it: the application itself
// (its store, screens and sync engine, served by Vite) in a fresh Chromium profile, signed in on the
// local cloud's development page and unlocked with the passphrase. Timed from the moment the store
// knows the account to the library shown — the sidebar's status reading "동기화됨" with the note in
// the tree — less the time the passphrase took to type; then the note opened until its list holds
// all its pages. While the sync runs, a long-task observer records the longest task: the screen
// must answer within 200 ms throughout. The limit is the raw first sync's, measured in this run as
// the engine benchmark measures it, and the engine's own first sync is measured beside it, so that
// what the store and screens add shows; last, the JS heap the page keeps after a collection.
// TAVREL_BENCH_PAGES=10000,30000 runs only the sizes named.
import type { Browser, CDPSession, Page } from "playwright-core";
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
  freshProfileTrial,
  median,
  ms,
  seedPages,
  seededNoteName,
  setPassphrase,
  setupFor,
} from "./sealedLibrary.ts";

/** Library sizes, each with its number of trials: the large ones take minutes each. */
const sizes = [
  { pages: 10_000, trials: 3 },
  { pages: 30_000, trials: 1 },
  { pages: 100_000, trials: 1 },
];
/** A task longer than this is a frozen screen. */
const longestTaskGoalMs = 200;
const passphrase = "벤치마크 금고 암호문구";
const signInName = "벤치마크";
const libraryWaitMs = 600_000;

/** Page-side times (performance.now()) of what the user sees, recorded by `marksScript`. */
interface ScreenMarks {
  signedIn?: number;
  unlockShown?: number;
  submitted?: number;
  vaultOpen?: number;
  /** The store's status: the first cycle after the vault opened, start and end. */
  syncStarted?: number;
  syncEnded?: number;
  libraryShown?: number;
  /** Pages in the store when the library was shown: all of them, or the figure means nothing. */
  storePages?: number;
  noteClicked?: number;
  listed?: number;
  /** Tasks over 50 ms, as the long-task observer reports them. */
  longTasks: { start: number; duration: number }[];
}

/**
 * Runs before the application's own scripts on every load of its origin. It watches the store (the
 * same module instance the application imports) for the account and the open vault, and the
 * document for what appears on screen. A string, because the module loader rewrites import() in
 * functions handed to the page.
 */
function marksScript(appOrigin: string, pageCount: number): string {
  return `(() => {
  if (location.origin !== ${JSON.stringify(appOrigin)}) return;
  const marks = (globalThis.firstScreenMarks = { longTasks: [] });
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries())
      marks.longTasks.push({ start: entry.startTime, duration: entry.duration });
  }).observe({ type: "longtask", buffered: true });
  const at = (name) => { if (marks[name] === undefined) marks[name] = performance.now(); };
  let store = null;
  import("/store/appStore.ts").then(({ useAppStore }) => {
    store = useAppStore;
    const see = (state) => {
      if (state.user) at("signedIn");
      if (state.vaultStatus === "open") at("vaultOpen");
      if (marks.vaultOpen !== undefined && state.syncStatus === "syncing") at("syncStarted");
      if (marks.syncStarted !== undefined && state.syncStatus === "idle") at("syncEnded");
    };
    see(useAppStore.getState());
    useAppStore.subscribe(see);
  });
  document.addEventListener("submit", () => at("submitted"), true);
  document.addEventListener("click", (event) => {
    if (event.target instanceof Element && event.target.closest(".tree-row__open")) at("noteClicked");
  }, true);
  const noteName = ${JSON.stringify(seededNoteName)};
  const check = () => {
    if (document.querySelector('[role="dialog"] input[type="password"]')) at("unlockShown");
    if (marks.vaultOpen !== undefined && marks.libraryShown === undefined &&
        document.querySelector('.sync-status[data-status="idle"]') &&
        [...document.querySelectorAll(".tree-row__name")].some((el) => el.textContent === noteName))
    {
      at("libraryShown");
      marks.storePages = Object.keys(store?.getState().pages ?? {}).length;
    }
    // The list holds every page once its first row counts them all; timed to the frame after.
    if (marks.noteClicked !== undefined && marks.listedSeen === undefined &&
        document.querySelector('.page-list [aria-posinset="1"][aria-setsize="${pageCount}"]')) {
      marks.listedSeen = true;
      requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => at("listed");
        channel.port2.postMessage(0);
      });
    }
  };
  new MutationObserver(check).observe(document, {
    subtree: true, childList: true, attributes: true, characterData: true,
  });
})();`;
}

function readMarks(page: Page): Promise<ScreenMarks> {
  return page.evaluate(
    () =>
      (globalThis as unknown as { firstScreenMarks: ScreenMarks })
        .firstScreenMarks,
  );
}

async function waitForMark(page: Page, name: keyof ScreenMarks) {
  await page.waitForFunction(
    (mark) =>
      (globalThis as unknown as { firstScreenMarks?: ScreenMarks })
        .firstScreenMarks?.[mark] !== undefined,
    name,
    { timeout: libraryWaitMs, polling: 50 },
  );
}

interface ScreenTiming {
  /** From the account known to the library shown, without the typing. */
  library: number;
  signInToUnlock: number;
  unlock: number;
  openToSync: number;
  syncCycle: number;
  syncToScreen: number;
  /** From the click on the note to every page listed. */
  noteListed: number;
  /** The longest task from the sync's start to the library shown. */
  longestTask: number;
  tasksOverGoal: number;
  /** The JS heap in use after a collection, with the note open. */
  heapMb: number;
}

/** The whole road in a fresh profile: sign-in page, passphrase, library, the note opened. */
async function screenTrial(
  browser: Browser,
  appAddress: string,
  email: string,
  pageCount: number,
): Promise<ScreenTiming> {
  const context = await browser.newContext({
    viewport: { width: 1200, height: 800 },
  });
  try {
    await context.addInitScript(
      marksScript(new URL(appAddress).origin, pageCount),
    );
    const page = await context.newPage();
    page.on("pageerror", (error) => console.error("[app]", error));
    return await timeRoad(page, appAddress, email, pageCount).catch(
      async (error) => {
        const shown = await page
          .locator("body")
          .innerText()
          .catch(() => "");
        throw new Error(
          `${String(error)}\nthe screen at ${page.url()}: ${shown.slice(0, 400)}`,
        );
      },
    );
  } finally {
    await context.close();
  }
}

async function heapAfterCollection(cdp: CDPSession): Promise<number> {
  await cdp.send("HeapProfiler.collectGarbage");
  const { usedSize } = (await cdp.send("Runtime.getHeapUsage")) as {
    usedSize: number;
  };
  return usedSize / 1024 / 1024;
}

async function timeRoad(
  page: Page,
  appAddress: string,
  email: string,
  pageCount: number,
): Promise<ScreenTiming> {
  await page.goto(appAddress);
  await page.getByRole("button", { name: "Google(으)로 계속" }).click();
  await page.waitForURL((url) => url.pathname === "/auth/v1/authorize");
  await page.getByLabel("이메일").fill(email);
  await page.getByLabel("이름").fill(signInName);
  await page.getByRole("button", { name: "로그인" }).click();

  const unlock = page.getByRole("dialog", { name: "이 기기 잠금 풀기" });
  const field = unlock.getByLabel("암호문구", { exact: true });
  await field.fill(passphrase);
  await field.press("Enter");
  await waitForMark(page, "libraryShown");
  await page.locator(".tree-row__open", { hasText: seededNoteName }).click();
  await waitForMark(page, "listed");
  const cdp = await page.context().newCDPSession(page);
  const heapMb = await heapAfterCollection(cdp);
  await cdp.detach();

  const marks = await readMarks(page);
  const {
    signedIn,
    unlockShown,
    submitted,
    vaultOpen,
    syncStarted,
    syncEnded,
    libraryShown,
  } = marks;
  if (
    signedIn === undefined ||
    unlockShown === undefined ||
    submitted === undefined ||
    vaultOpen === undefined ||
    syncStarted === undefined ||
    syncEnded === undefined ||
    libraryShown === undefined
  )
    throw new Error(`marks missing: ${JSON.stringify(marks)}`);
  if (marks.storePages !== pageCount)
    throw new Error(
      `the library was shown with ${marks.storePages} of ${pageCount} pages`,
    );
  const typing = submitted - unlockShown;
  const duringSync = marks.longTasks.filter(
    (task) =>
      task.start + task.duration >= syncStarted && task.start <= libraryShown,
  );
  return {
    library: libraryShown - signedIn - typing,
    signInToUnlock: unlockShown - signedIn,
    unlock: vaultOpen - submitted,
    openToSync: syncStarted - vaultOpen,
    syncCycle: syncEnded - syncStarted,
    syncToScreen: libraryShown - syncEnded,
    noteListed: marks.listed! - marks.noteClicked!,
    longestTask: Math.max(0, ...duringSync.map((task) => task.duration)),
    tasksOverGoal: duringSync.filter(
      (task) => task.duration > longestTaskGoalMs,
    ).length,
    heapMb,
  };
}

/** The dev server loads the application once before any timing, so no trial pays its first build. */
async function warmUp(browser: Browser, appAddress: string) {
  const page = await browser.newPage();
  try {
    await page.goto(appAddress);
    await page.getByRole("button", { name: "Google(으)로 계속" }).waitFor();
  } finally {
    await page.context().close();
  }
}

/** Trials of one library size on an account of its own; prints its figures. */
async function measureSize(
  harness: BrowserHarness,
  cloud: LocalCloud,
  appAddress: string,
  pageCount: number,
  trials: number,
) {
  const email = `bench-first-screen-${pageCount}@example.com`;
  const account = newAccount(email);
  const { adapter } = await setupFor(cloud, account);
  await seedPages(adapter, pageCount);
  await setPassphrase(cloud, account, passphrase);

  const screens: ScreenTiming[] = [];
  const engine: number[] = [];
  const limit: number[] = [];
  for (let i = 0; i < trials; i++) {
    screens.push(
      await screenTrial(harness.browser, appAddress, email, pageCount),
    );
    // Each sign-in in the application ends the account's other sessions.
    const { setup } = await setupFor(cloud, account);
    const run = { ...setup, expectPages: pageCount };
    engine.push(await freshProfileTrial(harness, "timeFirstSync", run));
    limit.push(await freshProfileTrial(harness, "timeRawLimit", run));
  }
  // The parts are those of the median trial, so that they add up to its figure.
  const middle = [...screens].sort((a, b) => a.library - b.library)[
    Math.floor(trials / 2)
  ]!;
  const limitMs = median(limit);
  console.log(
    `first sync of ${pageCount.toLocaleString("en-US")} sealed pages through the application's screens in a fresh Chromium profile (median of ${trials})`,
  );
  console.log(
    `  signed in to the library shown ("동기화됨" with the note in the tree), typing left out: ${ms(middle.library)}; limit (HTTP select in pages of 200 + AES-GCM open + one IndexedDB write): ${ms(limitMs)}; ratio ${(middle.library / limitMs).toFixed(2)} (goal <= 2)`,
  );
  console.log(
    `  of which: unlock asked ${ms(middle.signInToUnlock)}, passphrase to open vault ${ms(middle.unlock)}, open vault to the first sync ${ms(middle.openToSync)}, the sync ${ms(middle.syncCycle)}, its end to the screen ${ms(middle.syncToScreen)}`,
  );
  console.log(
    `  longest task while it synced: ${middle.longestTask > 0 ? ms(middle.longestTask) : "none over 50 ms (the observer's threshold)"}, ${middle.tasksOverGoal} over ${longestTaskGoalMs} ms (goal: none)`,
  );
  console.log(
    `  the engine alone, without the store and screens, to "idle": ${ms(median(engine))}; ratio ${(median(engine) / limitMs).toFixed(2)}`,
  );
  console.log(
    `  the note opened to its list of every page shown: ${ms(median(screens.map((timing) => timing.noteListed)))}`,
  );
  console.log(
    `  JS heap after GC with the note open: ${Math.round(middle.heapMb)} MB, ${((middle.heapMb * 1024) / pageCount).toFixed(1)} KB a page`,
  );
}

export default async function run() {
  const cloud = await startLocalCloud({ args: ["--providers", "google"] });
  // The dev server builds the application against this cloud.
  process.env.VITE_SUPABASE_URL = cloud.url;
  process.env.VITE_SUPABASE_ANON_KEY = cloud.anonKey;
  const harness = await startBrowserHarness().finally(() => {
    delete process.env.VITE_SUPABASE_URL;
    delete process.env.VITE_SUPABASE_ANON_KEY;
  });
  // The local cloud takes any http://localhost:<port> as a sign-in return address.
  const appAddress = harness.origin.replace("127.0.0.1", "localhost") + "/";
  try {
    await warmUp(harness.browser, appAddress);
    const only = process.env.TAVREL_BENCH_PAGES;
    for (const size of sizes)
      if (!only || only.split(",").includes(String(size.pages)))
        await measureSize(harness, cloud, appAddress, size.pages, size.trials);
  } finally {
    await harness.close();
    await cloud.dispose();
  }
}
