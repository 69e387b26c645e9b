// Faults on the sync road, each ending with both devices holding every edit and the server holding
// none of it in clear: the local cloud killed in the middle of a push, the network dropping again
// and again during edits, and the session ended from elsewhere during a cycle.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Route } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { findPlaintext, secretTexts } from "../localcloud/plaintextScan.ts";
import {
  signIn,
  startLocalCloud,
  type LocalCloud,
} from "../localcloud/server.ts";
import { startBrowserHarness, type BrowserHarness } from "./harness.ts";
import {
  newAccount,
  openDevice,
  type Account,
  type Device,
} from "./syncDevices.ts";

let harness: BrowserHarness;
let cloud: LocalCloud;
let dataDir: string;
let account: Account;
let laptop: Device;
let desktop: Device;
const { secret, secrets } = secretTexts();
let expectedTitles: string[] = [];

function uuids(tag: number, count: number): string[] {
  const head = tag.toString(16).padStart(8, "0");
  return Array.from(
    { length: count },
    (_, i) => `${head}-0000-4000-8000-${i.toString(16).padStart(12, "0")}`,
  );
}

beforeAll(async () => {
  harness = await startBrowserHarness();
  dataDir = mkdtempSync(join(tmpdir(), "tavrel-sync-faults-"));
  cloud = await startLocalCloud({ dataDir });
  account = newAccount("faults@example.com");
  laptop = await openDevice(harness, cloud, account);
  desktop = await openDevice(harness, cloud, account);
});

afterAll(async () => {
  await harness?.close();
  await cloud?.dispose();
  rmSync(dataDir, { recursive: true, force: true });
});

/** Holds the n-th upsert of pages and runs `meanwhile` before letting it go on. */
async function onNthPagePush(
  device: Device,
  n: number,
  meanwhile: () => Promise<void>,
): Promise<void> {
  let seen = 0;
  const pattern = `${cloud.url}/rest/v1/notes*`;
  const handler = async (route: Route) => {
    if (route.request().method() === "POST" && ++seen === n) {
      await meanwhile();
    }
    await route.continue().catch(() => route.abort());
  };
  await device.page.route(pattern, handler);
}

/** Page ids and titles the server holds for the account, read as a client of it. */
async function serverPageIds(): Promise<string[]> {
  const { client } = await signIn(cloud, account.email);
  const ids: string[] = [];
  for (let from = 0; ; from += 1000) {
    const { data, error } = await client
      .from("notes")
      .select("id")
      .order("id")
      .range(from, from + 999);
    if (error) throw error;
    ids.push(...data.map((row) => row.id as string));
    if (data.length < 1000) return ids;
  }
}

/** The "error" reports of failed page pushes so far. */
async function pushFailures(device: Device) {
  return (await device.statuses()).filter(
    ([status, extra]) =>
      status === "error" && extra?.error?.startsWith("노트 push 실패: "),
  );
}

async function liveTitles(device: Device): Promise<string[]> {
  return (await device.call("pages"))
    .filter((p) => p.tombstone === 0)
    .map((p) => p.title)
    .sort();
}

/**
 * Two rounds of cycles, one device after the other: a device's pull only holds what the other
 * pushed before it, and the change feed that would announce a later push may still be
 * reconnecting after a fault. The second round brings each device what the other pushed in the
 * first, conflict copies included.
 */
async function expectConverged(): Promise<void> {
  for (let round = 0; round < 2; round++) {
    await laptop.syncNow();
    await desktop.syncNow();
  }
  for (const device of [laptop, desktop]) {
    expect(await device.call("dirtyCount")).toBe(0);
    expect(await liveTitles(device)).toEqual([...expectedTitles].sort());
  }
}

it("the local cloud killed in the middle of a push: nothing acknowledged is lost, nothing doubles, the next cycle completes", async () => {
  const ids = uuids(1, 600);
  const title = secret("강제 종료 중");
  await laptop.call("writePages", ids, title, secret("본문"));
  expectedTitles = ids.map((_, i) => `${title} ${i}`);
  const port = new URL(cloud.url).port;
  await onNthPagePush(laptop, 4, () => cloud.kill());

  await laptop.syncNow();
  expect(await pushFailures(laptop)).toHaveLength(1);
  // Three slices were answered before the kill and are marked; the rest wait.
  expect(await laptop.call("dirtyCount")).toBe(450);

  await laptop.page.unrouteAll();
  cloud = await startLocalCloud({ dataDir, args: ["--port", port] });
  expect((await serverPageIds()).length).toBe(150);
  await laptop.syncNow();
  expect(await laptop.call("settled")).toBe("idle");
  expect(await serverPageIds()).toEqual([...ids].sort());
  await expectConverged();
});

it("the network dropping and returning several times during edits loses nothing", async () => {
  const context = laptop.page.context();
  for (let round = 0; round < 4; round++) {
    await context.setOffline(true);
    const offline = secret(`오프라인 ${round}`);
    await laptop.call("writePage", uuids(2, 4)[round]!, offline, "");
    await laptop.call("requestSync");
    await laptop.call("syncNow");
    await context.setOffline(false);
    const online = secret(`온라인 ${round}`);
    await desktop.call("writePage", uuids(3, 4)[round]!, online, "");
    await desktop.call("requestSync");
    expectedTitles.push(offline, online);
  }
  expect((await laptop.statuses()).map(([s]) => s)).toContain("offline");
  await expectConverged();
});

it("the session ended from another device during a cycle: the cycle ends cleanly, and after signing in again the rest goes up", async () => {
  const ids = uuids(4, 300);
  const title = secret("세션 종료 중");
  await laptop.call("writePages", ids, title, "");
  expectedTitles.push(...ids.map((_, i) => `${title} ${i}`));
  await onNthPagePush(laptop, 2, async () => {
    const elsewhere = await signIn(cloud, account.email);
    await elsewhere.client.auth.signOut({ scope: "global" });
  });
  // A push cut off by the dropping network before may have failed too; only this cycle's count.
  const failedBefore = (await pushFailures(laptop)).length;

  await laptop.syncNow();
  expect(await pushFailures(laptop)).toHaveLength(failedBefore + 1);
  expect(await laptop.call("dirtyCount")).toBe(250);

  await laptop.page.unrouteAll();
  // As the store does when it finds the session gone, then after the next sign-in.
  for (const device of [laptop, desktop]) {
    await device.call("stop");
    await device.signInAgain();
  }
  expect(await laptop.call("settled")).toBe("idle");
  await expectConverged();
});

it("the device locked during a cycle: the cycle stops at its next step, keeps the status the lock reported, and sends nothing in clear", async () => {
  const ids = uuids(5, 200);
  const title = secret("잠그는 중");
  await laptop.call("writePages", ids, title, secret("잠글 때 본문"));
  expectedTitles.push(...ids.map((_, i) => `${title} ${i}`));
  await onNthPagePush(laptop, 2, () => laptop.call("stop"));

  await laptop.syncNow();
  expect((await laptop.statuses()).at(-1)).toEqual(["signed-out", undefined]);
  // The slice on the way when the key went is stored sealed and marked; no later one left.
  expect(await laptop.call("dirtyCount")).toBe(100);

  await laptop.page.unrouteAll();
  await laptop.signInAgain();
  await expectConverged();
});

it("the server holds none of the titles and bodies in clear", () => {
  expect(findPlaintext(dataDir, secrets)).toEqual([]);
});
