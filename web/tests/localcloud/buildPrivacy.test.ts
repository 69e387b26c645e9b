// `make run` builds the front end with the local cloud's anonymous key, and the host packs it:
// what scripts/localcloud-env.sh (sourced by run.sh and run-web.sh) lets them write is for the
// user alone, and what an earlier build left readable is closed.
import { execFileSync } from "node:child_process";
import {
  chmodSync,
  mkdirSync,
  mkdtempSync,
  rmSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { expect, test } from "vitest";

const script = fileURLToPath(
  new URL("../../../scripts/localcloud-env.sh", import.meta.url),
);

test("the build output of make run and make run-web is not readable by others", () => {
  const root = mkdtempSync(join(tmpdir(), "tavrel-build-"));
  try {
    const build = join(root, "build");
    // What an earlier build (with the default umask) left behind.
    mkdirSync(join(root, "dist", "assets"), { recursive: true, mode: 0o755 });
    mkdirSync(build, { mode: 0o755 });
    for (const dir of [join(root, "dist"), join(root, "dist", "assets"), build])
      chmodSync(dir, 0o755);
    writeFileSync(join(root, "dist", "assets", "index.js"), "key");
    chmodSync(join(root, "dist", "assets", "index.js"), 0o644);
    // Sourced as run.sh sources it, then a build writes its output.
    execFileSync("bash", [
      "-c",
      `set -euo pipefail; root="$1"; build_dir="$2"; source "$3"
       echo key > "$root/dist/assets/next.js"
       mkdir -p "$build_dir/host" && echo packed > "$build_dir/host/tavrel"`,
      "sh",
      root,
      build,
      script,
    ]);
    const mode = (...path: string[]) =>
      statSync(join(root, ...path)).mode & 0o777;
    expect(mode("build")).toBe(0o700);
    expect(mode("dist")).toBe(0o700);
    expect(mode("dist", "assets")).toBe(0o700);
    expect(mode("dist", "assets", "index.js")).toBe(0o600);
    expect(mode("dist", "assets", "next.js")).toBe(0o600);
    expect(mode("build", "host")).toBe(0o700);
    expect(mode("build", "host", "tavrel")).toBe(0o600);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
