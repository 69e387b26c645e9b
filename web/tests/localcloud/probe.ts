// Probes of the local cloud from outside its process: raw sockets, another OS user, and the
// server's own figures read from /proc while they run.
import { spawn } from "node:child_process";
import {
  chmodSync,
  copyFileSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
} from "node:fs";
import { connect, type Socket } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { localCloudBinary, type LocalCloud } from "./server";

export const sleep = (ms: number) =>
  new Promise((resolve) => setTimeout(resolve, ms));

/** Resident memory of the process, in MiB. */
export function rssMiB(pid: number): number {
  const kib = /VmRSS:\s+(\d+)/.exec(
    readFileSync(`/proc/${pid}/status`, "utf8"),
  )?.[1];
  return Number(kib) / 1024;
}

/** User and system CPU time of the process, in clock ticks (1/100 s). */
export function cpuTicks(pid: number): number {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8")
    .split(") ")[1]!
    .split(" ");
  return Number(fields[11]) + Number(fields[12]);
}

/** Bytes the process has read through read-like calls, sockets included. */
export function bytesRead(pid: number): number {
  return Number(
    /rchar:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/io`, "utf8"))?.[1],
  );
}

/** Open file handles of the process (its sockets among them). */
export function openHandles(pid: number): number {
  return readdirSync(`/proc/${pid}/fd`).length;
}

/**
 * A raw connection. With `halfOpen`, the socket keeps sending after the server has ended its
 * side, as a client that ignores the answer would.
 */
export function open(cloud: LocalCloud, halfOpen = false): Promise<Socket> {
  const { hostname, port } = new URL(cloud.url);
  return new Promise((resolve, reject) => {
    const socket = connect(
      { port: Number(port), host: hostname, allowHalfOpen: halfOpen },
      () => resolve(socket),
    );
    socket.once("error", reject);
  });
}

/**
 * Sends `head`, then up to `bodyBytes` of body in 64 KiB chunks while the server reads, and
 * gives back the status line of the answer ("" if the connection ended without one).
 */
export async function probe(
  cloud: LocalCloud,
  head: string,
  bodyBytes = 0,
): Promise<string> {
  const socket = await open(cloud);
  let received = "";
  const ended = new Promise<void>((resolve) => {
    socket.on("data", (chunk) => (received += chunk.toString("latin1")));
    socket.on("close", () => resolve());
    socket.on("error", () => resolve());
  });
  socket.write(head);
  const chunk = Buffer.alloc(64 * 1024, 0x61);
  for (
    let sent = 0;
    sent < bodyBytes && !socket.destroyed && !received;
    sent += chunk.length
  )
    if (!socket.write(chunk))
      await Promise.race([
        new Promise((r) => socket.once("drain", r)),
        ended,
        sleep(200),
      ]);
  await Promise.race([ended, sleep(5000)]);
  socket.destroy();
  return received.split("\r\n")[0] ?? "";
}

/** What one attack did to the server: its memory, its CPU, and a normal request meanwhile. */
export interface Footprint {
  rssGrowthMiB: number;
  /** CPU seconds per second of the attack. */
  cpuShare: number;
  /** Status and time of a normal request made while the attack ran. */
  normal: { status: number; ms: number };
  seconds: number;
}

/** A request the app makes, answered as usual. */
export async function normalRequest(
  cloud: LocalCloud,
): Promise<{ status: number; ms: number }> {
  const start = performance.now();
  try {
    const res = await fetch(`${cloud.url}/auth/v1/settings`, {
      headers: { apikey: cloud.anonKey },
      signal: AbortSignal.timeout(5000),
    });
    await res.arrayBuffer();
    return { status: res.status, ms: performance.now() - start };
  } catch {
    return { status: 0, ms: performance.now() - start };
  }
}

/**
 * Runs `attack`, and once it is under way (`underWay` resolved) makes a normal request; gives
 * back what the attack did to the server along with the attack's own result.
 */
export async function measure<T>(
  cloud: LocalCloud,
  attack: (underWay: () => void) => Promise<T>,
): Promise<{ footprint: Footprint; result: T }> {
  const rss = rssMiB(cloud.pid);
  const cpu = cpuTicks(cloud.pid);
  const start = performance.now();
  let peak = rss;
  const sampler = setInterval(() => {
    try {
      peak = Math.max(peak, rssMiB(cloud.pid));
    } catch {
      // The server is gone; the test says so.
    }
  }, 50);
  let markUnderWay = () => {};
  const underWay = new Promise<void>((resolve) => (markUnderWay = resolve));
  const normal = underWay.then(() => normalRequest(cloud));
  try {
    const result = await attack(markUnderWay);
    markUnderWay();
    const answered = await normal;
    peak = Math.max(peak, rssMiB(cloud.pid));
    const seconds = (performance.now() - start) / 1000;
    return {
      result,
      footprint: {
        rssGrowthMiB: peak - rss,
        cpuShare: (cpuTicks(cloud.pid) - cpu) / 100 / seconds,
        normal: answered,
        seconds,
      },
    };
  } finally {
    clearInterval(sampler);
  }
}

export function describeFootprint(name: string, f: Footprint): string {
  return (
    `${name}: RSS +${f.rssGrowthMiB.toFixed(1)} MiB, CPU ${(f.cpuShare * 100).toFixed(0)}% ` +
    `over ${f.seconds.toFixed(1)} s, a normal request ${f.normal.status} in ${f.normal.ms.toFixed(0)} ms`
  );
}

export const isRoot = process.getuid?.() === 0;

/**
 * Runs `script` (an ES module body, given `args` as `process.argv[2]` parsed from JSON) in Node as
 * the user nobody, and gives back what it printed as JSON. `onLine` sees each line printed before
 * the last, so that the caller can act while the script runs; its standard input ends once
 * `until` settles (at once without it).
 */
export function runAsNobody<T>(
  script: string,
  args: unknown,
  onLine: (line: string) => void = () => {},
  until?: Promise<unknown>,
): Promise<T> {
  return runCommandAsNobody<T>(
    [
      process.execPath,
      "--input-type=module",
      "-e",
      script,
      JSON.stringify(args),
    ],
    { onLine, until },
  );
}

/**
 * Runs a program as the user nobody and gives back the last line it printed, parsed as JSON.
 * `onLine` sees each line printed before the last; its standard input ends once `until` settles
 * (at once without it).
 */
export function runCommandAsNobody<T>(
  command: string[],
  {
    onLine = () => {},
    until = Promise.resolve(),
  }: { onLine?: (line: string) => void; until?: Promise<unknown> } = {},
): Promise<T> {
  return new Promise((resolve, reject) => {
    const child = spawn(
      "setpriv",
      ["--reuid=nobody", "--regid=nogroup", "--clear-groups", ...command],
      { cwd: "/", stdio: ["pipe", "pipe", "pipe"] },
    );
    void until.finally(() => child.stdin.end());
    let out = "";
    let err = "";
    let seen = 0;
    child.stdout.on("data", (chunk: Buffer) => {
      out += chunk.toString();
      const lines = out.split("\n").slice(0, -1);
      for (const line of lines.slice(seen)) onLine(line);
      seen = lines.length;
    });
    child.stderr.on("data", (chunk: Buffer) => (err += chunk.toString()));
    const timer = setTimeout(() => child.kill("SIGKILL"), 60_000);
    child.once("exit", (code) => {
      clearTimeout(timer);
      const last = out.trim().split("\n").pop() ?? "";
      if (code !== 0)
        reject(new Error(`${command[0]} as nobody exited ${code}: ${err}`));
      else resolve(JSON.parse(last) as T);
    });
  });
}

/** First answer lines the peer probe received, by line ("" for none). */
export type ProbeAnswers = Record<string, number>;

/**
 * The build's peer probe (localcloud/tests/peer_probe.cpp), copied where the user nobody may run
 * it (the build folder is its owner's alone). Its `run` takes the probe's arguments after the
 * address and port; `dispose` removes the copy.
 */
export function peerProbe() {
  const folder = mkdtempSync(join(tmpdir(), "tavrel-peer-probe-"));
  const program = join(folder, "localcloud_peer_probe");
  copyFileSync(
    join(dirname(localCloudBinary), "localcloud_peer_probe"),
    program,
  );
  chmodSync(folder, 0o755);
  chmodSync(program, 0o755);
  return {
    program,
    /** As nobody; the address and port are the server's unless `args` name others first. */
    run: (
      cloud: { url: string } | null,
      args: string[],
      options: Parameters<typeof runCommandAsNobody>[1] = {},
    ) => {
      const target = cloud ? new URL(cloud.url) : null;
      const at = target
        ? [
            "--to",
            target.hostname.replace(/^\[|\]$/g, ""),
            "--port",
            target.port,
          ]
        : [];
      return runCommandAsNobody<ProbeAnswers>(
        [program, ...at, ...args],
        options,
      );
    },
    dispose: () => rmSync(folder, { recursive: true, force: true }),
  };
}
