// The local cloud's change feed through the published client and raw sockets: who hears what, and its bounds.
import { connect } from "node:net";
import { describe, expect, test } from "vitest";
import { localCloudForFile } from "./fixture";
import type {
  RealtimeChannel,
  RealtimePostgresChangesPayload,
} from "@supabase/supabase-js";
import {
  makeClient,
  signIn,
  startLocalCloud,
  type LocalCloud,
  type SignedIn,
} from "./server";

const fx = localCloudForFile();

type Change = RealtimePostgresChangesPayload<Record<string, unknown>>;

/** The channel the sync engine makes: one subscription per synced table, filtered on the user. */
async function watch(who: SignedIn) {
  const heard: Change[] = [];
  const channel: RealtimeChannel = who.client.channel(
    `tavrel:${who.user.id}:${Math.random().toString(36).slice(2, 10)}`,
  );
  for (const table of ["notes", "notebooks", "attachments"])
    channel.on(
      "postgres_changes",
      {
        event: "*",
        schema: "public",
        table,
        filter: `user_id=eq.${who.user.id}`,
      },
      (p) => heard.push(p as Change),
    );
  await new Promise<void>((resolve, reject) => {
    channel.subscribe((status, err) => {
      if (status === "SUBSCRIBED") resolve();
      else if (status !== "CLOSED") reject(err ?? new Error(status));
    });
  });
  return { heard, channel };
}

async function until(check: () => boolean, ms = 5_000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end)
      throw new Error("timed out waiting for the change feed");
    await new Promise((r) => setTimeout(r, 20));
  }
}

/** A bare socket that joins channels with a user's token and reports each reply's status. */
async function openJoiningSocket() {
  const ws = await openFeedSocket();
  const waiting = new Map<string, (status: string) => void>();
  ws.on("message", (data) => {
    const frame = JSON.parse(data.toString());
    if (frame.event === "phx_reply")
      waiting.get(frame.ref)?.(frame.payload.status);
  });
  let ref = 0;
  const join = (who: SignedIn, topic: string, subscriptions: number) => {
    const id = String(++ref);
    const reply = new Promise<string>((resolve) => waiting.set(id, resolve));
    ws.send(
      JSON.stringify({
        topic: `realtime:${topic}`,
        event: "phx_join",
        ref: id,
        join_ref: id,
        payload: {
          access_token: who.session.access_token,
          config: {
            postgres_changes: Array.from({ length: subscriptions }, () => ({
              event: "*",
              schema: "public",
              table: "notes",
              filter: `user_id=eq.${who.user.id}`,
            })),
          },
        },
      }),
    );
    return reply;
  };
  return { ws, join };
}

/** A bare change-feed socket with the anonymous key, open. */
async function openFeedSocket(cloud: LocalCloud = fx.cloud) {
  const { default: WebSocket } = await import("ws");
  const ws = new WebSocket(
    `${cloud.url.replace("http", "ws")}/realtime/v1/websocket?vsn=1.0.0&apikey=${cloud.anonKey}`,
  );
  await new Promise((resolve, reject) => {
    ws.once("open", resolve);
    ws.once("error", reject);
  });
  return ws;
}

describe("change feed", () => {
  test("the same user's other device hears inserts, updates and deletes; another user hears nothing", async () => {
    const alice = await signIn(fx.cloud, "alice@example.com");
    const aliceOther = await signIn(fx.cloud, "alice@example.com");
    const bob = await signIn(fx.cloud, "bob@example.com");
    const onAliceOther = await watch(aliceOther);
    const onBob = await watch(bob);
    // Bob asking for Alice's rows by filter gets nothing either.
    const bobSpying = bob.client.channel("spy");
    const spied: Change[] = [];
    bobSpying.on(
      "postgres_changes",
      {
        event: "*",
        schema: "public",
        table: "notes",
        filter: `user_id=eq.${alice.user.id}`,
      },
      (p) => spied.push(p as Change),
    );
    await new Promise<void>((resolve) =>
      bobSpying.subscribe((s) => s === "SUBSCRIBED" && resolve()),
    );

    const id = crypto.randomUUID();
    const base = { id, user_id: alice.user.id, created_at: 1, updated_at: 1 };
    await alice.client
      .from("notes")
      .upsert([{ ...base, title: "one" }], { onConflict: "id" });
    await alice.client
      .from("notes")
      .upsert([{ ...base, title: "two" }], { onConflict: "id" });
    await alice.client
      .from("notebooks")
      .upsert([{ ...base, name: "shelf" }], { onConflict: "id" });
    await alice.client.from("notes").delete().eq("id", id);
    await alice.client
      .from("reminders")
      .upsert([{ id: "r", user_id: alice.user.id, note_id: id }], {
        onConflict: "id",
      });

    await until(() => onAliceOther.heard.length >= 4);
    expect(onAliceOther.heard.map((c) => [c.table, c.eventType])).toEqual([
      ["notes", "INSERT"],
      ["notes", "UPDATE"],
      ["notebooks", "INSERT"],
      ["notes", "DELETE"],
    ]);
    expect(onAliceOther.heard[1]?.new).toMatchObject({
      id,
      title: "two",
      user_id: alice.user.id,
    });
    expect(onAliceOther.heard[3]?.old).toMatchObject({ id });

    // Bob's own write proves his channels work, and is all he hears.
    await bob.client.from("attachments").upsert(
      [
        {
          id: crypto.randomUUID(),
          user_id: bob.user.id,
          created_at: 1,
          updated_at: 1,
        },
      ],
      { onConflict: "id" },
    );
    await until(() => onBob.heard.length >= 1);
    await new Promise((r) => setTimeout(r, 200));
    expect(onBob.heard.map((c) => c.table)).toEqual(["attachments"]);
    expect(spied).toEqual([]);

    // After removal, nothing more arrives on that channel.
    await aliceOther.client.removeChannel(onAliceOther.channel);
    await alice.client
      .from("notes")
      .upsert([{ ...base, id: crypto.randomUUID() }], { onConflict: "id" });
    await new Promise((r) => setTimeout(r, 200));
    expect(onAliceOther.heard.length).toBe(4);

    for (const c of [alice, aliceOther, bob])
      await c.client.removeAllChannels();
  });

  test("a device whose session was ended hears nothing more", async () => {
    const kept = await signIn(fx.cloud, "carol@example.com");
    const ended = await signIn(fx.cloud, "carol@example.com");
    const onEnded = await watch(ended);
    const write = () =>
      kept.client
        .from("notes")
        .upsert([{ id: crypto.randomUUID(), user_id: kept.user.id }], {
          onConflict: "id",
        });
    await write();
    await until(() => onEnded.heard.length === 1);
    await kept.client.auth.signOut({ scope: "others" });
    await write();
    await new Promise((r) => setTimeout(r, 300));
    expect(onEnded.heard.length).toBe(1);
    for (const c of [kept, ended]) await c.client.removeAllChannels();
  });

  test("heartbeats are answered, so the socket stays open", async () => {
    const beats: string[] = [];
    const client = makeClient(fx.cloud, {
      heartbeatIntervalMs: 100,
      heartbeatCallback: (status) => beats.push(status),
    });
    const who = await signIn(fx.cloud, "dave@example.com", "", client);
    await watch(who);
    await until(() => beats.filter((b) => b === "ok").length >= 3);
    expect(beats).not.toContain("timeout");
    await client.removeAllChannels();
  });

  test("a client that stops reading is dropped, not buffered for without end", async () => {
    const ws = await openFeedSocket();
    // Sends after the server hangs up fail; only the close matters here.
    ws.on("error", () => {});
    const closed = new Promise((resolve) => ws.once("close", resolve));
    ws.pause();
    // Each reply echoes its ref: 96 MiB of replies, well past what the socket buffers of both
    // ends can hold.
    const beat = JSON.stringify({
      topic: "phoenix",
      event: "heartbeat",
      payload: {},
      ref: "r".repeat(512 * 1024),
    });
    // Still paused until every frame has gone out or failed, so nothing is read meanwhile.
    await Promise.all(
      Array.from(
        { length: 192 },
        () => new Promise((resolve) => ws.send(beat, resolve)),
      ),
    );
    ws.resume();
    await Promise.race([
      closed,
      new Promise((_, reject) =>
        setTimeout(
          () => reject(new Error("the stalled socket stayed open")),
          20_000,
        ),
      ),
    ]);
    // Everyone else is still served.
    const res = await fetch(`${fx.cloud.url}/auth/v1/settings`, {
      headers: { apikey: fx.cloud.anonKey },
    });
    expect(res.status).toBe(200);
  });

  test("one socket holds a bounded number of channels and subscriptions", async () => {
    const who = await signIn(fx.cloud, "frank@example.com");
    const feed = await openJoiningSocket();
    expect(await feed.join(who, "wide", 101)).toBe("error");
    const held = await Promise.all(
      Array.from({ length: 100 }, (_, i) => feed.join(who, `c${i}`, 1)),
    );
    expect(held.every((status) => status === "ok")).toBe(true);
    expect(await feed.join(who, "one-more", 1)).toBe("error");
    // A channel the socket already holds may still be joined again.
    expect(await feed.join(who, "c0", 3)).toBe("ok");
    feed.ws.close();
  });

  test("one user holds a bounded number of channels across sockets; others are not held back", async () => {
    const [who, other] = await Promise.all([
      signIn(fx.cloud, "grace@example.com"),
      signIn(fx.cloud, "heidi@example.com"),
    ]);
    const feeds = await Promise.all(
      Array.from({ length: 6 }, () => openJoiningSocket()),
    );
    for (const feed of feeds.slice(0, 5)) {
      const held = await Promise.all(
        Array.from({ length: 100 }, (_, i) => feed.join(who, `c${i}`, 1)),
      );
      expect(held.every((status) => status === "ok")).toBe(true);
    }
    const last = feeds[5]!;
    expect(await last.join(who, "past-the-cap", 1)).toBe("error");
    expect(await last.join(other, "someone-else", 1)).toBe("ok");
    // Closing a socket gives its channels back.
    feeds[0]!.ws.close();
    await until(() => feeds[0]!.ws.readyState === feeds[0]!.ws.CLOSED);
    await new Promise((r) => setTimeout(r, 100));
    expect(await last.join(who, "after-a-close", 1)).toBe("ok");
    for (const feed of feeds) feed.ws.close();
  });

  test("anonymous callers at their bound keep no signed-in device's channel out", async () => {
    // A server of its own: the anonymous channels it fills are nobody else's.
    const cloud = await startLocalCloud();
    try {
      const flood = await Promise.all(
        Array.from({ length: 6 }, () => openFeedSocket(cloud)),
      );
      const statuses = await Promise.all(
        flood.map(async (ws, s) => {
          const replies: string[] = [];
          const answered = new Promise<void>((resolve) =>
            ws.on("message", (data) => {
              const frame = JSON.parse(data.toString());
              if (frame.event === "phx_reply")
                replies.push(frame.payload.status);
              if (replies.length === 100) resolve();
            }),
          );
          for (let i = 0; i < 100; i++)
            ws.send(
              JSON.stringify({
                topic: `realtime:flood-${s}-${i}`,
                event: "phx_join",
                ref: `${i}`,
                join_ref: `${i}`,
                payload: { config: { postgres_changes: [] } },
              }),
            );
          await answered;
          return replies;
        }),
      );
      expect(statuses.flat().filter((s) => s === "ok").length).toBe(500);
      // The app's channel, on a client that has only just signed in, joins and hears its writes.
      const who = await signIn(cloud, "ivan@example.com");
      const { heard } = await watch(who);
      await who.client
        .from("notes")
        .upsert([{ id: crypto.randomUUID(), user_id: who.user.id }], {
          onConflict: "id",
        });
      await until(() => heard.length === 1);
      await who.client.removeAllChannels();
      for (const ws of flood) ws.close();
    } finally {
      await cloud.dispose();
    }
  });

  test("a join sent in the same packet as the upgrade request is answered", async () => {
    const { hostname, port } = new URL(fx.cloud.url);
    const socket = connect({ host: hostname, port: Number(port) });
    await new Promise((resolve) => socket.once("connect", resolve));
    let received = Buffer.alloc(0);
    socket.on("data", (chunk) => (received = Buffer.concat([received, chunk])));
    const join = Buffer.from(
      JSON.stringify({
        topic: "realtime:early",
        event: "phx_join",
        ref: "early",
        join_ref: "early",
        payload: { config: { postgres_changes: [] } },
      }),
    );
    // A masked text frame, as a client sends it (its length below 64 KiB).
    const mask = Buffer.from([1, 2, 3, 4]);
    const frame = Buffer.concat([
      Buffer.from(
        join.length < 126
          ? [0x81, 0x80 | join.length]
          : [0x81, 0x80 | 126, join.length >> 8, join.length & 0xff],
      ),
      mask,
      join.map((byte, i) => byte ^ mask[i % 4]!),
    ]);
    const upgrade =
      `GET /realtime/v1/websocket?vsn=1.0.0&apikey=${fx.cloud.anonKey} HTTP/1.1\r\n` +
      `Host: ${hostname}:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
      `Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n`;
    socket.write(Buffer.concat([Buffer.from(upgrade), frame]));
    /** The server's text frames after its answer to the upgrade (unmasked, below 64 KiB). */
    const frames = () => {
      const head = received.indexOf("\r\n\r\n");
      const out: string[] = [];
      for (let at = head + 4; head >= 0 && at + 4 <= received.length;) {
        const short = received[at + 1]!;
        const [length, start] =
          short === 126
            ? [received.readUInt16BE(at + 2), at + 4]
            : [short, at + 2];
        out.push(received.subarray(start, start + length).toString());
        at = start + length;
      }
      return out;
    };
    await until(() => frames().some((f) => f.includes('"ref":"early"')));
    expect(received.toString("latin1")).toMatch(/^HTTP\/1\.1 101 /);
    const reply = JSON.parse(
      frames().find((f) => f.includes('"ref":"early"'))!,
    );
    expect([reply.event, reply.payload.status]).toEqual(["phx_reply", "ok"]);
    socket.destroy();
  });

  test("the socket needs the anonymous key", async () => {
    const { default: WebSocket } = await import("ws");
    const url = `${fx.cloud.url.replace("http", "ws")}/realtime/v1/websocket?vsn=2.0.0&apikey=wrong`;
    const status = await new Promise<number>((resolve) => {
      const ws = new WebSocket(url);
      ws.on("unexpected-response", (_req, res) => resolve(res.statusCode ?? 0));
      ws.on("open", () => resolve(101));
    });
    expect(status).toBe(401);
  });
});
