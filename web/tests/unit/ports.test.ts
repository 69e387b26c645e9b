// The ports of `make run` and `make run-web` come from the environment (TAVREL_CLOUD_PORT for the
// local cloud, TAVREL_WEB_PORT for the development server), each checked before it is used.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer as createNetServer, type AddressInfo } from "node:net";
import { networkInterfaces, tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { createServer, resolveConfig } from "vite";
import { describe, expect, it } from "vitest";

import { devServerPort } from "../../vite.config.ts";

const badPorts = ["0", "65536", "80x", " 80", "-1", "1e3", "123456"];

const isRoot = process.getuid?.() === 0;

/**
 * A listener on `host` at a port the kernel picks (as the user nobody with `asNobody`, which
 * needs root), until `close`; `port` is that port.
 */
function listen(asNobody: boolean, host: string) {
  const node = [
    process.execPath,
    "-e",
    `require("node:net").createServer().listen({ port: 0, host: "${host}", ipv6Only: true },` +
      " function () { console.log(this.address().port); process.stdin.resume();" +
      ' process.stdin.on("end", () => process.exit(0)); })',
  ];
  const child = asNobody
    ? spawn("setpriv", [
        "--reuid=nobody",
        "--regid=nogroup",
        "--clear-groups",
        ...node,
      ])
    : spawn(node[0]!, node.slice(1));
  const listening = new Promise<string>((resolve, reject) => {
    child.stdout!.once("data", (d: Buffer) => resolve(d.toString().trim()));
    child.once("exit", (code) => reject(new Error(`listener ended ${code}`)));
  });
  return { port: listening, close: () => child.stdin!.end() };
}

describe("development server port", () => {
  it.each([
    [undefined, 5173],
    ["", 5173],
    ["8080", 8080],
    ["65535", 65535],
  ])("TAVREL_WEB_PORT=%s serves on %i", (setting, port) => {
    expect(devServerPort(setting)).toBe(port);
  });

  it("is what the development server's settings take", async () => {
    const before = process.env.TAVREL_WEB_PORT;
    process.env.TAVREL_WEB_PORT = "8123";
    try {
      const config = await resolveConfig(
        {
          configFile: fileURLToPath(
            new URL("../../vite.config.ts", import.meta.url),
          ),
        },
        "serve",
      );
      expect([config.server.port, config.server.strictPort]).toEqual([
        8123,
        true,
      ]);
    } finally {
      if (before === undefined) delete process.env.TAVREL_WEB_PORT;
      else process.env.TAVREL_WEB_PORT = before;
    }
  });

  it.each(badPorts)("TAVREL_WEB_PORT=%j is refused by name", (setting) => {
    expect(() => devServerPort(setting)).toThrow(
      `TAVREL_WEB_PORT must be a port number from 1 to 65535, not "${setting}"`,
    );
  });
});

describe("local cloud port", () => {
  const script = fileURLToPath(
    new URL("../../../scripts/localcloud-env.sh", import.meta.url),
  );
  /** The local cloud's address as the sourced settings give it, or the refusal. */
  const cloudUrl = (setting: string | undefined) => {
    const root = mkdtempSync(join(tmpdir(), "tavrel-ports-"));
    try {
      const env = { ...process.env };
      delete env.TAVREL_CLOUD_PORT;
      if (setting !== undefined) env.TAVREL_CLOUD_PORT = setting;
      const run = spawnSync(
        "bash",
        [
          "-c",
          'set -euo pipefail; root="$1"; build_dir="$1/build"; source "$2"; echo "$cloud_url"',
          "sh",
          root,
          script,
        ],
        { env, encoding: "utf8" },
      );
      return run.status === 0 ? run.stdout.trim() : run.stderr.trim();
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  };

  it.each([
    [undefined, "http://127.0.0.1:54321"],
    ["54999", "http://127.0.0.1:54999"],
    ["08080", "http://127.0.0.1:8080"],
  ])("TAVREL_CLOUD_PORT=%s starts it at %s", (setting, url) => {
    expect(cloudUrl(setting)).toBe(url);
  });

  it.each(badPorts)("TAVREL_CLOUD_PORT=%j is refused by name", (setting) => {
    expect(cloudUrl(setting)).toBe(
      `make: TAVREL_CLOUD_PORT must be a port number from 1 to 65535, not "${setting}"`,
    );
  });

  it.skipIf(!isRoot)(
    "held by another user's program is never taken for the local cloud; this user's is",
    async () => {
      const check = (port: string) => {
        const root = mkdtempSync(join(tmpdir(), "tavrel-ports-"));
        try {
          return spawnSync(
            "bash",
            [
              "-c",
              'set -euo pipefail; root="$1"; build_dir="$1/build"; source "$2"; refuse_another_users_listener',
              "sh",
              root,
              script,
            ],
            {
              env: { ...process.env, TAVREL_CLOUD_PORT: port },
              encoding: "utf8",
            },
          );
        } finally {
          rmSync(root, { recursive: true, force: true });
        }
      };
      for (const [asNobody, refused] of [
        [true, true],
        [false, false],
      ] as const) {
        const listener = listen(asNobody, "127.0.0.1");
        try {
          const port = await listener.port;
          const run = check(port);
          expect(run.status, `another user's: ${asNobody}`).toBe(
            refused ? 1 : 0,
          );
          expect(run.stderr.trim()).toBe(
            refused
              ? `make: a program of another user (uid 65534) listens on 127.0.0.1:${port}, where ` +
                  "the app would find its local cloud; choose another port with TAVREL_CLOUD_PORT."
              : "",
          );
        } finally {
          listener.close();
        }
      }
    },
  );
});

describe("development server address", () => {
  const configFile = fileURLToPath(
    new URL("../../vite.config.ts", import.meta.url),
  );
  const hasIpv6Loopback = Object.values(networkInterfaces()).some((list) =>
    list?.some((a) => a.address === "::1"),
  );
  /** The development server as `make run-web` starts it, on `port`; closed by `close`. */
  const devServer = async (port: number) => {
    const cacheDir = mkdtempSync(join(tmpdir(), "tavrel-vite-cache-"));
    const server = await createServer({
      configFile,
      cacheDir,
      logLevel: "silent",
      optimizeDeps: { noDiscovery: true, include: [] },
      server: { port, strictPort: true, hmr: false },
    }).catch((error: unknown) => {
      rmSync(cacheDir, { recursive: true, force: true });
      throw error;
    });
    await server.listen();
    return {
      close: async () => {
        await server.close();
        rmSync(cacheDir, { recursive: true, force: true });
      },
    };
  };
  /** A port nothing holds on 127.0.0.1 as the kernel hands it out. */
  const freePort = () =>
    new Promise<number>((resolve) => {
      const probe = createNetServer().listen(0, "127.0.0.1", () => {
        const { port } = probe.address() as AddressInfo;
        probe.close(() => resolve(port));
      });
    });

  it.skipIf(!hasIpv6Loopback)(
    "holds [::1] on its port too, where browsers reach localhost first, and serves the app there",
    async () => {
      const port = await freePort();
      const server = await devServer(port);
      try {
        const page = await fetch(`http://[::1]:${port}/`);
        expect(page.status).toBe(200);
        expect(await page.text()).toContain('<div id="root">');
      } finally {
        await server.close();
      }
    },
  );

  it.skipIf(!hasIpv6Loopback || !isRoot)(
    "does not start while another user's program holds [::1] on its port",
    async () => {
      const squatter = listen(true, "::1");
      try {
        const port = Number(await squatter.port);
        await expect(devServer(port)).rejects.toThrow(
          `[::1]:${port}, where browsers reach http://localhost:${port} first, is held by ` +
            "another program (EADDRINUSE); choose another port with TAVREL_WEB_PORT.",
        );
      } finally {
        squatter.close();
      }
    },
  );
});
