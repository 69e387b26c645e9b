// Storage paths, the change channel's name, the key row and the backend's error shapes.
import { backendFailure, type BackendFailure } from "../model/failureText.ts";
import type { AttachmentRecord } from "../model/records.ts";
import { parseMasterWrap } from "../vault/masterWrap.ts";
import type { WrappedKeys } from "../vault/wrappedKeys.ts";
import type { PassphraseWrap, RecoveryWrap } from "../vault/crypto.ts";

export const attachmentBucket = "note-attachments";
export const syncedTables = ["notes", "notebooks", "attachments"] as const;

/** Where a user applies the tables to a hosted backend. */
export const backendSchemaPath = "supabase/schema.sql";

export const missingTableWarning = `[Tavrel] reminders 표가 없습니다 — ${backendSchemaPath} 을 올리면 켜집니다`;

export interface BackendError {
  code?: string;
  message?: string;
}

/** The most one push request carries, well under the backend's request body limit of 32 MiB. */
export const pushRequestBytes = 8 * 1024 * 1024;

/**
 * Rows in order, grouped so that each group's JSON stays within the budget; a row larger than
 * the budget goes alone.
 */
export function requestGroups<T>(rows: readonly T[], budget: number): T[][] {
  const groups: T[][] = [];
  let current: T[] = [];
  let size = 0;
  for (const row of rows) {
    const rowSize = JSON.stringify(row).length + 1;
    if (current.length > 0 && size + rowSize > budget) {
      groups.push(current);
      current = [];
      size = 0;
    }
    current.push(row);
    size += rowSize;
  }
  if (current.length > 0) groups.push(current);
  return groups;
}

/**
 * New objects lie at paths with this ending and are sealed under a context naming the whole path,
 * which the row names only inside its seal: an object opens only at its own path, so the server
 * cannot pass an attachment's older file off as its newer one by copying it to the newer path.
 */
const pathSealEnding = ".blob";
/**
 * Objects stored earlier stay readable: at paths with this ending sealed under the file's own
 * context, which names the attachment and not its revision; at paths without an ending under the
 * row envelope's context. A revision is a time in base 36, never one of the endings.
 */
const fileSealEnding = ".file";

/**
 * Each replacement of the bytes lies at its own object: the id, then the revision in base 36,
 * then the ending of the path-bound seal.
 */
export function attachmentObjectPath(
  userId: string,
  attachment: Pick<AttachmentRecord, "id" | "bytesRev">,
): string {
  const base = `${userId}/${attachment.id}`;
  const revised = attachment.bytesRev
    ? `${base}.${attachment.bytesRev.toString(36)}`
    : base;
  return revised + pathSealEnding;
}

/** The context an object at `path` is sealed under; never a row envelope's for a new object. */
export function attachmentObjectContext(path: string): string {
  if (path.endsWith(pathSealEnding)) return `attachment-file:${path}`;
  const id = attachmentIdOfPath(path);
  return path.endsWith(fileSealEnding)
    ? `attachment-file:${id}`
    : `attachment:${id}`;
}

/** The id, the revision if any, and the ending if any. */
function pathParts(path: string): string[] {
  return path.slice(path.lastIndexOf("/") + 1).split(".");
}

/** The attachment id an object path names: its last segment without the revision and ending. */
export function attachmentIdOfPath(path: string): string {
  return pathParts(path)[0]!;
}

/**
 * The bytes revision an object path names, or undefined for bytes never replaced: the row carries
 * it inside its seal only in the path, in every form a path has had.
 */
export function bytesRevOfPath(path: string): number | undefined {
  const [, ...after] = pathParts(path);
  if ([pathSealEnding, fileSealEnding].includes(`.${after.at(-1)}`))
    after.pop();
  if (after.length !== 1 || !/^[0-9a-z]+$/.test(after[0]!)) return undefined;
  const rev = parseInt(after[0]!, 36);
  return Number.isSafeInteger(rev) && rev > 0 ? rev : undefined;
}

/** A fresh name for every subscription, so that an old channel never swallows a new one. */
export function changeChannelName(
  userId: string,
  random = Math.random(),
): string {
  return `tavrel:${userId}:${random.toString(36).slice(2, 10)}`;
}

export function isMissingTable(error: BackendError): boolean {
  if (error.code === "42P01" || error.code === "PGRST205") return true;
  return /relation .* does not exist|could not find the table/i.test(
    error.message ?? "",
  );
}

export function saveKeysFailure(error: BackendError): BackendFailure {
  const message = error.message ?? "";
  const hint = /column .* does not exist|42703/i.test(message)
    ? ` (${backendSchemaPath} 을 다시 올려 주세요 — by_master · epoch 칸이 없습니다)`
    : "";
  return backendFailure("열쇠 저장 실패", {
    ...error,
    message: message + hint,
  });
}

/**
 * The proof rides in the passphrase wrap as a member that a reader of the wrap ignores: the key
 * row keeps the columns every backend already has.
 */
const proofMember = "proof";

export function keysToRow(keys: WrappedKeys, userId: string, time: number) {
  return {
    user_id: userId,
    by_pass:
      keys.byPass && keys.proof
        ? { ...keys.byPass, [proofMember]: keys.proof }
        : keys.byPass,
    by_recovery: keys.byRecovery,
    by_master: keys.byMaster,
    epoch: keys.epoch ?? 1,
    created_at: time,
    updated_at: time,
  };
}

export function keysFromRow(row: Record<string, unknown>): WrappedKeys {
  const byPass = (row.by_pass ?? null) as
    (PassphraseWrap & { [proofMember]?: unknown }) | null;
  let wrap: PassphraseWrap | null = byPass;
  let proof: string | null = null;
  if (byPass && typeof byPass === "object") {
    const { [proofMember]: stored, ...rest } = byPass;
    wrap = rest;
    if (typeof stored === "string") proof = stored;
  }
  return {
    byPass: wrap,
    byRecovery: (row.by_recovery ?? null) as RecoveryWrap | null,
    byMaster: parseMasterWrap(row.by_master),
    epoch: typeof row.epoch === "number" ? row.epoch : null,
    proof,
  };
}
