// Attachment rows and their bytes: the sync engine's transfer lists, replacement of bytes, and
// object addresses for showing the bytes, kept until the attachment changes.
import { TRANSFER_DOWNLOAD, TRANSFER_UPLOAD, localDb } from "./db.ts";
import { newLocalRev, now } from "./helpers.ts";
import { unchangedSince } from "./merge.ts";
import { MAX_ATTACHMENT_BYTES, type AttachmentRecord } from "./records.ts";

export class AttachmentTooLargeError extends Error {
  constructor(readonly size: number) {
    super("첨부 파일은 25MB까지 넣을 수 있습니다.");
    this.name = "AttachmentTooLargeError";
  }
}

/** Live attachments whose bytes are here and not yet uploaded, in table order. */
export function blobsToUpload(): Promise<AttachmentRecord[]> {
  return localDb.attachments
    .where("transfer")
    .equals(TRANSFER_UPLOAD)
    .toArray();
}

/** Live attachments uploaded elsewhere whose bytes are not here yet, in table order. */
export function blobsToDownload(): Promise<AttachmentRecord[]> {
  return localDb.attachments
    .where("transfer")
    .equals(TRANSFER_DOWNLOAD)
    .toArray();
}

/** Writes what `change` makes of the stored row (null: nothing), in one transaction. */
function rewriteAttachment(
  id: string,
  change: (stored: AttachmentRecord) => AttachmentRecord | null,
): Promise<AttachmentRecord | null> {
  return localDb.transaction("rw", localDb.attachments, async () => {
    const stored = await localDb.attachments.get(id);
    const next = stored ? change(stored) : null;
    if (next) await localDb.attachments.put(next);
    return next;
  });
}

/**
 * Records the object path of uploaded bytes: the row goes up again naming it. Nothing is written
 * when the row was written meanwhile (new bytes, a deletion, every row marked to go up again):
 * that write stays, and its bytes are uploaded in a later cycle. True when written.
 */
export async function storeUploadedPath(
  uploaded: AttachmentRecord,
  path: string,
): Promise<boolean> {
  const written = await rewriteAttachment(uploaded.id, (stored) =>
    withUploadedPath(stored, uploaded, path),
  );
  return written !== null;
}

/** The stored row naming the path its uploaded bytes now lie at, or null to leave it. */
export function withUploadedPath(
  stored: AttachmentRecord,
  uploaded: AttachmentRecord,
  path: string,
): AttachmentRecord | null {
  return unchangedSince(stored, uploaded) &&
    stored.storagePath === null &&
    stored.blob !== null
    ? {
        ...stored,
        storagePath: path,
        updatedAt: now(),
        dirty: 1,
        localRev: newLocalRev(),
      }
    : null;
}

/**
 * Stores downloaded bytes into the row they were fetched for. Nothing is written when the row
 * meanwhile names other bytes, holds bytes already, or was deleted for good. True when written.
 */
export async function storeDownloadedBytes(
  fetched: AttachmentRecord,
  bytes: Blob,
): Promise<boolean> {
  const written = await rewriteAttachment(fetched.id, (stored) =>
    withDownloadedBytes(stored, fetched, bytes),
  );
  return written !== null;
}

/** The stored row holding bytes downloaded for it, or null to leave it. */
export function withDownloadedBytes(
  stored: AttachmentRecord,
  fetched: AttachmentRecord,
  bytes: Blob,
): AttachmentRecord | null {
  // The bytes belong to the path, not to a local edit: the row's other fields stay as stored.
  return stored.tombstone === 0 &&
    stored.blob === null &&
    stored.storagePath === fetched.storagePath
    ? { ...stored, blob: bytes }
    : null;
}

/** Attachments, the trash included, whose bytes are missing on this device. */
export async function countMissingAttachmentBytes(): Promise<number> {
  // Filters of the database see rows as stored, before normalisation: read them whole instead.
  const rows = await localDb.attachments.toArray();
  return rows.filter((row) => row.tombstone === 0 && row.blob === null).length;
}

/**
 * Puts new bytes into an attachment; they go up again under a new object path. Null when the
 * attachment is missing or deleted for good.
 */
export async function replaceAttachmentBytes(
  id: string,
  bytes: Blob,
): Promise<AttachmentRecord | null> {
  if (bytes.size > MAX_ATTACHMENT_BYTES)
    throw new AttachmentTooLargeError(bytes.size);
  const updated = await rewriteAttachment(id, (stored) =>
    withReplacedBytes(stored, bytes),
  );
  if (updated) notifyAttachmentChanged(id);
  return updated;
}

/** The stored row holding new bytes, to go up under a new object path; null when deleted for good. */
export function withReplacedBytes(
  stored: AttachmentRecord,
  bytes: Blob,
): AttachmentRecord | null {
  if (stored.tombstone === 1) return null;
  const at = now();
  return {
    ...stored,
    blob: bytes,
    size: bytes.size,
    mime: bytes.type || stored.mime,
    updatedAt: at,
    // Each replacement needs an object path of its own, also within one millisecond or after
    // the clock stepped back: other devices tell new bytes by a new path.
    bytesRev: Math.max(at, (stored.bytesRev ?? 0) + 1),
    dirty: 1,
    syncedAt: null,
    storagePath: null,
    localRev: newLocalRev(),
  };
}

type AttachmentListener = (id: string) => void;

const listeners = new Set<AttachmentListener>();
const objectUrls = new Map<string, string>();
// Raised on every change, so that an address made from bytes read before the change is not kept.
const changeCounts = new Map<string, number>();

/** Calls `listener` with the id of every attachment whose bytes changed; returns the unsubscribe. */
export function onAttachmentChanged(listener: AttachmentListener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** An object address of the attachment's stored bytes, made once and kept until it changes. */
export async function attachmentObjectUrl(id: string): Promise<string | null> {
  const cached = objectUrls.get(id);
  if (cached) return cached;
  const changesBefore = changeCounts.get(id) ?? 0;
  const record = await localDb.attachments.get(id);
  if ((changeCounts.get(id) ?? 0) !== changesBefore)
    return attachmentObjectUrl(id);
  if (!record?.blob || record.tombstone === 1) return null;
  // Another request may have made one while the row was read.
  const raced = objectUrls.get(id);
  if (raced) return raced;
  const url = URL.createObjectURL(record.blob);
  objectUrls.set(id, url);
  return url;
}

/** Forgets the object address of the attachment's bytes and tells every listener; never fails. */
export function notifyAttachmentChanged(id: string): void {
  changeCounts.set(id, (changeCounts.get(id) ?? 0) + 1);
  const url = objectUrls.get(id);
  objectUrls.delete(id);
  if (url) {
    try {
      URL.revokeObjectURL(url);
    } catch {
      // Already revoked or never valid: nothing to free.
    }
  }
  for (const listener of [...listeners]) {
    try {
      listener(id);
    } catch (error) {
      console.warn("[Tavrel] attachment listener failed", error);
    }
  }
}
