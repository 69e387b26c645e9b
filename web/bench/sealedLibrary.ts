// What the first-sync benchmarks share: an account on the local cloud holding 10,000 sealed pages
// of about 2 KB in one note, fresh Chromium profiles loaded with the page side, and the raw limit
// of the same sync that each figure is divided by.
import { randomUUID } from "node:crypto";
import type { Page } from "playwright-core";
import { CloudAdapter } from "../cloud/cloudAdapter.ts";
import { emptyDoc } from "../model/doc.ts";
import { testHolder, testPage } from "../model/testing/testRows.ts";
import { importRawKey, wrapKeyWithPassphrase } from "../vault/crypto.ts";
import { proveKeyRow } from "../vault/keyRowProof.ts";
import {
  loadModulesInPage,
  type BrowserHarness,
} from "../tests/browser/harness.ts";
import type { DeviceSetup } from "../tests/browser/syncDevice.ts";
import {
  callInPage,
  signInDevice,
  type Account,
  type ArgsOf,
  type Callable,
} from "../tests/browser/syncDevices.ts";
import type { LocalCloud } from "../tests/localcloud/server.ts";

export const pageCount = 10_000;

/** The note every seeded page is in, under the account's top shelf. */
export const seededNoteName = "동기화 벤치 노트";

type BenchPage = typeof import("./firstSyncPage.ts");

export const median = (values: number[]) =>
  [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]!;
export const ms = (value: number) =>
  `${Math.round(value).toLocaleString("en-US")} ms`;

/** A new session of the account and its adapter holding the vault key. */
export async function setupFor(
  cloud: LocalCloud,
  account: Account,
): Promise<{ setup: DeviceSetup; adapter: CloudAdapter }> {
  const { setup, signedIn } = await signInDevice(cloud, account);
  const adapter = new CloudAdapter(signedIn.client, signedIn.user.id);
  adapter.setVaultKey(await importRawKey(new Uint8Array(account.vaultKey)));
  return { setup, adapter };
}

/** The account's key row as set-up leaves it: the vault key wrapped by the passphrase, proven. */
export async function setPassphrase(
  cloud: LocalCloud,
  account: Account,
  passphrase: string,
): Promise<void> {
  const { adapter } = await setupFor(cloud, account);
  const key = await importRawKey(new Uint8Array(account.vaultKey));
  await adapter.saveWrappedKeys({
    byPass: await wrapKeyWithPassphrase(key, passphrase),
    byRecovery: null,
    byMaster: null,
    epoch: 1,
    proof: await proveKeyRow(key, adapter.userId, {
      epoch: 1,
      seq: 1,
      byMaster: null,
      lineage: [],
    }),
  });
}

/**
 * The shelf, the note and its pages, each page about 2 KB sealed: a paragraph and its plain form,
 * listed in the order they are made.
 */
export async function seedPages(
  adapter: CloudAdapter,
  count = pageCount,
): Promise<void> {
  const text = "동기화 벤치마크 본문 ".repeat(30).slice(0, 330);
  const at = Date.now();
  // Ids of the account's own: rows of one id cannot be in two accounts.
  const topShelf = testHolder({
    id: randomUUID(),
    kind: "shelf",
    root: true,
    name: "내 책장",
    parentId: null,
  });
  const seededNote = testHolder({
    id: randomUUID(),
    name: seededNoteName,
    parentId: topShelf.id,
  });
  const pages = Array.from({ length: count }, (_, i) =>
    testPage({
      id: randomUUID(),
      noteId: seededNote.id,
      title: `페이지 ${i}`,
      content: {
        ...emptyDoc(),
        content: [{ type: "paragraph", content: [{ type: "text", text }] }],
      },
      plain: text,
      sortOrder: i,
      createdAt: at,
      updatedAt: at + i,
    }),
  );
  await adapter.push({
    pages: [],
    holders: [topShelf, seededNote],
    attachments: [],
  });
  for (let i = 0; i < pages.length; i += 500)
    await adapter.push({
      pages: pages.slice(i, i + 500),
      holders: [],
      attachments: [],
    });
}

export async function benchPage(harness: BrowserHarness): Promise<Page> {
  const page = await harness.newPage();
  await loadModulesInPage(page, { bench: "/bench/firstSyncPage.ts" });
  return page;
}

export function inPage<K extends Callable<BenchPage>>(
  page: Page,
  name: K,
  ...args: ArgsOf<BenchPage[K]>
) {
  return callInPage<BenchPage, K>(page, "bench", name, ...args);
}

/** One timing of the page side in a fresh profile (own context, empty IndexedDB). */
export async function freshProfileTrial(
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
