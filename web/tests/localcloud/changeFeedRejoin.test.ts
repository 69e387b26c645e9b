// The change feed after the server went away and came back: the channel joins again on its own,
// tells the subscriber so (what changed meanwhile was never announced), and carries changes again.
import "fake-indexeddb/auto";
import { randomUUID } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, expect, test, vi } from "vitest";
import { generateVaultKey } from "../../vault/crypto.ts";
import { CloudAdapter, type ChangeMessage } from "../../cloud/cloudAdapter.ts";
import { testPage } from "../../model/testing/testRows.ts";
import { signIn, startLocalCloud, type LocalCloud } from "./server";

const dataDir = mkdtempSync(join(tmpdir(), "tavrel-feed-rejoin-"));
let cloud: LocalCloud | undefined;

afterAll(async () => {
  await cloud?.stop();
  rmSync(dataDir, { recursive: true, force: true });
});

test("a restarted server: the channel rejoins, the subscriber hears of it once per rejoin, and changes flow again", async () => {
  cloud = await startLocalCloud({ dataDir });
  const port = new URL(cloud.url).port;
  const key = await generateVaultKey();
  const listenerSession = await signIn(cloud, "feed@example.com");
  const writerSession = await signIn(cloud, "feed@example.com");
  const listener = new CloudAdapter(
    listenerSession.client,
    listenerSession.user.id,
  );
  const writer = new CloudAdapter(writerSession.client, writerSession.user.id);
  listener.setVaultKey(key);
  writer.setVaultKey(key);

  const heard: ChangeMessage[] = [];
  let rejoins = 0;
  const stop = listener.subscribe(
    (message) => heard.push(message),
    () => (rejoins += 1),
  );
  const joined = () =>
    vi.waitFor(
      () =>
        expect(
          listener.sb.getChannels().map((channel) => channel.state),
        ).toEqual(["joined"]),
      { timeout: 20_000 },
    );
  await joined();
  expect(rejoins).toBe(0);

  await cloud.kill();
  cloud = await startLocalCloud({ dataDir, args: ["--port", port] });
  await vi.waitFor(() => expect(rejoins).toBe(1), { timeout: 20_000 });
  await joined();

  await writer.push({
    holders: [],
    pages: [testPage({ id: randomUUID() })],
    attachments: [],
  });
  await vi.waitFor(
    () =>
      expect(heard.map((m) => `${m.table} ${m.eventType}`)).toEqual([
        "notes INSERT",
      ]),
    { timeout: 5_000 },
  );
  expect(rejoins).toBe(1);
  stop();
});
