// Sealing cost of the vault: sealJson/openJson of 10,000 page-like rows of about 2 KB JSON against
// bare AES-GCM (crypto.subtle.encrypt/decrypt of the same plaintext bytes, fresh IV, same
// additional data) in the same run, in Node and in Chromium; and one 1,000,000-iteration
// derivePassphraseKey against a bare PBKDF2 of the same parameters. Rows come in Latin and in
// Hangul text: the engines convert text holding any non-Latin-1 character to and from UTF-8 on a
// slower path. A third loop per direction does only the JSON and UTF-8 work around the bare
// cipher, the floor below which no sealJson/openJson can go.
import {
  contextBytes,
  derivePassphraseKey,
  generateVaultKey,
  openJson,
  pbkdf2Iterations,
  randomBytes,
  sealJson,
} from "../vault/crypto.ts";

const rowCount = 10_000;
const rounds = 2;
const sealLimit = 1.5;

type Script = "Latin" | "Hangul";

export interface SealingFigures {
  rowBytes: number;
  encryptMs: number;
  sealJsonMs: number;
  decryptMs: number;
  openJsonMs: number;
  jsonEncryptMs: number;
  decryptJsonMs: number;
}

export interface CryptoFigures {
  rows: Record<Script, SealingFigures>;
  pbkdf2Ms: number;
  derivePassphraseKeyMs: number;
}

/** A page row of about 2 KB of JSON: the paragraphs are repeated to that size in either script. */
function pageRow(i: number, script: Script) {
  const id = `0000${i}`.slice(-5);
  const [contentRepeats, plainRepeats] = script === "Latin" ? [12, 5] : [8, 3];
  const paragraph =
    script === "Latin"
      ? `<p>Meeting ${i}: we agreed on the schedule and the budget for next week; notes are in the shared folder.</p>`
      : `<p>${i}번째 회의: 다음 주 일정과 예산을 정리하고 담당자를 정했다. 자료는 공유 폴더에 올렸다. 질문은 금요일까지 받는다.</p>`;
  return {
    id: `page-${id}-4b1e-9c2d-${id}a7f3e21`,
    notebook_id: `notebook-${i % 37}`,
    title: script === "Latin" ? `Weekly planning ${i}` : `주간 계획 ${i}`,
    content: paragraph.repeat(contentRepeats),
    plain: paragraph.replace(/<\/?p>/g, "").repeat(plainRepeats),
    tags: ["work", "planning", `tag-${i % 11}`],
    sort_order: i * 1024,
    pinned: i % 5 === 0,
    created_at: 1_765_000_000_000 + i * 60_000,
    updated_at: 1_765_000_000_000 + i * 61_000,
  };
}

async function time(run: () => Promise<unknown>): Promise<number> {
  const start = performance.now();
  await run();
  return performance.now() - start;
}

/** Best of a few alternating rounds of each loop, so drift on a shared machine favours neither. */
async function measureSealing(
  rows: number,
  script: Script,
): Promise<SealingFigures> {
  const subtle = globalThis.crypto.subtle;
  const key = await generateVaultKey();
  const values = Array.from({ length: rows }, (_, i) => pageRow(i, script));
  const contexts = values.map((row) => `note:${row.id}`);
  const additional = contexts.map((context) => contextBytes(context));
  const plaintexts = values.map((row) =>
    new TextEncoder().encode(JSON.stringify(row)),
  );
  const ivs: Uint8Array<ArrayBuffer>[] = new Array(rows);
  const ciphertexts: ArrayBuffer[] = new Array(rows);
  const envelopes: string[] = new Array(rows);

  const encryptAll = async () => {
    for (let i = 0; i < rows; i++) {
      ivs[i] = randomBytes(12);
      ciphertexts[i] = await subtle.encrypt(
        { name: "AES-GCM", iv: ivs[i]!, additionalData: additional[i]! },
        key,
        plaintexts[i]!,
      );
    }
  };
  const decryptAll = async () => {
    for (let i = 0; i < rows; i++) {
      await subtle.decrypt(
        { name: "AES-GCM", iv: ivs[i]!, additionalData: additional[i]! },
        key,
        ciphertexts[i]!,
      );
    }
  };
  const scratch = new Uint8Array(64 * 1024);
  const utf8 = new TextEncoder();
  const utf8Decoder = new TextDecoder();
  const jsonEncryptAll = async () => {
    for (let i = 0; i < rows; i++) {
      const { written } = utf8.encodeInto(JSON.stringify(values[i]), scratch);
      await subtle.encrypt(
        {
          name: "AES-GCM",
          iv: randomBytes(12),
          additionalData: additional[i]!,
        },
        key,
        scratch.subarray(0, written),
      );
    }
  };
  const decryptJsonAll = async () => {
    for (let i = 0; i < rows; i++) {
      const plain = await subtle.decrypt(
        { name: "AES-GCM", iv: ivs[i]!, additionalData: additional[i]! },
        key,
        ciphertexts[i]!,
      );
      JSON.parse(utf8Decoder.decode(plain));
    }
  };
  const sealAll = async () => {
    for (let i = 0; i < rows; i++)
      envelopes[i] = await sealJson(values[i], key, contexts[i]!);
  };
  const openAll = async () => {
    for (let i = 0; i < rows; i++) {
      if ((await openJson(envelopes[i]!, key, contexts[i]!)) === null) {
        throw new Error("an envelope did not open");
      }
    }
  };

  const best = {
    encryptMs: Infinity,
    sealJsonMs: Infinity,
    decryptMs: Infinity,
    openJsonMs: Infinity,
    jsonEncryptMs: Infinity,
    decryptJsonMs: Infinity,
  };
  for (let round = 0; round <= rounds; round++) {
    const figures = {
      encryptMs: await time(encryptAll),
      sealJsonMs: await time(sealAll),
      decryptMs: await time(decryptAll),
      openJsonMs: await time(openAll),
      jsonEncryptMs: await time(jsonEncryptAll),
      decryptJsonMs: await time(decryptJsonAll),
    };
    if (round === 0) continue; // warm-up
    for (const name of Object.keys(best) as (keyof typeof best)[]) {
      best[name] = Math.min(best[name], figures[name]);
    }
  }
  const rowBytes = Math.round(
    plaintexts.reduce((sum, bytes) => sum + bytes.length, 0) / rows,
  );
  return { rowBytes, ...best };
}

/** Runs where it is loaded: in Node, or inside the page. */
export async function measureCrypto(
  rows: number = rowCount,
): Promise<CryptoFigures> {
  const subtle = globalThis.crypto.subtle;
  const figures = {
    Latin: await measureSealing(rows, "Latin"),
    Hangul: await measureSealing(rows, "Hangul"),
  };
  const salt = randomBytes(16);
  const passphrase = new TextEncoder().encode("correct horse");
  const pbkdf2Ms = await time(async () => {
    const material = await subtle.importKey(
      "raw",
      passphrase,
      "PBKDF2",
      false,
      ["deriveBits"],
    );
    const params = {
      name: "PBKDF2",
      hash: "SHA-256",
      salt,
      iterations: pbkdf2Iterations,
    };
    await subtle.deriveBits(params, material, 256);
  });
  const derivePassphraseKeyMs = await time(() =>
    derivePassphraseKey("correct horse", salt),
  );
  return { rows: figures, pbkdf2Ms, derivePassphraseKeyMs };
}

function report(where: string, f: CryptoFigures) {
  const perRow = (ms: number) =>
    `${((ms * 1000) / rowCount).toFixed(1)} µs/row`;
  const ratio = (value: number, limit: number) => (value / limit).toFixed(2);
  console.log(`${where}:`);
  for (const [script, rows] of Object.entries(f.rows)) {
    console.log(
      `  ${rowCount} rows of ${rows.rowBytes} bytes of JSON, ${script} text`,
    );
    console.log(
      `    sealJson ${perRow(rows.sealJsonMs)} / encrypt ${perRow(rows.encryptMs)} = ratio ${ratio(rows.sealJsonMs, rows.encryptMs)} (target ≤ ${sealLimit}; JSON and UTF-8 alone around encrypt: ${ratio(rows.jsonEncryptMs, rows.encryptMs)})`,
    );
    console.log(
      `    openJson ${perRow(rows.openJsonMs)} / decrypt ${perRow(rows.decryptMs)} = ratio ${ratio(rows.openJsonMs, rows.decryptMs)} (target ≤ ${sealLimit}; JSON and UTF-8 alone around decrypt: ${ratio(rows.decryptJsonMs, rows.decryptMs)})`,
    );
  }
  console.log(
    `  derivePassphraseKey (${pbkdf2Iterations} iterations) ${f.derivePassphraseKeyMs.toFixed(0)} ms / bare PBKDF2 ${f.pbkdf2Ms.toFixed(0)} ms = ratio ${ratio(f.derivePassphraseKeyMs, f.pbkdf2Ms)}`,
  );
}

export default async function benchCrypto(): Promise<void> {
  report("Node", await measureCrypto());
  const { startBrowserHarness } = await import("../tests/browser/harness.ts");
  const harness = await startBrowserHarness();
  try {
    const page = await harness.newPage();
    // A script text, so the module loader of this side leaves the page's import() alone.
    const figures = (await page.evaluate(
      `import("/bench/crypto.bench.ts").then((m) => m.measureCrypto())`,
    )) as CryptoFigures;
    report("Chromium", figures);
  } finally {
    await harness.close();
  }
}
