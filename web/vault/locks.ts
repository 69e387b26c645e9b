// Page and note locks: every lock has its own AES-GCM key, wrapped by the passphrase (and the
// master public key when escrow is on); a page's body is sealed under its page key and bound to
// the page id (and, through a note, the note id), so a lock record copied elsewhere never opens.

import { isDocNode, emptyDoc, type DocNode } from "../model/doc.ts";
import type {
  NoteLock,
  PageLock,
  PageRecord,
  StoredWrap,
} from "../model/records.ts";
import {
  base64UrlDecode,
  base64UrlEncode,
  exportRawKey,
  generateVaultKey,
  importRawKey,
  openJson,
  sealJson,
  unwrapKeyWithPassphrase,
  wrapKeyWithPassphrase,
  type PassphraseWrap,
} from "./crypto.ts";
import { hasMasterPublicKey, wrapKeyForMaster } from "./masterWrap.ts";

export const emptyPassphraseMessage = "암호문구를 입력하세요.";
export const noMasterKeyForLockMessage =
  "이 빌드에는 마스터 공개키가 없어 잊었을 때 열 길을 달 수 없습니다.";

/** The sealed inside of a locked page; `title` only when sealed through its note. */
export interface LockedPageBody {
  content: DocNode;
  plain: string;
  title?: string;
}

export type LockState = "none" | "sealed" | "open";

export function pageLockContext(pageId: string): string {
  return `pagelock:${pageId}`;
}

export function noteLockContext(noteId: string, pageId: string): string {
  return `notelock:${noteId}:${pageId}`;
}

export function isNoteLockedPage(page: Pick<PageRecord, "lock">): boolean {
  return typeof page.lock?.byNote === "string";
}

/** The page id the lock's seals are bound to. */
export function lockBindingId(page: Pick<PageRecord, "id" | "lock">): string {
  return page.lock?.sealedFor ?? page.id;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

async function newLockKey(
  passphrase: string,
  escrow: boolean,
): Promise<{
  key: CryptoKey;
  byPass: StoredWrap;
  byMaster: StoredWrap | null;
}> {
  if (!passphrase) throw new Error(emptyPassphraseMessage);
  if (escrow && !hasMasterPublicKey())
    throw new Error(noMasterKeyForLockMessage);
  const key = await generateVaultKey();
  const byMaster = escrow
    ? ((await wrapKeyForMaster(key)) as StoredWrap | null)
    : null;
  const byPass = (await wrapKeyWithPassphrase(
    key,
    passphrase,
  )) as unknown as StoredWrap;
  return { key, byPass, byMaster };
}

/** Opens a lock key's passphrase wrap; null for a wrong passphrase or a damaged wrap. */
export function openLockKey(
  byPass: StoredWrap,
  passphrase: string,
): Promise<CryptoKey | null> {
  return unwrapKeyWithPassphrase(
    byPass as unknown as PassphraseWrap,
    passphrase,
  );
}

/** A fresh passphrase wrap of a lock key. */
export async function wrapLockKey(
  key: CryptoKey,
  passphrase: string,
): Promise<StoredWrap> {
  return (await wrapKeyWithPassphrase(
    key,
    passphrase,
  )) as unknown as StoredWrap;
}

export function sealPageBody(
  pageId: string,
  key: CryptoKey,
  body: LockedPageBody,
): Promise<string> {
  return sealJson(body, key, pageLockContext(pageId));
}

export async function openPageBody(
  pageId: string,
  key: CryptoKey,
  body: string,
): Promise<LockedPageBody | null> {
  const value = await openJson(body, key, pageLockContext(pageId));
  if (!isObject(value)) return null;
  const opened: LockedPageBody = {
    content: isDocNode(value.content) ? value.content : emptyDoc(),
    plain: typeof value.plain === "string" ? value.plain : "",
  };
  if (typeof value.title === "string") opened.title = value.title;
  return opened;
}

export async function createPageLock(
  page: PageRecord,
  passphrase: string,
  escrow: boolean,
): Promise<{ lock: PageLock; key: CryptoKey }> {
  const { key, byPass, byMaster } = await newLockKey(passphrase, escrow);
  const body = await sealPageBody(page.id, key, {
    content: page.content,
    plain: page.plain,
  });
  return { lock: { v: 1, byPass, byMaster, body }, key };
}

export async function createNoteLock(
  passphrase: string,
  escrow: boolean,
): Promise<{ lock: NoteLock; key: CryptoKey }> {
  const { key, byPass, byMaster } = await newLockKey(passphrase, escrow);
  return { lock: { v: 1, byPass, byMaster }, key };
}

export async function openNoteLockKey(
  lock: NoteLock,
  passphrase: string,
): Promise<CryptoKey | null> {
  return openLockKey(lock.byPass, passphrase);
}

export async function wrapPageKeyForNote(
  pageKey: CryptoKey,
  noteKey: CryptoKey,
  noteId: string,
  pageId: string,
): Promise<string> {
  const raw = base64UrlEncode(await exportRawKey(pageKey));
  return sealJson(raw, noteKey, noteLockContext(noteId, pageId));
}

export async function unwrapPageKeyForNote(
  byNote: string,
  noteKey: CryptoKey,
  noteId: string,
  pageId: string,
): Promise<CryptoKey | null> {
  const raw = await openJson(byNote, noteKey, noteLockContext(noteId, pageId));
  if (typeof raw !== "string") return null;
  try {
    return await importRawKey(base64UrlDecode(raw));
  } catch {
    return null;
  }
}

export async function lockPageUnderNote(
  page: PageRecord,
  noteKey: CryptoKey,
  noteId: string,
): Promise<{ key: CryptoKey; lock: PageLock }> {
  const key = await generateVaultKey();
  const [byNote, body] = await Promise.all([
    wrapPageKeyForNote(key, noteKey, noteId, page.id),
    sealPageBody(page.id, key, {
      content: page.content,
      plain: page.plain,
      title: page.title,
    }),
  ]);
  return { key, lock: { v: 1, byPass: null, byNote, byMaster: null, body } };
}

export async function openPageLock(
  pageId: string,
  lock: PageLock,
  passphrase: string,
): Promise<{ key: CryptoKey; body: LockedPageBody } | null> {
  if (!lock.byPass) return null;
  const key = await openLockKey(lock.byPass, passphrase);
  if (!key) return null;
  const body = await openPageBody(pageId, key, lock.body);
  return body ? { key, body } : null;
}

/** The page in the form that is written: a locked page never leaves memory in clear. */
export async function sealLockedPageForStorage(
  page: PageRecord,
  key: CryptoKey | null,
): Promise<PageRecord> {
  if (!page.lock) return page;
  if (!key) return { ...page, content: emptyDoc(), plain: "" };
  const byNote = isNoteLockedPage(page);
  const sealed: LockedPageBody = { content: page.content, plain: page.plain };
  if (byNote) sealed.title = page.title;
  const body = await sealPageBody(page.id, key, sealed);
  // Text that waited for this key is what was opened, and is sealed now.
  const rest = { ...page };
  delete rest.pendingSeal;
  return {
    ...rest,
    content: emptyDoc(),
    plain: "",
    title: byNote ? "" : page.title,
    lock: rebound(page.lock, { body }),
  };
}

/**
 * The lock with the changes, sealed from now on under the page's own id: it no longer needs the
 * id a conflict copy was made from.
 */
export function rebound(lock: PageLock, changes: Partial<PageLock>): PageLock {
  const next: PageLock = { ...lock, ...changes };
  delete next.sealedFor;
  return next;
}

/**
 * A conflict copy sealed through a note lock that the note may no longer have: that note's key
 * and the page key, from the note lock kept with it. Null for a wrong passphrase or a damaged wrap.
 */
export async function openFormerNoteKeys(
  page: Pick<PageRecord, "id" | "noteId" | "lock">,
  passphrase: string,
): Promise<{ noteKey: CryptoKey; key: CryptoKey } | null> {
  const lock = page.lock;
  if (!lock?.formerNote || typeof lock.byNote !== "string") return null;
  const noteKey = await openNoteLockKey(lock.formerNote, passphrase);
  const key =
    noteKey &&
    (await unwrapPageKeyForNote(
      lock.byNote,
      noteKey,
      page.noteId,
      lockBindingId(page),
    ));
  return noteKey && key ? { noteKey, key } : null;
}

/** A locked page in its stored form, without sealing again. */
export function stripLockedContent(page: PageRecord): PageRecord {
  if (!page.lock) return page;
  return {
    ...page,
    content: emptyDoc(),
    plain: "",
    title: isNoteLockedPage(page) ? "" : page.title,
  };
}
