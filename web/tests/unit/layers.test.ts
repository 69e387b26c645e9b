// The front end's layers import only downward (the rule lives in eslint.config.js): the rule
// refuses each kind of upward import, and the tree as it stands breaks it nowhere.
import { ESLint } from "eslint";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const webRoot = fileURLToPath(new URL("../..", import.meta.url));
// Static imports, and import() of modules loaded on demand.
const layerRules = ["no-restricted-imports", "no-restricted-syntax"];
const isLayerRule = (ruleId: string | null) =>
  layerRules.includes(ruleId ?? "");
const eslint = new ESLint({
  cwd: webRoot,
  ruleFilter: ({ ruleId }) => isLayerRule(ruleId),
});

// ESLint loads its configuration and parsers on the first lint: done here, before any test's time
// runs, so that no case pays it against its limit.
await eslint.lintText("", { filePath: "model/x.ts" });

async function refusals(file: string, source: string): Promise<number> {
  const [result] = await eslint.lintText(source, { filePath: file });
  return result!.messages.filter((m) => isLayerRule(m.ruleId)).length;
}

describe("layer rule", () => {
  it.each([
    ["model/x.ts", `import { a } from "../store/appStore.ts";`, false],
    [
      "model/sub/x.ts",
      `import type { a } from "../../vault/crypto.ts";`,
      false,
    ],
    ["vault/x.ts", `export { a } from "../cloud/auth.ts";`, false],
    ["vault/x.ts", `import { a } from "./VaultDialog.tsx";`, false],
    ["reminders/x.ts", `import { a } from "../cloud/cloudAdapter.ts";`, false],
    ["cloud/x.ts", `import { a } from "../app/appScreen.ts";`, false],
    ["cloud/x.ts", `import { a } from "../app/Modal.tsx";`, false],
    ["cloud/x.ts", `import { a } from "../store/appStore.ts";`, false],
    [
      "store/x.ts",
      `import { a } from "../workspace/syncStatusText.ts";`,
      false,
    ],
    ["store/x.ts", `import { a } from "../vault/VaultDialog.tsx";`, false],
    ["cloud/x.ts", `const a = await import("../app/appScreen.ts");`, false],
    ["model/x.ts", `const a = await import("../vault/crypto.ts");`, false],
    ["cloud/x.ts", `import { a } from "../app/host/core.ts";`, true],
    ["cloud/x.ts", `const a = await import("../app/host/oauth.ts");`, true],
    ["cloud/x.ts", `import { a } from "../reminders/serverRows.ts";`, true],
    ["cloud/x.ts", `import { a } from "../app/desktopShell.ts";`, true],
    ["cloud/x.ts", `import { a } from "../vault/crypto.ts";`, true],
    ["store/x.ts", `import { a } from "../cloud/auth.ts";`, true],
    ["workspace/x.ts", `import { a } from "../store/appStore.ts";`, true],
    ["vault/X.tsx", `import { a } from "../store/appStore.ts";`, true],
  ])("%s: %s (allowed: %s)", async (file, line, allowed) => {
    const found = await refusals(file, `${line}\nexport const b = a;\n`);
    expect(found === 0).toBe(allowed);
  });

  it("finds no upward import in the tree", async () => {
    const results = await eslint.lintFiles(["."]);
    const broken = results.flatMap((result) =>
      result.messages
        .filter((m) => isLayerRule(m.ruleId))
        .map((m) => `${result.filePath}:${m.line} ${m.message}`),
    );
    expect(broken).toEqual([]);
  }, 60_000);
});
