// Starts the local cloud binary for a test (free port, fresh data folder) and signs users in
// through its development sign-in page, all through the published backend client.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import {
  createClient,
  type RealtimeClientOptions,
  type SupabaseClient,
  type Session,
  type User,
} from "@supabase/supabase-js";
import WebSocket from "ws";

export const localCloudBinary =
  process.env.TAVREL_LOCALCLOUD ??
  fileURLToPath(
    new URL("../../../build/localcloud/tavrel-localcloud", import.meta.url),
  );

export interface LocalCloud {
  url: string;
  anonKey: string;
  dataDir: string;
  pid: number;
  /** SIGTERM and wait for the exit. */
  stop(): Promise<void>;
  /** SIGKILL and wait: nothing gets a chance to flush. */
  kill(): Promise<void>;
  /** Stops (if running) and removes the data folder. */
  dispose(): Promise<void>;
}

export interface StartOptions {
  /** Reuse a data folder (for restarts); a fresh one otherwise. */
  dataDir?: string;
  args?: string[];
  /** A lower limit of open files for the server process. */
  fileLimit?: number;
}

// A test run that ends early must not leave servers behind.
const running = new Set<ChildProcess>();
process.once("exit", () => {
  for (const child of running) child.kill("SIGKILL");
});

function waitForExit(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null)
    return Promise.resolve();
  return new Promise((resolve) => child.once("exit", () => resolve()));
}

export async function startLocalCloud(
  options: StartOptions = {},
): Promise<LocalCloud> {
  const dataDir =
    options.dataDir ?? mkdtempSync(join(tmpdir(), "tavrel-localcloud-"));
  const args = ["--data", dataDir, "--port", "0", ...(options.args ?? [])];
  const child = options.fileLimit
    ? spawn(
        "prlimit",
        [`--nofile=${options.fileLimit}`, "--", localCloudBinary, ...args],
        { stdio: ["ignore", "pipe", "pipe"] },
      )
    : spawn(localCloudBinary, args, { stdio: ["ignore", "pipe", "pipe"] });
  running.add(child);
  child.once("exit", () => running.delete(child));
  let out = "";
  let err = "";
  child.stderr!.on("data", (chunk: Buffer) => (err += chunk.toString()));
  let onEarlyExit: (code: number | null) => void = () => {};
  const started = await new Promise<{ url: string; anonKey: string }>(
    (resolve, reject) => {
      const timer = setTimeout(
        () => reject(new Error(`local cloud did not start: ${out}${err}`)),
        15_000,
      );
      child.once("error", (e) => {
        clearTimeout(timer);
        reject(e);
      });
      onEarlyExit = (code) => {
        clearTimeout(timer);
        reject(new Error(`local cloud exited with ${code}: ${err}`));
      };
      child.once("exit", onEarlyExit);
      child.stdout!.on("data", (chunk: Buffer) => {
        out += chunk.toString();
        const url = /listening on (\S+)/.exec(out)?.[1];
        const anonKey = /anon key: (\S+)/.exec(out)?.[1];
        if (url && anonKey) {
          clearTimeout(timer);
          resolve({ url, anonKey });
        }
      });
    },
  );
  child.off("exit", onEarlyExit);
  const stopWith = async (signal: NodeJS.Signals) => {
    if (child.exitCode === null && child.signalCode === null)
      child.kill(signal);
    await waitForExit(child);
  };
  return {
    ...started,
    dataDir,
    pid: child.pid!,
    stop: () => stopWith("SIGTERM"),
    kill: () => stopWith("SIGKILL"),
    dispose: async () => {
      await stopWith("SIGTERM");
      if (!options.dataDir) rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

/** A client as the app makes one, with its session kept in memory. */
export function makeClient(
  cloud: { url: string; anonKey: string },
  realtime: RealtimeClientOptions = {},
): SupabaseClient {
  const items = new Map<string, string>();
  return createClient(cloud.url, cloud.anonKey, {
    auth: {
      flowType: "pkce",
      persistSession: true,
      autoRefreshToken: false,
      detectSessionInUrl: false,
      storage: {
        getItem: (key) => items.get(key) ?? null,
        setItem: (key, value) => void items.set(key, value),
        removeItem: (key) => void items.delete(key),
      },
    },
    realtime: { transport: WebSocket as never, ...realtime },
  });
}

export const loopbackRedirect = "http://localhost:45678";

/**
 * Answers the development sign-in page behind `authorizeUrl` the way a person would, and gives
 * back the address the server redirected to.
 */
export async function answerSignInPage(
  authorizeUrl: string,
  answer: { email: string; name?: string; decision?: "allow" | "deny" },
): Promise<string> {
  const page = await fetch(authorizeUrl);
  const html = await page.text();
  if (!page.ok)
    throw new Error(`sign-in page answered ${page.status}: ${html}`);
  const flow = /name="flow" value="([^"]+)"/.exec(html)?.[1];
  const formToken = /name="form_token" value="([^"]+)"/.exec(html)?.[1];
  if (!flow || !formToken) throw new Error("sign-in page holds no form");
  const form = new URLSearchParams({
    flow,
    form_token: formToken,
    email: answer.email,
    name: answer.name ?? "",
    decision: answer.decision ?? "allow",
  });
  const res = await fetch(new URL("/auth/v1/authorize", authorizeUrl), {
    method: "POST",
    headers: { "content-type": "application/x-www-form-urlencoded" },
    body: form,
    redirect: "manual",
  });
  const location = res.headers.get("location");
  if (res.status !== 303 || !location)
    throw new Error(`sign-in form answered ${res.status}: ${await res.text()}`);
  return location;
}

export interface SignedIn {
  client: SupabaseClient;
  user: User;
  session: Session;
}

/** The whole PKCE road: authorize address from the client, the page, the code exchange. */
export async function signIn(
  cloud: { url: string; anonKey: string },
  email: string,
  name = "",
  client: SupabaseClient = makeClient(cloud),
): Promise<SignedIn> {
  const { data, error } = await client.auth.signInWithOAuth({
    provider: "google",
    options: {
      redirectTo: loopbackRedirect,
      skipBrowserRedirect: true,
      queryParams: { prompt: "select_account" },
    },
  });
  if (error || !data.url) throw error ?? new Error("no authorize address");
  const location = await answerSignInPage(data.url, { email, name });
  const code = new URL(location).searchParams.get("code");
  if (!code) throw new Error(`no code in ${location}`);
  const exchanged = await client.auth.exchangeCodeForSession(code);
  if (exchanged.error) throw exchanged.error;
  return { client, user: exchanged.data.user, session: exchanged.data.session };
}
