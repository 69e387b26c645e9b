// An attachment's bytes between two devices, moved as a sync cycle moves them: every pulled row is
// the server's sealed row opened through the row mapping, so the merge sees only what a pull gives.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  withDownloadedBytes,
  withReplacedBytes,
  withUploadedPath,
} from "../model/attachments.ts";
import { touched } from "../model/helpers.ts";
import { afterPushAttachment, mergeAttachment } from "../model/merge.ts";
import type { AttachmentRecord } from "../model/records.ts";
import { testAttachment } from "../model/testing/testRows.ts";
import { generateVaultKey } from "../vault/crypto.ts";
import { attachmentObjectPath } from "./cloudRows.ts";
import {
  attachmentFromRow,
  attachmentRowPlaceholder,
  attachmentToRow,
  openRow,
  sealRow,
  type Row,
} from "./rowMapping.ts";

const userId = "user-1";
const attachmentId = "att-1";
const context = `attachment:${attachmentId}`;
const key = await generateVaultKey();

interface Device {
  row: AttachmentRecord | undefined;
}

/** The server: the last row pushed, sealed as it is stored, and the objects uploaded. */
interface Server {
  row: Row | null;
  objects: Map<string, Blob>;
}

function later(): void {
  vi.setSystemTime(Date.now() + 1_000);
}

async function pull(server: Server, device: Device): Promise<void> {
  if (!server.row) return;
  const opened = await openRow(server.row, key, context);
  const pulled = attachmentFromRow(opened!);
  device.row = mergeAttachment(device.row, pulled) ?? device.row;
}

async function push(server: Server, device: Device): Promise<void> {
  const pushed = device.row;
  if (pushed?.dirty !== 1) return;
  server.row = await sealRow(
    attachmentToRow(pushed, userId),
    attachmentRowPlaceholder(),
    key,
    context,
  );
  device.row = afterPushAttachment(pushed, pushed);
}

function moveBytes(server: Server, device: Device): void {
  const row = device.row;
  if (!row || row.tombstone === 1) return;
  if (row.blob && row.storagePath === null) {
    const path = attachmentObjectPath(userId, row);
    server.objects.set(path, row.blob);
    device.row = withUploadedPath(row, row, path) ?? row;
  } else if (!row.blob && row.storagePath !== null) {
    const bytes = server.objects.get(row.storagePath);
    if (bytes) device.row = withDownloadedBytes(row, row, bytes) ?? row;
  }
}

/** One sync cycle: pull and merge, push what is dirty, then move bytes. */
async function cycle(server: Server, device: Device): Promise<void> {
  later();
  await pull(server, device);
  await push(server, device);
  moveBytes(server, device);
}

function replace(device: Device, text: string): void {
  later();
  device.row = withReplacedBytes(device.row!, new Blob([text]))!;
}

function rename(device: Device, name: string): void {
  later();
  device.row = touched(device.row!, { name });
}

interface World {
  server: Server;
  a: Device;
  b: Device;
}

/** Both devices cycle in turn, more rounds than any exchange here needs to agree. */
async function settle({ server, a, b }: World): Promise<void> {
  for (let round = 0; round < 4; round += 1) {
    await cycle(server, a);
    await cycle(server, b);
  }
}

/** What a device shows and where its row says the bytes are. */
async function seen(device: Device) {
  const row = device.row!;
  return {
    bytes: row.blob ? await row.blob.text() : null,
    name: row.name,
    storagePath: row.storagePath,
    dirty: row.dirty,
  };
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(1_700_000_000_000);
});
afterEach(() => {
  vi.useRealTimers();
});

describe("an attachment's bytes replaced on two devices", () => {
  type Side = "a" | "b";
  type Script = (world: World) => Promise<void>;
  const other = (side: Side): Side => (side === "a" ? "b" : "a");
  const sync = ({ server }: World, device: Device) => cycle(server, device);
  /** Each device syncs its replacement up and the other takes it, before the next replacement. */
  const oneAfterTheOther =
    (first: Side): Script =>
    async (world) => {
      replace(world[first], "first");
      await settle(world);
      replace(world[other(first)], "second");
      await settle(world);
    };
  /** Both replace before either syncs; `syncsFirst` goes up first. */
  const bothOffline =
    (first: Side, syncsFirst: Side): Script =>
    async (world) => {
      replace(world[first], "first");
      replace(world[other(first)], "second");
      await sync(world, world[syncsFirst]);
      await sync(world, world[syncsFirst]);
      await sync(world, world[other(syncsFirst)]);
    };

  it.each<[string, Script, string?]>([
    ["A, then B", oneAfterTheOther("a")],
    ["B, then A", oneAfterTheOther("b")],
    ["A, then B, both offline, A syncs first", bothOffline("a", "a")],
    ["A, then B, both offline, B syncs first", bothOffline("a", "b")],
    ["B, then A, both offline, A syncs first", bothOffline("b", "a")],
    ["B, then A, both offline, B syncs first", bothOffline("b", "b")],
    // B renames before it has seen A's newer bytes, and pushes the older path back with the name.
    [
      "A, while B renames",
      async (world) => {
        replace(world.a, "first");
        await settle(world);
        replace(world.a, "second");
        await sync(world, world.a);
        await sync(world, world.b);
        rename(world.b, "새 이름.png");
        await sync(world, world.b);
      },
      "새 이름.png",
    ],
  ])(
    "%s: both devices end on the later bytes and agree",
    async (_name, script, name = "a.png") => {
      const server: Server = { row: null, objects: new Map() };
      const a: Device = {
        row: testAttachment({
          id: attachmentId,
          blob: new Blob(["original"]),
          storagePath: null,
          dirty: 1,
          syncedAt: null,
        }),
      };
      const world = { server, a, b: { row: undefined } };
      await settle(world);
      expect(await seen(world.b)).toMatchObject({ bytes: "original" });

      await script(world);
      await settle(world);

      const pushedPath = attachmentFromRow(
        (await openRow(server.row!, key, context))!,
      ).storagePath;
      const agreed = {
        bytes: "second",
        name,
        storagePath: pushedPath,
        dirty: 0,
      };
      expect(await seen(world.a)).toEqual(agreed);
      expect(await seen(world.b)).toEqual(agreed);
      expect(server.objects.get(pushedPath!)).toBe(world.a.row!.blob);
    },
  );
});
