// The local cloud through the published client: 20,000 sealed rows (a 2 KB envelope each)
// upserted in batches of 50, upserted again over themselves, and pulled in keyset pages of 200
// (by server_rev, id), each in rows per second and as a ratio to the same rows written and read
// directly in SQLite, with the server's own table and settings, in this run. Then the cost of
// another user's change-feed channels to a write.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import WebSocket from "ws";
import { pageRowPlaceholder } from "../cloud/rowMapping.ts";
import {
  localCloudBinary,
  signIn,
  startLocalCloud,
  type LocalCloud,
  type SignedIn,
} from "../tests/localcloud/server";

const rowCount = 20_000;
const batchSize = 50;
const pageSize = 200;

function sealedRows(userId: string) {
  // Sealed rows as the adapter sends them: clear head, placeholders, and an envelope.
  const envelope = Buffer.alloc(1536, 7).toString("base64");
  return Array.from({ length: rowCount }, (_, i) => ({
    id: crypto.randomUUID(),
    user_id: userId,
    created_at: 1_700_000_000_000 + i,
    updated_at: 1_700_000_000_000 + i,
    deleted_at: null,
    tombstone: false,
    ...pageRowPlaceholder(),
    enc: envelope,
  }));
}

const perSecond = (rows: number, ms: number) => (rows * 1000) / ms;

/** Joins as many change-feed channels for `who` as the server lets one user hold. */
async function holdChannels(cloud: LocalCloud, who: SignedIn) {
  const sockets: WebSocket[] = [];
  for (let held = 0; ;) {
    const ws = new WebSocket(
      `${cloud.url.replace("http", "ws")}/realtime/v1/websocket?vsn=1.0.0&apikey=${cloud.anonKey}`,
    );
    await new Promise((resolve, reject) => {
      ws.once("open", resolve);
      ws.once("error", reject);
    });
    sockets.push(ws);
    const replies = new Map<string, (ok: boolean) => void>();
    ws.on("message", (data) => {
      const frame = JSON.parse(data.toString());
      if (frame.event === "phx_reply")
        replies.get(frame.ref)?.(frame.payload.status === "ok");
    });
    const joined = await Promise.all(
      Array.from({ length: 100 }, (_, i) => {
        const ref = `${held}-${i}`;
        const reply = new Promise<boolean>((r) => replies.set(ref, r));
        ws.send(
          JSON.stringify({
            topic: `realtime:hold-${ref}`,
            event: "phx_join",
            ref,
            join_ref: ref,
            payload: {
              access_token: who.session.access_token,
              config: {
                postgres_changes: Array.from({ length: 100 }, () => ({
                  event: "*",
                  schema: "public",
                  table: "notes",
                })),
              },
            },
          }),
        );
        return reply;
      }),
    );
    const count = joined.filter(Boolean).length;
    held += count;
    if (count < 100)
      return { held, close: () => sockets.forEach((s) => s.close()) };
  }
}

/** Median time of one-row inserts by `who`, in milliseconds. */
async function insertLatency(who: SignedIn, times = 60) {
  const spent: number[] = [];
  for (let i = 0; i < times; i++) {
    const start = performance.now();
    const { error } = await who.client.from("notes").insert({
      id: crypto.randomUUID(),
      user_id: who.user.id,
      title: "한 줄",
    });
    if (error) throw new Error(error.message);
    spent.push(performance.now() - start);
  }
  spent.sort((a, b) => a - b);
  return spent[Math.floor(spent.length / 2)]!;
}

/** Another user's subscriptions must not make a write slower. */
async function fanOut() {
  const cloud = await startLocalCloud();
  try {
    const [holder, writer] = await Promise.all([
      signIn(cloud, "holder@example.com"),
      signIn(cloud, "writer@example.com"),
    ]);
    await insertLatency(writer, 20);
    const alone = await insertLatency(writer);
    const { held, close } = await holdChannels(cloud, holder);
    const crowded = await insertLatency(writer);
    close();
    console.log(
      `change feed: one-row insert ${alone.toFixed(2)} ms alone, ${crowded.toFixed(2)} ms while ` +
        `another user holds ${held} channels of 100 subscriptions; ratio ${(crowded / alone).toFixed(3)} (limit 1.5)`,
    );
  } finally {
    await cloud.dispose();
  }
}
const fmt = (n: number) => Math.round(n).toLocaleString("en-US");

export default async function run() {
  await throughput();
  await fanOut();
}

type Timings = { upsert: number; reupsert: number; pull: number };

/** One round through the published client: insert, write again over, and pull, in ms. */
async function serverRound(rows: ReturnType<typeof sealedRows>, who: SignedIn) {
  const { client, user } = who;
  const upsertAll = async () => {
    const start = performance.now();
    for (let i = 0; i < rows.length; i += batchSize) {
      const { error } = await client
        .from("notes")
        .upsert(rows.slice(i, i + batchSize), { onConflict: "id" });
      if (error) throw new Error(error.message);
    }
    return performance.now() - start;
  };
  const upsert = await upsertAll();
  const reupsert = await upsertAll();

  const start = performance.now();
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
  const pull = performance.now() - start;
  if (pulled !== rowCount)
    throw new Error(`pulled ${pulled} of ${rowCount} rows`);
  return { upsert, reupsert, pull };
}

function directRound(
  rows: ReturnType<typeof sealedRows>,
  work: string,
): Timings {
  const rowsFile = join(work, "rows.json");
  writeFileSync(rowsFile, JSON.stringify(rows));
  const direct = JSON.parse(
    execFileSync(localCloudBinary, ["--sqlite-baseline", rowsFile, work], {
      encoding: "utf8",
    }),
  ) as { upsert_ms: number; reupsert_ms: number; read_ms: number };
  return {
    upsert: direct.upsert_ms,
    reupsert: direct.reupsert_ms,
    pull: direct.read_ms,
  };
}

// The machine is shared: each side's best of a few interleaved rounds is compared.
const rounds = 3;
const best = (all: Timings[], key: keyof Timings) =>
  Math.min(...all.map((t) => t[key]));

async function throughput() {
  const cloud = await startLocalCloud();
  const work = mkdtempSync(join(tmpdir(), "tavrel-localcloud-bench-"));
  try {
    const server: Timings[] = [];
    const direct: Timings[] = [];
    for (let round = 0; round < rounds; round++) {
      const who = await signIn(cloud, `bench${round}@example.com`);
      const rows = sealedRows(who.user.id);
      server.push(await serverRound(rows, who));
      direct.push(directRound(rows, work));
    }
    const lines: [string, keyof Timings][] = [
      [`upsert, batches of ${batchSize}`, "upsert"],
      ["upsert again over the same rows", "reupsert"],
      [`pull, pages of ${pageSize}`, "pull"],
    ];
    console.log(
      `local cloud, ${fmt(rowCount)} sealed note rows, through the published client (best of ${rounds})`,
    );
    for (const [what, key] of lines) {
      const mine = perSecond(rowCount, best(server, key));
      const sqlite = perSecond(rowCount, best(direct, key));
      console.log(
        `  ${what}: ${fmt(mine)} rows/s; direct SQLite ${fmt(sqlite)} rows/s; ratio ${(mine / sqlite).toFixed(3)} (goal 0.5)`,
      );
    }
  } finally {
    await cloud.dispose();
    rmSync(work, { recursive: true, force: true });
  }
}
