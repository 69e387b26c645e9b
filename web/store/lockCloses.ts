// Closing of open locks, counted: an action that opens a lock only after an await (a key
// derivation, a decryption) tells by the count whether locks were closed meanwhile (sign-out, a
// lost sign-in, navigation) and then leaves its lock shut.

import type { StoreMemory } from "./state.ts";

const closes = new WeakMap<StoreMemory, number>();

/** Raised by every close of locks and every navigation, whether or not a lock was open. */
export function markLocksClosed(memory: StoreMemory): void {
  closes.set(memory, closesMark(memory) + 1);
}

/** The count to compare with later through `closedSince`. */
export function closesMark(memory: StoreMemory): number {
  return closes.get(memory) ?? 0;
}

export function closedSince(memory: StoreMemory, mark: number): boolean {
  return closesMark(memory) !== mark;
}
