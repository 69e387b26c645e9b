// Attachment rows and their bytes: the sync engine's transfer lists, replacement of bytes, and
// object addresses for showing the bytes, kept until the attachment changes.
import { localDb } from "./db.ts";
import { now } from "./helpers.ts";
import { MAX_ATTACHMENT_BYTES, type AttachmentRecord } from "./records.ts";

export class AttachmentTooLargeError extends Error {
  constructor(readonly size: number) {
    super("첨부 파일은 25MB까지 넣을 수 있습니다.");
    this.name = "AttachmentTooLargeError";
  }
}

// Filters of the database see rows as stored, before normalisation: read them whole instead.
async function attachmentsWhere(
  test: (row: AttachmentRecord) => boolean,
): Promise<AttachmentRecord[]> {
  return (await localDb.attachments.toArray()).filter(test);
}

/** Live attachments whose bytes are here and not yet uploaded, in table order. */
export function blobsToUpload(): Promise<AttachmentRecord[]> {
  return attachmentsWhere(
    (row) =>
      row.tombstone === 0 && row.blob !== null && row.storagePath === null,
  );
}

/** Live attachments uploaded elsewhere whose bytes are not here yet, in table order. */
export function blobsToDownload(): Promise<AttachmentRecord[]> {
  return attachmentsWhere(
    (row) =>
      row.tombstone === 0 && row.blob === null && row.storagePath !== null,
  );
}

/** Attachments, the trash included, whose bytes are missing on this device. */
export async function countMissingAttachmentBytes(): Promise<number> {
  const missing = await attachmentsWhere(
    (row) => row.tombstone === 0 && row.blob === null,
  );
  return missing.length;
}

/** Writes the record unchanged, replacing the stored row of its id. */
export async function putAttachment(record: AttachmentRecord): Promise<void> {
  await localDb.attachments.put(record);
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
  const updated = await localDb.transaction(
    "rw",
    localDb.attachments,
    async () => {
      const stored = await localDb.attachments.get(id);
      if (!stored || stored.tombstone === 1) return null;
      const at = now();
      const record: AttachmentRecord = {
        ...stored,
        blob: bytes,
        size: bytes.size,
        mime: bytes.type || stored.mime,
        updatedAt: at,
        bytesRev: at,
        dirty: 1,
        syncedAt: null,
        storagePath: null,
      };
      await localDb.attachments.put(record);
      return record;
    },
  );
  if (updated) notifyAttachmentChanged(id);
  return updated;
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
