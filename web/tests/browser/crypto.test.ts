// The vault's cryptography inside real Chromium, where the engine's own base64 is used: the
// known answers computed with OpenSSL, and a seal/open and wrap/unwrap round trip.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import {
  loadModulesInPage,
  startBrowserHarness,
  type BrowserHarness,
} from "./harness.ts";
import knownAnswers from "../../vault/fixtures/known-answers.json";
import {
  expectedKnownAnswers,
  type KnownAnswers,
} from "../../vault/fixtures/knownAnswers.ts";

type Modules = {
  vault: typeof import("../../vault/crypto.ts");
  knownAnswers: typeof import("../../vault/fixtures/knownAnswers.ts");
};

let harness: BrowserHarness;

beforeAll(async () => {
  harness = await startBrowserHarness();
});

async function pageWithModules(): Promise<Page> {
  const page = await harness.newPage();
  await loadModulesInPage(page, {
    vault: "/vault/crypto.ts",
    knownAnswers: "/vault/fixtures/knownAnswers.ts",
  });
  return page;
}

afterAll(async () => {
  await harness?.close();
});

it("computes the known answers in Chromium", async () => {
  const page = await pageWithModules();
  const fixture = knownAnswers as KnownAnswers;
  const computed = await page.evaluate(
    (f) =>
      (
        globalThis as unknown as { modules: Modules }
      ).modules.knownAnswers.computeKnownAnswers(f),
    fixture,
  );
  expect(computed).toEqual(expectedKnownAnswers(fixture));
});

it("seals and opens, wraps and unwraps, in Chromium with its native base64", async () => {
  const page = await pageWithModules();
  const result = await page.evaluate(async () => {
    const { vault } = (globalThis as unknown as { modules: Modules }).modules;
    const key = await vault.generateVaultKey();
    const value = {
      title: "Grüße ✓",
      body: "x".repeat(3000),
      n: [1, 2.5, null],
    };
    const envelope = await vault.sealJson(value, key, "note:p1");
    const bytes = vault.randomBytes(1000);
    const sealed = await vault.sealBytes(bytes, key, "attachment:a1");
    const code = vault.newRecoveryCode();
    const wrap = await vault.wrapKeyWithRecovery(key, code.bytes);
    const unwrapped = await vault.unwrapKeyWithRecovery(
      wrap,
      vault.parseRecoveryCode(code.display.toLowerCase())!,
    );
    const raw = await vault.exportRawKey(key);
    const many = Array.from({ length: 40 }, (_, i) => ({
      i,
      text: "메모 ".repeat(i * 300),
    }));
    const manySealed = await Promise.all(
      many.map((v) => vault.sealJson(v, key, `note:${v.i}`)),
    );
    const manyOpened = await Promise.all(
      manySealed.map((e, i) => vault.openJson(e, key, `note:${i}`)),
    );
    return {
      native:
        typeof (Uint8Array.prototype as { toBase64?: unknown }).toBase64 ===
        "function",
      opened: await vault.openJson(envelope, key, "note:p1"),
      underOtherContext: await vault.openJson(envelope, key, "note:p2"),
      interleavedApart: JSON.stringify(manyOpened) === JSON.stringify(many),
      bytesBack:
        Array.from(
          (await vault.openBytes(sealed, key, "attachment:a1")) ?? [],
        ).join() === Array.from(bytes).join(),
      keyBack:
        unwrapped !== null &&
        vault.base64UrlEncode(await vault.exportRawKey(unwrapped)) ===
          vault.base64UrlEncode(raw),
      mixedAlphabets: Array.from(vault.base64UrlDecode("-/+_")),
      rejected: ["Zm9v=", "Zm 9v", "Zm9v\n", "Z", "Zé9v"].filter((text) => {
        try {
          vault.base64UrlDecode(text);
          return false;
        } catch {
          return true;
        }
      }).length,
    };
  });
  expect(result).toEqual({
    native: true,
    opened: { title: "Grüße ✓", body: "x".repeat(3000), n: [1, 2.5, null] },
    underOtherContext: null,
    interleavedApart: true,
    bytesBack: true,
    keyBack: true,
    mixedAlphabets: [0xfb, 0xff, 0xbf],
    rejected: 5,
  });
});
