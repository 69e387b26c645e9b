// The application store's state, and what its action modules share: the setters and the module
// memory that never reaches the interface (open lock keys, pending saves, the engine, the adapter).

import type { HolderRecord, PageRecord } from "../model/records.ts";
import type { VaultLockReason, VaultStatus } from "../vault/vaultStatus.ts";
import type { LibraryRows } from "./libraryRows.ts";
import type { PageSaves } from "./pageSaves.ts";
import type { PageTable } from "./pageTable.ts";
import type { SerialQueue } from "./serialQueue.ts";
import type { SyncWhileHeld } from "./librarySync.ts";
import type {
  StoreCloudAdapter,
  StoreServices,
  StoreUser,
  SyncStatus,
} from "./services.ts";

export type ToastTone = "info" | "warn" | "error";
export interface Toast {
  /** Raised with every toast, so that the frame can tell a new one from the one it shows. */
  id: number;
  message: string;
  tone: ToastTone;
}

export type View = { kind: "shelf" | "note"; id: string } | { kind: "trash" };
export type SaveState = "idle" | "saving" | "saved" | "error";

export interface AppState extends PageTable {
  user: StoreUser | null;
  authReady: boolean;
  vaultStatus: VaultStatus | "unknown";
  vaultLockReason: VaultLockReason | null;
  masterRecovery: boolean | null;
  syncStatus: SyncStatus;
  syncError: string | null;
  lastSyncedAt: number | null;
  openPageLocks: Record<string, true>;
  openNoteLocks: Record<string, true>;
  holders: Record<string, HolderRecord>;
  remoteRevision: number;
  saveState: SaveState;
  view: View | null;
  selectedPageId: string | null;
  toast: Toast | null;
}

/** Changes memory made to a page, not yet all on the device. */
export interface PageEdit {
  /**
   * The device's row they were made from, as memory showed it (null for a page new to the device):
   * a write finding another row stored meets it through the merge rules instead of replacing it.
   */
  from: PageRecord | null;
}

export interface StoreMemory {
  readonly services: StoreServices;
  openPageKeys: Map<string, CryptoKey>;
  openNoteKeys: Map<string, CryptoKey>;
  pageSaves: PageSaves;
  /** Where the library memory shows is stored: every page and holder write goes through it. */
  libraryRows: LibraryRows;
  /**
   * The pages memory changed since it last showed the device's row of them, until those changes
   * are written (a failed write keeps its page here, and memory keeps its version through reloads).
   */
  pageEdits: Map<string, PageEdit>;
  /** Reloads and the changes a pull or a download made, applied one at a time in order. */
  refreshQueue: SerialQueue;
  /** Rows a pull or a download wrote, by id, waiting to be taken in as one step. */
  waitingChanges: {
    rows: Record<"pages" | "holders" | "attachments", Set<string>>;
    taken: Promise<void>;
  } | null;
  syncEngine: SyncWhileHeld | null;
  /**
   * Whether this page has the library (another page of the profile may have it instead); null
   * until that is known, and `libraryKnown` resolves once it is.
   */
  libraryHeld: boolean | null;
  libraryKnown: Promise<void>;
  /** Resolves `libraryKnown`. */
  libraryKnownNow: () => void;
  /** The rows memory shows were read, or may have changed, while another page had the library. */
  rowsOutdated: boolean;
  cloudAdapter: StoreCloudAdapter | null;
  signingOut: boolean;
  sessionTimer: ReturnType<typeof setInterval> | null;
  sessionListenersAdded: boolean;
  unsubscribeUser: (() => void) | null;
  /** The vault flows and the account wiring, one at a time. */
  vaultQueue: SerialQueue;
  savedTimer: ReturnType<typeof setTimeout> | null;
  toastCount: number;
}

export function initialState(): AppState {
  return {
    user: null,
    authReady: false,
    vaultStatus: "unknown",
    vaultLockReason: null,
    masterRecovery: null,
    syncStatus: "disabled",
    syncError: null,
    lastSyncedAt: null,
    openPageLocks: {},
    openNoteLocks: {},
    pages: {},
    pageIndex: { byHolder: {}, trash: [] },
    pagesRevision: 0,
    pagesChanged: [],
    holders: {},
    remoteRevision: 0,
    saveState: "idle",
    view: null,
    selectedPageId: null,
    toast: null,
  };
}

export type SetState<S> = (
  partial: Partial<S> | ((state: S) => Partial<S>),
) => void;

export interface StoreContext<S extends AppState = AppState> {
  set: SetState<S>;
  get: () => S;
  memory: StoreMemory;
}

/** The record map with one entry replaced or removed (for the small maps: holders, lock flags). */
export function withEntry<T>(
  map: Record<string, T>,
  id: string,
  value: T | undefined,
): Record<string, T> {
  const next = { ...map };
  if (value === undefined) delete next[id];
  else next[id] = value;
  return next;
}

export function withFlag(
  map: Record<string, true>,
  id: string,
  on: boolean,
): Record<string, true> {
  return withFlags(map, [id], on);
}

/** The flags with every one of the ids set or cleared, in one copy. */
export function withFlags(
  map: Record<string, true>,
  ids: readonly string[],
  on: boolean,
): Record<string, true> {
  const next = { ...map };
  for (const id of ids) {
    if (on) next[id] = true;
    else delete next[id];
  }
  return next;
}
