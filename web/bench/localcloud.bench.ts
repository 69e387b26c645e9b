// The local cloud through the published client: 20,000 sealed rows (a 2 KB envelope each)
// upserted in batches of 50, upserted again over themselves, and pulled in keyset pages of 200
// (by server_rev, id), each in rows per second and as a ratio to the same rows written and read
// directly in SQLite, with the server's own table and settings, in this run. Then the cost of
// another user's change-feed channels to a write.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { get as httpGet } from "node:http";
import { connect } from "node:net";
import { join } from "node:path";
import WebSocket from "ws";
import { readRowsAfter } from "../cloud/cloudAdapter.ts";
import { pageRowPlaceholder } from "../cloud/rowMapping.ts";
import {
  localCloudBinary,
  signIn,
  startLocalCloud,
  type LocalCloud,
  type SignedIn,
} from "../tests/localcloud/server";
import { runAsNobody } from "../tests/localcloud/probe";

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
  await keysetPages();
  await fanOut();
  await underFlood();
  await refusedFlood();
}

const median = (values: number[]) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)]!;
};

/**
 * A pull's pages on a 100,000-row account: the last pages against the first, read as the
 * adapter reads them and with the position alone (the form without the lower bound, which the
 * server then plans as a range itself), its terms in either order. Goal: the last page within
 * 1.5x of the first.
 */
async function keysetPages() {
  const rows = 100_000;
  const cloud = await startLocalCloud();
  try {
    const who = await signIn(cloud, "keyset@example.com");
    const { client, user } = who;
    for (let i = 0; i < rows; i += 1000) {
      const batch = Array.from(
        { length: Math.min(1000, rows - i) },
        (_, k) => ({
          id: crypto.randomUUID(),
          user_id: user.id,
          created_at: i + k,
          updated_at: i + k,
          title: "",
          enc: "e".repeat(100),
        }),
      );
      const { error } = await client.from("notes").insert(batch);
      if (error) throw new Error(error.message);
    }
    type Read = (pos: { rev: string; id: string }) => PromiseLike<{
      data: unknown[] | null;
      error: { message: string } | null;
    }>;
    const adapter: Read = (pos) =>
      readRowsAfter(client, "notes", user.id, pos, pageSize);
    const positionOnly =
      (idFirst: boolean): Read =>
      (pos) => {
        let q = client.from("notes").select("*").eq("user_id", user.id);
        const tie = [`server_rev.eq."${pos.rev}"`, `id.gt."${pos.id}"`];
        if (idFirst) tie.reverse();
        if (pos.rev)
          q = q.or(`server_rev.gt."${pos.rev}",and(${tie.join(",")})`);
        return q.order("server_rev").order("id").limit(pageSize);
      };
    /** Milliseconds of each page of a whole pull. */
    const pull = async (read: Read) => {
      const spent: number[] = [];
      let pos = { rev: "", id: "" };
      for (;;) {
        const start = performance.now();
        const { data, error } = await read(pos);
        spent.push(performance.now() - start);
        if (error) throw new Error(error.message);
        if (data!.length < pageSize) return spent;
        const last = data![data!.length - 1] as {
          server_rev: string;
          id: string;
        };
        pos = { rev: last.server_rev, id: last.id };
      }
    };
    console.log(
      `keyset pages of ${pageSize} on a ${fmt(rows)}-row account (median of 20 pages, best of 2 pulls)`,
    );
    for (const [name, read] of [
      ["as the adapter reads them (position and lower bound)", adapter],
      ["the position alone", positionOnly(false)],
      ["the position alone, its id term first", positionOnly(true)],
    ] as const) {
      let first = Infinity;
      let last = Infinity;
      for (let round = 0; round < 2; round++) {
        const spent = await pull(read);
        // Past the first page (which has no position).
        first = Math.min(first, median(spent.slice(1, 21)));
        last = Math.min(last, median(spent.slice(-21, -1)));
      }
      console.log(
        `  ${name}: first pages ${first.toFixed(2)} ms, last pages ${last.toFixed(2)} ms; ratio ${(last / first).toFixed(3)} (goal 1.5)`,
      );
    }
  } finally {
    await cloud.dispose();
  }
}

/**
 * The app's requests while other local clients flood the server with connections: more than
 * the cap, each sending a request every 7 s and coming back when closed, beside clients that
 * send only refused requests. The app's median request time under the flood against the same
 * without it (goal 2), and how many of its requests were refused (goal none).
 */
/**
 * The app's requests on `cloud`, one after another: every other one on a new connection, as the
 * app's first request after an idle spell (past the keep-alive timeout) goes, the others on the
 * client's kept connection. Gives back their median and slowest time and how many failed.
 */
async function appWithRows(cloud: LocalCloud, email: string) {
  const app = await signIn(cloud, email);
  const { error } = await app.client.from("notes").insert(
    Array.from({ length: 50 }, () => ({
      id: crypto.randomUUID(),
      user_id: app.user.id,
      enc: "e".repeat(2000),
    })),
  );
  if (error) throw new Error(error.message);
  const readPath = `/rest/v1/notes?select=*&user_id=eq.${app.user.id}&limit=50`;
  const onNewConnection = () =>
    new Promise<boolean>((resolve) => {
      const req = httpGet(
        `${cloud.url}${readPath}`,
        {
          agent: false,
          headers: {
            apikey: cloud.anonKey,
            authorization: `Bearer ${app.session.access_token}`,
          },
        },
        (res) => {
          res.resume();
          res.on("end", () => resolve(res.statusCode === 200));
        },
      );
      req.on("error", () => resolve(false));
    });
  const onKeptConnection = async () => {
    const { error } = await app.client
      .from("notes")
      .select("*")
      .eq("user_id", app.user.id)
      .limit(50);
    return !error;
  };
  return async (count: number) => {
    const spent: number[] = [];
    let failed = 0;
    for (let i = 0; i < count; i++) {
      const start = performance.now();
      const ok = await (i % 2 ? onKeptConnection() : onNewConnection());
      spent.push(performance.now() - start);
      if (!ok) failed++;
    }
    return { median: median(spent), slowest: Math.max(...spent), failed };
  };
}

/**
 * The app's requests while other local clients flood the server with connections: more than
 * the cap, each sending a request every 7 s and coming back when closed, beside clients that
 * send only refused requests. The app's median request time under the flood against the same
 * without it (goal 2), and how many of its requests were refused (goal none).
 */
async function underFlood() {
  const cloud = await startLocalCloud();
  const { hostname, port } = new URL(cloud.url);
  try {
    const appRequests = await appWithRows(cloud, "app@example.com");

    const valid = `GET /auth/v1/settings HTTP/1.1\r\nHost: x\r\napikey: ${cloud.anonKey}\r\n\r\n`;
    const refused = "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n";
    let stop = false;
    let held = 0;
    const flooder = async (text: string, every: number) => {
      while (!stop) {
        const socket = connect(Number(port), hostname);
        socket.on("error", () => {});
        socket.on("data", () => {});
        const closed = new Promise<void>((resolve) => {
          socket.once("close", () => resolve());
        });
        let open = true;
        void closed.then(() => (open = false));
        await Promise.race([
          new Promise((resolve) => socket.once("connect", resolve)),
          closed,
        ]);
        held++;
        // The first request at a time of its own within the interval, as independent
        // clients would send it.
        await Promise.race([sleep(Math.random() * every), closed]);
        while (!stop && open) {
          socket.write(text);
          await Promise.race([sleep(every), closed]);
        }
        held--;
        socket.destroy();
        if (!stop) await sleep(1000);
      }
    };
    /** Waits until the flood holds `count` connections at once, or `ms` have passed. */
    const floodHolds = async (count: number, ms: number) => {
      for (
        const end = performance.now() + ms;
        held < count && performance.now() < end;
      )
        await sleep(50);
    };

    await appRequests(50);
    const quiet: number[] = [];
    const flooded: number[] = [];
    let failures = 0;
    let heldDuringFlood = 0;
    for (let round = 0; round < 3; round++) {
      const alone = await appRequests(200);
      quiet.push(alone.median);
      failures += alone.failed;
      stop = false;
      const flood = [
        ...Array.from({ length: 600 }, () => flooder(valid, 7000)),
        ...Array.from({ length: 100 }, () => flooder(refused, 500)),
      ];
      // The server's cap is 512 connections: the flood fills it before the app's requests.
      await floodHolds(500, 10_000);
      await sleep(1000);
      const crowded = await appRequests(200);
      heldDuringFlood = Math.max(heldDuringFlood, held);
      flooded.push(crowded.median);
      failures += crowded.failed;
      stop = true;
      await Promise.all(flood);
    }
    const alone = Math.min(...quiet);
    const crowded = Math.min(...flooded);
    console.log(
      `connection flood: the app's request ${alone.toFixed(2)} ms alone, ${crowded.toFixed(2)} ms while ` +
        `700 other clients flood (${heldDuringFlood} connections open at once), ${failures} refused; ` +
        `ratio ${(crowded / alone).toFixed(3)} (goal 2)`,
    );
  } finally {
    await cloud.dispose();
  }
}

/**
 * As the user nobody, `processes` processes each keep `each` connections going to host:port:
 * connect, send `text`, wait for the server to close, again, until standard input ends. Prints
 * "under way" once every connection has been opened, and at the end how many were made.
 */
const floodScript = `
import { connect } from "node:net";
const { host, port, text, each } = JSON.parse(process.argv[1]);
let stop = false;
let made = 0;
let opened = 0;
process.stdin.on("end", () => (stop = true));
process.stdin.resume();
const loop = async () => {
  while (!stop) {
    await new Promise((resolve) => {
      const socket = connect(port, host, () => {
        if (++opened === each) console.log("under way");
        socket.write(text);
      });
      socket.on("data", () => {});
      socket.on("error", resolve);
      socket.on("close", resolve);
    });
    made++;
  }
};
await Promise.all(Array.from({ length: each }, loop));
console.log(JSON.stringify({ made }));
`;

/**
 * Refused connections must not hold up the app: 16 processes of another user, 32 connections
 * each, flood a server with connections it refuses (403), while the app makes its requests. The same run sends the
 * flood to a spare listener (a second local cloud) instead, so that both sides of the ratio
 * share the machine's load of the flood; rounds interleave. Goals: the app's median within 2x
 * of the spare-listener side, and no request of the app past 200 ms.
 */
async function refusedFlood() {
  if (process.getuid?.() !== 0) {
    console.log("refused flood: skipped (flooding as another user needs root)");
    return;
  }
  const processes = 16;
  const each = 32;
  const cloud = await startLocalCloud();
  const spare = await startLocalCloud();
  try {
    const appRequests = await appWithRows(cloud, "app@example.com");
    const flood = async (
      target: LocalCloud,
      work: () => Promise<AppFigures>,
    ) => {
      const { hostname, port } = new URL(target.url);
      const text = `GET /rest/v1/notes HTTP/1.1\r\nHost: x\r\napikey: ${target.anonKey}\r\n\r\n`;
      let started = 0;
      let allStarted = () => {};
      const underWay = new Promise<void>((resolve) => (allStarted = resolve));
      let release = () => {};
      const released = new Promise<void>((resolve) => (release = resolve));
      const floods = Array.from({ length: processes }, () =>
        runAsNobody<{ made: number }>(
          floodScript,
          { host: hostname, port: Number(port), text, each },
          (line) =>
            line === "under way" && ++started === processes && allStarted(),
          released,
        ),
      );
      const start = performance.now();
      await Promise.race([underWay, Promise.all(floods)]);
      const figures = await work();
      release();
      const made = (await Promise.all(floods)).reduce((n, f) => n + f.made, 0);
      return {
        ...figures,
        perSecond: (made * 1000) / (performance.now() - start),
      };
    };
    await appRequests(50);
    const spareSide: (AppFigures & { perSecond: number })[] = [];
    const ownSide: (AppFigures & { perSecond: number })[] = [];
    for (let round = 0; round < 3; round++) {
      spareSide.push(await flood(spare, () => appRequests(200)));
      ownSide.push(await flood(cloud, () => appRequests(200)));
    }
    const best = (side: AppFigures[]) => Math.min(...side.map((f) => f.median));
    const slowest = Math.max(...ownSide.map((f) => f.slowest));
    const failed = ownSide.reduce((n, f) => n + f.failed, 0);
    const rate = Math.min(...ownSide.map((f) => f.perSecond));
    console.log(
      `refused flood: the app's request ${best(ownSide).toFixed(2)} ms while ${processes} processes of ` +
        `another user flood this server with ${processes * each} connections at once (at least ` +
        `${fmt(rate)} refused a second), ` +
        `${best(spareSide).toFixed(2)} ms while they flood a spare listener; ratio ` +
        `${(best(ownSide) / best(spareSide)).toFixed(3)} (limit 2); slowest request ${slowest.toFixed(1)} ms, ` +
        `ratio ${(slowest / 200).toFixed(3)} to its limit of 200 ms; ${failed} failed`,
    );
  } finally {
    await Promise.all([cloud.dispose(), spare.dispose()]);
  }
}

type AppFigures = { median: number; slowest: number; failed: number };

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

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

  // The pull as the app makes it (the adapter's keyset read).
  const start = performance.now();
  let pulled = 0;
  let pos = { rev: "", id: "" };
  for (;;) {
    const { data, error } = await readRowsAfter(
      client,
      "notes",
      user.id,
      pos,
      pageSize,
    );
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
