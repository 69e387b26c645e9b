// The cloud adapter against the real local cloud: rows, objects, the change feed, reminder and key rows.
import "fake-indexeddb/auto";
import { randomUUID } from "node:crypto";
import type { SupabaseClient } from "@supabase/supabase-js";
import { beforeAll, describe, expect, test, vi } from "vitest";
import {
  CloudAdapter,
  emptyAnswerText,
  noKeyDownloadMessage,
  noKeyPushMessage,
  unopenedObjectText,
  type ChangeMessage,
} from "../../cloud/cloudAdapter.ts";
import {
  pageRowPlaceholder,
  pageToRow,
  sealRow,
} from "../../cloud/rowMapping.ts";
import { localDb } from "../../model/db.ts";
import { emptyDoc, type DocNode } from "../../model/doc.ts";
import type {
  AttachmentRecord,
  HolderRecord,
  PageRecord,
} from "../../model/records.ts";
import {
  testAttachment,
  testHolder,
  testPage,
  testShare,
} from "../../model/testing/testRows.ts";
import { mergePulled } from "../../model/sync.ts";
import {
  generateVaultKey,
  openJson,
  sealBytes,
  type PassphraseWrap,
} from "../../vault/crypto.ts";
import { createPageLock, sealLockedPageForStorage } from "../../vault/locks.ts";
import { localCloudForFile } from "./fixture";
import { findPlaintext, secretTexts } from "./plaintextScan";
import { signIn, type SignedIn } from "./server";

const fx = localCloudForFile({ users: true });

/** Every text the tests hand the adapter to seal; none may reach the server's files in clear. */
const { secret, secrets } = secretTexts();

const share = testShare({
  slug: "slug",
  token: secret("공유토큰"),
  key: secret("공유키"),
});
const paragraph = (text: string): DocNode => ({
  type: "paragraph",
  content: [{ type: "text", text }],
});

let key: CryptoKey;
let alice: CloudAdapter;
let aliceOther: CloudAdapter;
let bob: CloudAdapter;

function adapterOf(who: SignedIn, vaultKey: CryptoKey | null): CloudAdapter {
  const adapter = new CloudAdapter(who.client, who.user.id);
  adapter.setVaultKey(vaultKey);
  return adapter;
}

beforeAll(async () => {
  key = await generateVaultKey();
  alice = adapterOf(fx.alice, key);
  aliceOther = adapterOf(await signIn(fx.cloud, "alice@example.com"), key);
  bob = adapterOf(fx.bob, await generateVaultKey());
});

const pulled = <T extends PageRecord | HolderRecord | AttachmentRecord>(
  record: T,
): T => ({ ...record, dirty: 0, syncedAt: record.updatedAt });
const byId = <T extends { id: string }>(records: T[], ids: string[]) =>
  ids.map((id) => records.find((r) => r.id === id));

/** An adapter of Alice's whose client notes every table it is asked for, and may ask for another. */
function watchedAdapter(renamed: Record<string, string> = {}) {
  const asked: string[] = [];
  const client = new Proxy(fx.alice.client, {
    get(target, name) {
      if (name === "from")
        return (table: string) => {
          asked.push(table);
          return target.from(renamed[table] ?? table);
        };
      const value = Reflect.get(target, name, target) as unknown;
      return typeof value === "function" ? value.bind(target) : value;
    },
  });
  return { adapter: adapterOf({ ...fx.alice, client }, key), asked };
}

async function serverRow(client: SupabaseClient, table: string, id: string) {
  const { data, error } = await client
    .from(table)
    .select("*")
    .eq("id", id)
    .maybeSingle();
  if (error) throw error;
  return data as Record<string, unknown> | null;
}

describe("rows", () => {
  test("every record kind and optional field comes back through push and pull on the same user's other device", async () => {
    const shelf = testHolder({
      id: randomUUID(),
      kind: "shelf",
      root: true,
      name: secret("책장"),
      parentId: null,
      sortOrder: 3,
      color: "#c00",
      favorite: true,
      share,
      createdAt: 10,
      updatedAt: 20,
    });
    const note = testHolder({
      id: randomUUID(),
      name: secret("노트"),
      parentId: shelf.id,
      lock: { v: 1, byPass: { salt: "s" }, byMaster: null },
      deletedAt: 30,
    });
    const page = testPage({
      id: randomUUID(),
      noteId: note.id,
      title: secret("제목"),
      content: { type: "doc", content: [paragraph(secret("본문"))] },
      plain: secret("평문"),
      pinned: true,
      favorite: true,
      lock: {
        v: 1,
        byPass: { salt: "s" },
        byNote: "v1.a.b",
        byMaster: null,
        body: "v1.c.d",
      },
      share,
      sortOrder: -2.5,
      width: "full",
      deletedAt: 40,
    });
    const gone = testPage({
      id: randomUUID(),
      noteId: note.id,
      title: "",
      plain: "",
      tombstone: 1,
      updatedAt: 50,
    });
    const attachmentId = randomUUID();
    const attachment = testAttachment({
      id: attachmentId,
      pageId: page.id,
      name: secret("첨부이름"),
      mime: "application/pdf",
      size: 12,
      // The bytes revision comes back from the path.
      storagePath: `${fx.alice.user.id}/${attachmentId}.loyw3v28.blob`,
      bytesRev: 1_700_000_000_000,
    });
    await alice.push({
      holders: [shelf, note],
      pages: [page, gone],
      attachments: [attachment],
    });

    const result = await aliceOther.pull(null, 200);
    expect(byId(result.holders, [shelf.id, note.id])).toEqual([
      pulled(shelf),
      pulled(note),
    ]);
    expect(byId(result.pages, [page.id, gone.id])).toEqual([
      pulled(page),
      pulled(gone),
    ]);
    expect(byId(result.attachments, [attachment.id])).toEqual([
      pulled({ ...attachment, blob: null }),
    ]);

    const stored = await serverRow(
      fx.alice.client,
      "attachments",
      attachment.id,
    );
    expect(stored).toMatchObject({
      note_id: "00000000-0000-0000-0000-000000000000",
      size: 0,
      storage_path: null,
      tombstone: false,
      updated_at: 100,
    });
    const bobSees = await bob.pull(null, 200);
    expect([
      ...bobSees.pages,
      ...bobSees.holders,
      ...bobSees.attachments,
    ]).toEqual([]);
  });

  test("the pull cursor moves page by page on the server, rewinds after a short page and keeps empty tables at the start", async () => {
    const carol = adapterOf(await signIn(fx.cloud, "carol@example.com"), key);
    expect(await carol.pull(null, 2)).toEqual({
      pages: [],
      holders: [],
      attachments: [],
      leftOut: { pages: [], holders: [], attachments: [] },
      cursor: '{"v":2,"n":"","b":"","a":""}',
      hasMore: false,
    });

    const pages = Array.from({ length: 5 }, () =>
      testPage({ id: randomUUID(), title: secret("커서") }),
    );
    await carol.push({ pages, holders: [], attachments: [] });
    const ids = pages.map((p) => p.id).sort();

    // A short page rewinds two seconds before its newest row, so that row is read again.
    const whole = await carol.pull(null, 200);
    const newest = (await serverRow(carol.sb, "notes", whole.pages.at(-1)!.id))!
      .server_rev as string;
    expect(JSON.parse(whole.cursor)).toEqual({
      v: 2,
      n: `${new Date(Date.parse(newest) - 2_000).toISOString()}|`,
      b: "",
      a: "",
    });
    expect(
      (await carol.pull(whole.cursor, 200)).pages.map((p) => p.id).sort(),
    ).toEqual(ids);

    // Full pages move strictly past their last row: every row once, then a short page.
    const seen: string[] = [];
    const more: boolean[] = [];
    let cursor: string | null = null;
    for (;;) {
      const result = await carol.pull(cursor, 2);
      seen.push(...result.pages.map((p) => p.id));
      more.push(result.hasMore);
      cursor = result.cursor;
      if (!result.hasMore) break;
    }
    expect(more).toEqual([true, true, false]);
    expect([...seen].sort()).toEqual(ids);

    const third = (await serverRow(carol.sb, "notes", seen[2]!))!;
    const older = await carol.pull(third.server_rev as string, 200);
    expect(older.pages.map((p) => p.id)).toEqual(seen.slice(2));
    expect(older.cursor.startsWith('{"v":2,')).toBe(true);
  });

  test("a batch sends notebooks, then notes, then attachments, and stops at the first refusal", async () => {
    const cases = [
      {
        bad: "none",
        message: null,
        asked: ["notebooks", "notes", "attachments", "reminders"],
      },
      { bad: "holders", message: /^노트북 push 실패: ./, asked: ["notebooks"] },
      {
        bad: "pages",
        message: /^노트 push 실패: ./,
        asked: ["notebooks", "notes"],
      },
      {
        bad: "attachments",
        message: /^첨부 push 실패: ./,
        asked: ["notebooks", "notes", "attachments"],
      },
    ] as const;
    for (const { bad, message, asked } of cases) {
      const id = (kind: string) => (bad === kind ? "not-a-uuid" : randomUUID());
      const watched = watchedAdapter();
      const holder = testHolder({ id: id("holders") });
      const batch = {
        holders: [holder],
        pages: [testPage({ id: id("pages") })],
        attachments: [testAttachment({ id: id("attachments") })],
      };
      const pushed = watched.adapter.push(batch);
      if (message) await expect(pushed).rejects.toThrow(message);
      else await pushed;
      expect(watched.asked).toEqual(asked);
      // Rows stored before the refusal stay stored.
      expect(
        await serverRow(fx.alice.client, "notebooks", holder.id).catch(
          () => null,
        ),
      ).toEqual(
        bad === "holders" ? null : expect.objectContaining({ id: holder.id }),
      );
    }
    const idle = watchedAdapter();
    await idle.adapter.push({ holders: [], pages: [], attachments: [] });
    expect(idle.asked).toEqual([]);
    await expect(alice.pull("not a time", 10)).rejects.toThrow(
      /^노트북 pull 실패: ./,
    );
  });

  test("large pages that together pass the server's request limit go up in several requests", async () => {
    const dave = adapterOf(await signIn(fx.cloud, "dave@example.com"), key);
    // About 17 MiB sealed each: three of them pass 32 MiB, one stays under.
    const text = "큰 글 ".repeat(800_000);
    const pages = Array.from({ length: 3 }, (_, i) =>
      testPage({
        id: randomUUID(),
        title: `큰 페이지 ${i}`,
        content: { type: "doc", content: [paragraph(text)] },
        plain: text,
      }),
    );
    await dave.push({ pages, holders: [], attachments: [] });
    const result = await dave.pull(null, 200);
    expect(result.pages.map((p) => p.id).sort()).toEqual(
      pages.map((p) => p.id).sort(),
    );
    expect(result.pages.every((p) => p.plain === text)).toBe(true);
  });

  test("a page larger than the server takes is named and left out; the batch's other rows go up", async () => {
    const frank = adapterOf(await signIn(fx.cloud, "frank@example.com"), key);
    // About 38 MiB sealed: past the server's 32 MiB however it is grouped.
    const text = "큰 글 ".repeat(1_800_000);
    const huge = testPage({
      id: randomUUID(),
      content: { type: "doc", content: [paragraph(text)] },
      plain: text,
    });
    const small = [randomUUID(), randomUUID()].map((id) => testPage({ id }));
    const outcome = await frank.push({
      pages: [small[0]!, huge, small[1]!],
      holders: [],
      attachments: [],
    });
    expect(outcome.tooLarge).toEqual([huge.id]);
    const result = await frank.pull(null, 200);
    expect(result.pages.map((p) => p.id).sort()).toEqual(
      small.map((p) => p.id).sort(),
    );
  });
});

describe("a server that is not trusted", () => {
  test("the times and deletion marks a device believes are the sealed ones: an older version replayed under a newer clear time, or a clear deletion mark, changes nothing", async () => {
    const grace = adapterOf(await signIn(fx.cloud, "grace@example.com"), key);
    const server = grace.sb;
    const id = randomUUID();
    const page = testPage({
      id,
      title: "t",
      plain: secret("잠그기 전 본문"),
      updatedAt: 1000,
      syncedAt: 1000,
    });
    await grace.push({ pages: [page], holders: [], attachments: [] });
    const beforeLock = (await serverRow(server, "notes", id))!;
    const { lock, key: pageKey } = await createPageLock(page, "잠금말", false);
    const locked = await sealLockedPageForStorage(
      { ...page, lock, updatedAt: 2000 },
      pageKey,
    );
    await grace.push({ pages: [locked], holders: [], attachments: [] });
    await mergePulled((await grace.pull(null, 200)).pages, []);

    // The pre-lock envelope put back under a later clear time: still the older version.
    await server
      .from("notes")
      .update({ enc: beforeLock.enc, updated_at: 3000 })
      .eq("id", id);
    await mergePulled((await grace.pull(null, 200)).pages, []);
    let held = (await localDb.pages.get(id))!;
    expect(held.lock).not.toBeNull();
    expect(held.plain).toBe("");

    // A deletion mark and a far-off time in clear only.
    await server
      .from("notes")
      .update({ tombstone: true, deleted_at: 1, updated_at: 9e12 })
      .eq("id", id);
    await mergePulled((await grace.pull(null, 200)).pages, []);
    held = (await localDb.pages.get(id))!;
    expect([held.tombstone, held.deletedAt, held.updatedAt]).toEqual([
      0,
      null,
      2000,
    ]);
  });

  test("a copied envelope, a row sealed under another key and a clear row are left out, the position moves past them, and the device keeps its rows", async () => {
    const erin = adapterOf(await signIn(fx.cloud, "erin@example.com"), key);
    const [first, second] = [
      testPage({ id: randomUUID(), title: secret("첫쪽") }),
      testPage({ id: randomUUID(), title: secret("둘째쪽") }),
    ];
    await erin.push({ pages: [first, second], holders: [], attachments: [] });
    await mergePulled((await erin.pull(null, 200)).pages, []);
    const before = await localDb.pages.toArray();

    // The server hands the first page's envelope to the second, makes the first clear, and adds
    // a row sealed under another key and a clear one of its own.
    const firstRow = (await serverRow(erin.sb, "notes", first.id))!;
    const later = { updated_at: 500 };
    const planted = { title: "서버가 심은 제목", notebook_id: null };
    await erin.sb
      .from("notes")
      .update({ ...later, enc: firstRow.enc })
      .eq("id", second.id);
    await erin.sb
      .from("notes")
      .update({ ...later, ...planted, enc: null })
      .eq("id", first.id);
    const foreignId = randomUUID();
    const foreign = await sealRow(
      pageToRow(testPage({ id: foreignId, noteId: foreignId }), erin.userId),
      pageRowPlaceholder(),
      await generateVaultKey(),
      `note:${foreignId}`,
    );
    const clearId = randomUUID();
    const clear = {
      ...pageToRow(testPage({ id: clearId }), erin.userId),
      ...planted,
    };
    for (const row of [foreign, clear])
      expect((await erin.sb.from("notes").insert(row)).error).toBeNull();

    const full = await erin.pull(null, 4);
    expect(full.pages).toEqual([]);
    // Named as left out, at the time their clear head gives.
    expect(full.leftOut.pages.sort((a, b) => a.id.localeCompare(b.id))).toEqual(
      [
        { id: first.id, updatedAt: 500 },
        { id: second.id, updatedAt: 500 },
        { id: foreignId, updatedAt: foreign.updated_at },
        { id: clearId, updatedAt: clear.updated_at },
      ].sort((a, b) => a.id.localeCompare(b.id)),
    );
    expect(full.hasMore).toBe(true);
    expect(JSON.parse(full.cursor).n).toMatch(new RegExp(`\\|${clearId}$`));
    expect(
      (await mergePulled((await erin.pull(null, 200)).pages, [])).changed,
    ).toBe(false);
    expect(await localDb.pages.toArray()).toEqual(before);

    // Without a key only clear rows are read, and nothing is sent.
    const locked = adapterOf(await signIn(fx.cloud, "erin@example.com"), null);
    expect(
      (await locked.pull(null, 200)).pages.map((p) => p.id).sort(),
    ).toEqual([first.id, clearId].sort());
    const unsent = testPage({ id: randomUUID() });
    await expect(
      locked.push({ pages: [unsent], holders: [], attachments: [] }),
    ).rejects.toThrow(noKeyPushMessage);
    await expect(
      locked.uploadBlob(testAttachment({ id: randomUUID() })),
    ).rejects.toThrow(noKeyPushMessage);
    expect(await serverRow(erin.sb, "notes", unsent.id)).toBeNull();
  });
});

describe("attachment objects", () => {
  const bucket = () => fx.alice.client.storage.from("note-attachments");
  const bytesOf = async (blob: Blob | null) =>
    new Uint8Array(await blob!.arrayBuffer());

  test("bytes are sealed on the server, each replacement lies at its own object, and both devices read them", async () => {
    const first = new TextEncoder().encode(secret("첫바이트"));
    const second = new TextEncoder().encode(secret("둘째바이트"));
    const record = testAttachment({
      id: randomUUID(),
      blob: new Blob([first]),
    });
    const path = await alice.uploadBlob(record);
    expect(path).toBe(`${fx.alice.user.id}/${record.id}.blob`);
    expect((await bytesOf((await bucket().download(path)).data)).length).toBe(
      first.length + 28,
    );

    const replaced = await alice.uploadBlob({
      ...record,
      blob: new Blob([second]),
      bytesRev: 1_700_000_000_000,
    });
    expect(replaced).toBe(`${fx.alice.user.id}/${record.id}.loyw3v28.blob`);
    expect(await aliceOther.downloadBlob(path)).toEqual(first);
    expect(await aliceOther.downloadBlob(replaced)).toEqual(second);
  });

  test("objects stored before the seal named their path still open, each under the context of its form", async () => {
    const id = randomUUID();
    const bytes = new TextEncoder().encode(secret("예전에 올린 파일"));
    for (const [path, context] of [
      [`${fx.alice.user.id}/${id}.loyw3v28.file`, `attachment-file:${id}`],
      [`${fx.alice.user.id}/${id}.loyw3v28`, `attachment:${id}`],
    ] as const) {
      await bucket().upload(path, await sealBytes(bytes, key, context));
      expect(await aliceOther.downloadBlob(path)).toEqual(bytes);
    }
  });

  test("an object the server put or replaced in clear, one sealed for another attachment, a missing or foreign one all fail; nothing is read without the key; a record without bytes is not uploaded", async () => {
    const path = `${fx.alice.user.id}/${randomUUID()}`;
    await bucket().upload(path, new Uint8Array([1, 2, 3]));
    await expect(alice.downloadBlob(path)).rejects.toThrow(
      `첨부 내려받기 실패: ${unopenedObjectText}`,
    );
    const real = testAttachment({
      id: randomUUID(),
      blob: new Blob([new TextEncoder().encode("진짜 파일")]),
    });
    const realPath = await alice.uploadBlob(real);
    const other = await alice.uploadBlob(
      testAttachment({ id: randomUUID(), blob: new Blob([new Uint8Array(4)]) }),
    );
    const sealedElsewhere = await bytesOf(
      (await bucket().download(other)).data,
    );
    for (const forged of [
      new TextEncoder().encode("<script>서버가 넣은 것</script>"),
      sealedElsewhere,
    ]) {
      await bucket().upload(realPath, forged, { upsert: true });
      await expect(alice.downloadBlob(realPath)).rejects.toThrow(
        unopenedObjectText,
      );
    }
    const keyless = adapterOf(fx.alice, null);
    await expect(keyless.downloadBlob(other)).rejects.toThrow(
      noKeyDownloadMessage,
    );
    await expect(
      alice.downloadBlob(`${fx.alice.user.id}/${randomUUID()}`),
    ).rejects.toThrow(/^첨부 내려받기 실패: ./);
    await expect(bob.downloadBlob(path)).rejects.toThrow(
      /^첨부 내려받기 실패: /,
    );
    await expect(
      alice.uploadBlob(testAttachment({ blob: null })),
    ).rejects.toThrow("올릴 바이트가 없습니다");
  });

  test("a download answered with neither bytes nor an error text fails in the system's words", async () => {
    // The local cloud always answers one or the other; a backend that does not is stood in for.
    const client = new Proxy(fx.alice.client, {
      get(target, name) {
        if (name === "storage")
          return {
            from: () => ({
              download: async () => ({ data: null, error: null }),
            }),
          };
        return Reflect.get(target, name, target) as unknown;
      },
    });
    const silent = adapterOf({ ...fx.alice, client }, key);
    await expect(
      silent.downloadBlob(`${fx.alice.user.id}/${randomUUID()}`),
    ).rejects.toThrow(`첨부 내려받기 실패: ${emptyAnswerText}`);
  });
});

describe("change feed", () => {
  const joined = (adapter: CloudAdapter, count: number) =>
    vi.waitFor(
      () =>
        expect(
          adapter.sb.getChannels().filter((c) => c.state === "joined"),
        ).toHaveLength(count),
      { timeout: 5_000 },
    );

  test("the user's other device's inserts, updates and deletes reach the subscriber for every table; another user's never do", async () => {
    const heard: ChangeMessage[] = [];
    const stop = alice.subscribe((message) => heard.push(message));
    await joined(alice, 1);

    const holder = testHolder({ id: randomUUID(), name: secret("피드") });
    const page = testPage({ id: randomUUID() });
    const attachment = testAttachment({ id: randomUUID() });
    const batch = {
      holders: [holder],
      pages: [page],
      attachments: [attachment],
    };
    await bob.push({
      holders: [testHolder({ id: randomUUID() })],
      pages: [testPage({ id: randomUUID() })],
      attachments: [],
    });
    await aliceOther.push(batch);
    await aliceOther.push({
      holders: [{ ...holder, updatedAt: 200 }],
      pages: [{ ...page, updatedAt: 200 }],
      attachments: [{ ...attachment, updatedAt: 200 }],
    });
    for (const [table, id] of [
      ["notebooks", holder.id],
      ["notes", page.id],
      ["attachments", attachment.id],
    ] as const)
      expect(
        (await aliceOther.sb.from(table).delete().eq("id", id)).error,
      ).toBeNull();

    const expected = ["notebooks", "notes", "attachments"].flatMap((table) =>
      ["INSERT", "UPDATE", "DELETE"].map((event) => `${table} ${event}`),
    );
    await vi.waitFor(
      () =>
        expect(heard.map((m) => `${m.table} ${m.eventType}`).sort()).toEqual(
          expected.sort(),
        ),
      { timeout: 5_000 },
    );
    stop();
  });

  test("every subscription is a channel of its own, and ending one leaves the other", async () => {
    const first = alice.subscribe(() => {});
    const second = alice.subscribe(() => {});
    const topics = alice.sb.getChannels().map((c) => c.topic);
    expect(new Set(topics).size).toBe(2);
    expect(
      topics.every((t) => t.startsWith(`realtime:tavrel:${fx.alice.user.id}:`)),
    ).toBe(true);
    first();
    await vi.waitFor(() =>
      expect(alice.sb.getChannels().map((c) => c.topic)).toEqual([topics[1]]),
    );
    second();
  });
});

describe("reminder rows", () => {
  const reminder = (id: string, at: number, targets: string, body = "") => ({
    type: "reminder",
    attrs: {
      id,
      at: new Date(at).toISOString(),
      title: "약속 제목",
      body,
      targets,
    },
  });
  const pageWith = (id: string, ...nodes: DocNode[]) =>
    testPage({ id, content: { type: "doc", content: nodes } });
  const rowsOf = async (noteId: string) =>
    (
      await fx.alice.client
        .from("reminders")
        .select("*")
        .eq("note_id", noteId)
        .order("id")
    ).data ?? [];

  test("only future remote reminders of live pages are kept, with the text sealed", async () => {
    const soon = Date.now() + 3_600_000;
    const body = secret("알림본문");
    const odd = 'r,"odd)';
    const page = pageWith(
      randomUUID(),
      reminder("r-email", soon, "app,email", body),
      reminder(odd, soon, "sms"),
      reminder("r-app", soon, "app"),
      reminder("r-past", Date.now() - 1_000, "sms"),
    );
    const other = pageWith(randomUUID(), reminder("r-other", soon, "kakao"));
    const push = (...pages: PageRecord[]) =>
      alice.push({ pages, holders: [], attachments: [] });
    const ids = async (page: PageRecord) =>
      (await rowsOf(page.id)).map((row) => row.id);

    await push(page, other);
    const rows = await rowsOf(page.id);
    expect(rows).toMatchObject([
      { id: odd, targets: ["sms"] },
      {
        id: "r-email",
        note_id: page.id,
        targets: ["email"],
        title: "약속 제목",
      },
    ]);
    expect(await openJson(rows[1]!.enc, key, "reminder:r-email")).toEqual({
      body,
    });
    expect(await ids(other)).toEqual(["r-other"]);

    // Pushed again, a page keeps its rows; one in the trash or locked (an empty body) loses them.
    await push(page, { ...other, deletedAt: 5 });
    expect(await ids(page)).toEqual([odd, "r-email"]);
    expect(await ids(other)).toEqual([]);
    await push({ ...page, content: emptyDoc() });
    expect(await ids(page)).toEqual([]);
  });

  test("a reminder id held by two pages of one batch is pushed once, for the later page", async () => {
    const [first, copy] = [randomUUID(), randomUUID()];
    const shared = reminder("r-copied", Date.now() + 60_000, "email");
    await alice.push({
      pages: [pageWith(first, shared), pageWith(copy, shared)],
      holders: [],
      attachments: [],
    });
    expect((await rowsOf(copy)).map((row) => row.id)).toEqual(["r-copied"]);
    expect(await rowsOf(first)).toEqual([]);
  });

  test("a server without the table is given up on once, and asked no more", async () => {
    const { adapter, asked } = watchedAdapter({ reminders: "reminders_gone" });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const page = pageWith(
      randomUUID(),
      reminder("r-gone", Date.now() + 60_000, "email"),
    );
    await adapter.push({ pages: [page], holders: [], attachments: [] });
    await adapter.push({ pages: [page], holders: [], attachments: [] });
    expect(adapter.remindersMissing).toBe(true);
    expect(asked).toEqual(["notes", "reminders", "notes"]);
    expect(warn.mock.calls).toEqual([
      [
        "[Tavrel] reminders 표가 없습니다 — supabase/schema.sql 을 올리면 켜집니다",
      ],
    ]);
    warn.mockRestore();
  });
});

describe("key row", () => {
  const wrap = {
    v: 1,
    salt: "c2FsdA",
    iv: "aXY",
    ct: "Y3Q",
    iter: 1,
  } as unknown as PassphraseWrap;

  test("an account without a row reads as null; a save writes epoch 1 for none and keeps the proof; an odd master wrap reads as null", async () => {
    const dave = adapterOf(await signIn(fx.cloud, "dave@example.com"), null);
    expect(await dave.fetchWrappedKeys()).toBeNull();
    await dave.saveWrappedKeys({
      byPass: wrap,
      byRecovery: null,
      byMaster: null,
      epoch: null,
    });
    expect(await dave.fetchWrappedKeys()).toEqual({
      byPass: wrap,
      byRecovery: null,
      byMaster: null,
      epoch: 1,
      proof: null,
    });
    await dave.saveWrappedKeys({
      byPass: wrap,
      byRecovery: null,
      byMaster: null,
      epoch: 2,
      proof: "v1.proof.sealed",
    });
    expect(await dave.fetchWrappedKeys()).toMatchObject({
      byPass: wrap,
      epoch: 2,
      proof: "v1.proof.sealed",
    });
    await dave.sb
      .from("user_keys")
      .update({ by_master: { v: 1, alg: "other", ct: "x" }, epoch: null })
      .eq("user_id", dave.userId);
    expect(await dave.fetchWrappedKeys()).toMatchObject({
      byMaster: null,
      epoch: null,
    });
  });

  test("a row of another user is neither read nor written", async () => {
    const posing = new CloudAdapter(fx.bob.client, fx.alice.user.id);
    await expect(
      posing.saveWrappedKeys({
        byPass: wrap,
        byRecovery: null,
        byMaster: null,
        epoch: 2,
      }),
    ).rejects.toThrow(/^열쇠 저장 실패: ./);
    expect(await posing.fetchWrappedKeys()).toBeNull();
  });
});

test("no sealed text reaches the server's files in clear, while a clear row planted there is seen", () => {
  expect(findPlaintext(fx.cloud.dataDir, secrets)).toEqual([]);
  expect(
    findPlaintext(fx.cloud.dataDir, ["서버가 심은 제목"]).length,
  ).toBeGreaterThan(0);
});
