// The cloud adapter against the local cloud: 10,000 pages of about 2 KB pushed in batches of 50
// and pulled in pages of 200, as a ratio to the same rows' bare AES-GCM seal and open plus the
// raw upsert and keyset read of the already sealed rows, measured in this run.
import { CloudAdapter } from "../cloud/cloudAdapter.ts";
import {
  pageRowPlaceholder,
  pageToRow,
  rowBody,
  rowHead,
  type Row,
} from "../cloud/rowMapping.ts";
import type { PageRecord } from "../model/records.ts";
import { testPage } from "../model/testing/testRows.ts";
import { generateVaultKey, openJson, sealJson } from "../vault/crypto.ts";
import { signIn, startLocalCloud } from "../tests/localcloud/server";
import { readAllRows, upsertInBatches } from "./rawRows.ts";

const pageCount = 10_000;
const batchSize = 50;
const pageSize = 200;

function pages(): PageRecord[] {
  return Array.from({ length: pageCount }, (_, i) => {
    const text = `${i} 가나다라마바사 quick brown fox `
      .repeat(28)
      .slice(0, 900);
    return testPage({
      id: crypto.randomUUID(),
      noteId: crypto.randomUUID(),
      title: `페이지 ${i}`,
      content: {
        type: "doc",
        content: [{ type: "paragraph", content: [{ type: "text", text }] }],
      },
      plain: text,
      updatedAt: 1_700_000_000_000 + i,
    });
  });
}

async function time(work: () => Promise<void>): Promise<number> {
  const start = performance.now();
  await work();
  return performance.now() - start;
}

export default async function run() {
  const cloud = await startLocalCloud();
  try {
    const key = await generateVaultKey();
    const records = pages();
    const bodyBytes = JSON.stringify(
      rowBody(pageToRow(records[0]!, "u")),
    ).length;

    const viaAdapter = await signIn(cloud, "adapter@example.com");
    const adapter = new CloudAdapter(viaAdapter.client, viaAdapter.user.id);
    adapter.setVaultKey(key);
    const adapterPushMs = await time(async () => {
      for (let i = 0; i < records.length; i += batchSize)
        await adapter.push({
          pages: records.slice(i, i + batchSize),
          holders: [],
          attachments: [],
        });
    });
    let adapterPulled = 0;
    const adapterPullMs = await time(async () => {
      let cursor: string | null = null;
      for (;;) {
        const result = await adapter.pull(cursor, pageSize);
        adapterPulled += result.pages.length;
        cursor = result.cursor;
        if (!result.hasMore) break;
      }
    });
    if (adapterPulled < pageCount)
      throw new Error(`the adapter pulled ${adapterPulled} of ${pageCount}`);

    // The same work without the adapter: seal, send, read, open.
    const bare = await signIn(cloud, "bare@example.com");
    const contextOf = (id: unknown) => `note:${String(id)}`;
    let sealed: Row[] = [];
    const sealMs = await time(async () => {
      sealed = await Promise.all(
        // The same pages under ids of their own: a row id belongs to one user.
        records.map(async (page) => {
          const row = pageToRow(
            { ...page, id: crypto.randomUUID() },
            bare.user.id,
          );
          return {
            ...rowHead(row),
            ...pageRowPlaceholder(),
            enc: await sealJson(rowBody(row), key, contextOf(row.id)),
          };
        }),
      );
    });
    const upsertMs = await time(() =>
      upsertInBatches(bare.client, "notes", sealed, batchSize),
    );
    let read: Row[] = [];
    const selectMs = await time(async () => {
      read = await readAllRows(bare.client, "notes", bare.user.id, pageSize);
    });
    const openMs = await time(async () => {
      for (const row of read)
        if (!(await openJson(row.enc as string, key, contextOf(row.id))))
          throw new Error("a sealed row did not open");
    });

    const adapterMs = adapterPushMs + adapterPullMs;
    const bareMs = sealMs + upsertMs + selectMs + openMs;
    const ms = (n: number) => `${Math.round(n)} ms`;
    console.log(
      `cloud adapter, ${pageCount.toLocaleString("en-US")} pages of ${bodyBytes} bytes sealed, pushed in batches of ${batchSize} and pulled in pages of ${pageSize}`,
    );
    console.log(
      `  adapter: push ${ms(adapterPushMs)}, pull ${ms(adapterPullMs)}; bare: seal ${ms(sealMs)}, upsert ${ms(upsertMs)}, select ${ms(selectMs)}, open ${ms(openMs)}`,
    );
    console.log(
      `  push ratio ${(adapterPushMs / (sealMs + upsertMs)).toFixed(3)}, pull ratio ${(adapterPullMs / (selectMs + openMs)).toFixed(3)}, push and pull ratio ${(adapterMs / bareMs).toFixed(3)}`,
    );
  } finally {
    await cloud.dispose();
  }
}
