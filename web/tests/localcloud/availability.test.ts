// No local client can starve or bloat the local cloud: each attack runs from outside the process
// (raw sockets, the published client), with the server's memory and CPU read from /proc and a
// normal request made while it runs. Each prints its figures.
import { statSync } from "node:fs";
import { join } from "node:path";
import { type Socket } from "node:net";
import WebSocket from "ws";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { localCloudForFile } from "./fixture";
import {
  describeFootprint,
  measure,
  normalRequest,
  open,
  openHandles,
  rssMiB,
  sleep,
  type Footprint,
} from "./probe";
import { startLocalCloud, type LocalCloud, type SignedIn } from "./server";

const fx = localCloudForFile({ users: true });

function report(name: string, footprint: Footprint) {
  console.log(describeFootprint(name, footprint));
  expect(footprint.normal.status, `${name}: a normal request meanwhile`).toBe(
    200,
  );
}

/**
 * The first answer line on `socket`, and when the server closed it (ms after `since`): its end
 * of the connection, or with `whole` the whole connection (a half-open socket's next write
 * fails then).
 */
function watch(socket: Socket, since = performance.now(), whole = false) {
  let received = "";
  const state = { line: "", closedAfter: -1 };
  socket.on("data", (chunk) => {
    received += chunk.toString("latin1");
    state.line = received.split("\r\n")[0]!;
  });
  const closed = new Promise<void>((resolve) => {
    const done = () => {
      if (state.closedAfter < 0) state.closedAfter = performance.now() - since;
      resolve();
    };
    if (!whole) socket.on("end", done);
    socket.on("close", done);
    socket.on("error", done);
  });
  return { state, closed };
}

describe("connections", () => {
  // Few handles, so that the cap (96 connections) is reached with few sockets.
  let cloud: LocalCloud;
  beforeAll(async () => {
    cloud = await startLocalCloud({ fileLimit: 256 });
  });
  afterAll(() => cloud?.dispose());

  test("clients that each send a request every few seconds hold no place for ever: the app's requests are served", async () => {
    const key = `apikey: ${cloud.anonKey}\r\n`;
    const request = `GET /auth/v1/settings HTTP/1.1\r\nHost: x\r\n${key}\r\n`;
    let stop = false;
    let flooding = 0;
    // 150 connections, past the cap: each sends a request every second and opens again when
    // closed.
    const flooder = async () => {
      while (!stop) {
        const socket = await open(cloud).catch(() => null);
        if (!socket) {
          await sleep(100);
          continue;
        }
        socket.on("error", () => {});
        flooding++;
        const { closed } = watch(socket);
        let ended = false;
        void closed.then(() => (ended = true));
        while (!stop && !ended) {
          socket.write(request);
          await Promise.race([sleep(1000), closed]);
        }
        socket.destroy();
        flooding--;
        await sleep(200);
      }
    };
    const { footprint, result } = await measure(cloud, async (underWay) => {
      const flood = Array.from({ length: 150 }, flooder);
      await sleep(1500);
      underWay();
      const statuses: number[] = [];
      const handles: number[] = [];
      for (let i = 0; i < 40; i++) {
        statuses.push((await normalRequest(cloud)).status);
        handles.push(openHandles(cloud.pid));
        await sleep(50);
      }
      const open = flooding;
      stop = true;
      await Promise.all(flood);
      return { statuses, handles, open };
    });
    report("150 connections sending a request every second", footprint);
    console.log(
      `  flood connections open at the end: ${result.open}; the server's handles at most ${Math.max(...result.handles)}`,
    );
    expect(result.open).toBeGreaterThan(90);
    expect(result.statuses.every((s) => s === 200)).toBe(true);
    // The cap (96) and the handles kept aside for the database and refusals.
    expect(Math.max(...result.handles)).toBeLessThan(96 + 64);
    expect(footprint.rssGrowthMiB).toBeLessThan(32);
  });

  test("a connection that sends only refused requests is closed after its answer", async () => {
    const { footprint, result } = await measure(cloud, async (underWay) => {
      const sockets = await Promise.all(
        Array.from({ length: 80 }, () => open(cloud)),
      );
      underWay();
      const watched = sockets.map((socket) => {
        socket.on("error", () => {});
        const w = watch(socket);
        socket.write("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
        return w;
      });
      await Promise.race([
        Promise.all(watched.map((w) => w.closed)),
        sleep(3000),
      ]);
      sockets.forEach((s) => s.destroy());
      return watched.map((w) => w.state);
    });
    report("80 keep-alive connections sending refused requests", footprint);
    for (const state of result) {
      expect(state.line).toBe("HTTP/1.1 404 Not Found");
      expect(state.closedAfter).toBeGreaterThanOrEqual(0);
      expect(state.closedAfter).toBeLessThan(1000);
    }
  });
});

describe("change-feed sockets", () => {
  /** Opens a change-feed socket and joins one channel for `who`; true once the join is answered ok. */
  function joinOneChannel(who: SignedIn, ref: number) {
    const ws = new WebSocket(
      `${fx.cloud.url.replace("http", "ws")}/realtime/v1/websocket?vsn=1.0.0&apikey=${fx.cloud.anonKey}`,
    );
    const joined = new Promise<boolean>((resolve) => {
      ws.once("error", () => resolve(false));
      ws.once("close", () => resolve(false));
      ws.once("open", () =>
        ws.send(
          JSON.stringify({
            topic: `realtime:feed-${ref}`,
            event: "phx_join",
            ref: `${ref}`,
            join_ref: `${ref}`,
            payload: {
              access_token: who.session.access_token,
              config: {
                postgres_changes: [
                  { event: "*", schema: "public", table: "notes" },
                ],
              },
            },
          }),
        ),
      );
      ws.on("message", (data) => {
        const frame = JSON.parse(data.toString());
        if (frame.event === "phx_reply") resolve(frame.payload.status === "ok");
      });
    });
    return { ws, joined };
  }

  test("520 signed-in sockets of one channel each, more than the connection cap, leave room for the app's requests", async () => {
    // Two users, each within the channels one user may hold.
    const feeds = Array.from({ length: 520 }, (_, i) =>
      joinOneChannel(i % 2 ? fx.alice : fx.bob, i),
    );
    try {
      const joined = (await Promise.all(feeds.map((f) => f.joined))).filter(
        Boolean,
      ).length;
      const statuses: number[] = [];
      for (let i = 0; i < 20; i++)
        statuses.push((await normalRequest(fx.cloud)).status);
      const { error } = await fx.alice.client.from("notes").select("id");
      console.log(`change-feed sockets joined: ${joined} of 520`);
      expect(statuses.filter((s) => s !== 200)).toEqual([]);
      expect(error).toBeNull();
      // Most of the cap went to them, and the others were turned away, not left hanging.
      expect(joined).toBeGreaterThan(300);
    } finally {
      feeds.forEach((f) => f.ws.terminate());
    }
  });
});

describe("refused bodies", () => {
  test("one trickled a byte at a time is dropped within 2 s of the answer", async () => {
    const { footprint, result } = await measure(fx.cloud, async (underWay) => {
      const socket = await open(fx.cloud, true);
      socket.on("error", () => {});
      const start = performance.now();
      const { state, closed } = watch(socket, start, true);
      socket.write(
        "POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n",
      );
      underWay();
      const trickle = setInterval(() => socket.write("a"), 300);
      await Promise.race([closed, sleep(6000)]);
      clearInterval(trickle);
      socket.destroy();
      return state;
    });
    report("a refused body trickled a byte every 300 ms", footprint);
    console.log(`  closed ${result.closedAfter.toFixed(0)} ms after the head`);
    expect(result.line).toBe("HTTP/1.1 404 Not Found");
    expect(result.closedAfter).toBeGreaterThan(0);
    expect(result.closedAfter).toBeLessThan(2600);
  });

  test("one sent as fast as it goes is read no further than the length it announced", async () => {
    const announced = 8 * 1024 * 1024;
    const { footprint, result } = await measure(fx.cloud, async (underWay) => {
      const socket = await open(fx.cloud, true);
      socket.on("error", () => {});
      const start = performance.now();
      const { state, closed } = watch(socket, start, true);
      socket.write(
        `POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: ${announced}\r\n\r\n`,
      );
      underWay();
      const chunk = Buffer.alloc(256 * 1024, 0x61);
      let ended = false;
      void closed.then(() => (ended = true));
      // Up to 256 MiB, far past the announced length, without looking at the answer.
      for (
        let sent = 0;
        sent < 256 * 1024 * 1024 && !ended;
        sent += chunk.length
      )
        if (!socket.write(chunk))
          await Promise.race([
            new Promise((r) => socket.once("drain", r)),
            closed,
            sleep(500),
          ]);
      await Promise.race([closed, sleep(5000)]);
      // What the server took: written into the connection, less what still waits in its buffers.
      const taken = socket.bytesWritten - socket.writableLength;
      socket.destroy();
      return { ...state, taken };
    });
    report("a refused body of 8 MiB announced, 256 MiB sent", footprint);
    console.log(
      `  the connection took ${(result.taken / 1024 / 1024).toFixed(1)} MiB before it closed, ` +
        `${result.closedAfter.toFixed(0)} ms after the head`,
    );
    // The announced length, and what the two ends' socket buffers on loopback hold.
    expect(result.taken).toBeLessThan(announced + 16 * 1024 * 1024);
    expect(result.closedAfter).toBeLessThan(2600);
  });
});

describe("memory", () => {
  test("inserts with ever new column sets keep the statement cache bounded", async () => {
    const optional = [
      "title",
      "plain",
      "tags",
      "pinned",
      "favorite",
      "archived",
      "template",
      "sort_order",
      "width",
      "created_at",
      "updated_at",
      "deleted_at",
      "tombstone",
      "enc",
    ];
    const values: Record<string, unknown> = {
      title: "t",
      plain: "p",
      tags: ["a"],
      pinned: true,
      favorite: false,
      archived: false,
      template: false,
      sort_order: 1,
      width: "w",
      created_at: 1,
      updated_at: 2,
      deleted_at: null,
      tombstone: false,
      enc: "e",
    };
    const { alice } = fx;
    const batch = (first: number) =>
      Array.from({ length: 2000 }, (_, i) => {
        const subset = first + i;
        const row: Record<string, unknown> = {
          id: crypto.randomUUID(),
          user_id: alice.user.id,
        };
        optional.forEach((name, bit) => {
          if (subset & (1 << bit)) row[name] = values[name];
        });
        return row;
      });
    const columns = ["id", "user_id", ...optional].join(",");
    const { footprint, result } = await measure(fx.cloud, async (underWay) => {
      const statuses: number[] = [];
      for (let first = 0; first < 16_000; first += 2000) {
        const res = await fetch(
          `${fx.cloud.url}/rest/v1/notes?columns=${columns}`,
          {
            method: "POST",
            headers: {
              apikey: fx.cloud.anonKey,
              authorization: `Bearer ${alice.session.access_token}`,
              "content-type": "application/json",
              prefer: "missing=default,return=minimal",
            },
            body: JSON.stringify(batch(first)),
          },
        );
        statuses.push(res.status);
        if (first === 0) underWay();
      }
      return statuses;
    });
    report("16,000 rows, each with its own set of columns", footprint);
    expect(result).toEqual(Array(8).fill(201));
    expect(footprint.rssGrowthMiB).toBeLessThan(24);
  });

  test("anonymous change-feed channels keep no long topics", async () => {
    const { footprint, result } = await measure(fx.cloud, async (underWay) => {
      const replies: string[] = [];
      const sockets: WebSocket[] = [];
      for (let s = 0; s < 3; s++) {
        const ws = new WebSocket(
          `${fx.cloud.url.replace("http", "ws")}/realtime/v1/websocket?vsn=1.0.0&apikey=${fx.cloud.anonKey}`,
        );
        await new Promise((resolve, reject) => {
          ws.once("open", resolve);
          ws.once("error", reject);
        });
        sockets.push(ws);
        const answered = new Promise<void>((resolve) => {
          ws.on("message", (data) => {
            const frame = JSON.parse(data.toString());
            if (frame.event !== "phx_reply") return;
            replies.push(frame.payload.status);
            if (replies.length === (s + 1) * 100) resolve();
          });
        });
        for (let i = 0; i < 100; i++)
          ws.send(
            JSON.stringify({
              topic: `realtime:${String(i).padEnd(1000 * 1000, "x")}`,
              event: "phx_join",
              ref: `${i}`,
              join_ref: `${i}`,
              payload: { config: { postgres_changes: [] } },
            }),
          );
        await answered;
        if (s === 0) underWay();
      }
      sockets.forEach((ws) => ws.close());
      return replies;
    });
    report(
      "3 anonymous sockets joining 100 channels of 1 MB topics",
      footprint,
    );
    expect(result.length).toBe(300);
    expect(result.every((status) => status === "error")).toBe(true);
    expect(footprint.rssGrowthMiB).toBeLessThan(24);
  });

  test.each([
    { sockets: 40, channels: 100 },
    { sockets: 150, channels: 5 },
  ])(
    "anonymous change-feed channels are bounded like one user's, and their memory is given back when they close ($sockets sockets of $channels channels)",
    async ({ sockets, channels }) => {
      // A server of its own, so that what it holds before is what it starts with.
      const cloud = await startLocalCloud();
      const feedUrl = `${cloud.url.replace("http", "ws")}/realtime/v1/websocket?vsn=1.0.0&apikey=${cloud.anonKey}`;
      const subscriptions = Array.from({ length: 100 }, () => ({
        event: "*",
        schema: "public",
        table: "notes",
        filter: `user_id=eq.${crypto.randomUUID()}`,
      }));
      /** A socket that joins `channels` channels of 100 subscriptions each; gives back the replies. */
      const flood = async () => {
        const ws = new WebSocket(feedUrl);
        await new Promise((resolve, reject) => {
          ws.once("open", resolve);
          ws.once("error", reject);
        });
        const replies: string[] = [];
        const answered = new Promise<void>((resolve) =>
          ws.on("message", (data) => {
            const frame = JSON.parse(data.toString());
            if (frame.event !== "phx_reply") return;
            replies.push(frame.payload.status);
            if (replies.length === channels) resolve();
          }),
        );
        for (let i = 0; i < channels; i++)
          ws.send(
            JSON.stringify({
              topic: `realtime:anonymous-${i}`,
              event: "phx_join",
              ref: `${i}`,
              join_ref: `${i}`,
              payload: { config: { postgres_changes: subscriptions } },
            }),
          );
        await answered;
        return { ws, replies };
      };
      try {
        const handlesBefore = openHandles(cloud.pid);
        const before = rssMiB(cloud.pid);
        const { footprint, result } = await measure(cloud, async (underWay) => {
          const opened = [];
          for (let s = 0; s < sockets; s++) {
            opened.push(await flood());
            if (s === 0) underWay();
          }
          for (const { ws } of opened) ws.close();
          return opened.flatMap((s) => s.replies);
        });
        // The server has let go of every socket once its handles are back where they were.
        while (openHandles(cloud.pid) > handlesBefore) await sleep(50);
        const after = rssMiB(cloud.pid);
        report(
          `${sockets} anonymous sockets joining ${channels} channels of 100 subscriptions`,
          footprint,
        );
        console.log(
          `  RSS before ${before.toFixed(1)} MiB, after the sockets closed ${after.toFixed(1)} MiB`,
        );
        // All anonymous callers together hold what one user may: 500 channels.
        expect(result.filter((status) => status === "ok").length).toBe(500);
        expect(footprint.rssGrowthMiB).toBeLessThan(32);
        expect(after - before).toBeLessThan(6);
        // Closed channels give their room back.
        const again = await flood();
        expect(again.replies.every((status) => status === "ok")).toBe(true);
        again.ws.close();
      } finally {
        await cloud.dispose();
      }
    },
  );

  test("bodies being read share one budget, whatever the number of connections", async () => {
    const size = 31 * 1024 * 1024;
    const head =
      `POST /rest/v1/notes HTTP/1.1\r\nHost: x\r\napikey: ${fx.cloud.anonKey}\r\n` +
      `Authorization: Bearer ${fx.alice.session.access_token}\r\n` +
      `Content-Type: application/json\r\nContent-Length: ${size}\r\n\r\n`;
    const { footprint, result } = await measure(fx.cloud, async (underWay) => {
      const sockets = await Promise.all(
        Array.from({ length: 16 }, () => open(fx.cloud)),
      );
      const watched = sockets.map((socket) => {
        socket.on("error", () => {});
        return watch(socket);
      });
      const chunk = Buffer.alloc(1024 * 1024, 0x20);
      // All but the last byte of each body, so that every one is held being read.
      await Promise.all(
        sockets.map(async (socket, i) => {
          socket.write(head);
          for (let sent = 0; sent + chunk.length < size; sent += chunk.length) {
            if (watched[i]!.state.line) return;
            if (!socket.write(chunk))
              await Promise.race([
                new Promise((r) => socket.once("drain", r)),
                watched[i]!.closed,
                sleep(1000),
              ]);
          }
        }),
      );
      await sleep(500);
      underWay();
      await sleep(200);
      sockets.forEach((s) => s.destroy());
      return watched.map((w) => w.state.line);
    });
    report("16 signed-in connections each holding a 31 MiB body", footprint);
    const refused = result.filter((l) => l.startsWith("HTTP/1.1 503")).length;
    console.log(`  answered 503 at once: ${refused} of 16`);
    expect(refused).toBeGreaterThanOrEqual(13);
    // Three bodies of 31 MiB fit the budget of 96 MiB.
    expect(footprint.rssGrowthMiB).toBeLessThan(96 + 32);
  });

  test("the sign-in page writes nothing to disk, and sign-ins under way are bounded", async () => {
    const db = join(fx.cloud.dataDir, "localcloud.db");
    const files = () =>
      [db, `${db}-wal`].map((f) => {
        const s = statSync(f, { throwIfNoEntry: false });
        return s ? `${s.size}@${s.mtimeMs}` : "none";
      });
    const page = () =>
      fetch(
        `${fx.cloud.url}/auth/v1/authorize?provider=google&redirect_to=${encodeURIComponent("http://localhost:45678")}` +
          `&code_challenge=${"a".repeat(42)}A&code_challenge_method=s256`,
      ).then((r) => {
        expect(r.status).toBe(200);
        return r.text();
      });
    const form = (html: string, email: string) => {
      const field = (name: string) =>
        new RegExp(`name="${name}" value="([^"]+)"`).exec(html)?.[1] ?? "";
      return fetch(`${fx.cloud.url}/auth/v1/authorize`, {
        method: "POST",
        headers: { "content-type": "application/x-www-form-urlencoded" },
        body: `flow=${field("flow")}&form_token=${field("form_token")}&decision=allow&email=${email}`,
        redirect: "manual",
      });
    };
    const first = await page();
    const disk = files();
    const { footprint } = await measure(fx.cloud, async (underWay) => {
      for (let round = 0; round < 40; round++) {
        await Promise.all(Array.from({ length: 50 }, page));
        if (round === 0) underWay();
      }
    });
    report("2,000 sign-in pages", footprint);
    expect(files()).toEqual(disk);
    // The oldest of more sign-ins than are kept has been let go; a fresh one completes.
    expect((await form(first, "first@example.com")).status).toBe(400);
    const fresh = await form(await page(), "fresh@example.com");
    expect(fresh.status, await fresh.text()).toBe(303);
    expect(footprint.rssGrowthMiB).toBeLessThan(16);
  });
});
