// The application store in Chromium against the local cloud: the vault set up, pages written and
// locked on their own and through their note, synced, and read back on a second device; the
// server holds none of it in clear. A key replaced while a cycle pushes leaves nothing on the
// server under the old key.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { findPlaintext } from "../localcloud/plaintextScan.ts";
import {
  signIn,
  startLocalCloud,
  type LocalCloud,
} from "../localcloud/server.ts";
import {
  loadModulesInPage,
  startBrowserHarness,
  type BrowserHarness,
} from "./harness.ts";
import { callInPage, type ArgsOf, type Callable } from "./syncDevices.ts";
import type * as StoreDevice from "./storeDevice.ts";

type Api = typeof StoreDevice;

let harness: BrowserHarness;
let cloud: LocalCloud;
const email = "store@example.com";
const passphrase = "가게의 암호문구";
const written = [
  "잠근 글의 본문",
  "노트째 잠근 본문",
  "노트째 잠근 제목",
  "그냥 쓴 본문",
];

async function openDevice(account = email) {
  const page: Page = await harness.newPage();
  await loadModulesInPage(page, { store: "/tests/browser/storeDevice.ts" });
  const { session } = await signIn(cloud, account);
  const call = <K extends Callable<Api>>(name: K, ...args: ArgsOf<Api[K]>) =>
    callInPage<Api, K>(page, "store", name, ...args);
  await call("start", {
    url: cloud.url,
    anonKey: cloud.anonKey,
    accessToken: session.access_token,
    refreshToken: session.refresh_token,
  });
  return call;
}

beforeAll(async () => {
  harness = await startBrowserHarness();
  cloud = await startLocalCloud();
});

afterAll(async () => {
  await harness?.close();
  await cloud?.dispose();
});

it("locks sync sealed and open on another device with the passphrase", async () => {
  const first = await openDevice();
  expect(await first("status")).toMatchObject({ vaultStatus: "off" });
  expect(await first("enableEncryption", passphrase)).toBeTruthy();
  const own = await first("writeNote", "노트 하나", "잠근 글", written[0]!);
  const whole = await first("writeNote", "노트 둘", written[2]!, written[1]!);
  const plain = await first("writeNote", "노트 셋", "그냥 글", written[3]!);
  expect(await first("lockPage", own.pageId, passphrase)).toBe(true);
  expect(await first("lockNote", whole.noteId, passphrase)).toBe(true);
  await first("syncNow");
  // The change feed and the saves' requests may run further cycles; each ends idle.
  await expect
    .poll(
      async () => [
        await first("dirtyCount"),
        (await first("status")).syncStatus,
      ],
      {
        timeout: 15_000,
      },
    )
    .toEqual([0, "idle"]);
  expect(findPlaintext(cloud.dataDir, written)).toEqual([]);

  const second = await openDevice();
  expect(await second("status")).toMatchObject({ vaultStatus: "locked" });
  expect(await second("unlock", passphrase)).toBe("done");
  await second("syncNow");
  expect(await second("page", own.pageId)).toEqual({
    title: "잠근 글",
    plain: "",
    locked: true,
  });
  expect(await second("page", plain.pageId)).toMatchObject({
    plain: written[3],
  });
  expect(await second("openPage", own.pageId, passphrase)).toBe(true);
  expect(await second("page", own.pageId)).toMatchObject({ plain: written[0] });
  expect(await second("openPage", whole.pageId, passphrase)).toBe(true);
  expect(await second("page", whole.pageId)).toMatchObject({
    title: written[2],
    plain: written[1],
  });
});

it("a key replaced during a cycle in flight leaves every row readable under the new key", async () => {
  const account = "rotate@example.com";
  const first = await openDevice(account);
  await first("enableEncryption", passphrase);
  await first("syncNow");
  const { noteId } = await first("writeNote", "많은 글", "첫 글", "본문");
  await first("writePages", noteId, 300);
  const cycle = first("syncNow");
  const rotated = await first("rotate", passphrase);
  await cycle;
  expect(rotated).toMatchObject({ ok: true });
  await first("syncNow");
  await expect
    .poll(async () => first("dirtyCount"), { timeout: 30_000 })
    .toBe(0);

  const second = await openDevice(account);
  expect(await second("unlock", passphrase)).toBe("done");
  await second("syncNow");
  expect(await second("pagesIn", noteId)).toBe(301);
});

it("an open locked page trashed right after typing comes back from the trash with the typed text", async () => {
  const device = await openDevice("trash@example.com");
  await device("enableEncryption", passphrase);
  const { pageId } = await device("writeNote", "노트", "버릴 글", "처음 본문");
  expect(await device("lockPage", pageId, passphrase)).toBe(true);
  expect(await device("openPage", pageId, passphrase)).toBe(true);
  // Typed, and trashed before the typing's own save is due.
  await device("typeText", pageId, "버리기 직전에 쓴 글");
  await device("trashPage", pageId);
  expect(await device("openLocks")).toEqual([]);
  expect(await device("page", pageId)).toMatchObject({ plain: "" });

  await device("reload");
  await device("restorePage", pageId);
  expect(await device("openPage", pageId, passphrase)).toBe(true);
  expect(await device("page", pageId)).toMatchObject({
    plain: "버리기 직전에 쓴 글",
  });
});
