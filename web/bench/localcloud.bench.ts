// The local cloud through the published client: 20,000 rows upserted in batches of 50 and pulled
// in keyset pages of 200 (by server_rev, id), each in rows per second and as a ratio to the same
// rows upserted and read directly in SQLite, with the server's own table and settings, in this run.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  localCloudBinary,
  signIn,
  startLocalCloud,
} from "../tests/localcloud/server";

const rowCount = 20_000;
const batchSize = 50;
const pageSize = 200;

function sealedRows(userId: string) {
  // Sealed rows as the adapter sends them: clear head, placeholders, and an envelope.
  const envelope = Buffer.alloc(360, 7).toString("base64");
  return Array.from({ length: rowCount }, (_, i) => ({
    id: crypto.randomUUID(),
    user_id: userId,
    created_at: 1_700_000_000_000 + i,
    updated_at: 1_700_000_000_000 + i,
    deleted_at: null,
    tombstone: false,
    title: "",
    content: { type: "doc", content: [] },
    plain: "",
    notebook_id: null,
    tags: [],
    pinned: false,
    favorite: false,
    archived: false,
    template: false,
    sort_order: 0,
    width: null,
    enc: envelope,
  }));
}

const perSecond = (rows: number, ms: number) => (rows * 1000) / ms;
const fmt = (n: number) => Math.round(n).toLocaleString("en-US");

export default async function run() {
  const cloud = await startLocalCloud();
  const work = mkdtempSync(join(tmpdir(), "tavrel-localcloud-bench-"));
  try {
    const { client, user } = await signIn(cloud, "bench@example.com");
    const rows = sealedRows(user.id);

    let start = performance.now();
    for (let i = 0; i < rows.length; i += batchSize) {
      const { error } = await client
        .from("notes")
        .upsert(rows.slice(i, i + batchSize), { onConflict: "id" });
      if (error) throw new Error(error.message);
    }
    const upsertMs = performance.now() - start;

    start = performance.now();
    let pulled = 0;
    let pos: { rev: string; id: string } | null = null;
    for (;;) {
      let q = client.from("notes").select("*").eq("user_id", user.id);
      if (pos)
        q = q.or(
          `server_rev.gt.${pos.rev},and(server_rev.eq.${pos.rev},id.gt.${pos.id})`,
        );
      const { data, error } = await q
        .order("server_rev")
        .order("id")
        .limit(pageSize);
      if (error) throw new Error(error.message);
      pulled += data.length;
      if (data.length < pageSize) break;
      const last = data[data.length - 1] as { server_rev: string; id: string };
      pos = { rev: last.server_rev, id: last.id };
    }
    const pullMs = performance.now() - start;
    if (pulled !== rowCount)
      throw new Error(`pulled ${pulled} of ${rowCount} rows`);

    const rowsFile = join(work, "rows.json");
    writeFileSync(rowsFile, JSON.stringify(rows));
    const direct = JSON.parse(
      execFileSync(localCloudBinary, ["--sqlite-baseline", rowsFile, work], {
        encoding: "utf8",
      }),
    ) as { upsert_ms: number; read_ms: number };

    const lines: [string, number, number][] = [
      [
        `upsert, batches of ${batchSize}`,
        perSecond(rowCount, upsertMs),
        perSecond(rowCount, direct.upsert_ms),
      ],
      [
        `pull, pages of ${pageSize}`,
        perSecond(rowCount, pullMs),
        perSecond(rowCount, direct.read_ms),
      ],
    ];
    console.log(
      `local cloud, ${fmt(rowCount)} sealed note rows, through the published client`,
    );
    for (const [what, server, sqlite] of lines)
      console.log(
        `  ${what}: ${fmt(server)} rows/s; direct SQLite ${fmt(sqlite)} rows/s; ratio ${(server / sqlite).toFixed(3)}`,
      );
  } finally {
    await cloud.dispose();
    rmSync(work, { recursive: true, force: true });
  }
}
