// The ports of `make run` and `make run-web` come from the environment (TAVREL_CLOUD_PORT for the
// local cloud, TAVREL_WEB_PORT for the development server), each checked before it is used.
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { resolveConfig } from "vite";
import { describe, expect, it } from "vitest";

import { devServerPort } from "../../vite.config.ts";

const badPorts = ["0", "65536", "80x", " 80", "-1", "1e3", "123456"];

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
});
