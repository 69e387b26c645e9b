// Small helpers over records that every subsystem uses.
import { docToPlainText, type DocNode } from "./doc.ts";
import type { HolderRecord, PageRecord } from "./records.ts";

export const UNTITLED = "제목 없음";
export const LOCKED_PAGE_TITLE = "잠긴 페이지";

/** A random UUID (version 4) text. */
export function newId(): string {
  return crypto.randomUUID();
}

/** Milliseconds since the epoch. */
export function now(): number {
  return Date.now();
}

/** A fresh local change mark (`localRev`) for a row written on this device. */
export function newLocalRev(): string {
  return newId();
}

/** A copy of the record with the changes, `updatedAt` now and `dirty` 1: every user change. */
export function touched<
  T extends { updatedAt: number; dirty: 0 | 1; localRev?: string },
>(record: T, changes: Partial<T> = {}): T {
  return {
    ...record,
    ...changes,
    updatedAt: now(),
    dirty: 1,
    localRev: newLocalRev(),
  };
}

/** The page with a new document and its plain text. */
export function withDoc(page: PageRecord, content: DocNode): PageRecord {
  return { ...page, content, plain: docToPlainText(content) };
}

function firstLine(text: string): string {
  const trimmed = text.trim();
  const end = trimmed.indexOf("\n");
  return (end === -1 ? trimmed : trimmed.slice(0, end)).trim();
}

export function pageTitle(
  page: Pick<PageRecord, "title" | "plain" | "lock">,
): string {
  const title = page.title.trim();
  if (title) return title;
  const line = firstLine(page.plain);
  if (line) return line;
  return typeof page.lock?.byNote === "string" ? LOCKED_PAGE_TITLE : UNTITLED;
}

/**
 * A locked page is never empty: its stored title and body are blank because they are sealed, and
 * an open one must not be swept away as empty either.
 */
export function isEmptyPage(
  page: Pick<PageRecord, "title" | "content" | "lock">,
): boolean {
  if (page.lock) return false;
  return page.title.trim() === "" && docToPlainText(page.content).trim() === "";
}

/** What the lock checks need of the application state. */
export interface LockView {
  holders: Readonly<Record<string, HolderRecord | undefined>>;
  /** Ids of the note locks open in memory. */
  openNoteLocks: Readonly<Record<string, boolean | undefined>>;
}

export function isNoteLockedShut(state: LockView, noteId: string): boolean {
  const holder = state.holders[noteId];
  return holder?.lock != null && state.openNoteLocks[noteId] !== true;
}

export function isPageVisible(
  state: LockView,
  page: Pick<PageRecord, "noteId">,
): boolean {
  return !isNoteLockedShut(state, page.noteId);
}
