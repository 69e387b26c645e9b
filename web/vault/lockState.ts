// What the lock controls show for a page or note: no lock, sealed, or opened for this session.
import type { HolderRecord, PageRecord } from "../model/records.ts";
import type { LockState } from "./locks.ts";

export type { LockState };

function lockStateOf(hasLock: boolean, opened: boolean): LockState {
  if (!hasLock) return "none";
  return opened ? "open" : "sealed";
}

/** `opened`: the store's open page locks hold this page. */
export function pageLockState(
  page: Pick<PageRecord, "lock">,
  opened: boolean,
): LockState {
  return lockStateOf(page.lock != null, opened);
}

/** `openNoteLocks`: the store's map of note locks open in memory. */
export function noteLockState(
  note: Pick<HolderRecord, "id" | "lock">,
  openNoteLocks: Readonly<Record<string, boolean | undefined>>,
): LockState {
  return lockStateOf(note.lock != null, openNoteLocks[note.id] === true);
}

const noteLockLabels: Record<LockState, string> = {
  none: "노트 잠그기",
  sealed: "잠긴 노트 열기",
  open: "노트 자물쇠 떼기",
};

export function noteLockLabel(state: LockState): string {
  return noteLockLabels[state];
}
