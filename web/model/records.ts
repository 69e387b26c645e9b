// Records of the library as the device stores them, and their normalisation when read.
import { emptyDoc, isDocNode, type DocNode } from "./doc.ts";

/** At most this many bytes an attachment. */
export const MAX_ATTACHMENT_BYTES = 26_214_400;

export type Flag = 0 | 1;

export interface SyncFields {
  createdAt: number;
  updatedAt: number;
  /** Set: in the trash. */
  deletedAt: number | null;
  /** 1: deleted for good; the row stays, emptied, so that the deletion syncs. */
  tombstone: Flag;
  /** 1: to be pushed. */
  dirty: Flag;
  /** The `updatedAt` of the version the server has. */
  syncedAt: number | null;
  /**
   * New with every local write, so that a row written while it was pushed is told apart even in
   * the same millisecond, or after the clock stepped back. Never pushed.
   */
  localRev?: string;
}

/** A stored JSON object whose inside belongs to the vault (key wraps). */
export type StoredWrap = Record<string, unknown>;

export interface PageLock {
  v: 1;
  byPass: StoredWrap | null;
  /** Present only on pages sealed through their note. */
  byNote?: string;
  byMaster: StoredWrap | null;
  body: string;
  /**
   * The page id its seals are bound to, when that is not the page's own: a conflict copy keeps the
   * local lock until it is first opened and sealed again under its own id.
   */
  sealedFor?: string;
  /**
   * On a conflict copy sealed through its note: that note's lock as it was when the copy was made,
   * so that the copy still opens with the passphrase after the note's lock is taken off or changed.
   */
  formerNote?: NoteLock;
}

/**
 * A conflict copy's own text, made in clear on this device while another device locked the page
 * or its note: it waits on the device, never pushed, until that lock is opened and it is sealed.
 */
export interface PendingSeal {
  content: DocNode;
  plain: string;
  /** Only when the page is sealed through its note. */
  title?: string;
}

export interface NoteLock {
  v: 1;
  byPass: StoredWrap;
  byMaster: StoredWrap | null;
}

export interface ShareRecord {
  v: 1;
  slug: string;
  token: string;
  key: string;
  url: string;
  createdAt: number;
  /** 0: no limit. */
  expiresAt: number;
  pushedAt: number;
}

/**
 * On a conflict copy, on this device only: the version of the page that the copied edit was made
 * from, and the copy's own local mark as made. A later write of the same edit meeting the same
 * change updates the copy, while nothing else changed it, instead of making another.
 */
export interface CopiedEdit {
  pageId: string;
  updatedAt: number;
  localRev?: string;
  copyRev: string;
}

export type PageWidth = "narrow" | "wide" | "full";

export interface PageRecord extends SyncFields {
  id: string;
  title: string;
  content: DocNode;
  plain: string;
  /** The holding note, or a shelf for a loose page. */
  noteId: string;
  pinned: boolean;
  favorite: boolean;
  lock: PageLock | null;
  share: ShareRecord | null;
  sortOrder: number;
  /** null: the editor width setting applies. */
  width: PageWidth | null;
  pendingSeal?: PendingSeal;
  copiedEdit?: CopiedEdit;
}

export type HolderKind = "shelf" | "note";

export interface HolderRecord extends SyncFields {
  id: string;
  kind: HolderKind;
  /** True only on the account's one top shelf. */
  root: boolean;
  name: string;
  parentId: string | null;
  sortOrder: number;
  color: string | null;
  favorite: boolean;
  lock: NoteLock | null;
  share: ShareRecord | null;
}

export interface AttachmentRecord extends SyncFields {
  id: string;
  pageId: string;
  name: string;
  mime: string;
  size: number;
  /** The bytes, or null when they are not on this device. */
  blob: Blob | null;
  /** Object path in cloud storage, or null until uploaded. */
  storagePath: string | null;
  /** Set only when the bytes were replaced: the time of the last replacement. */
  bytesRev?: number;
}

export interface MetaRecord {
  key: string;
  value: unknown;
}

/** "fixed" is the old name of "narrow"; anything unknown means the setting applies. */
export function normalizePageWidth(value: unknown): PageWidth | null {
  if (value === "fixed" || value === "narrow") return "narrow";
  if (value === "wide" || value === "full") return value;
  return null;
}

type Stored<T> = Partial<T> & { id: string };

function flag(value: unknown): Flag {
  return value === 1 ? 1 : 0;
}

function numberOr(value: unknown, fallback: number): number {
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

function numberOrNull(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

function textOr(value: unknown, fallback: string): string {
  return typeof value === "string" ? value : fallback;
}

function textOrNull(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

function objectOrNull<T>(value: unknown): T | null {
  return typeof value === "object" && value !== null ? (value as T) : null;
}

function syncFields(row: Partial<SyncFields>): SyncFields {
  const createdAt = numberOr(row.createdAt, 0);
  return {
    createdAt,
    updatedAt: numberOr(row.updatedAt, createdAt),
    deletedAt: numberOrNull(row.deletedAt),
    tombstone: flag(row.tombstone),
    dirty: flag(row.dirty),
    syncedAt: numberOrNull(row.syncedAt),
  };
}

// Fields this version does not know are kept, so that rows written by a newer version survive.
export function normalizePage(row: Stored<PageRecord>): PageRecord {
  return {
    ...row,
    ...syncFields(row),
    id: row.id,
    title: textOr(row.title, ""),
    content: isDocNode(row.content) ? row.content : emptyDoc(),
    plain: textOr(row.plain, ""),
    noteId: textOr(row.noteId, ""),
    pinned: row.pinned === true,
    favorite: row.favorite === true,
    lock: objectOrNull<PageLock>(row.lock),
    share: objectOrNull<ShareRecord>(row.share),
    sortOrder: numberOr(row.sortOrder, 0),
    width: normalizePageWidth(row.width),
  };
}

export function normalizeHolder(row: Stored<HolderRecord>): HolderRecord {
  return {
    ...row,
    ...syncFields(row),
    id: row.id,
    kind: row.kind === "note" ? "note" : "shelf",
    root: row.root === true,
    name: textOr(row.name, ""),
    parentId: textOrNull(row.parentId),
    sortOrder: numberOr(row.sortOrder, 0),
    color: textOrNull(row.color),
    favorite: row.favorite === true,
    lock: objectOrNull<NoteLock>(row.lock),
    share: objectOrNull<ShareRecord>(row.share),
  };
}

export function normalizeAttachment(
  row: Stored<AttachmentRecord>,
): AttachmentRecord {
  const record: AttachmentRecord = {
    ...row,
    ...syncFields(row),
    id: row.id,
    pageId: textOr(row.pageId, ""),
    name: textOr(row.name, ""),
    mime: textOr(row.mime, ""),
    size: numberOr(row.size, 0),
    blob: row.blob ?? null,
    storagePath: textOrNull(row.storagePath),
  };
  if (typeof row.bytesRev !== "number") delete record.bytesRev;
  return record;
}
