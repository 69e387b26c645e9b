// The local cloud's tables through the published client: ownership, reads, bad input, durability.
import { describe, expect, test } from "vitest";
import { localCloudForFile } from "./fixture";
import type { SupabaseClient } from "@supabase/supabase-js";
import { makeClient, signIn, startLocalCloud, type SignedIn } from "./server";

const fx = localCloudForFile({ users: true });

const uuid = () => crypto.randomUUID();

function note<Extra extends Record<string, unknown>>(
  owner: SignedIn,
  extra?: Extra,
) {
  return {
    id: uuid(),
    user_id: owner.user.id,
    title: "제목",
    content: { type: "doc", content: [] },
    plain: "본문",
    notebook_id: null,
    pinned: false,
    favorite: true,
    sort_order: -5,
    width: "wide",
    created_at: 1_700_000_000_000,
    updated_at: 1_700_000_000_001,
    deleted_at: null,
    tombstone: false,
    ...(extra as Extra),
  };
}

type Row = { id: string; server_rev: string; [k: string]: unknown };

/** Reads a table the way the sync pull does: keyset pages by (server_rev, id). */
async function pullAll(
  client: SupabaseClient,
  table: string,
  userId: string,
  limit: number,
) {
  const rows: Row[] = [];
  let pos: { rev: string; id: string } | null = null;
  for (;;) {
    let q = client.from(table).select("*").eq("user_id", userId);
    if (pos)
      q = q.or(
        `server_rev.gt.${pos.rev},and(server_rev.eq.${pos.rev},id.gt.${pos.id})`,
      );
    const { data, error } = await q
      .order("server_rev", { ascending: true })
      .order("id", { ascending: true })
      .limit(limit);
    expect(error).toBeNull();
    rows.push(...(data as Row[]));
    if (data!.length < limit) return rows;
    const last = data![data!.length - 1] as Row;
    pos = { rev: last.server_rev, id: last.id };
  }
}

describe("reads and writes", () => {
  test("keyset pages return every row once, in revision order, with revisions that sort as text", async () => {
    const rows = Array.from({ length: 25 }, () => note(fx.alice));
    expect(
      (await fx.alice.client.from("notes").upsert(rows, { onConflict: "id" }))
        .error,
    ).toBeNull();
    const pulled = await pullAll(
      fx.alice.client,
      "notes",
      fx.alice.user.id,
      10,
    );
    expect(pulled.map((r) => r.id).sort()).toEqual(
      rows.map((r) => r.id).sort(),
    );
    const revs = pulled.map((r) => r.server_rev);
    for (let i = 1; i < revs.length; i++) {
      expect(revs[i]! > revs[i - 1]!).toBe(true);
      expect(Date.parse(revs[i]!)).toBeGreaterThanOrEqual(
        Date.parse(revs[i - 1]!),
      );
    }
    expect(pulled[0]).toMatchObject({
      title: "제목",
      content: { type: "doc" },
      favorite: true,
      sort_order: -5,
      tombstone: false,
    });

    // The rewound position: a millisecond "Z" text, inclusive, compares by time.
    const middle = revs[12]!;
    const rewound = new Date(Date.parse(middle)).toISOString();
    const { data } = await fx.alice.client
      .from("notes")
      .select("id")
      .eq("user_id", fx.alice.user.id)
      .gte("server_rev", rewound);
    expect(data!.length).toBeGreaterThanOrEqual(13);
  });

  test("an upsert changes only the columns sent, and every write moves server_rev later", async () => {
    const row = note(fx.alice, {
      lock: { body: "x", byNote: "n" },
      share: { slug: "s" },
    });
    await fx.alice.client.from("notes").upsert([row], { onConflict: "id" });
    const readRow = async () =>
      (
        await fx.alice.client
          .from("notes")
          .select("*")
          .eq("id", row.id)
          .maybeSingle()
      ).data as Row;
    const before = await readRow();

    // A sealed row leaves lock and share out of the request: they must stay as they were.
    const sealed = {
      id: row.id,
      user_id: fx.alice.user.id,
      title: "",
      plain: "",
      enc: "sealed",
      updated_at: 9,
    };
    expect(
      (
        await fx.alice.client
          .from("notes")
          .upsert([sealed], { onConflict: "id" })
      ).error,
    ).toBeNull();
    const after = await readRow();
    expect(after).toMatchObject({
      title: "",
      enc: "sealed",
      updated_at: 9,
      lock: row.lock,
      share: row.share,
      width: "wide",
    });
    expect(after.server_rev > before.server_rev).toBe(true);

    // Rows of one batch with different keys: the client fills absent keys with null.
    const other = note(fx.alice);
    await fx.alice.client.from("notes").upsert([other], { onConflict: "id" });
    await fx.alice.client.from("notes").upsert(
      [
        { id: row.id, user_id: fx.alice.user.id, title: "a" },
        { id: other.id, user_id: fx.alice.user.id, plain: "b" },
      ],
      { onConflict: "id" },
    );
    const { data } = await fx.alice.client
      .from("notes")
      .select("id,title,plain")
      .in("id", [row.id, other.id])
      .order("title");
    expect(data).toEqual(
      expect.arrayContaining([
        { id: row.id, title: "a", plain: null },
        { id: other.id, title: null, plain: "b" },
      ]),
    );
  });

  test("an update that changes a row's key answers the row under its new key", async () => {
    const row = note(fx.alice);
    await fx.alice.client.from("notes").insert(row);
    const moved = uuid();
    const { data, error } = await fx.alice.client
      .from("notes")
      .update({ id: moved, title: "옮김" })
      .eq("id", row.id)
      .select("id,title");
    expect(error).toBeNull();
    expect(data).toEqual([{ id: moved, title: "옮김" }]);
  });

  test("the key row: at most one per user, read with maybeSingle", async () => {
    const keys = fx.alice.client.from("user_keys");
    expect(
      (await keys.select("*").eq("user_id", fx.alice.user.id).maybeSingle())
        .data,
    ).toBeNull();
    for (const epoch of [1, 2]) {
      const res = await keys.upsert(
        {
          user_id: fx.alice.user.id,
          by_pass: { v: epoch },
          by_recovery: null,
          by_master: null,
          epoch,
          created_at: 1,
          updated_at: 1,
        },
        { onConflict: "user_id" },
      );
      expect(res.error).toBeNull();
    }
    const { data, error } = await keys
      .select("*")
      .eq("user_id", fx.alice.user.id)
      .maybeSingle();
    expect(error).toBeNull();
    expect(data).toMatchObject({ by_pass: { v: 2 }, epoch: 2 });

    const many = await fx.alice.client
      .from("notes")
      .select("*")
      .eq("user_id", fx.alice.user.id)
      .maybeSingle();
    expect(many.error?.code).toBe("PGRST116");
    const single = await fx.alice.client
      .from("notes")
      .select("*")
      .eq("id", uuid())
      .single();
    expect(single.error?.code).toBe("PGRST116");
  });

  test("reminder rows are deleted by note with a kept list", async () => {
    const [n1, n2] = [uuid(), uuid()];
    const rows = [
      { id: "r1", note_id: n1 },
      { id: "r2", note_id: n1 },
      { id: "r3", note_id: n1 },
      { id: "r4", note_id: n2 },
    ].map((r) => ({
      ...r,
      user_id: fx.alice.user.id,
      remind_at: "2030-01-01T00:00:00.000Z",
      targets: ["email"],
      title: "t",
      enc: null,
    }));
    expect(
      (
        await fx.alice.client
          .from("reminders")
          .upsert(rows, { onConflict: "id" })
      ).error,
    ).toBeNull();
    const del = await fx.alice.client
      .from("reminders")
      .delete()
      .in("note_id", [n1])
      .not("id", "in", '("r2")');
    expect(del.error).toBeNull();
    const { data } = await fx.alice.client
      .from("reminders")
      .select("id,remind_at")
      .order("id");
    expect(data).toEqual([
      { id: "r2", remind_at: "2030-01-01T00:00:00.000000+00:00" },
      { id: "r4", remind_at: "2030-01-01T00:00:00.000000+00:00" },
    ]);
  });
});

describe("ownership", () => {
  test("one user neither sees nor changes another's rows", async () => {
    const mine = note(fx.alice);
    await fx.alice.client.from("notes").upsert([mine], { onConflict: "id" });

    expect((await fx.bob.client.from("notes").select("*")).data).toEqual([]);
    expect(
      (
        await fx.bob.client
          .from("notes")
          .select("*")
          .eq("user_id", fx.alice.user.id)
      ).data,
    ).toEqual([]);
    const writeAsAlice = await fx.bob.client
      .from("notes")
      .upsert([{ ...note(fx.bob), user_id: fx.alice.user.id }], {
        onConflict: "id",
      });
    expect(writeAsAlice.error?.code).toBe("42501");
    const takeOver = await fx.bob.client
      .from("notes")
      .upsert([{ ...mine, user_id: fx.bob.user.id, title: "mine now" }], {
        onConflict: "id",
      });
    expect(takeOver.error?.code).toBe("42501");
    await fx.bob.client.from("notes").delete().eq("id", mine.id);
    await fx.bob.client
      .from("notes")
      .update({ title: "changed" })
      .eq("id", mine.id);

    const { data } = await fx.alice.client
      .from("notes")
      .select("title,user_id")
      .eq("id", mine.id)
      .single();
    expect(data).toEqual({ title: mine.title, user_id: fx.alice.user.id });
  });

  test("the anonymous key alone reads and writes nothing", async () => {
    const anon = makeClient(fx.cloud);
    const read = await anon.from("notes").select("*");
    expect(read.status).toBe(401);
    expect(read.data).toBeNull();
    const write = await anon
      .from("notes")
      .upsert([note(fx.alice)], { onConflict: "id" });
    expect(write.status).toBe(401);
  });
});

describe("read features", () => {
  test("reads carry Content-Range, with the exact count when asked", async () => {
    const owner = await signIn(fx.cloud, "ranges@example.com");
    const rows = Array.from({ length: 5 }, () => note(owner));
    await owner.client.from("notes").insert(rows);
    const notes = () => owner.client.from("notes");
    const raw = (
      query: string,
      headers: Record<string, string> = {},
      method = "GET",
    ) =>
      fetch(`${fx.cloud.url}/rest/v1/notes?${query}`, {
        method,
        headers: {
          apikey: fx.cloud.anonKey,
          authorization: `Bearer ${owner.session.access_token}`,
          ...headers,
        },
      });
    const cases: [string, Record<string, string>, number, string][] = [
      ["select=id", {}, 200, "0-4/*"],
      ["select=id&limit=2&offset=1", {}, 200, "1-2/*"],
      ["select=id&limit=2&offset=1", { prefer: "count=exact" }, 206, "1-2/5"],
      ["select=id", { prefer: "count=exact" }, 200, "0-4/5"],
      ["select=id&title=eq.none", { prefer: "count=exact" }, 200, "*/0"],
      ["select=id&offset=5", { prefer: "count=exact" }, 206, "*/5"],
      ["select=id&offset=6", { prefer: "count=exact" }, 416, ""],
    ];
    for (const [query, headers, status, range] of cases) {
      const res = await raw(query, headers);
      expect(res.status, query).toBe(status);
      if (range) expect(res.headers.get("content-range"), query).toBe(range);
    }
    const { count, error } = await notes().select("*", {
      count: "exact",
      head: true,
    });
    expect({ count, error }).toEqual({ count: 5, error: null });
    const full = await raw("select=*");
    const head = await raw("select=*", {}, "HEAD");
    expect(head.headers.get("content-length")).toBe(
      String(Buffer.byteLength(await full.text())),
    );
  });

  test("what is not offered is refused, not answered in part", async () => {
    const notes = () => fx.alice.client.from("notes");
    const embedded = await notes().select("*, notebooks(*)");
    expect(embedded.status).toBe(400);
    expect(embedded.error?.code).toBe("PGRST200");
    const csv = await notes().select("id").csv();
    expect(csv.status).toBe(406);
    expect(csv.error?.code).toBe("PGRST107");
  });

  test("array and JSON filters compare values, written as the hosted database reads them", async () => {
    const owner = await signIn(fx.cloud, "literals@example.com");
    const tagged = note(owner, {
      tags: ["a", "b,c"],
      content: { type: "doc", attrs: { n: 1 } },
    });
    await owner.client.from("notes").insert([tagged, note(owner)]);
    const ids = async (column: string, value: string) => {
      const { data, error } = await owner.client
        .from("notes")
        .select("id")
        .eq(column, value);
      return error ? error.code : data.map((r) => r.id);
    };
    const cases: [string, string, string | string[]][] = [
      ["tags", '{a,"b,c"}', [tagged.id]],
      ["tags", ' { a , "b,c" } ', [tagged.id]],
      ["tags", "{a}", []],
      // JSON is no array literal: refused as the hosted database refuses it.
      ["tags", '["a","b,c"]', "22P02"],
      ["content", '{"attrs": {"n": 1}, "type": "doc"}', [tagged.id]],
      ["content", "{type:doc}", "22P02"],
    ];
    for (const [column, value, expected] of cases)
      expect(await ids(column, value), `${column}=eq.${value}`).toEqual(
        expected,
      );
  });
});

describe("bad input", () => {
  test("each is a clear error and writes nothing", async () => {
    const id = uuid();
    const row = note(fx.alice, { id });
    type Outcome = { status: number; code?: string };
    const post = (body: string) => async (): Promise<Outcome> => {
      const r = await fetch(`${fx.cloud.url}/rest/v1/notes`, {
        method: "POST",
        headers: {
          apikey: fx.cloud.anonKey,
          authorization: `Bearer ${fx.alice.session.access_token}`,
          "content-type": "application/json",
          prefer: "resolution=merge-duplicates",
        },
        body,
      });
      return { status: r.status, code: (await r.json()).code };
    };
    const upsert = (rows: object[]) => async (): Promise<Outcome> => {
      const r = await fx.alice.client
        .from("notes")
        .upsert(rows, { onConflict: "id" });
      return { status: r.status, code: r.error?.code };
    };
    const deep = `[{"id":"${id}","content":${"[".repeat(100_000)}${"]".repeat(100_000)}}]`;
    const huge = JSON.stringify([
      { ...row, plain: "x".repeat(33 * 1024 * 1024) },
    ]);
    const cases: [string, () => Promise<Outcome>, number, string][] = [
      ["malformed JSON", post('[{"id":'), 400, "PGRST102"],
      ["nesting too deep", post(deep), 400, "PGRST102"],
      ["oversized body", post(huge), 413, "PGRST413"],
      ["unknown column", upsert([{ ...row, colour: "red" }]), 400, "PGRST204"],
      ["wrong type", upsert([{ ...row, pinned: "yes" }]), 400, "22P02"],
      ["one key twice in a batch", upsert([row, row]), 400, "21000"],
      [
        "a second bad row rolls back the first",
        upsert([row, { ...note(fx.alice), id: "x" }]),
        400,
        "22P02",
      ],
      ["NUL in text", upsert([{ ...row, title: "a\u0000b" }]), 400, "22P05"],
      [
        "NUL in JSON",
        upsert([{ ...row, content: { t: ["\u0000"] } }]),
        400,
        "22P05",
      ],
      [
        "NUL in a text list",
        upsert([{ ...row, tags: ["\u0000"] }]),
        400,
        "22P05",
      ],
      [
        "an epoch past 32 bits",
        async () => {
          const r = await fx.alice.client
            .from("user_keys")
            .upsert({ user_id: fx.alice.user.id, epoch: 2 ** 31 });
          return { status: r.status, code: r.error?.code };
        },
        400,
        "22003",
      ],
      [
        "an integer past 64 bits",
        async () => {
          const r = await fetch(`${fx.cloud.url}/rest/v1/user_keys`, {
            method: "POST",
            headers: {
              apikey: fx.cloud.anonKey,
              authorization: `Bearer ${fx.alice.session.access_token}`,
              "content-type": "application/json",
            },
            body: `{"user_id":"${fx.alice.user.id}","epoch":1180591620717411303424}`,
          });
          return { status: r.status, code: (await r.json()).code };
        },
        400,
        "22003",
      ],
      ...(
        [
          ["NUL in a filter value", "title=eq.a%00b", "22P05"],
          ["invalid UTF-8 in a filter value", "title=eq.a%FFb", "22021"],
          ["NUL in a listed filter value", "title=in.(a,b%00)", "22P05"],
          [
            "invalid UTF-8 in a logic filter",
            "or=(title.eq.%C0%AF,id.eq.x)",
            "22021",
          ],
        ] as const
      ).map(
        ([name, query, code]): [
          string,
          () => Promise<Outcome>,
          number,
          string,
        ] => [
          name,
          async () => {
            const r = await fetch(
              `${fx.cloud.url}/rest/v1/notes?select=id&${query}`,
              {
                headers: {
                  apikey: fx.cloud.anonKey,
                  authorization: `Bearer ${fx.alice.session.access_token}`,
                },
              },
            );
            return { status: r.status, code: (await r.json()).code };
          },
          400,
          code,
        ],
      ),
      [
        "bad filter",
        async () => {
          const r = await fx.alice.client
            .from("notes")
            .select("*")
            .or("id.eq.(");
          return { status: r.status, code: r.error?.code };
        },
        400,
        "PGRST100",
      ],
    ];
    for (const [name, run, status, code] of cases) {
      expect(await run(), name).toEqual({ status, code });
      const { data } = await fx.alice.client
        .from("notes")
        .select("id")
        .eq("id", id);
      expect(data, name).toEqual([]);
    }
  });

  test("an update or delete without a filter is refused and changes nothing", async () => {
    const row = note(fx.alice);
    await fx.alice.client.from("notes").insert(row);
    const notes = () => fx.alice.client.from("notes");
    for (const [name, run] of [
      ["update", () => notes().update({ title: "모두" })],
      ["delete", () => notes().delete()],
    ] as const) {
      const { status, error } = await run();
      expect({ status, code: error?.code }, name).toEqual({
        status: 400,
        code: "21000",
      });
    }
    const { data } = await notes().select("title").eq("id", row.id);
    expect(data).toEqual([{ title: row.title }]);
  });

  test("a missing table answers the code the adapter looks for", async () => {
    const { error } = await fx.alice.client.from("no_such_table").select("*");
    expect(error?.code).toBe("PGRST205");
  });

  test("an error quoting a name with a NUL byte quotes all of it", async () => {
    const res = await fetch(
      `${fx.cloud.url}/rest/v1/notes?select=id&ti%00tle=eq.x`,
      {
        headers: {
          apikey: fx.cloud.anonKey,
          authorization: `Bearer ${fx.alice.session.access_token}`,
        },
      },
    );
    expect(res.status).toBe(400);
    expect((await res.json()).message).toBe(
      "column notes.ti\u0000tle does not exist",
    );
  });
});

describe("durability", () => {
  test("an answered write survives kill -9, and later revisions stay later", async () => {
    const own = await startLocalCloud();
    try {
      const user = await signIn(own, "durable@example.com");
      const row = note(user);
      expect(
        (await user.client.from("notes").upsert([row], { onConflict: "id" }))
          .error,
      ).toBeNull();
      const { data: first } = await user.client
        .from("notes")
        .select("server_rev")
        .eq("id", row.id)
        .single();
      await own.kill();

      const again = await startLocalCloud({ dataDir: own.dataDir });
      try {
        expect(again.anonKey).toBe(own.anonKey);
        const client = makeClient(again);
        await client.auth.setSession({
          access_token: user.session.access_token,
          refresh_token: user.session.refresh_token,
        });
        const { data } = await client
          .from("notes")
          .select("id,title,server_rev")
          .eq("id", row.id)
          .single();
        expect(data).toEqual({
          id: row.id,
          title: row.title,
          server_rev: first!.server_rev,
        });
        await client
          .from("notes")
          .upsert([{ id: row.id, user_id: user.user.id, title: "later" }], {
            onConflict: "id",
          });
        const { data: later } = await client
          .from("notes")
          .select("server_rev")
          .eq("id", row.id)
          .single();
        expect(later!.server_rev > first!.server_rev).toBe(true);
      } finally {
        await again.stop();
      }
    } finally {
      await own.dispose();
    }
  });
});
