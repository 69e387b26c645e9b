// The pull position of each synced table, kept by the caller as text between pulls.
import type {
  AttachmentRecord,
  HolderRecord,
  PageRecord,
} from "../model/records.ts";
import type { RowStamps } from "../model/sync.ts";

/** JSON text {v: 2, n, b, a}, or the older form: a bare `server_rev`. */
export type SyncCursor = string;

/** An empty `rev` is the start of the table; an empty `id` makes the next read start at `rev` itself. */
export interface CursorPosition {
  rev: string;
  id: string;
}

export interface CursorPositions {
  notes: CursorPosition;
  notebooks: CursorPosition;
  attachments: CursorPosition;
}

export interface PullResult {
  pages: PageRecord[];
  holders: HolderRecord[];
  attachments: AttachmentRecord[];
  /** Rows read that did not open: sealed under another key, or not by this account's devices. */
  leftOut: RowStamps;
  cursor: SyncCursor;
  /** At least one table returned a full page. */
  hasMore: boolean;
}

/** Rows changed this close before the newest row seen are read again by the next pull. */
export const cursorRewindMs = 2_000;

const start: CursorPosition = { rev: "", id: "" };

export function parseCursorPosition(text: unknown): CursorPosition {
  if (typeof text !== "string" || text === "") return { ...start };
  const bar = text.indexOf("|");
  if (bar < 0) return { rev: text, id: "" };
  return { rev: text.slice(0, bar), id: text.slice(bar + 1) };
}

export function parseSyncCursor(
  text: SyncCursor | null | undefined,
): CursorPositions {
  if (!text)
    return {
      notes: { ...start },
      notebooks: { ...start },
      attachments: { ...start },
    };
  if (text.startsWith("{")) {
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch {
      parsed = undefined;
    }
    if (typeof parsed === "object" && parsed !== null) {
      const members = parsed as Record<string, unknown>;
      return {
        notes: parseCursorPosition(members.n),
        notebooks: parseCursorPosition(members.b),
        attachments: parseCursorPosition(members.a),
      };
    }
  }
  const older = { rev: text, id: "" };
  return {
    notes: { ...older },
    notebooks: { ...older },
    attachments: { ...older },
  };
}

function formatPosition(position: CursorPosition): string {
  return position.rev === "" ? "" : `${position.rev}|${position.id}`;
}

export function formatSyncCursor(positions: CursorPositions): SyncCursor {
  return JSON.stringify({
    v: 2,
    n: formatPosition(positions.notes),
    b: formatPosition(positions.notebooks),
    a: formatPosition(positions.attachments),
  });
}

/** The position after a short page: two seconds before its newest row, never behind `current`. */
export function rewindCursor(
  lastServerRev: string,
  current: CursorPosition,
): CursorPosition {
  const time = Date.parse(lastServerRev);
  if (Number.isNaN(time)) return current;
  const candidate = new Date(time - cursorRewindMs).toISOString();
  if (current.rev !== "" && candidate < current.rev) return current;
  return { rev: candidate, id: "" };
}

/** The position a read of `rows` leads to, `limit` being the page size asked for. */
export function nextPosition(
  rows: readonly { server_rev?: unknown; id?: unknown }[],
  limit: number,
  current: CursorPosition,
): CursorPosition {
  const last = rows[rows.length - 1];
  if (!last) return current;
  const rev = String(last.server_rev ?? "");
  if (rows.length >= limit) return { rev, id: String(last.id ?? "") };
  return rewindCursor(rev, current);
}
