// Decisions of the sync path per row, kept free of I/O: which version of a row the device keeps
// after a pull, and what a pushed row looks like once the server has it.
import { emptyDoc } from "./doc.ts";
import { UNTITLED, newId, newLocalRev, now } from "./helpers.ts";
import type {
  AttachmentRecord,
  CopiedEdit,
  HolderRecord,
  NoteLock,
  PageLock,
  PageRecord,
  PendingSeal,
  ShareRecord,
  SyncFields,
} from "./records.ts";

export const CONFLICT_COPY_SUFFIX = " (충돌 사본)";

/** The pulled row as the device stores it: clean, and synced at its own `updatedAt`. */
export function remoteVersion<T extends SyncFields>(remote: T): T {
  return { ...remote, dirty: 0, syncedAt: remote.updatedAt };
}

function brings(remoteValue: unknown, localValue: unknown): boolean {
  return remoteValue != null && localValue == null;
}

/** A clean row of equal `updatedAt` is replaced only to pick up a lock or share made without a touch. */
function bringsLockOrShare(
  local: { lock: unknown; share: unknown },
  remote: { lock?: unknown; share?: unknown },
): boolean {
  return brings(remote.lock, local.lock) || brings(remote.share, local.share);
}

export interface ConflictNote {
  id: string;
  localUpdatedAt: number;
  remoteUpdatedAt: number;
  localSyncedAt: number | null;
  sameTitle: boolean;
  samePlain: boolean;
}

export interface PageMerge {
  /** The row to store under the pulled id, or null to keep the local one. */
  write: PageRecord | null;
  /** A new page keeping the local edit, written before `write`. */
  copy: PageRecord | null;
  /** Set when the page changed on both sides. */
  conflict: ConflictNote | null;
}

export interface IdSource {
  newId: () => string;
  now: () => number;
}

const defaultIds: IdSource = { newId, now };

/** The title a conflict copy shows: the kept title, or the placeholder for a blank one. */
export function conflictCopyTitle(title: string): string {
  return (title.trim() ? title : UNTITLED) + CONFLICT_COPY_SUFFIX;
}

function isSealedThroughNote(lock: PageLock): boolean {
  return typeof lock.byNote === "string";
}

/**
 * A copy of a local edit made in clear while the pulled version is locked (on its own or through
 * its note): it takes the pulled lock, bound to the pulled page, and keeps its text pending until
 * that lock is opened here, so the text never shows or leaves the device outside the lock.
 */
function pendingCopyFields(
  local: PageRecord,
  remote: PageRecord,
  remoteLock: PageLock,
): Pick<PageRecord, "title" | "content" | "plain" | "lock" | "pendingSeal"> {
  const throughNote = isSealedThroughNote(remoteLock);
  const title = conflictCopyTitle(local.title);
  const pendingSeal: PendingSeal = {
    content: local.content,
    plain: local.plain,
  };
  if (throughNote) pendingSeal.title = title;
  return {
    title: throughNote ? conflictCopyTitle("") : title,
    content: emptyDoc(),
    plain: "",
    lock: { ...remoteLock, sealedFor: remoteLock.sealedFor ?? remote.id },
    pendingSeal,
  };
}

/**
 * The copy's seals stay bound to the page it came from until it is opened and sealed again; one
 * sealed through its note also keeps that note's lock, which may be gone from the note by then.
 */
function copiedLock(
  local: PageRecord,
  noteLock: NoteLock | null,
): PageRecord["lock"] {
  if (!local.lock) return null;
  const lock: PageLock = {
    ...local.lock,
    sealedFor: local.lock.sealedFor ?? local.id,
  };
  if (isSealedThroughNote(lock) && noteLock && !lock.formerNote)
    lock.formerNote = noteLock;
  return lock;
}

/** The version of a page that an edit was made from, as its copy records it. */
type EditBase = Pick<PageRecord, "id" | "updatedAt" | "localRev">;

/**
 * A new page keeping the local edit. `remote` is the version replacing it, `noteLock` the lock
 * the local page's note has on this device, `base` the version the edit was made from (the local
 * row itself when it is the stored one).
 */
export function conflictCopy(
  local: PageRecord,
  ids: IdSource = defaultIds,
  remote: PageRecord | null = null,
  noteLock: NoteLock | null = null,
  base: EditBase = local,
): PageRecord {
  const localRev = newLocalRev();
  const copiedEdit: CopiedEdit = {
    pageId: base.id,
    updatedAt: base.updatedAt,
    copyRev: localRev,
  };
  if (base.localRev !== undefined) copiedEdit.localRev = base.localRev;
  const made: PageRecord = {
    ...local,
    id: ids.newId(),
    title: conflictCopyTitle(local.title),
    updatedAt: ids.now(),
    dirty: 1,
    syncedAt: null,
    share: null,
    lock: copiedLock(local, noteLock),
    localRev,
    copiedEdit,
  };
  if (!local.lock && remote?.lock)
    return { ...made, ...pendingCopyFields(local, remote, remote.lock) };
  return made;
}

/**
 * A locked page's title and text are blank where they are sealed: what was edited shows only in
 * its sealed body.
 */
function sealedBodyDiffers(local: PageRecord, remote: PageRecord): boolean {
  return (local.lock?.body ?? null) !== (remote.lock?.body ?? null);
}

/** `noteLock`: the lock the local page's note has on this device. */
export function mergePage(
  local: PageRecord | undefined,
  remote: PageRecord,
  ids: IdSource = defaultIds,
  noteLock: NoteLock | null = null,
): PageMerge {
  const keep: PageMerge = { write: null, copy: null, conflict: null };
  const replace: PageMerge = {
    write: remoteVersion(remote),
    copy: null,
    conflict: null,
  };
  if (!local) return replace;
  if (local.dirty === 0) {
    if (remote.updatedAt === local.updatedAt)
      return bringsLockOrShare(local, remote) ? replace : keep;
    return remote.updatedAt > local.updatedAt ? replace : keep;
  }
  if (remote.updatedAt <= (local.syncedAt ?? 0)) return keep;
  const sameTitle = local.title === remote.title;
  const samePlain = local.plain === remote.plain;
  const conflict: ConflictNote = {
    id: local.id,
    localUpdatedAt: local.updatedAt,
    remoteUpdatedAt: remote.updatedAt,
    localSyncedAt: local.syncedAt,
    sameTitle,
    samePlain,
  };
  return {
    write: remoteVersion(remote),
    copy: localEditCopy(local, remote, ids, noteLock),
    conflict,
  };
}

/**
 * The conflict copy that keeps a local edit of a page whose other version is kept, or null when
 * the edit holds no title or text that version lacks. `noteLock`: as for `mergePage`; `base`: as
 * for `conflictCopy`.
 */
export function localEditCopy(
  local: PageRecord,
  kept: PageRecord,
  ids: IdSource = defaultIds,
  noteLock: NoteLock | null = null,
  base: EditBase = local,
): PageRecord | null {
  const sameText =
    local.title === kept.title &&
    local.plain === kept.plain &&
    !sealedBodyDiffers(local, kept);
  // A row deleted for good here holds nothing worth a copy.
  if (sameText || local.tombstone !== 0) return null;
  return conflictCopy(local, ids, kept, noteLock, base);
}

/**
 * Whether the page is a conflict copy of an edit made from `base`, as the copy was made: a later
 * version of the same edit goes into it (`intoEarlierCopy`). A copy changed since (opened, edited,
 * deleted, or pulled from another device) is left alone.
 */
export function isUntouchedCopyOf(page: PageRecord, base: EditBase): boolean {
  const edit = page.copiedEdit;
  return (
    edit !== undefined &&
    edit.pageId === base.id &&
    edit.updatedAt === base.updatedAt &&
    edit.localRev === base.localRev &&
    page.localRev === edit.copyRev
  );
}

/** The copy of a later version of an edit, put in place of the earlier copy of that edit. */
export function intoEarlierCopy(
  copy: PageRecord,
  earlier: PageRecord,
): PageRecord {
  return {
    ...copy,
    id: earlier.id,
    createdAt: earlier.createdAt,
    syncedAt: earlier.syncedAt,
  };
}

/** A time later than the row's own, so that the row written with it replaces that row everywhere. */
function laterThan(row: SyncFields): number {
  return Math.max(now(), row.updatedAt + 1);
}

/**
 * The row to store for a pulled holder, or null to keep the local one. When both sides changed the
 * holder since they last agreed, a note lock that only the version not kept holds stays with the
 * kept one: pages may be sealed through it, and nothing else opens them. A row only marked here to
 * go up again holds no change of its own.
 */
export function mergeHolder(
  local: HolderRecord | undefined,
  remote: HolderRecord,
): HolderRecord | null {
  if (!local) return remoteVersion(remote);
  if (local.dirty === 0) {
    if (remote.updatedAt === local.updatedAt)
      return bringsLockOrShare(local, remote) ? remoteVersion(remote) : null;
    return remote.updatedAt > local.updatedAt ? remoteVersion(remote) : null;
  }
  const agreed = local.syncedAt ?? 0;
  const bothChanged = remote.updatedAt > agreed && local.updatedAt > agreed;
  if (remote.updatedAt > local.updatedAt) {
    if (!bothChanged || remote.lock || !local.lock)
      return remoteVersion(remote);
    return {
      ...remoteVersion(remote),
      lock: local.lock,
      updatedAt: laterThan(remote),
      dirty: 1,
      localRev: newLocalRev(),
    };
  }
  if (!bothChanged || local.lock || !remote.lock) return null;
  return { ...local, lock: remote.lock, localRev: newLocalRev() };
}

/**
 * A pulled page sealed through its note, whose note keeps another lock here than the one the page
 * was pulled with (both devices locked the note at once): the page keeps the pulled note lock, so
 * that it opens with the passphrase, and goes up again carrying it, later than the pulled row.
 */
export function keepingPulledNoteLock(
  page: PageRecord,
  pulledNoteLock: NoteLock,
): PageRecord {
  if (!page.lock || !isSealedThroughNote(page.lock) || page.lock.formerNote)
    return page;
  return {
    ...page,
    lock: { ...page.lock, formerNote: pulledNoteLock },
    updatedAt: laterThan(page),
    dirty: 1,
    localRev: newLocalRev(),
  };
}

function sameJson(a: unknown, b: unknown): boolean {
  return a === b || JSON.stringify(a ?? null) === JSON.stringify(b ?? null);
}

type Versioned = SyncFields & {
  lock: PageLock | NoteLock | null;
  share: ShareRecord | null;
};

function formerNoteOf(lock: PageLock | NoteLock | null): NoteLock | undefined {
  return lock && "formerNote" in lock ? lock.formerNote : undefined;
}

/**
 * Whether the stored row is still the version that memory's copy `read` was taken from. Without a
 * new time, a row changes on the device only to be marked pushed or to be pushed again, or when a
 * pull brings a lock or a share that it lacked, or a page keeps its note's former lock, or another
 * device's version of the same millisecond replaces one written here (a pulled row carries no local
 * mark); memory's copy may differ by what memory did itself (a page opened, a copy's lock bound to
 * its own id).
 */
export function sameStoredVersion(stored: Versioned, read: Versioned): boolean {
  return (
    stored.updatedAt === read.updatedAt &&
    !(read.localRev !== undefined && stored.localRev === undefined) &&
    !brings(stored.lock, read.lock) &&
    !brings(stored.share, read.share) &&
    !brings(formerNoteOf(stored.lock), formerNoteOf(read.lock))
  );
}

/**
 * A shelf or note written from memory's copy meets the stored row, which changed since memory read
 * it (`read`, or null when memory had none): the later of the two is kept, as a pull keeps it, with
 * the note lock a pull would keep: one that only one of them holds stays. When both hold a lock, one
 * changed on the device since is newer than anything memory knew. Answers the row to store, or null
 * to keep the stored one.
 */
export function holderMeetingStored(
  written: HolderRecord,
  stored: HolderRecord,
  read: HolderRecord | null,
): HolderRecord | null {
  const lock =
    !stored.lock || !written.lock || sameJson(stored.lock, read?.lock)
      ? (written.lock ?? stored.lock)
      : stored.lock;
  if (stored.updatedAt > written.updatedAt) {
    if (sameJson(lock, stored.lock)) return null;
    return {
      ...stored,
      lock,
      updatedAt: laterThan(stored),
      dirty: 1,
      localRev: newLocalRev(),
    };
  }
  return { ...written, lock, syncedAt: stored.syncedAt, dirty: 1 };
}

/** Bytes put in on this device that no object holds yet. */
function holdsBytesToUpload(row: AttachmentRecord): boolean {
  return row.tombstone === 0 && row.blob !== null && row.storagePath === null;
}

/** Whether a pulled attachment row replaces the local one by the time rules of pages. */
function remoteAttachmentWins(
  local: AttachmentRecord,
  remote: AttachmentRecord,
): boolean {
  if (local.dirty === 1 && remote.updatedAt <= (local.syncedAt ?? 0))
    return false;
  if (local.dirty === 0 && remote.updatedAt === local.updatedAt) return false;
  return remote.updatedAt >= local.updatedAt;
}

/** The row with the revision of the bytes it names: absent for bytes never replaced. */
function withBytesRev(
  row: AttachmentRecord,
  bytesRev: number | undefined,
): AttachmentRecord {
  const next = { ...row };
  if (bytesRev === undefined) delete next.bytesRev;
  else next.bytesRev = bytesRev;
  return next;
}

/**
 * The row to store for a pulled attachment row, or null to keep the local one. A row that names
 * no object path never takes one away: the pulled row may have been written on a device that had
 * not seen the path yet, or before its own upload.
 */
export function mergeAttachment(
  local: AttachmentRecord | undefined,
  remote: AttachmentRecord,
): AttachmentRecord | null {
  if (!local) return { ...remoteVersion(remote), blob: null };
  if (!remoteAttachmentWins(local, remote)) {
    // The local version stays, but a device without the bytes or their path learns where they are.
    const learnsPath =
      local.tombstone === 0 &&
      local.blob === null &&
      local.storagePath === null &&
      remote.storagePath !== null;
    return learnsPath
      ? withBytesRev(
          { ...local, storagePath: remote.storagePath },
          remote.bytesRev,
        )
      : null;
  }
  if (remote.tombstone === 1) return { ...remoteVersion(remote), blob: null };
  // The bytes kept here keep their own revision: a row naming older bytes under a newer revision
  // would, pushed again, pass them off as the newer ones.
  const keptHere = withBytesRev(
    { ...remoteVersion(remote), blob: local.blob },
    local.bytesRev,
  );
  // Bytes put in here and not uploaded yet: keep them and no path, so that they go up and the row
  // naming them follows, instead of each side showing its own version.
  if (holdsBytesToUpload(local))
    return {
      ...keptHere,
      storagePath: null,
      dirty: 1,
      localRev: newLocalRev(),
    };
  // No path in the pulled row: keep the one known here, and push it again if it never went up.
  if (remote.storagePath === null)
    return { ...keptHere, storagePath: local.storagePath, dirty: local.dirty };
  const otherPath =
    local.storagePath !== null && local.storagePath !== remote.storagePath;
  // Bytes replaced here after the ones the pulled row names (a rename elsewhere can carry the older
  // path back): they stay, and the row naming them goes up again, later than the pulled one.
  if (otherPath && (local.bytesRev ?? 0) > (remote.bytesRev ?? 0))
    return {
      ...keptHere,
      storagePath: local.storagePath,
      updatedAt: Math.max(now(), remote.updatedAt + 1),
      dirty: 1,
      localRev: newLocalRev(),
    };
  // Another path: the bytes were replaced elsewhere and are fetched again.
  return {
    ...remoteVersion(remote),
    blob: otherPath ? null : local.blob,
  };
}

/**
 * Whether the stored row is still the version taken earlier: no local write since (the local mark),
 * and the same `updatedAt` for writers that set no mark.
 */
export function unchangedSince(stored: SyncFields, taken: SyncFields): boolean {
  return (
    stored.localRev === taken.localRev && stored.updatedAt === taken.updatedAt
  );
}

/** A stored page or holder once the server holds the version pushed. */
export function afterPush<T extends SyncFields>(
  stored: T,
  pushed: SyncFields,
): T {
  // Written while it was on the way: that write still has to go up.
  const writtenMeanwhile = !unchangedSince(stored, pushed);
  return {
    ...stored,
    syncedAt: pushed.updatedAt,
    dirty: writtenMeanwhile ? stored.dirty : 0,
  };
}

/** A stored attachment row once the server holds the version pushed. */
export function afterPushAttachment(
  stored: AttachmentRecord,
  pushed: AttachmentRecord,
): AttachmentRecord {
  const unchanged = unchangedSince(stored, pushed);
  // A path cleared while the row was on the way (bytes replaced, or all bytes to go up again) stays
  // cleared: the pushed path holds the bytes as they were.
  const takesPushedPath = unchanged && stored.bytesRev === pushed.bytesRev;
  return {
    ...stored,
    syncedAt: pushed.updatedAt,
    dirty: unchanged ? 0 : 1,
    storagePath:
      stored.storagePath ??
      (takesPushedPath ? (pushed.storagePath ?? null) : null),
  };
}
