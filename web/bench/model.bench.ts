// Local store speed on Chromium's IndexedDB: merging pulled pages and reading dirty rows, each
// against a bare IndexedDB write or indexed read of the same rows in the same run.
import { startBrowserHarness } from "../tests/browser/harness.ts";

const ROWS = 10_000;
const SLICE = 200;
const ROUNDS = 5;

interface Figures {
  mergeEmpty: number;
  writeEmpty: number;
  mergeSame: number;
  mergeNewer: number;
  writeExisting: number;
  dirtyRows: number;
  indexedRead: number;
  dirtyFound: number;
}

interface PageModules {
  db: typeof import("../model/db.ts");
  sync: typeof import("../model/sync.ts");
  testRows: typeof import("../model/testing/testRows.ts");
}

// Runs inside the page, where the model's modules were left on the global object.
async function measure(
  rows: number,
  slice: number,
  rounds: number,
): Promise<Figures> {
  const { db, sync, testRows } = (
    globalThis as unknown as { modules: PageModules }
  ).modules;
  const { localDb } = db;
  const paragraph = (text: string) => ({
    type: "paragraph",
    content: [{ type: "text", text }],
  });
  const pages = Array.from({ length: rows }, (_, i) => {
    const plain = `${i}번째 페이지의 본문입니다. `.repeat(6);
    return testRows.testPage({
      id: crypto.randomUUID(),
      title: `페이지 ${i}`,
      plain,
      content: {
        type: "doc",
        content: [paragraph(plain), paragraph("둘째 문단")],
      },
      noteId: `note-${i % 50}`,
      updatedAt: 1000 + i,
      syncedAt: 1000 + i,
      dirty: i % 10 === 0 ? 1 : 0,
    });
  });
  const slices = <T>(list: T[]) =>
    Array.from({ length: Math.ceil(list.length / slice) }, (_, i) =>
      list.slice(i * slice, (i + 1) * slice),
    );

  // The bare store: same key and indexes as the local store's pages.
  const raw = await new Promise<IDBDatabase>((resolve, reject) => {
    const request = indexedDB.open("bench-raw", 1);
    request.onupgradeneeded = () => {
      const store = request.result.createObjectStore("pages", {
        keyPath: "id",
      });
      store.createIndex("noteId", "noteId");
      store.createIndex("dirty", "dirty");
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
  const done = (tx: IDBTransaction) =>
    new Promise<void>((resolve, reject) => {
      tx.oncomplete = () => resolve();
      tx.onerror = () => reject(tx.error);
      tx.onabort = () => reject(tx.error);
    });
  const rawWrite = async (list: object[]) => {
    for (const part of slices(list)) {
      const tx = raw.transaction("pages", "readwrite");
      const store = tx.objectStore("pages");
      for (const row of part) store.put(row);
      await done(tx);
    }
  };
  const rawClear = async () => {
    const tx = raw.transaction("pages", "readwrite");
    tx.objectStore("pages").clear();
    await done(tx);
  };
  const rawIndexedRead = () =>
    new Promise<unknown[]>((resolve, reject) => {
      const request = raw
        .transaction("pages")
        .objectStore("pages")
        .index("dirty")
        .getAll(1);
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
  const clearLocal = () =>
    Promise.all(localDb.tables.map((table) => table.clear()));
  const merge = async (list: typeof pages) => {
    for (const part of slices(list)) await sync.mergePulled(part, []);
  };
  const timed = async (run: () => Promise<unknown>) => {
    const start = performance.now();
    await run();
    return performance.now() - start;
  };
  const median = (values: number[]) =>
    [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]!;

  const pulled = pages.map((page) => ({ ...page, dirty: 0 as const }));
  const newer = pulled.map((page) => ({
    ...page,
    updatedAt: page.updatedAt + 1,
  }));
  const samples: Record<keyof Figures, number[]> = {
    mergeEmpty: [],
    writeEmpty: [],
    mergeSame: [],
    mergeNewer: [],
    writeExisting: [],
    dirtyRows: [],
    indexedRead: [],
    dirtyFound: [],
  };
  for (let round = 0; round < rounds; round++) {
    await rawClear();
    samples.writeEmpty.push(await timed(() => rawWrite(pulled)));
    samples.writeExisting.push(await timed(() => rawWrite(pulled)));
    await rawClear();
    await rawWrite(pages);
    samples.indexedRead.push(await timed(rawIndexedRead));

    await clearLocal();
    samples.mergeEmpty.push(await timed(() => merge(pulled)));
    samples.mergeSame.push(await timed(() => merge(pulled)));
    samples.mergeNewer.push(await timed(() => merge(newer)));
    await clearLocal();
    await localDb.pages.bulkPut(pages);
    let found = 0;
    samples.dirtyRows.push(
      await timed(async () => (found = (await sync.dirtyRows()).pages.length)),
    );
    samples.dirtyFound.push(found);
  }
  raw.close();
  await clearLocal();
  return Object.fromEntries(
    Object.entries(samples).map(([key, values]) => [key, median(values)]),
  ) as unknown as Figures;
}

export default async function modelBench(): Promise<void> {
  const harness = await startBrowserHarness();
  try {
    const page = await harness.newPage();
    await page.evaluate(`Promise.all(["db", "sync", "testing/testRows"].map((m) => import("/model/" + m + ".ts")))
      .then(([db, sync, testRows]) => { globalThis.modules = { db, sync, testRows }; })`);
    const f = (await page.evaluate(
      `(${measure.toString()})(${ROWS}, ${SLICE}, ${ROUNDS})`,
    )) as Figures;
    const line = (
      what: string,
      ms: number,
      base: number,
      baseName: string,
      limit: number,
    ) => {
      const ratio = ms / base;
      console.log(
        `${what}: ${ms.toFixed(0)} ms; ${baseName}: ${base.toFixed(0)} ms; ratio ${ratio.toFixed(2)} (limit ${limit}) ${ratio <= limit ? "ok" : "OVER"}`,
      );
    };
    console.log(
      `${ROWS.toLocaleString("en")} pages, slices of ${SLICE}, median of ${ROUNDS} rounds, Chromium`,
    );
    line(
      "mergePulled into an empty database",
      f.mergeEmpty,
      f.writeEmpty,
      "bare IndexedDB write",
      2,
    );
    line(
      "mergePulled of the same clean rows",
      f.mergeSame,
      f.writeExisting,
      "bare IndexedDB overwrite",
      3,
    );
    line(
      "mergePulled of newer versions of them",
      f.mergeNewer,
      f.writeExisting,
      "bare IndexedDB overwrite",
      3,
    );
    line(
      `dirtyRows (${f.dirtyFound} of ${ROWS} dirty)`,
      f.dirtyRows,
      f.indexedRead,
      "bare indexed read",
      2,
    );
  } finally {
    await harness.close();
  }
}
