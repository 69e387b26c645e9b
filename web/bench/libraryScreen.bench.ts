// The screens of a large library in the production build (vite build), signed in on the local cloud
// with the vault open: a keystroke in a page's title to the next frame, a note opened to its list
// shown, and one page edited on another device to its card re-rendered here. Each figure of the
// large library is printed beside the same work in a library of 1,000 pages, measured in this run.
// The libraries are written into the device's own database as synced rows, so that no figure waits
// on a first sync (firstScreen.bench.ts measures that).
import { createServer as createNetServer } from "node:net";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Browser, CDPSession, Page } from "playwright-core";
import { build, preview, type PreviewServer } from "vite";
import { testPage } from "../model/testing/testRows.ts";
import { startBrowserHarness } from "../tests/browser/harness.ts";
import { newAccount, type Account } from "../tests/browser/syncDevices.ts";
import {
  startLocalCloud,
  type LocalCloud,
} from "../tests/localcloud/server.ts";
import { median, ms, setPassphrase, setupFor } from "./sealedLibrary.ts";

const webRoot = fileURLToPath(new URL("..", import.meta.url));
const passphrase = "벤치마크 금고 암호문구";
const keystrokes = 15;
const remoteEdits = 5;
const waitMs = 600_000;

/** A library: its notes by name and page count, in the order of the tree. */
interface LibraryPlan {
  label: string;
  notes: { name: string; pages: number }[];
}

const onePage = "한 장짜리 노트";
const small: LibraryPlan = {
  label: "1,000",
  notes: [
    { name: onePage, pages: 1 },
    { name: "천 장짜리 노트", pages: 999 },
  ],
};
const large: LibraryPlan = {
  label: "110,001",
  notes: [
    { name: onePage, pages: 1 },
    { name: "만 장짜리 노트", pages: 10_000 },
    { name: "십만 장짜리 노트", pages: 100_000 },
  ],
};

/** What the page side records, on the page's own clock (performance.now()). */
interface Marks {
  keystrokes: number[];
  opened: number[];
  /** The last message of the change feed's socket, and when the awaited card showed its title. */
  lastFeedMessage: number;
  cardShownAt: number;
}

/**
 * Runs before the application on every load. Records each keystroke in the title field to the
 * frame after it, a click on a note to the frame after its list holds the note's pages, the last
 * message of any socket (the change feed), and when a card shows `awaitTitle`. A string, because
 * the module loader rewrites functions handed to the page.
 */
const marksScript = `(() => {
  const marks = (globalThis.libraryMarks = {
    keystrokes: [], opened: [], lastFeedMessage: 0, cardShownAt: 0,
  });
  const nextFrame = (done) => requestAnimationFrame(() => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => done(performance.now());
    channel.port2.postMessage(0);
  });
  const NativeSocket = WebSocket;
  globalThis.WebSocket = class extends NativeSocket {
    constructor(...args) {
      super(...args);
      this.addEventListener("message", () => { marks.lastFeedMessage = performance.now(); });
    }
  };
  document.addEventListener("keydown", (event) => {
    if (!(event.target instanceof HTMLInputElement) || event.target.getAttribute("aria-label") !== "제목") return;
    const start = event.timeStamp;
    nextFrame((end) => marks.keystrokes.push(end - start));
  }, true);
  let opening = null;
  document.addEventListener("click", (event) => {
    const row = event.target instanceof Element && event.target.closest(".tree-row__open");
    if (row) opening = { start: event.timeStamp, name: row.textContent };
  }, true);
  const check = () => {
    if (opening) {
      const title = document.querySelector(".pages-pane .pane-head__title");
      const first = document.querySelector('.page-list [aria-posinset="1"]');
      if (title && title.textContent === opening.name && first &&
          first.getAttribute("aria-setsize") === String(globalThis.awaitListed)) {
        const start = opening.start;
        opening = null;
        nextFrame((end) => marks.opened.push(end - start));
      }
    }
    const awaited = globalThis.awaitTitle;
    if (awaited && [...document.querySelectorAll(".page-card__title")].some((el) => el.textContent === awaited)) {
      globalThis.awaitTitle = null;
      marks.cardShownAt = performance.now();
    }
  };
  new MutationObserver(check).observe(document, {
    subtree: true, childList: true, attributes: true, characterData: true,
  });
})();`;

/** A free port on the loopback interface, for the preview server. */
function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createNetServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      server.close(() =>
        typeof address === "object" && address
          ? resolve(address.port)
          : reject(new Error("no port")),
      );
    });
  });
}

/** The production build against this cloud, served as the built files are. */
async function servedBuild(
  cloud: LocalCloud,
): Promise<{ address: string; close(): Promise<void> }> {
  const outDir = mkdtempSync(join(tmpdir(), "tavrel-bench-build-"));
  process.env.VITE_SUPABASE_URL = cloud.url;
  process.env.VITE_SUPABASE_ANON_KEY = cloud.anonKey;
  try {
    await build({
      root: webRoot,
      configFile: `${webRoot}/vite.config.ts`,
      logLevel: "error",
      build: { outDir, emptyOutDir: true },
    });
  } finally {
    delete process.env.VITE_SUPABASE_URL;
    delete process.env.VITE_SUPABASE_ANON_KEY;
  }
  const port = await freePort();
  const server: PreviewServer = await preview({
    root: webRoot,
    configFile: `${webRoot}/vite.config.ts`,
    logLevel: "error",
    build: { outDir },
    preview: { host: "127.0.0.1", port, strictPort: true },
  });
  return {
    // The local cloud takes any http://localhost:<port> as a sign-in return address.
    address: `http://localhost:${port}/`,
    async close() {
      await server.close();
      rmSync(outDir, { recursive: true, force: true });
    },
  };
}

/** Signed in on the development page and unlocked, or unlocked again after a reload. */
async function openApp(page: Page, email: string | null) {
  if (email !== null) {
    await page.getByRole("button", { name: "Google(으)로 계속" }).click();
    await page.waitForURL((url) => url.pathname === "/auth/v1/authorize");
    await page.getByLabel("이메일").fill(email);
    await page.getByLabel("이름").fill("벤치마크");
    await page.getByRole("button", { name: "로그인" }).click();
  }
  const unlock = page.getByRole("dialog", { name: "이 기기 잠금 풀기" });
  const workspace = page.getByRole("navigation", { name: "책장과 노트" });
  await unlock.or(workspace).first().waitFor({ timeout: waitMs });
  if (await unlock.isVisible()) {
    const field = unlock.getByLabel("암호문구", { exact: true });
    await field.fill(passphrase);
    await field.press("Enter");
  }
  await page
    .locator('.sync-status[data-status="idle"]')
    .waitFor({ timeout: waitMs });
}

interface SeededNote {
  name: string;
  pages: number;
  /** The page listed second: another device edits it, away from the one typed in. */
  secondPageId: string;
  noteId: string;
}

/**
 * Writes the library into the device's database as rows the server already has, in one
 * transaction per 10,000 rows. Runs in the page; self-contained, for it travels as source.
 */
function seedInPage(input: {
  notes: { name: string; pages: number }[];
  at: number;
}): Promise<SeededNote[]> {
  const sync = (at: number) => ({
    createdAt: at,
    updatedAt: at,
    deletedAt: null,
    tombstone: 0,
    dirty: 0,
    syncedAt: at,
  });
  const text = "본문 첫 줄입니다. 여러 장의 벤치마크 페이지 ".repeat(8);
  const put = (db: IDBDatabase, store: string, rows: object[]) =>
    new Promise<void>((resolve, reject) => {
      const tx = db.transaction(store, "readwrite");
      for (const row of rows) tx.objectStore(store).put(row);
      tx.oncomplete = () => resolve();
      tx.onerror = () => reject(tx.error);
    });
  return new Promise<IDBDatabase>((resolve, reject) => {
    const request = indexedDB.open("tavrel");
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  }).then(async (db) => {
    const shelfId = crypto.randomUUID();
    const holders: object[] = [
      {
        ...sync(input.at),
        id: shelfId,
        kind: "shelf",
        root: true,
        name: "내 책장",
        parentId: null,
        sortOrder: 0,
        color: null,
        favorite: false,
        lock: null,
        share: null,
      },
    ];
    const seeded: SeededNote[] = [];
    let sortOrder = 0;
    for (const note of input.notes) {
      const noteId = crypto.randomUUID();
      holders.push({
        ...sync(input.at),
        id: noteId,
        kind: "note",
        root: false,
        name: note.name,
        parentId: shelfId,
        sortOrder: sortOrder++,
        color: null,
        favorite: false,
        lock: null,
        share: null,
      });
      let secondPageId = "";
      for (let start = 0; start < note.pages; start += 10_000) {
        const rows: object[] = [];
        for (let i = start; i < Math.min(note.pages, start + 10_000); i++) {
          const id = crypto.randomUUID();
          if (i === 1) secondPageId = id;
          rows.push({
            ...sync(input.at),
            id,
            title: `페이지 ${i}`,
            content: {
              type: "doc",
              content: [
                { type: "paragraph", content: [{ type: "text", text }] },
              ],
            },
            plain: text,
            noteId,
            pinned: false,
            favorite: false,
            lock: null,
            share: null,
            sortOrder: i,
            width: null,
          });
        }
        await put(db, "pages", rows);
      }
      seeded.push({ name: note.name, pages: note.pages, noteId, secondPageId });
    }
    await put(db, "holders", holders);
    db.close();
    return seeded;
  });
}

function readMarks(page: Page): Promise<Marks> {
  return page.evaluate(
    () => (globalThis as unknown as { libraryMarks: Marks }).libraryMarks,
  );
}

const treeEntry = (page: Page, name: string) =>
  page.getByRole("button", { name, exact: true });

async function openNote(page: Page, note: SeededNote): Promise<number> {
  const before = (await readMarks(page)).opened.length;
  await page.evaluate((count) => {
    (globalThis as unknown as { awaitListed: number }).awaitListed = count;
  }, note.pages);
  await treeEntry(page, note.name).click({ timeout: waitMs });
  await page.waitForFunction(
    (count) =>
      (globalThis as unknown as { libraryMarks: Marks }).libraryMarks.opened
        .length > count,
    before,
    { timeout: waitMs, polling: 50 },
  );
  return (await readMarks(page)).opened.at(-1)!;
}

/** Types into the first page's title, one key at a time; each key's time to the next frame. */
async function typeInTitle(page: Page, note: SeededNote): Promise<number[]> {
  await openNote(page, note);
  await page.locator(".page-card", { hasText: "페이지 0" }).first().click();
  const title = page.getByLabel("제목");
  await title.click();
  await title.press("End");
  const before = (await readMarks(page)).keystrokes.length;
  for (let i = 0; i < keystrokes; i++) {
    await page.keyboard.press(i % 2 === 0 ? "a" : "b");
    await page.waitForFunction(
      (count) =>
        (globalThis as unknown as { libraryMarks: Marks }).libraryMarks
          .keystrokes.length > count,
      before + i,
      { polling: "raf" },
    );
  }
  return (await readMarks(page)).keystrokes.slice(before);
}

const mainThreadMs = async (cdp: CDPSession) => {
  const { metrics } = (await cdp.send("Performance.getMetrics")) as {
    metrics: { name: string; value: number }[];
  };
  return metrics.find((m) => m.name === "TaskDuration")!.value * 1000;
};

/**
 * Another device edits the second page of the note on screen; on this device, the main thread's
 * busy time from before the edit to its card showing the new title, and the time from the change
 * feed's message to that card.
 */
async function timeRemoteEdits(
  page: Page,
  cloud: LocalCloud,
  account: Account,
  note: SeededNote,
): Promise<{ busy: number; feedToCard: number }> {
  await openNote(page, note);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const { adapter } = await setupFor(cloud, account);
  const busy: number[] = [];
  const feedToCard: number[] = [];
  for (let round = 0; round < remoteEdits; round++) {
    const title = `다른 기기에서 고친 제목 ${round}`;
    // The last round's save and push have ended.
    await page.locator('.sync-status[data-status="idle"]').waitFor();
    await page.waitForTimeout(300);
    await page.evaluate((t) => {
      (globalThis as unknown as { awaitTitle: string }).awaitTitle = t;
    }, title);
    const start = await mainThreadMs(cdp);
    const at = Date.now();
    await adapter.push({
      pages: [
        testPage({
          id: note.secondPageId,
          noteId: note.noteId,
          title,
          plain: "",
          sortOrder: 1,
          createdAt: at,
          updatedAt: at,
          dirty: 1,
          syncedAt: null,
        }),
      ],
      holders: [],
      attachments: [],
    });
    await page.waitForFunction(
      () =>
        (globalThis as unknown as { awaitTitle: string | null }).awaitTitle ===
        null,
      undefined,
      { timeout: waitMs, polling: 20 },
    );
    busy.push((await mainThreadMs(cdp)) - start);
    const marks = await readMarks(page);
    feedToCard.push(marks.cardShownAt - marks.lastFeedMessage);
  }
  await cdp.detach();
  return { busy: median(busy), feedToCard: median(feedToCard) };
}

interface LibraryFigures {
  typingOnePage: number;
  typingLargest: number;
  opened: { name: string; pages: number; ms: number }[];
  remote: { busy: number; feedToCard: number };
  heapMb: number;
}

async function measureLibrary(
  browser: Browser,
  cloud: LocalCloud,
  app: string,
  plan: LibraryPlan,
  email: string,
): Promise<LibraryFigures> {
  const account = newAccount(email);
  await setPassphrase(cloud, account, passphrase);
  const context = await browser.newContext({
    viewport: { width: 1200, height: 800 },
  });
  try {
    await context.addInitScript(marksScript);
    const page = await context.newPage();
    page.on("pageerror", (error) => console.error("[app]", error));
    await page.goto(app);
    await openApp(page, email);
    const seeded = await page.evaluate(seedInPage, {
      notes: plan.notes,
      at: Date.now() - 60_000,
    });
    await page.reload();
    await openApp(page, null);
    await treeEntry(page, seeded.at(-1)!.name).waitFor({ timeout: waitMs });

    const largest = seeded.at(-1)!;
    const opened = [];
    for (const note of seeded.slice(1))
      opened.push({ ...note, ms: await openNote(page, note) });
    const typingOnePage = median(await typeInTitle(page, seeded[0]!));
    const typingLargest = median(
      await typeInTitle(page, seeded.length > 2 ? seeded[1]! : largest),
    );
    const remote = await timeRemoteEdits(
      page,
      cloud,
      account,
      seeded.length > 2 ? seeded[1]! : largest,
    );
    const cdp = await context.newCDPSession(page);
    await cdp.send("HeapProfiler.collectGarbage");
    const heap = (await cdp.send("Runtime.getHeapUsage")) as {
      usedSize: number;
    };
    return {
      typingOnePage,
      typingLargest,
      opened: opened.map(({ name, pages, ms }) => ({ name, pages, ms })),
      remote,
      heapMb: heap.usedSize / 1024 / 1024,
    };
  } finally {
    await context.close();
  }
}

const ratio = (value: number, base: number) => (value / base).toFixed(2);

export default async function run() {
  const cloud = await startLocalCloud({ args: ["--providers", "google"] });
  const served = await servedBuild(cloud);
  const harness = await startBrowserHarness();
  try {
    const base = await measureLibrary(
      harness.browser,
      cloud,
      served.address,
      small,
      "bench-library-small@example.com",
    );
    const big = await measureLibrary(
      harness.browser,
      cloud,
      served.address,
      large,
      "bench-library-large@example.com",
    );
    console.log(
      `the screens of a library in the production build (median of ${keystrokes} keystrokes, ${remoteEdits} remote edits); large: ${large.label} pages in notes of 1, 10,000 and 100,000; base: ${small.label} pages in notes of 1 and 999`,
    );
    console.log(
      `  keystroke in a title to the next frame, note of 1 page: ${ms(big.typingOnePage)} against ${ms(base.typingOnePage)}; ratio ${ratio(big.typingOnePage, base.typingOnePage)} (goal <= 1.5)`,
    );
    console.log(
      `  keystroke in a title to the next frame, note of 10,000 pages: ${ms(big.typingLargest)} against ${ms(base.typingLargest)} in the note of 999; ratio ${ratio(big.typingLargest, base.typingLargest)} (goal <= 1.5)`,
    );
    for (const note of [...base.opened, ...big.opened])
      console.log(
        `  a note of ${note.pages.toLocaleString("en-US")} pages opened to its list shown: ${ms(note.ms)} (goal <= 100 ms)`,
      );
    console.log(
      `  a page edited on another device, main-thread time here to its card re-rendered: ${ms(big.remote.busy)} against ${ms(base.remote.busy)}; ratio ${ratio(big.remote.busy, base.remote.busy)} (goals <= 50 ms, ratio <= 2); change feed's message to the card: ${ms(big.remote.feedToCard)} against ${ms(base.remote.feedToCard)}`,
    );
    console.log(
      `  JS heap after GC: ${Math.round(big.heapMb)} MB against ${Math.round(base.heapMb)} MB`,
    );
  } finally {
    await harness.close();
    await served.close();
    await cloud.dispose();
  }
}
