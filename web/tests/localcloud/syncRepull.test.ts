// The one-time full re-pull of a table longer than one cycle can read (100 requests of 200 rows)
// completes over several cycles, through the real adapter and the local cloud.
import "fake-indexeddb/auto";
import { randomUUID } from "node:crypto";
import { expect, test } from "vitest";
import { CloudAdapter } from "../../cloud/cloudAdapter.ts";
import { SyncEngine } from "../../cloud/syncEngine.ts";
import type { SyncStatus } from "../../cloud/syncRules.ts";
import { localDb } from "../../model/db.ts";
import { getMeta, metaKeys, setMeta } from "../../model/meta.ts";
import { testHolder } from "../../model/testing/testRows.ts";
import { generateVaultKey } from "../../vault/crypto.ts";
import { localCloudForFile } from "./fixture";

const fx = localCloudForFile({ users: true });

test("a re-pull of 20,100 rows of one table carries on into the next cycle at once and is then recorded", async () => {
  const adapter = new CloudAdapter(fx.alice.client, fx.alice.user.id);
  adapter.setVaultKey(await generateVaultKey());
  const rows = 20_100;
  const holders = Array.from({ length: rows }, (_, i) =>
    testHolder({ id: randomUUID(), name: `선반 ${i}`, updatedAt: 10 + i }),
  );
  for (let at = 0; at < rows; at += 1_000)
    await adapter.push({
      pages: [],
      holders: holders.slice(at, at + 1_000),
      attachments: [],
    });

  // A device before the re-pull, with a cursor already at the end of the table.
  await setMeta(metaKeys.syncRepullEnvelope, 0);
  await setMeta(
    metaKeys.syncCursor,
    (await adapter.pull(null, 1)).cursor.replace(/"b":"[^"]*"/, '"b":"9999"'),
  );
  const ends: SyncStatus[] = [];
  const engine = new SyncEngine({
    onStatus: (status) => {
      if (status !== "syncing") ends.push(status);
    },
    onLocalDataChanged: () => {},
    onConflicts: () => {},
  });
  await engine.setAdapter(adapter);
  // The first cycle stopped at the request limit: the next follows at once, and until it reaches
  // the end the device does not read as synced ("idle" only from the start, before any cycle).
  expect(ends).toEqual(["idle"]);
  expect(await localDb.holders.count()).toBeGreaterThanOrEqual(20_000);

  await engine.flush();
  expect(await localDb.holders.count()).toBe(rows);
  expect(await getMeta(metaKeys.syncRepullEnvelope, 0)).toBe(1);
  expect(ends).toEqual(["idle", "idle", "idle"]);
  await engine.setAdapter(null);
}, 240_000);
