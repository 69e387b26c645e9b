// Sign-in and sessions of the local cloud through the published client.
import { execFileSync } from "node:child_process";
import {
  chmodSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  rmSync,
  statSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, test } from "vitest";
import { localCloudForFile } from "./fixture";
import { probe } from "./probe";
import {
  answerSignInPage,
  localCloudBinary,
  loopbackRedirect,
  makeClient,
  signIn,
  startLocalCloud,
} from "./server";

const fx = localCloudForFile({ args: ["--providers", "google"] });

async function authorizeUrl(
  client = makeClient(fx.cloud),
  redirectTo = loopbackRedirect,
) {
  const { data, error } = await client.auth.signInWithOAuth({
    provider: "google",
    options: { redirectTo, skipBrowserRedirect: true },
  });
  expect(error).toBeNull();
  return { client, url: data.url! };
}

describe("sign-in", () => {
  test("settings name the switched-on providers", async () => {
    const res = await fetch(`${fx.cloud.url}/auth/v1/settings`, {
      headers: { apikey: fx.cloud.anonKey },
    });
    expect(res.status).toBe(200);
    const body = await res.json();
    expect(body.external.google).toBe(true);
    expect(body.external.apple).toBe(false);
    const noKey = await fetch(`${fx.cloud.url}/auth/v1/settings`);
    expect(noKey.status).toBe(401);
  });

  test("the PKCE road signs a user in, and the same email is the same user", async () => {
    const first = await signIn(fx.cloud, "Mina@Example.com", " 민아 ");
    expect(first.user.email).toBe("mina@example.com");
    expect(first.user.user_metadata).toMatchObject({
      full_name: "민아",
      name: "민아",
    });
    expect(first.session.refresh_token).toBeTruthy();
    const { data } = await first.client.auth.getUser();
    expect(data.user?.id).toBe(first.user.id);
    const again = await signIn(fx.cloud, "mina@example.com", "민아");
    expect(again.user.id).toBe(first.user.id);
    expect(again.session.access_token).not.toBe(first.session.access_token);
  });

  test("a code works once, only with its own verifier, and a refusal comes back as error_description", async () => {
    const { url } = await authorizeUrl();
    const location = await answerSignInPage(url, { email: "code@example.com" });
    expect(location.startsWith(`${loopbackRedirect}?code=`)).toBe(true);
    const code = new URL(location).searchParams.get("code")!;

    // Another client holds another verifier: the exchange fails and spends the code.
    const stranger = makeClient(fx.cloud);
    await authorizeUrl(stranger);
    const wrong = await stranger.auth.exchangeCodeForSession(code);
    expect(wrong.error?.message).toMatch(/code verifier/);

    const { client, url: url2 } = await authorizeUrl();
    const code2 = new URL(
      await answerSignInPage(url2, { email: "code@example.com" }),
    ).searchParams.get("code")!;
    expect((await client.auth.exchangeCodeForSession(code2)).error).toBeNull();
    const { client: replay } = await authorizeUrl();
    expect(
      (await replay.auth.exchangeCodeForSession(code2)).error,
    ).not.toBeNull();

    const refused = await answerSignInPage((await authorizeUrl()).url, {
      email: "x@example.com",
      decision: "deny",
    });
    expect(new URL(refused).searchParams.get("error_description")).toBeTruthy();
    expect(new URL(refused).searchParams.get("code")).toBeNull();
  });

  test("the authorize address refuses foreign redirects, switched-off providers and a missing challenge", async () => {
    const cases: [string, RegExp][] = [
      [
        `provider=google&redirect_to=${encodeURIComponent("https://evil.example/cb")}`,
        /redirect/,
      ],
      [
        `provider=apple&redirect_to=${encodeURIComponent(loopbackRedirect)}`,
        /provider is not enabled/,
      ],
      [
        `provider=google&redirect_to=${encodeURIComponent(loopbackRedirect)}`,
        /PKCE/,
      ],
    ];
    for (const [query, message] of cases) {
      const res = await fetch(
        `${fx.cloud.url}/auth/v1/authorize?${query}&code_challenge_method=s256`,
      );
      expect(res.status).toBe(400);
      expect((await res.json()).msg).toMatch(message);
    }
  });

  test("the sign-in form: one post per served page, from that page only, and nothing made from bad input", async () => {
    const users = () =>
      execFileSync(
        "sqlite3",
        [
          join(fx.cloud.dataDir, "localcloud.db"),
          "select count(*) from auth_users",
        ],
        { encoding: "utf8" },
      ).trim();
    const before = users();
    const served = async () => {
      const page = await fetch((await authorizeUrl()).url, {
        headers: { origin: "https://evil.example" },
      });
      expect(page.headers.get("access-control-allow-origin")).toBeNull();
      const html = await page.text();
      const field = (name: string) =>
        new RegExp(`name="${name}" value="([^"]+)"`).exec(html)?.[1] ?? "";
      return `flow=${field("flow")}&form_token=${field("form_token")}&decision=allow`;
    };
    const post = (body: string, headers: Record<string, string> = {}) =>
      fetch(`${fx.cloud.url}/auth/v1/authorize`, {
        method: "POST",
        headers: {
          "content-type": "application/x-www-form-urlencoded",
          ...headers,
        },
        body,
        redirect: "manual",
      });

    const markup = await post(
      `${await served()}&email=${encodeURIComponent('"><script>alert(1)</script>')}`,
    );
    expect(markup.status).toBe(400);
    const html = await markup.text();
    expect(html).not.toContain("<script>");
    expect(html).toContain("&lt;script&gt;");

    const cases: [string, string, Record<string, string>, number][] = [
      ["invalid UTF-8 in the email", "&email=%FF%FE@example.com", {}, 400],
      [
        "invalid UTF-8 in the name",
        "&email=n@example.com&name=%C0%AF",
        {},
        400,
      ],
      [
        "a control byte in the name",
        "&email=n@example.com&name=a%00b",
        {},
        400,
      ],
      // Control bytes in the email make no account either, as in the name.
      ...["%00", "%01", "%0B", "%7F", "%1B", "%0A"].map(
        (byte): [string, string, Record<string, string>, number] => [
          `${byte} in the email`,
          `&email=c${byte}x@example.com`,
          {},
          400,
        ],
      ),
      [
        "a post from another origin",
        "&email=o@example.com",
        { origin: "https://evil.example" },
        403,
      ],
      [
        "a post a browser marks cross-site",
        "&email=o@example.com",
        { "sec-fetch-site": "cross-site" },
        403,
      ],
      [
        "a post a browser marks same-site, from another port",
        "&email=o@example.com",
        { "sec-fetch-site": "same-site", origin: "http://127.0.0.1:1" },
        403,
      ],
      // The page sends no referrer, so a browser's own post names its origin "null".
      [
        "the page's own post from a browser",
        "&email=own@example.com",
        { "sec-fetch-site": "same-origin", origin: "null" },
        303,
      ],
    ];
    for (const [name, fields, headers, status] of cases) {
      const res = await post((await served()) + fields, headers);
      expect(res.status, name).toBe(status);
      expect(res.headers.get("access-control-allow-origin"), name).toBeNull();
    }

    // A form sent twice: the second post is refused, even after the first was.
    const form = `${await served()}&email=${encodeURIComponent("twice@example.com")}`;
    expect((await post(form)).status).toBe(303);
    const replay = await post(form);
    expect(replay.status).toBe(400);
    expect((await replay.json()).msg).toMatch(/already sent/);
    expect(
      (await post(form.replace(/form_token=[^&]*/, "form_token="))).status,
    ).toBe(400);
    // Two accounts: the browser's own post in the table and the first of the two posts.
    expect(users()).toBe(String(Number(before) + 2));

    const preflight = await fetch(`${fx.cloud.url}/auth/v1/authorize`, {
      method: "OPTIONS",
      headers: {
        origin: "https://evil.example",
        "access-control-request-method": "POST",
      },
    });
    expect(preflight.headers.get("access-control-allow-origin")).toBeNull();
  });

  test("the code never goes to the server's own address, however a browser would spell it", async () => {
    const own = new URL(fx.cloud.url);
    for (const redirectTo of [
      `http://localhost:${own.port}/rest/v1/notes`,
      `${fx.cloud.url}/auth/v1/authorize`,
      // A browser reads the leading zero away and reaches the server itself.
      `http://localhost:0${own.port}/rest/v1/notes`,
      `http://127.1:${own.port}/`,
      `http://[::1]:${own.port}/`,
      "http://localhost:0",
      "http://localhost:65536",
      "http://localhost:4294967352",
    ]) {
      const res = await fetch(
        `${fx.cloud.url}/auth/v1/authorize?provider=google&redirect_to=${encodeURIComponent(redirectTo)}` +
          `&code_challenge=${"a".repeat(42)}A&code_challenge_method=s256`,
      );
      expect(res.status, redirectTo).toBe(400);
      expect((await res.json()).msg, redirectTo).toMatch(/redirect_to/);
    }
    // The same request to an address of its own is served the page.
    const allowed = await fetch(
      `${fx.cloud.url}/auth/v1/authorize?provider=google&redirect_to=${encodeURIComponent(loopbackRedirect)}` +
        `&code_challenge=${"a".repeat(42)}A&code_challenge_method=s256`,
    );
    expect(allowed.status).toBe(200);
  });

  test("the page and its form are served under this machine's own names only, not a name made to lead here", async () => {
    const { port } = new URL(fx.cloud.url);
    const { url } = await authorizeUrl();
    const target = url.slice(fx.cloud.url.length);
    const page = (host: string) =>
      probe(
        fx.cloud,
        `GET ${target} HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`,
      );
    for (const host of [
      `127.0.0.1:${port}`,
      `localhost:${port}`,
      `[::1]:${port}`,
    ])
      expect(await page(host), host).toBe("HTTP/1.1 200 OK");
    // A name whose owner made it lead to this machine (DNS rebinding): its browser would take
    // the page for one of that name's, readable by that name's own pages.
    const rebound = `rebound.example:${port}`;
    expect(await page(rebound)).toBe("HTTP/1.1 403 Forbidden");
    // Nor is a form sent from such a page, though its browser calls the post same-origin.
    const html = await (await fetch(url)).text();
    const field = (name: string) =>
      new RegExp(`name="${name}" value="([^"]+)"`).exec(html)?.[1] ?? "";
    const form =
      `flow=${field("flow")}&form_token=${field("form_token")}&decision=allow` +
      `&email=rebound@example.com`;
    const post = await probe(
      fx.cloud,
      `POST /auth/v1/authorize HTTP/1.1\r\nHost: ${rebound}\r\n` +
        `Origin: http://${rebound}\r\nSec-Fetch-Site: same-origin\r\n` +
        `Content-Type: application/x-www-form-urlencoded\r\n` +
        `Content-Length: ${form.length}\r\nConnection: close\r\n\r\n${form}`,
    );
    expect(post).toBe("HTTP/1.1 403 Forbidden");
    const made = execFileSync(
      "sqlite3",
      [
        join(fx.cloud.dataDir, "localcloud.db"),
        "select count(*) from auth_users where email = 'rebound@example.com'",
      ],
      { encoding: "utf8" },
    ).trim();
    expect(made).toBe("0");
  });
});

describe("the development set-up", () => {
  test("a page of this machine on its own port takes the code, as the web app at 127.0.0.1:5173 does", async () => {
    for (const redirectTo of [
      "http://127.0.0.1:5173",
      "http://localhost:5173/",
      "http://[::1]:5173/",
    ]) {
      const { url } = await authorizeUrl(makeClient(fx.cloud), redirectTo);
      const location = await answerSignInPage(url, {
        email: "dev@example.com",
      });
      expect(location.startsWith(redirectTo), redirectTo).toBe(true);
      expect(
        new URL(location).searchParams.get("code"),
        redirectTo,
      ).toBeTruthy();
    }
  });
});

describe("sessions", () => {
  test("refresh rotates the refresh token, and an unknown one is refused", async () => {
    const { client, session } = await signIn(fx.cloud, "refresh@example.com");
    const refreshed = await client.auth.refreshSession();
    expect(refreshed.error).toBeNull();
    expect(refreshed.data.session!.refresh_token).not.toBe(
      session.refresh_token,
    );
    const { data } = await client.auth.getUser();
    expect(data.user?.email).toBe("refresh@example.com");

    const res = await fetch(
      `${fx.cloud.url}/auth/v1/token?grant_type=refresh_token`,
      {
        method: "POST",
        headers: {
          apikey: fx.cloud.anonKey,
          "content-type": "application/json",
        },
        body: JSON.stringify({ refresh_token: "not-a-token" }),
      },
    );
    expect(res.status).toBe(400);
    expect((await res.json()).code).toBe("refresh_token_not_found");
  });

  test.each([
    ["global", { self: false, other: false }],
    ["local", { self: false, other: true }],
    ["others", { self: true, other: false }],
  ] as const)(
    "sign-out with scope %s ends the right sessions",
    async (scope, alive) => {
      const email = `scope-${scope}@example.com`;
      const self = await signIn(fx.cloud, email);
      const other = await signIn(fx.cloud, email);
      const selfToken = self.session.access_token;
      expect((await self.client.auth.signOut({ scope })).error).toBeNull();

      const check = async (token: string) => {
        const res = await fetch(`${fx.cloud.url}/auth/v1/user`, {
          headers: {
            apikey: fx.cloud.anonKey,
            authorization: `Bearer ${token}`,
          },
        });
        return { status: res.status, body: await res.json() };
      };
      for (const [token, expected] of [
        [selfToken, alive.self],
        [other.session.access_token, alive.other],
      ] as const) {
        const answer = await check(token);
        if (expected) expect(answer.status).toBe(200);
        else
          expect(answer).toMatchObject({
            status: 403,
            body: { code: "session_not_found" },
          });
      }
      // Through the client, an ended session reads as a missing session and is dropped.
      const otherUser = await other.client.auth.getUser();
      if (alive.other) expect(otherUser.data.user?.email).toBe(email);
      else expect(otherUser.error?.name).toBe("AuthSessionMissingError");
      // An ended session's tokens read no rows either.
      const rows = await other.client.from("notes").select("id");
      expect(rows.status).toBe(alive.other ? 200 : 401);
    },
  );

  test.each([
    ["pkce", { auth_code: 5, code_verifier: "v" }],
    ["pkce", { auth_code: "c", code_verifier: ["v"] }],
    ["refresh_token", { refresh_token: { t: 1 } }],
  ])(
    "a %s grant with a field of the wrong type is a clear error",
    async (grant, body) => {
      const res = await fetch(
        `${fx.cloud.url}/auth/v1/token?grant_type=${grant}`,
        {
          method: "POST",
          headers: {
            apikey: fx.cloud.anonKey,
            "content-type": "application/json",
          },
          body: JSON.stringify(body),
        },
      );
      expect(res.status).toBe(400);
      expect((await res.json()).code).toBe("validation_failed");
    },
  );

  test("bad tokens are refused with a clear error", async () => {
    const { session } = await signIn(fx.cloud, "tamper@example.com");
    const [head = "", payload = "", sig = ""] = session.access_token.split(".");
    const claims = JSON.parse(Buffer.from(payload, "base64url").toString());
    const forged = `${head}.${Buffer.from(JSON.stringify({ ...claims, sub: crypto.randomUUID() })).toString("base64url")}.${sig}`;
    for (const token of [forged, "abc", `${head}.${payload}.`]) {
      const user = await fetch(`${fx.cloud.url}/auth/v1/user`, {
        headers: { apikey: fx.cloud.anonKey, authorization: `Bearer ${token}` },
      });
      expect(user.status).toBe(403);
      const rows = await fetch(`${fx.cloud.url}/rest/v1/notes?select=*`, {
        headers: { apikey: fx.cloud.anonKey, authorization: `Bearer ${token}` },
      });
      expect(rows.status).toBe(401);
      expect(await rows.json()).toMatchObject({
        code: expect.stringMatching(/^PGRST30/),
      });
    }
    const badKey = await fetch(`${fx.cloud.url}/rest/v1/notes`, {
      headers: { apikey: forged },
    });
    expect(badKey.status).toBe(401);
  });
});

describe("cross-origin requests", () => {
  test("preflights from the app's own scheme are answered with the headers asked for", async () => {
    const res = await fetch(`${fx.cloud.url}/rest/v1/notes?select=*`, {
      method: "OPTIONS",
      headers: {
        origin: "tavrel://app",
        "access-control-request-method": "POST",
        "access-control-request-headers":
          "apikey, authorization, content-type, prefer, x-client-info",
      },
    });
    expect(res.status).toBeLessThan(300);
    expect(res.headers.get("access-control-allow-origin")).toBe("*");
    expect(res.headers.get("access-control-allow-headers")).toContain("prefer");
    expect(res.headers.get("access-control-allow-methods")).toContain("POST");
    const answer = await fetch(`${fx.cloud.url}/auth/v1/settings`, {
      headers: { apikey: fx.cloud.anonKey, origin: "tavrel://app" },
    });
    expect(answer.headers.get("access-control-allow-origin")).toBe("*");
  });

  test("every answer names the allowed origin once, or a browser refuses it", async () => {
    const signedIn = await signIn(fx.cloud, "cors@example.com");
    const { data } = await signedIn.client.auth.getSession();
    const userToken = `Bearer ${data.session!.access_token}`;
    const anon = { apikey: fx.cloud.anonKey };
    const cases: [string, string, Record<string, string>][] = [
      ["anonymous table read", "/rest/v1/notes?select=*", anon],
      [
        "signed-in table read",
        "/rest/v1/notes?select=*",
        { ...anon, authorization: userToken },
      ],
      [
        "expired or forged token",
        "/rest/v1/notes?select=*",
        { ...anon, authorization: "Bearer x.y.z" },
      ],
      [
        "anonymous object read",
        "/storage/v1/object/note-attachments/a/b",
        anon,
      ],
      ["auth settings", "/auth/v1/settings", anon],
      ["unknown route", "/nowhere", anon],
    ];
    for (const [name, path, headers] of cases) {
      const res = await fetch(`${fx.cloud.url}${path}`, {
        headers: { ...headers, origin: "http://localhost:3000" },
      });
      expect(res.headers.get("access-control-allow-origin"), name).toBe("*");
    }
  });
});

describe("anonymous key on its own", () => {
  test("--print-anon-key gives the key a start prints; the folder and what is in it stay private", async () => {
    const printKey = (dataDir: string) =>
      execFileSync(localCloudBinary, ["--data", dataDir, "--print-anon-key"], {
        encoding: "utf8",
      }).trim();
    expect(printKey(fx.cloud.dataDir)).toBe(fx.cloud.anonKey);

    const parent = mkdtempSync(join(tmpdir(), "tavrel-key-"));
    const made = join(parent, "made");
    const opened = join(parent, "opened");
    mkdirSync(opened, { mode: 0o755 });
    chmodSync(opened, 0o755);
    try {
      for (const dataDir of [made, opened]) {
        const key = printKey(dataDir);
        expect(statSync(dataDir).mode & 0o777, dataDir).toBe(0o700);
        expect(statSync(join(dataDir, "jwt-secret")).mode & 0o777).toBe(0o600);
        expect(printKey(dataDir)).toBe(key);
      }
      const started = await startLocalCloud({ dataDir: made });
      await started.stop();
      expect(started.anonKey).toBe(printKey(made));
      for (const file of readdirSync(made))
        expect(statSync(join(made, file)).mode & 0o077, file).toBe(0);
    } finally {
      rmSync(parent, { recursive: true, force: true });
    }
  });
});
