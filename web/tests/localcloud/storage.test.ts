// The local cloud's object storage: ownership, size limits and paths, through the published client and raw requests.
import { request } from "node:http";
import { readdirSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, test } from "vitest";
import { localCloudForFile } from "./fixture";
import { type SignedIn } from "./server";

const fx = localCloudForFile({ users: true });

const bucket = (who: SignedIn) => who.client.storage.from("note-attachments");
const bytesOf = async (blob: Blob | null) =>
  new Uint8Array(await blob!.arrayBuffer());

/** A request whose path goes out exactly as written (fetch would tidy "..", which is the point). */
function rawRequest(
  method: string,
  path: string,
  token: string,
  body?: Buffer,
) {
  const url = new URL(fx.cloud.url);
  return new Promise<{ status: number; body: string }>((resolve, reject) => {
    const req = request(
      {
        host: url.hostname,
        port: url.port,
        method,
        path,
        headers: {
          apikey: fx.cloud.anonKey,
          authorization: `Bearer ${token}`,
          "content-type": "application/octet-stream",
        },
      },
      (res) => {
        let text = "";
        res.on("data", (c: Buffer) => (text += c.toString()));
        res.on("end", () => resolve({ status: res.statusCode!, body: text }));
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

describe("objects", () => {
  test("upload as raw bytes or as a form, replace, and download", async () => {
    const path = `${fx.alice.user.id}/${crypto.randomUUID()}`;
    const first = new Uint8Array([1, 2, 3, 0, 255]);
    const up = await bucket(fx.alice).upload(path, first, {
      contentType: "application/octet-stream",
      upsert: true,
    });
    expect(up.error).toBeNull();
    expect(up.data?.path).toBe(path);
    expect(await bytesOf((await bucket(fx.alice).download(path)).data)).toEqual(
      first,
    );

    const second = new Blob([new Uint8Array([9, 8, 7])], { type: "image/png" });
    expect(
      (await bucket(fx.alice).upload(path, second, { upsert: true })).error,
    ).toBeNull();
    const down = await bucket(fx.alice).download(path);
    expect(await bytesOf(down.data)).toEqual(new Uint8Array([9, 8, 7]));
    expect(down.data!.type).toBe("image/png");
    const head = await fetch(
      `${fx.cloud.url}/storage/v1/object/note-attachments/${path}`,
      {
        method: "HEAD",
        headers: {
          apikey: fx.cloud.anonKey,
          authorization: `Bearer ${fx.alice.session.access_token}`,
        },
      },
    );
    expect(head.status).toBe(200);
    expect(head.headers.get("content-length")).toBe("3");

    const noReplace = await bucket(fx.alice).upload(path, first, {
      upsert: false,
    });
    expect(noReplace.error).not.toBeNull();
  });

  test("a 25 MiB object plus its 28 sealing bytes goes round; one byte more is refused", async () => {
    const size = 25 * 1024 * 1024 + 28;
    const big = new Uint8Array(size);
    for (let i = 0; i < size; i += 4096) big[i] = (i / 4096) & 0xff;
    const path = `${fx.alice.user.id}/big.bin`;
    expect(
      (
        await bucket(fx.alice).upload(path, big, {
          contentType: "application/octet-stream",
          upsert: true,
        })
      ).error,
    ).toBeNull();
    const back = await bytesOf((await bucket(fx.alice).download(path)).data);
    expect(back.length).toBe(size);
    expect(Buffer.compare(Buffer.from(back), Buffer.from(big))).toBe(0);

    const tooBig = await bucket(fx.alice).upload(
      `${fx.alice.user.id}/too-big.bin`,
      new Uint8Array(size + 1),
      { upsert: true },
    );
    expect(tooBig.error).not.toBeNull();
    expect(
      (await bucket(fx.alice).download(`${fx.alice.user.id}/too-big.bin`))
        .error,
    ).not.toBeNull();
  });

  test("objects belong to the user named by their first folder", async () => {
    const path = `${fx.alice.user.id}/private.bin`;
    await bucket(fx.alice).upload(path, new Uint8Array([42]), { upsert: true });
    expect((await bucket(fx.bob).download(path)).error).not.toBeNull();
    expect(
      (await bucket(fx.bob).upload(path, new Uint8Array([0]), { upsert: true }))
        .error,
    ).not.toBeNull();
    expect(
      (
        await bucket(fx.bob).upload(
          `${fx.alice.user.id}-x/a.bin`,
          new Uint8Array([0]),
          { upsert: true },
        )
      ).error,
    ).not.toBeNull();
    expect(
      (
        await bucket(fx.alice).upload("loose.bin", new Uint8Array([0]), {
          upsert: true,
        })
      ).error,
    ).not.toBeNull();
    expect(await bytesOf((await bucket(fx.alice).download(path)).data)).toEqual(
      new Uint8Array([42]),
    );
  });

  test("an object and a folder cannot share a name, and a refused upload leaves nothing behind", async () => {
    const folder = `${fx.alice.user.id}/${crypto.randomUUID()}`;
    const kept = new Uint8Array([7]);
    expect(
      (await bucket(fx.alice).upload(`${folder}/kept`, kept)).error,
    ).toBeNull();
    for (const path of [folder, `${folder}/kept/inner`]) {
      const { error } = await bucket(fx.alice).upload(path, kept, {
        upsert: true,
      });
      expect(error, path).not.toBeNull();
      expect((error as { status?: number }).status, path).toBe(409);
    }
    const owned = join(
      fx.cloud.dataDir,
      "storage",
      "note-attachments",
      fx.alice.user.id,
    );
    expect(readdirSync(owned).filter((n) => n.endsWith(".part"))).toEqual([]);
    expect(readdirSync(join(owned, folder.split("/")[1]!))).toEqual(["kept"]);
    expect(
      await bytesOf((await bucket(fx.alice).download(`${folder}/kept`)).data),
    ).toEqual(kept);
  });

  test("no path leaves the bucket's folder", async () => {
    const token = fx.alice.session.access_token;
    const me = fx.alice.user.id;
    for (const path of [
      `/storage/v1/object/note-attachments/${me}/../${me}/escape.bin`,
      `/storage/v1/object/note-attachments/${me}/%2e%2e/%2e%2e/escape.bin`,
      `/storage/v1/object/note-attachments/${me}%2F..%2F..%2Fescape.bin`,
      `/storage/v1/object/note-attachments/${me}/..%5C..%5Cescape.bin`,
      `/storage/v1/object/other-bucket/${me}/escape.bin`,
    ]) {
      const res = await rawRequest("POST", path, token, Buffer.from("x"));
      expect(res.status, path).toBeGreaterThanOrEqual(400);
    }
    const storageRoot = join(fx.cloud.dataDir, "storage");
    expect(readdirSync(storageRoot)).toEqual(["note-attachments"]);
    expect(
      readdirSync(fx.cloud.dataDir).filter((n) => n.includes("escape")),
    ).toEqual([]);
  });
});
