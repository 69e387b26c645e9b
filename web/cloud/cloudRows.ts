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
 * An object path ending so is sealed under the file's own context, which no row envelope is
 * sealed under. The path travels only inside the row's seal, so the server cannot make a device
 * take an object for the older form, where the row's envelope and the file shared one context.
 */
const fileSealEnding = ".file";

/**
 * Each replacement of the bytes lies at its own object: the id, then the revision in base 36,
 * then the ending of the file's own seal.
 */
export function attachmentObjectPath(
  userId: string,
  attachment: Pick<AttachmentRecord, "id" | "bytesRev">,
): string {
  const base = `${userId}/${attachment.id}`;
  const revised = attachment.bytesRev
    ? `${base}.${attachment.bytesRev.toString(36)}`
    : base;
  return revised + fileSealEnding;
}

/**
 * The context an object at `path` is sealed under. Objects stored before files had their own
 * context lie at paths without the ending (a revision is a time in base 36, never "file") and
 * stay readable under the row's context.
 */
export function attachmentObjectContext(path: string): string {
  const id = attachmentIdOfPath(path);
  return path.endsWith(fileSealEnding)
    ? `attachment-file:${id}`
    : `attachment:${id}`;
}

/** The attachment id an object path names: its last segment without the revision ending. */
export function attachmentIdOfPath(path: string): string {
  const last = path.slice(path.lastIndexOf("/") + 1);
  const dot = last.indexOf(".");
  return dot < 0 ? last : last.slice(0, dot);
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
