// Probes from outside the process: floods, oversized heads and exhausted file handles must get
// clear answers while the server's memory and CPU stay bounded.
import { execFileSync } from "node:child_process";
import { connect, type Socket } from "node:net";
import { describe, expect, test } from "vitest";
import { localCloudForFile } from "./fixture";
import { cpuTicks, open, probe, rssMiB, sleep } from "./probe";
import { startLocalCloud } from "./server";

const fx = localCloudForFile({ users: true });

describe("a request judged from its head", () => {
  test("a flood of huge bodies is answered without reading them, and memory stays bounded", async () => {
    const { pid, anonKey } = fx.cloud;
    const token = fx.alice.session.access_token;
    const huge = 64 * 1024 * 1024;
    const head = (path: string, headers = "") =>
      `POST ${path} HTTP/1.1\r\nHost: x\r\n${headers}Content-Type: application/json\r\n` +
      `Content-Length: ${huge}\r\n\r\n`;
    const cases: [string, string, string][] = [
      ["an unknown route", head("/nowhere"), "404"],
      ["no key", head("/rest/v1/notes"), "401"],
      ["a bad key", head("/rest/v1/notes", "apikey: nope\r\n"), "401"],
      [
        "a bad token",
        head(
          "/storage/v1/object/note-attachments/x/y",
          `apikey: ${anonKey}\r\nAuthorization: Bearer nope\r\n`,
        ),
        "400",
      ],
      [
        "the anonymous key alone",
        head("/rest/v1/notes", `apikey: ${anonKey}\r\n`),
        "401",
      ],
      [
        "a signed-in user past the limit",
        head(
          "/rest/v1/notes",
          `apikey: ${anonKey}\r\nAuthorization: Bearer ${token}\r\n`,
        ),
        "413",
      ],
    ];
    const idle = rssMiB(pid);
    for (const [name, text, status] of cases) {
      const answers = await Promise.all(
        Array.from({ length: 24 }, () =>
          probe(fx.cloud, text, 4 * 1024 * 1024),
        ),
      );
      for (const line of answers) expect(line, name).toContain(` ${status} `);
    }
    expect(rssMiB(pid) - idle).toBeLessThan(48);
  });

  test("oversized heads, targets and orderings get their 4xx", async () => {
    const auth = `apikey: ${fx.cloud.anonKey}\r\nAuthorization: Bearer ${fx.alice.session.access_token}\r\n`;
    const get = (target: string, headers = "") =>
      `GET ${target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n${auth}${headers}\r\n`;
    const order = Array.from({ length: 2001 }, () => "id.asc").join(",");
    const cases: [string, string, string][] = [
      [
        "a target past its limit",
        get(`/rest/v1/notes?id=eq.${"1".repeat(40_000)}`),
        "414",
      ],
      [
        "a target past the whole head's limit",
        get(`/rest/v1/notes?x=${"1".repeat(70_000)}`),
        "414",
      ],
      [
        "headers past their limit",
        get("/rest/v1/notes", `X-Pad: ${"p".repeat(70_000)}\r\n`),
        "431",
      ],
      [
        "too many order terms",
        get(`/rest/v1/notes?select=id&order=${order}`),
        "400",
      ],
    ];
    for (const [name, text, status] of cases)
      expect(await probe(fx.cloud, text), name).toContain(` ${status} `);
  });
});

describe("malformed request heads", () => {
  test("are answered 400, as the hosted database's front answers them, and closed", async () => {
    const get = (line: string, headers = "") =>
      `${line}\r\nHost: x\r\napikey: ${fx.cloud.anonKey}\r\n${headers}\r\n`;
    const cases: [string, string][] = [
      [
        "a control byte in a header name",
        get("GET /auth/v1/settings HTTP/1.1", "X-B\x01d: y\r\n"),
      ],
      [
        "a control byte in a header value",
        get("GET /auth/v1/settings HTTP/1.1", "X-Bad: a\x01b\r\n"),
      ],
      [
        "a header without a colon",
        get("GET /auth/v1/settings HTTP/1.1", "NoColon\r\n"),
      ],
      [
        "a bad Content-Length",
        get("GET /auth/v1/settings HTTP/1.1", "Content-Length: 1x\r\n"),
      ],
      [
        "a negative Content-Length",
        get("GET /auth/v1/settings HTTP/1.1", "Content-Length: -1\r\n"),
      ],
      [
        "a Content-Length twice",
        get(
          "GET /auth/v1/settings HTTP/1.1",
          "Content-Length: 0\r\nContent-Length: 0\r\n",
        ),
      ],
      [
        "a Content-Length list",
        get("GET /auth/v1/settings HTTP/1.1", "Content-Length: 0, 0\r\n"),
      ],
      ["HTTP/2.0 on this port", get("GET /auth/v1/settings HTTP/2.0")],
      ["HTTP/0.9", get("GET /auth/v1/settings HTTP/0.9")],
      ["a NUL in the target", get("GET /auth/v1/set\x00tings HTTP/1.1")],
    ];
    for (const [name, text] of cases)
      expect(await probe(fx.cloud, text), name).toBe(
        "HTTP/1.1 400 Bad Request",
      );
  });
});

describe("HEAD", () => {
  test("answers the length a GET would send and no body, so the next request on the connection is read right", async () => {
    const { hostname, port } = new URL(fx.cloud.url);
    const socket = connect(Number(port), hostname);
    const request = (method: string, close = "") =>
      `${method} /rest/v1/notes?select=id HTTP/1.1\r\nHost: x\r\napikey: ${fx.cloud.anonKey}\r\n` +
      `Authorization: Bearer ${fx.alice.session.access_token}\r\n${close}\r\n`;
    socket.write(request("HEAD") + request("GET", "Connection: close\r\n"));
    let received = "";
    socket.on("data", (chunk) => (received += chunk.toString()));
    await new Promise((resolve) => socket.on("close", resolve));
    const [headHead, rest = ""] = received.split("\r\n\r\n", 2);
    const length = Number(/content-length: (\d+)/i.exec(headHead!)?.[1]);
    expect(rest.startsWith("HTTP/1.1 200")).toBe(true);
    expect(received.endsWith("]")).toBe(true);
    expect(received.length - received.lastIndexOf("\r\n\r\n") - 4).toBe(length);
  });
});

describe("file handles", () => {
  // At the connection cap the connection idle the longest is closed for a new one; with handles
  // exhausted under the cap (the limit lowered while it runs), accepting waits instead of
  // spinning. Either way it answers normally once the connections are gone.
  const cases: [string, { startLimit?: number; lowerTo?: number }][] = [
    ["started with few handles", { startLimit: 256 }],
    ["handles taken away while running", { lowerTo: 100 }],
  ];
  test.each(cases)(
    "%s: idle connections neither spin nor stop the server",
    async (_, limits) => {
      const cloud = await startLocalCloud({ fileLimit: limits.startLimit });
      try {
        if (limits.lowerTo)
          execFileSync("prlimit", [
            `--pid=${cloud.pid}`,
            `--nofile=${limits.lowerTo}`,
          ]);
        const sockets: Socket[] = [];
        let closedByServer = 0;
        for (let i = 0; i < 300; i++) {
          const socket = await open(cloud);
          socket.on("end", () => closedByServer++);
          socket.on("error", () => {});
          sockets.push(socket);
        }
        await sleep(200);
        const before = cpuTicks(cloud.pid);
        await sleep(1000);
        // Well under a tenth of one core.
        expect(cpuTicks(cloud.pid) - before).toBeLessThan(10);
        // Past the cap (96 with 256 handles), the oldest idle connections gave way.
        if (limits.startLimit)
          expect(closedByServer).toBeGreaterThanOrEqual(300 - 96);
        for (const socket of sockets) socket.destroy();
        await sleep(300);
        const res = await fetch(`${cloud.url}/auth/v1/settings`, {
          headers: { apikey: cloud.anonKey },
          signal: AbortSignal.timeout(3000),
        });
        expect(res.status).toBe(200);
      } finally {
        await cloud.dispose();
      }
    },
  );
});
