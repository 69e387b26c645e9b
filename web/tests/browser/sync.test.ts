// Two devices of one account in Chromium, each with its own IndexedDB, syncing through the local
// cloud: edits converge, a page edited on both sides keeps both texts, deletions and attachment
// bytes cross, and the server holds none of it in clear.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { findPlaintext, secretTexts } from "../localcloud/plaintextScan.ts";
import { startLocalCloud, type LocalCloud } from "../localcloud/server.ts";
import { startBrowserHarness, type BrowserHarness } from "./harness.ts";
import { newAccount, openDevice, type Device } from "./syncDevices.ts";

let harness: BrowserHarness;
let cloud: LocalCloud;
let laptop: Device;
let desktop: Device;
const { secret, secrets: written } = secretTexts();

beforeAll(async () => {
  harness = await startBrowserHarness();
  cloud = await startLocalCloud();
  const account = newAccount("sync@example.com");
  laptop = await openDevice(harness, cloud, account);
  desktop = await openDevice(harness, cloud, account);
});

afterAll(async () => {
  await harness?.close();
  await cloud?.dispose();
});

const pageIds = {
  fromLaptop: "0a000000-0000-4000-8000-000000000001",
  fromDesktop: "0b000000-0000-4000-8000-000000000002",
  shared: "0c000000-0000-4000-8000-000000000003",
};

describe("two devices", () => {
  it("converge on edits from both, and a deletion reaches the other over the change feed", async () => {
    const laptopTitle = secret("노트북에서");
    const desktopTitle = secret("데스크톱에서");
    await laptop.call(
      "writePage",
      pageIds.fromLaptop,
      laptopTitle,
      secret("본문"),
    );
    await desktop.call("writePage", pageIds.fromDesktop, desktopTitle, "");
    await laptop.syncNow();
    await desktop.syncNow();
    await laptop.syncNow();
    for (const device of [laptop, desktop])
      expect((await device.call("pages")).map((p) => p.title)).toEqual([
        laptopTitle,
        desktopTitle,
      ]);

    // The desktop runs no cycle of its own: the feed brings the laptop's deletion.
    await laptop.call("deletePage", pageIds.fromLaptop);
    await laptop.syncNow();
    await expect
      .poll(async () => (await desktop.call("pages"))[0]?.tombstone, {
        timeout: 15_000,
      })
      .toBe(1);
  });

  it("a page edited on both while one is offline gives one conflict copy and loses neither text", async () => {
    await laptop.call("writePage", pageIds.shared, secret("처음"), "");
    await laptop.syncNow();
    await desktop.syncNow();

    await desktop.page.context().setOffline(true);
    const offlineText = secret("오프라인 편집");
    const onlineText = secret("온라인 편집");
    await desktop.call("writePage", pageIds.shared, offlineText, "");
    await desktop.syncNow();
    await laptop.call("writePage", pageIds.shared, onlineText, "");
    await laptop.syncNow();
    await desktop.page.context().setOffline(false);
    await expect.poll(() => desktop.call("dirtyCount")).toBe(0);
    await laptop.syncNow();

    for (const device of [laptop, desktop]) {
      const titles = (await device.call("pages"))
        .filter((p) => p.tombstone === 0)
        .map((p) => p.title)
        .sort();
      expect(titles).toEqual(
        [`${offlineText} (충돌 사본)`, onlineText, expect.any(String)].sort(),
      );
      expect(titles.filter((t) => t.includes("충돌 사본"))).toHaveLength(1);
    }
    expect(await desktop.call("conflictCount")).toBe(1);
  });

  it("attachment bytes cross, and replaced bytes replace them on the other device", async () => {
    const first = secret("첫 바이트");
    const second = secret("바뀐 바이트");
    const id = "0d000000-0000-4000-8000-000000000004";
    await laptop.call("addAttachment", id, pageIds.shared, first);
    // The first cycle uploads the bytes, the second pushes the row that names them.
    await laptop.syncNow();
    await laptop.syncNow();
    await desktop.syncNow();
    expect(await desktop.call("attachmentText", id)).toBe(first);

    await laptop.call("replaceAttachment", id, second);
    await laptop.syncNow();
    await laptop.syncNow();
    await desktop.syncNow();
    expect(await desktop.call("attachmentText", id)).toBe(second);
    expect(await laptop.call("attachmentText", id)).toBe(second);
  });

  it("the server holds no title, body or bytes in clear", () => {
    expect(written.length).toBeGreaterThan(5);
    expect(findPlaintext(cloud.dataDir, written)).toEqual([]);
  });
});
