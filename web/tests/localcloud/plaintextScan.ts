// Reads the local cloud's database (with its write-ahead log) and object folder as raw bytes and
// reports every file that holds one of the given texts in clear. The database is read as pages:
// a value longer than a page continues on another, so markers belong in short values.
import { randomUUID } from "node:crypto";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";

export interface PlaintextHit {
  marker: string;
  file: string;
}

function filesUnder(path: string): string[] {
  if (!existsSync(path)) return [];
  if (!statSync(path).isDirectory()) return [path];
  return readdirSync(path).flatMap((name) => filesUnder(join(path, name)));
}

/** The database, its log and every stored object of the server's data folder. */
export function serverDataFiles(dataDir: string): string[] {
  return [
    ...["localcloud.db", "localcloud.db-wal"].map((name) =>
      join(dataDir, name),
    ),
    join(dataDir, "storage"),
  ].flatMap(filesUnder);
}

/** Texts are looked for as UTF-8, and as the UTF-16 that SQLite may also hold text in. */
export function findPlaintext(
  dataDir: string,
  markers: readonly (string | Uint8Array)[],
): PlaintextHit[] {
  const files = serverDataFiles(dataDir).map((file) => ({
    file,
    bytes: readFileSync(file),
  }));
  const hits: PlaintextHit[] = [];
  for (const marker of markers) {
    const forms =
      typeof marker === "string"
        ? [Buffer.from(marker, "utf8"), Buffer.from(marker, "utf16le")]
        : [Buffer.from(marker)];
    const label =
      typeof marker === "string" ? marker : Buffer.from(marker).toString("hex");
    for (const { file, bytes } of files)
      if (forms.some((form) => bytes.includes(form)))
        hits.push({ marker: label, file });
  }
  return hits;
}

/**
 * Hands out texts unique to this run for a test to write, and keeps each in `secrets`, so that
 * the test can then look for all of them in the server's files.
 */
export function secretTexts(): {
  secret(label: string): string;
  secrets: readonly string[];
} {
  const secrets: string[] = [];
  return {
    secrets,
    secret(label) {
      const text = `${label}-${randomUUID().slice(0, 8)}`;
      secrets.push(text);
      return text;
    },
  };
}
