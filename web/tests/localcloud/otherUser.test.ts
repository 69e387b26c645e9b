// Another OS user on the same machine: the local cloud serves the user that runs it only. Each
// probe runs as the user nobody (setpriv), so these tests need root, as CI runs them; the
// server's own user is root there, and its connections keep being served.
import { execFileSync } from "node:child_process";
import {
  chmodSync,
  chownSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
} from "node:fs";
import { networkInterfaces, tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { localCloudForFile } from "./fixture";
import {
  describeFootprint,
  isRoot,
  measure,
  normalRequest,
  peerProbe,
  runAsNobody,
  type Footprint,
  type ProbeAnswers,
} from "./probe";
import {
  localCloudBinary,
  loopbackRedirect,
  signIn,
  startLocalCloud,
} from "./server";

const fx = localCloudForFile({ users: true });

/**
 * As nobody: opens `count` connections to host:port, each sending `text` and then `bodyBytes`
 * of body, prints "under way" once all are open, and prints each connection's first answer
 * line and how long the connection stayed open, as JSON.
 */
const connectAndSend = `
import { connect } from "node:net";
const { host, port, text, count, bodyBytes } = JSON.parse(process.argv[1]);
let opened = 0;
const results = await Promise.all(Array.from({ length: count }, () => new Promise((resolve) => {
  const start = performance.now();
  let got = "";
  let sent = 0;
  const socket = connect(port, host, () => {
    if (++opened === count) console.log("under way");
    socket.write(text);
    const chunk = Buffer.alloc(64 * 1024, 0x61);
    const pump = () => {
      while (sent < bodyBytes && !got) {
        sent += chunk.length;
        if (!socket.write(chunk)) return socket.once("drain", pump);
      }
    };
    pump();
  });
  const done = () => resolve({ line: got.split("\\r\\n")[0], body: got.split("\\r\\n\\r\\n")[1] ?? "", ms: performance.now() - start });
  socket.on("data", (d) => (got += d.toString("latin1")));
  socket.on("close", done);
  socket.on("error", done);
  setTimeout(() => socket.destroy(), 10000).unref();
})));
console.log(JSON.stringify(results));
`;

type Answer = { line: string; body: string; ms: number };

describe.skipIf(!isRoot)("another user of this machine", () => {
  test("is refused 403 before any work, whatever it sends, while the server's own user is served", async () => {
    const { hostname, port } = new URL(fx.cloud.url);
    const { anonKey } = fx.cloud;
    // The second user holds the key (read from the built front end) and even a session of the
    // first user: neither helps.
    const key = `apikey: ${anonKey}\r\n`;
    const token = `Authorization: Bearer ${fx.alice.session.access_token}\r\n`;
    const authorize =
      `/auth/v1/authorize?provider=google&redirect_to=${encodeURIComponent(loopbackRedirect)}` +
      `&code_challenge=${"a".repeat(42)}A&code_challenge_method=s256`;
    const cases: [string, string, number, number][] = [
      [
        "the development sign-in page",
        `GET ${authorize} HTTP/1.1\r\nHost: x\r\n\r\n`,
        1,
        0,
      ],
      [
        "a sign-in form post",
        `POST /auth/v1/authorize HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 40\r\n\r\nflow=x&form_token=y&email=a@example.com`,
        1,
        0,
      ],
      [
        "the first user's rows, with the key and a session",
        `GET /rest/v1/notes HTTP/1.1\r\nHost: x\r\n${key}${token}\r\n`,
        1,
        0,
      ],
      [
        "the first user's key row",
        `GET /rest/v1/user_keys HTTP/1.1\r\nHost: x\r\n${key}${token}\r\n`,
        1,
        0,
      ],
      [
        "a change-feed socket",
        `GET /realtime/v1/websocket?apikey=${anonKey}&vsn=1.0.0 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n`,
        1,
        0,
      ],
      [
        "a 64 MiB body, sent as fast as it goes",
        `POST /rest/v1/notes HTTP/1.1\r\nHost: x\r\n${key}${token}Content-Type: application/json\r\nContent-Length: ${64 * 1024 * 1024}\r\n\r\n`,
        4,
        64 * 1024 * 1024,
      ],
      [
        "a flood of 300 connections",
        `GET /auth/v1/settings HTTP/1.1\r\nHost: x\r\n${key}\r\n`,
        300,
        0,
      ],
    ];
    const figures: string[] = [];
    for (const [name, text, count, bodyBytes] of cases) {
      const { footprint, result } = await measure(fx.cloud, (underWay) =>
        runAsNobody<Answer[]>(
          connectAndSend,
          { host: hostname, port: Number(port), text, count, bodyBytes },
          (line) => line === "under way" && underWay(),
        ),
      );
      figures.push(describeFootprint(name, footprint));
      for (const answer of result) {
        expect(answer.line, name).toBe("HTTP/1.1 403 Forbidden");
        expect(answer.body, name).toMatch(/serves only the user that runs it/);
        // Answered at once and closed, nothing more read.
        expect(answer.ms, name).toBeLessThan(3000);
      }
      checkFootprint(name, footprint);
    }
    console.log(figures.join("\n"));
    // Nothing the other user sent was acted on: no sign-in was started or finished for it.
    const counts = execFileSync(
      "sqlite3",
      [
        join(fx.cloud.dataDir, "localcloud.db"),
        "select count(*) from auth_users",
      ],
      { encoding: "utf8" },
    ).trim();
    expect(counts).toBe("2");
  });

  test("a data folder of another user is refused with a clear message, its secret unused", () => {
    const dir = mkdtempSync(join(tmpdir(), "tavrel-foreign-"));
    try {
      chownSync(dir, 65534, 65534);
      const run = () =>
        execFileSync(localCloudBinary, ["--data", dir, "--port", "0"], {
          encoding: "utf8",
          stdio: ["ignore", "pipe", "pipe"],
          timeout: 5000,
        });
      expect(run).toThrow(/belongs to another user \(uid 65534\)/);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

/**
 * An address of this machine other than loopback, with its device, as another user would connect
 * from; loopback and its device when the machine has none.
 */
function machineAddress(family: "IPv4" | "IPv6") {
  for (const [device, addresses] of Object.entries(networkInterfaces()))
    for (const a of addresses ?? [])
      if (a.family === family && !a.internal && !a.scopeid)
        return { address: a.address, device };
  return { address: family === "IPv4" ? "127.0.0.1" : "::1", device: "lo" };
}

const settingsRequest = (anonKey: string) =>
  `GET /auth/v1/settings HTTP/1.1\r\nHost: x\r\napikey: ${anonKey}\r\n\r\n`;

describe.skipIf(!isRoot)("another user's socket", () => {
  let probe: ReturnType<typeof peerProbe>;
  beforeAll(() => {
    probe = peerProbe();
  });
  afterAll(() => probe?.dispose());

  test("bound to a device once connected, is refused on every listening address, while the server's own user is found", async () => {
    // Any user may bind its connected socket to a device, which a look-up naming no device
    // misses; such a peer must be found (or refused), never let in for want of an owner.
    const v4 = machineAddress("IPv4");
    const v6 = machineAddress("IPv6");
    // An IPv6 socket reaching an IPv4 address through its mapped form (::ffff:a.b.c.d).
    const mapped = { ...v4, address: `::ffff:${v4.address}` };
    const forms: [string, string, { address: string; device: string }][] = [
      ["127.0.0.1", "127.0.0.1", v4],
      ["::1", "::1", v6],
      ["::", "::1", v6],
      ["::", "127.0.0.1", v4],
      ["0.0.0.0", "127.0.0.1", v4],
      ["0.0.0.0", v4.address, v4],
      ["127.0.0.1", "::ffff:127.0.0.1", mapped],
      ["::", "::ffff:127.0.0.1", mapped],
      ["0.0.0.0", "::ffff:127.0.0.1", mapped],
    ];
    for (const [listen, to, from] of forms) {
      const cloud = await startLocalCloud({ args: ["--host", listen] });
      try {
        const name = `listening on ${listen}, from ${from.address} on ${from.device} to ${to}`;
        const args = [
          "--to",
          to,
          "--port",
          new URL(cloud.url).port,
          "--from",
          from.address,
          "--device",
          from.device,
        ];
        const request = settingsRequest(cloud.anonKey);
        const refused = await probe.run(null, [
          ...args,
          "--times",
          "50",
          request,
        ]);
        expect(refused, name).toEqual({ "HTTP/1.1 403 Forbidden": 50 });
        const own = JSON.parse(
          execFileSync(probe.program, [...args, "--times", "5", request], {
            encoding: "utf8",
          })
            .trim()
            .split("\n")
            .pop()!,
        ) as ProbeAnswers;
        expect(own, `${name}: the server's own user`).toEqual({
          "HTTP/1.1 200 OK": 5,
        });
      } finally {
        await cloud.dispose();
      }
    }
  });

  test("holding every connection with bodies it never sends leaves the server's own user served", async () => {
    // Few handles, so that the cap (96 connections) is far below what the other user holds.
    const cloud = await startLocalCloud({ fileLimit: 256 });
    try {
      const from = machineAddress("IPv4");
      const head =
        `POST /auth/v1/token?grant_type=pkce HTTP/1.1\r\nHost: x\r\napikey: ${cloud.anonKey}\r\n` +
        "Content-Type: application/json\r\nContent-Length: 60000\r\n\r\n";
      let release = () => {};
      const released = new Promise<void>((resolve) => (release = resolve));
      let markHeld = () => {};
      const held = new Promise<void>((resolve) => (markHeld = resolve));
      const holder = probe.run(
        cloud,
        [
          "--from",
          from.address,
          "--device",
          from.device,
          "--at-once",
          "300",
          "--hold",
          head,
        ],
        {
          onLine: (line) => line === "under way" && markHeld(),
          until: released,
        },
      );
      await Promise.race([held, holder]);
      const statuses: number[] = [];
      for (let i = 0; i < 30; i++)
        statuses.push((await normalRequest(cloud)).status);
      release();
      const answers = await holder;
      expect(statuses.filter((s) => s !== 200)).toEqual([]);
      // Whatever reached it before the refusal closed it, none was answered by the API.
      expect(
        Object.keys(answers).filter(
          (line) => !/^(HTTP\/1.1 403 Forbidden)?$/.test(line),
        ),
      ).toEqual([]);
    } finally {
      await cloud.dispose();
    }
  });

  test("sending a request and closing at once gets nothing done, though closed sockets report uid 0 (the server's, as root)", async () => {
    const { cloud, alice } = fx;
    const row = JSON.stringify({
      id: "00000000-0000-4000-8000-00000000{i}",
      user_id: alice.user.id,
      title: "closed at once",
    });
    const insert =
      `POST /rest/v1/notes HTTP/1.1\r\nHost: x\r\napikey: ${cloud.anonKey}\r\n` +
      `Authorization: Bearer ${alice.session.access_token}\r\nContent-Type: application/json\r\n` +
      // "{i}" becomes four digits.
      `Content-Length: ${row.length + 1}\r\n\r\n${row}`;
    // Stopped, the server looks the peers up only once every one has closed.
    process.kill(cloud.pid, "SIGSTOP");
    try {
      await probe.run(cloud, ["--times", "500", "--close-at-once", insert]);
    } finally {
      process.kill(cloud.pid, "SIGCONT");
    }
    // Connections are taken in order: once a later one is answered, the 500 were all judged.
    expect((await normalRequest(cloud)).status).toBe(200);
    const { count, error } = await alice.client
      .from("notes")
      .select("id", { count: "exact", head: true })
      .eq("title", "closed at once");
    expect(error).toBeNull();
    expect(count).toBe(0);
  });
});

describe.skipIf(!isRoot)("the data folder", () => {
  test("put in another's place after the start redirects nothing: downloads and uploads reach the real one", async () => {
    const base = mkdtempSync(join(tmpdir(), "tavrel-swap-"));
    chmodSync(base, 0o755);
    const parent = join(base, "parent");
    mkdirSync(parent, { mode: 0o755 });
    const data = join(parent, "data");
    const away = join(parent, "away");
    const cloud = await startLocalCloud({ dataDir: data });
    try {
      const alice = await signIn(cloud, "alice@example.com");
      const bucket = alice.client.storage.from("note-attachments");
      const objects = (folder: string) =>
        join(folder, "storage", "note-attachments", alice.user.id);
      const stored = await bucket.upload(`${alice.user.id}/kept`, "real bytes");
      expect(stored.error).toBeNull();
      // The parent passes to the other user after the start, who moves the folder away and puts
      // one of its own in its place, with a planted object.
      chownSync(parent, 65534, 65534);
      await runAsNobody(
        `import { mkdirSync, renameSync, writeFileSync } from "node:fs";
         const { data, away, objects } = JSON.parse(process.argv[1]);
         renameSync(data, away);
         mkdirSync(objects, { recursive: true });
         writeFileSync(objects + "/kept", "planted");
         console.log("{}");`,
        { data, away, objects: objects(data) },
      );
      const down = await bucket.download(`${alice.user.id}/kept`);
      expect(await down.data?.text()).toBe("real bytes");
      expect(
        (await bucket.upload(`${alice.user.id}/new`, "new bytes")).error,
      ).toBeNull();
      expect(readFileSync(join(objects(away), "new"), "utf8")).toBe(
        "new bytes",
      );
      expect(existsSync(join(objects(data), "new"))).toBe(false);
    } finally {
      await cloud.dispose();
      rmSync(base, { recursive: true, force: true });
    }
  });
});

function checkFootprint(name: string, f: Footprint) {
  expect(f.normal.status, `${name}: a normal request meanwhile`).toBe(200);
  expect(f.rssGrowthMiB, `${name}: memory`).toBeLessThan(32);
  // Most of one core at worst, for a few seconds.
  expect(f.cpuShare, `${name}: CPU`).toBeLessThan(1.5);
}
