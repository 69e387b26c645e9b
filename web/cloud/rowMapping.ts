// Rows of the synced tables: records to rows and back, and the sealed form a row travels in.
import { emptyDoc, isDocNode, type DocNode } from "../model/doc.ts";
import {
  normalizePageWidth,
  type AttachmentRecord,
  type HolderRecord,
  type NoteLock,
  type PageLock,
  type PageRecord,
  type ShareRecord,
} from "../model/records.ts";
import { openJson, sealJson, type SealedEnvelope } from "../vault/crypto.ts";
import { bytesRevOfPath } from "./cloudRows.ts";

export const nilUuid = "00000000-0000-0000-0000-000000000000";
export const defaultMime = "application/octet-stream";

export type Row = Record<string, unknown>;

type RowHead = {
  id: string;
  user_id: string;
  created_at: number;
  updated_at: number;
  deleted_at: number | null;
  tombstone: boolean;
};

export type PageRow = RowHead & {
  title: string;
  content: DocNode;
  plain: string;
  notebook_id: string | null;
  pinned: boolean;
  favorite: boolean;
  lock: PageLock | null;
  share: ShareRecord | null;
  sort_order: number;
  width: string | null;
};

export type HolderRow = RowHead & {
  kind: "note" | "shelf";
  root: boolean;
  name: string;
  parent_id: string | null;
  sort_order: number;
  color: string | null;
  favorite: boolean;
  share: ShareRecord | null;
  lock: NoteLock | null;
};

export type AttachmentRow = RowHead & {
  note_id: string;
  name: string;
  mime: string;
  size: number;
  storage_path: string | null;
};

const headColumns = [
  "id",
  "user_id",
  "created_at",
  "updated_at",
  "deleted_at",
  "tombstone",
] as const;

export const pageRowPlaceholder = (): Row => ({
  title: "",
  content: emptyDoc(),
  plain: "",
  notebook_id: null,
  tags: [],
  pinned: false,
  favorite: false,
  archived: false,
  template: false,
  sort_order: 0,
  width: null,
});

export const holderRowPlaceholder = (): Row => ({
  name: "",
  parent_id: null,
  sort_order: 0,
  color: null,
});

export const attachmentRowPlaceholder = (): Row => ({
  note_id: nilUuid,
  name: "",
  mime: defaultMime,
  size: 0,
});

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

export function validPageLock(value: unknown): PageLock | null {
  if (!isObject(value) || typeof value.body !== "string") return null;
  const byPass = isObject(value.byPass);
  const byNote = typeof value.byNote === "string";
  return byPass || byNote ? (value as unknown as PageLock) : null;
}

export function validNoteLock(value: unknown): NoteLock | null {
  return isObject(value) && isObject(value.byPass)
    ? (value as unknown as NoteLock)
    : null;
}

export function validShare(value: unknown): ShareRecord | null {
  return isObject(value) &&
    typeof value.slug === "string" &&
    typeof value.token === "string" &&
    typeof value.key === "string" &&
    typeof value.expiresAt === "number"
    ? (value as unknown as ShareRecord)
    : null;
}

function head(
  record: PageRecord | HolderRecord | AttachmentRecord,
  userId: string,
): RowHead {
  return {
    id: record.id,
    user_id: userId,
    created_at: record.createdAt,
    updated_at: record.updatedAt,
    deleted_at: record.deletedAt ?? null,
    tombstone: record.tombstone === 1,
  };
}

export function pageToRow(page: PageRecord, userId: string): PageRow {
  return {
    ...head(page, userId),
    title: page.title ?? "",
    content: page.content ?? emptyDoc(),
    plain: page.plain ?? "",
    notebook_id: page.noteId ?? null,
    pinned: page.pinned === true,
    favorite: page.favorite === true,
    lock: page.lock ?? null,
    share: page.share ?? null,
    sort_order:
      typeof page.sortOrder === "number" ? page.sortOrder : -page.updatedAt,
    width: page.width ?? null,
  };
}

export function holderToRow(holder: HolderRecord, userId: string): HolderRow {
  return {
    ...head(holder, userId),
    kind: holder.kind === "note" ? "note" : "shelf",
    root: holder.root === true,
    name: holder.name ?? "",
    parent_id: holder.parentId ?? null,
    sort_order: holder.sortOrder ?? 0,
    color: holder.color ?? null,
    favorite: holder.favorite === true,
    share: holder.share ?? null,
    lock: holder.lock ?? null,
  };
}

export function attachmentToRow(
  attachment: AttachmentRecord,
  userId: string,
): AttachmentRow {
  return {
    ...head(attachment, userId),
    note_id: attachment.pageId,
    name: attachment.name ?? "",
    mime: attachment.mime ?? defaultMime,
    size: attachment.size ?? 0,
    storage_path: attachment.storagePath ?? null,
  };
}

/** Null or absent is 0; anything else is converted. */
function numberOrZero(value: unknown): number {
  return value === null || value === undefined ? 0 : Number(value);
}

function textOr(value: unknown, fallback: string): string {
  return typeof value === "string" ? value : fallback;
}

/** A pulled row is clean: it is the version the server holds. */
function pulledSync(row: Row) {
  const updatedAt = numberOrZero(row.updated_at);
  return {
    createdAt: numberOrZero(row.created_at),
    updatedAt,
    deletedAt:
      row.deleted_at === null || row.deleted_at === undefined
        ? null
        : Number(row.deleted_at),
    tombstone: row.tombstone === true ? 1 : 0,
    dirty: 0,
    syncedAt: updatedAt,
  } as const;
}

export function pageFromRow(row: Row): PageRecord {
  const sync = pulledSync(row);
  return {
    ...sync,
    id: String(row.id),
    title: textOr(row.title, ""),
    content: isDocNode(row.content) ? row.content : emptyDoc(),
    plain: textOr(row.plain, ""),
    noteId: row.notebook_id as string,
    pinned: row.pinned === true,
    favorite: row.favorite === true,
    lock: validPageLock(row.lock),
    share: validShare(row.share),
    sortOrder:
      row.sort_order === null || row.sort_order === undefined
        ? -sync.updatedAt
        : Number(row.sort_order),
    width: normalizePageWidth(row.width),
  };
}

export function holderFromRow(row: Row): HolderRecord {
  return {
    ...pulledSync(row),
    id: String(row.id),
    kind: row.kind === "note" ? "note" : "shelf",
    root: row.root === true,
    name: textOr(row.name, ""),
    parentId: (row.parent_id ?? null) as string | null,
    sortOrder: numberOrZero(row.sort_order),
    color: (row.color ?? null) as string | null,
    favorite: row.favorite === true,
    share: validShare(row.share),
    lock: validNoteLock(row.lock),
  };
}

/**
 * The bytes revision comes back from the path that names it, so that the merge weighs the pulled
 * bytes against the ones kept here; a row without a path names no bytes yet.
 */
export function attachmentFromRow(row: Row): AttachmentRecord {
  const storagePath = (row.storage_path ?? null) as string | null;
  const record: AttachmentRecord = {
    ...pulledSync(row),
    id: String(row.id),
    pageId: row.note_id as string,
    name: textOr(row.name, ""),
    mime: textOr(row.mime, defaultMime),
    size: numberOrZero(row.size),
    blob: null,
    storagePath,
  };
  const bytesRev =
    typeof storagePath === "string" ? bytesRevOfPath(storagePath) : undefined;
  return bytesRev === undefined ? record : { ...record, bytesRev };
}

export function rowHead(row: Row): Row {
  const out: Row = {};
  for (const column of headColumns) out[column] = row[column];
  return out;
}

export function rowBody(row: Row): Row {
  const out: Row = { ...row };
  for (const column of headColumns) delete out[column];
  return out;
}

/**
 * The head's times and deletion marks travel in clear for the backend and again inside the seal,
 * where the server cannot change them: a device believes the sealed copy, so an older version
 * replayed under a newer clear time stays older, and a clear deletion mark deletes nothing.
 */
const sealedHeadField = "sealed_head";
const sealedHeadColumns = [
  "created_at",
  "updated_at",
  "deleted_at",
  "tombstone",
] as const;

export async function sealRow(
  row: Row,
  placeholder: Row,
  key: CryptoKey,
  context: string,
): Promise<Row> {
  const sealedHead: Row = {};
  for (const column of sealedHeadColumns) sealedHead[column] = row[column];
  return {
    ...rowHead(row),
    ...placeholder,
    enc: await sealJson(
      { ...rowBody(row), [sealedHeadField]: sealedHead },
      key,
      context,
    ),
  };
}

/**
 * The row with its sealed body laid over it, or null when it must be left out: sealed under
 * another key or another row's context, sealed while this device has no key, or (while a key
 * is set) not sealed at all or sealed without its head — every row written with the key is
 * sealed with its head, so a clear one, or one whose times and deletion marks only the clear
 * columns hold, can only come from the server itself.
 */
export async function openRow(
  row: Row,
  key: CryptoKey | null,
  context: string,
): Promise<Row | null> {
  const enc = row.enc as SealedEnvelope | null | undefined;
  if (!enc) return key ? null : row;
  if (!key) return null;
  const body = await openJson(enc, key, context);
  if (!isObject(body) || Array.isArray(body)) return null;
  const { [sealedHeadField]: sealedHead, ...columns } = body;
  if (!isObject(sealedHead) || Array.isArray(sealedHead)) return null;
  const opened: Row = { ...row, ...columns };
  for (const column of headColumns) opened[column] = row[column];
  for (const column of sealedHeadColumns) opened[column] = sealedHead[column];
  opened.server_rev = row.server_rev;
  return opened;
}
