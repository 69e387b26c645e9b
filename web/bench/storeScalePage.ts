// The page side of the store benchmark: a library of a given size on the device, the store started
// on it with a note's list subscribed as the page list does, then one remote edit taken in and
// one keystroke, each timed on the page's one thread.
import { localDb } from "../model/db.ts";
import { emptyDoc } from "../model/doc.ts";
import { mergePulled } from "../model/sync.ts";
import { testHolder, testPage } from "../model/testing/testRows.ts";
import { createAppStore } from "../store/appStore.ts";
import { listForView } from "../store/selectors.ts";
import {
  localOnlyServices,
  type StoreServices,
  type SyncEvents,
} from "../store/services.ts";

/** Every note holds this many pages, so the note on screen is the same size in every library. */
export const pagesPerNote = 1_000;
const writeSlice = 10_000;

let store: ReturnType<typeof createAppStore> | null = null;
let events: SyncEvents | null = null;

function started() {
  if (!store || !events) throw new Error("the store has not started");
  return { store, events };
}

/** Pages of about 2 KB (a paragraph and its plain form), in notes of `pagesPerNote`. */
export async function seedLibrary(count: number): Promise<void> {
  await Promise.all(localDb.tables.map((table) => table.clear()));
  const top = testHolder({
    id: "top",
    kind: "shelf",
    root: true,
    name: "내 책장",
    parentId: null,
  });
  const notes = Array.from(
    { length: Math.ceil(count / pagesPerNote) },
    (_, i) =>
      testHolder({
        id: `note-${i}`,
        name: `노트 ${i}`,
        parentId: top.id,
        sortOrder: i,
      }),
  );
  await localDb.holders.bulkPut([top, ...notes]);
  const text = "저장소 벤치마크 본문 ".repeat(30).slice(0, 330);
  for (let start = 0; start < count; start += writeSlice) {
    const pages = Array.from(
      { length: Math.min(writeSlice, count - start) },
      (_, k) => {
        const i = start + k;
        return testPage({
          id: `page-${i}`,
          noteId: `note-${Math.floor(i / pagesPerNote)}`,
          title: `페이지 ${i}`,
          content: {
            ...emptyDoc(),
            content: [{ type: "paragraph", content: [{ type: "text", text }] }],
          },
          plain: text,
          sortOrder: i % pagesPerNote,
        });
      },
    );
    await localDb.pages.bulkPut(pages);
  }
}

/**
 * Starts a store on the library and shows the first note's list; answers the start in ms and the
 * longest task the page's thread ran meanwhile (0 when none took over 50 ms).
 */
export async function startStore(): Promise<{
  ms: number;
  longestTask: number;
}> {
  const services: StoreServices = {
    ...localOnlyServices,
    makeSyncEngine: (given) => {
      events = given;
      return localOnlyServices.makeSyncEngine(given);
    },
  };
  store = createAppStore(services);
  let longestTask = 0;
  const tasks = new PerformanceObserver((list) => {
    for (const entry of list.getEntries())
      longestTask = Math.max(longestTask, entry.duration);
  });
  tasks.observe({ type: "longtask" });
  const begin = performance.now();
  await store.getState().init();
  const ms = performance.now() - begin;
  store.getState().setView({ kind: "note", id: "note-0" });
  // The page list's selector runs on every change of the store.
  store.subscribe((state) => listForView(state, state.view));
  await new Promise((resolve) => setTimeout(resolve, 100));
  for (const entry of tasks.takeRecords())
    longestTask = Math.max(longestTask, entry.duration);
  tasks.disconnect();
  return { ms, longestTask };
}

/** Resolves once the store shows the page with the title. */
function shown(id: string, title: string): Promise<void> {
  const { store } = started();
  return new Promise((resolve) => {
    const stop = store.subscribe((state) => {
      if (state.pages[id]?.title !== title) return;
      stop();
      resolve();
    });
  });
}

/**
 * Pages of the note on screen edited on another device, each merged as a pull merges it; timed from
 * the engine's event to the store showing the edit.
 */
export async function remoteEdits(rounds: number): Promise<number[]> {
  const { events } = started();
  const times: number[] = [];
  for (let round = 0; round < rounds; round++) {
    const id = `page-${(round * 37) % pagesPerNote}`;
    const stored = (await localDb.pages.get(id))!;
    const title = `다른 기기 ${round}`;
    await mergePulled(
      [{ ...stored, title, updatedAt: stored.updatedAt + 1 }],
      [],
    );
    const done = shown(id, title);
    const begin = performance.now();
    events.onLocalDataChanged({ pages: [id], holders: [], attachments: [] });
    await done;
    times.push(performance.now() - begin);
  }
  return times;
}

/**
 * Keystrokes in a page title of the note on screen: the store's part of each, up to its return;
 * timed in runs of `perRun`, as one is shorter than the page's clock can tell.
 */
export function keystrokes(rounds: number, perRun: number): number[] {
  const { store } = started();
  const times: number[] = [];
  let typed = "";
  for (let round = 0; round < rounds; round++) {
    const begin = performance.now();
    for (let key = 0; key < perRun; key++) {
      typed = typed.length > 40 ? "" : `${typed}가`;
      store.getState().setPageTitle("page-1", typed);
    }
    times.push((performance.now() - begin) / perRun);
  }
  return times;
}

export function storedPages(): number {
  return Object.keys(started().store.getState().pages).length;
}
