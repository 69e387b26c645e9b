// The application store: the state the screens read through selectors, and every action they
// call. Actions change memory first and write after; none throws to the interface (the lock and
// open actions answer false, `lockPage` and `lockNote` reject only when the key row cannot be read).

import { create } from "zustand";
import type { ChangedRows } from "../model/sync.ts";
import * as account from "./account.ts";
import * as library from "./library.ts";
import * as locks from "./lockActions.ts";
import { LibraryRows } from "./libraryRows.ts";
import { PageSaves } from "./pageSaves.ts";
import { serialQueue } from "./serialQueue.ts";
import { cloudServices } from "./cloudServices.ts";
import type { StoreServices } from "./services.ts";
import {
  initialState,
  type AppState,
  type StoreContext,
  type StoreMemory,
  type ToastTone,
  type View,
} from "./state.ts";
import { capturePageWrite, showToast } from "./storeCore.ts";
import { awaitLibrary, holdLibrary, releaseLibrary } from "./libraryHold.ts";

export interface AppActions {
  init(): Promise<void>;
  signOut(): Promise<void>;
  syncNow(): Promise<void>;
  reuploadAll(): Promise<void>;
  reload(): Promise<void>;
  /** Whether this page has the library is not known yet: its rows are read once it is. */
  awaitLibrary(): void;
  /** This page has the library: reads the rows again if another page may have changed them; syncs. */
  holdLibrary(): Promise<void>;
  /** The library is another page's: stops syncing, writes what memory holds; resolves when done. */
  releaseLibrary(): Promise<void>;
  /** Takes the rows a pull or a download wrote into memory, by id. */
  applyChanges(changed: ChangedRows): Promise<void>;
  showToast(message: string, tone?: ToastTone): void;
  dismissToast(id: number): void;

  enableEncryption(
    passphrase: string,
    remember: boolean,
    masterRecovery: boolean,
  ): Promise<string | null>;
  unlockEncryption(input: account.UnlockInput): Promise<account.VaultOutcome>;
  lockThisDevice(): Promise<void>;
  setAskEveryTime(on: boolean): Promise<void>;
  changeEncryptionPassphrase(
    current: string,
    next: string,
  ): Promise<account.VaultOutcome>;
  setMasterRecovery(on: boolean): Promise<boolean>;
  rotateEncryptionKey(
    passphrase: string,
    escrow: boolean,
  ): Promise<account.RotateEncryptionResult>;
  reissueRecovery(): Promise<string | null>;

  lockPage(pageId: string, passphrase: string): Promise<boolean>;
  openPage(pageId: string, passphrase: string): Promise<boolean>;
  lockNote(noteId: string, passphrase: string): Promise<boolean>;
  openNote(noteId: string, passphrase: string): Promise<boolean>;
  closePage(pageId: string): void;
  closeNote(noteId: string): void;
  removePageLock(pageId: string, passphrase: string): Promise<boolean>;
  removeNoteLock(noteId: string, passphrase: string): Promise<boolean>;

  createShelf(name: string, parentId?: string): Promise<string>;
  createNote(name: string, parentId?: string): Promise<string>;
  createPage(holderId: string, title?: string): Promise<string | null>;
  renameHolder(holderId: string, name: string): Promise<void>;
  setPageTitle(pageId: string, title: string): void;
  setPageText(pageId: string, text: string): void;
  selectPage(pageId: string | null): void;
  setView(view: View): void;
  movePage(pageId: string, holderId: string): Promise<void>;
  trashPage(pageId: string): Promise<void>;
  restorePage(pageId: string): Promise<void>;
  deletePageForever(pageId: string): Promise<void>;
  trashHolder(holderId: string): Promise<void>;
  restoreHolder(holderId: string): Promise<void>;
}

export type AppStore = AppState & AppActions;

/** A store of its own; the page uses `useAppStore`, tests make one per case. */
export function createAppStore(services: StoreServices) {
  return create<AppStore>()((set, get) => {
    const memory: StoreMemory = {
      services,
      openPageKeys: new Map(),
      openNoteKeys: new Map(),
      pageSaves: new PageSaves((pageId) => capturePageWrite(ctx, pageId)),
      libraryRows: new LibraryRows(),
      pageEdits: new Map(),
      refreshQueue: serialQueue(),
      waitingChanges: null,
      syncEngine: null,
      libraryHeld: true,
      libraryKnown: Promise.resolve(),
      libraryKnownNow: () => {},
      rowsOutdated: false,
      cloudAdapter: null,
      signingOut: false,
      sessionTimer: null,
      sessionListenersAdded: false,
      unsubscribeUser: null,
      vaultQueue: serialQueue(),
      savedTimer: null,
      toastCount: 0,
    };
    const ctx: StoreContext = { set, get, memory };
    return {
      ...initialState(),
      init: () => account.init(ctx),
      signOut: () => account.signOut(ctx),
      syncNow: () => account.syncNow(ctx),
      reuploadAll: () => account.reuploadAll(ctx),
      reload: () => account.reloadAll(ctx),
      awaitLibrary: () => awaitLibrary(ctx),
      holdLibrary: () => holdLibrary(ctx),
      releaseLibrary: () => releaseLibrary(ctx),
      applyChanges: (changed) => account.applyChanges(ctx, changed),
      showToast: (message, tone) => showToast(ctx, message, tone),
      dismissToast: (id) => {
        if (get().toast?.id === id) set({ toast: null });
      },

      enableEncryption: (passphrase, remember, masterRecovery) =>
        account.enableEncryption(ctx, passphrase, remember, masterRecovery),
      unlockEncryption: (input) => account.unlockEncryption(ctx, input),
      lockThisDevice: () => account.lockThisDevice(ctx),
      setAskEveryTime: (on) => account.setVaultAskEveryTime(ctx, on),
      changeEncryptionPassphrase: (current, next) =>
        account.changeEncryptionPassphrase(ctx, current, next),
      setMasterRecovery: (on) => account.setMasterRecovery(ctx, on),
      rotateEncryptionKey: (passphrase, escrow) =>
        account.rotateEncryptionKey(ctx, passphrase, escrow),
      reissueRecovery: () => account.reissueRecovery(ctx),

      lockPage: (pageId, passphrase) => locks.lockPage(ctx, pageId, passphrase),
      openPage: (pageId, passphrase) => locks.openPage(ctx, pageId, passphrase),
      lockNote: (noteId, passphrase) => locks.lockNote(ctx, noteId, passphrase),
      openNote: (noteId, passphrase) => locks.openNote(ctx, noteId, passphrase),
      closePage: (pageId) => locks.closePage(ctx, pageId),
      closeNote: (noteId) => locks.closeNote(ctx, noteId),
      removePageLock: (pageId, passphrase) =>
        locks.removePageLock(ctx, pageId, passphrase),
      removeNoteLock: (noteId, passphrase) =>
        locks.removeNoteLock(ctx, noteId, passphrase),

      createShelf: (name, parentId) => library.createShelf(ctx, name, parentId),
      createNote: (name, parentId) => library.createNote(ctx, name, parentId),
      createPage: (holderId, title) => library.createPage(ctx, holderId, title),
      renameHolder: (holderId, name) =>
        library.renameHolder(ctx, holderId, name),
      setPageTitle: (pageId, title) => library.setPageTitle(ctx, pageId, title),
      setPageText: (pageId, text) => library.setPageText(ctx, pageId, text),
      selectPage: (pageId) => library.selectPage(ctx, pageId),
      setView: (view) => library.setView(ctx, view),
      movePage: (pageId, holderId) => library.movePage(ctx, pageId, holderId),
      trashPage: (pageId) => library.trashPage(ctx, pageId),
      restorePage: (pageId) => library.restorePage(ctx, pageId),
      deletePageForever: (pageId) => library.deletePageForever(ctx, pageId),
      trashHolder: (holderId) => library.trashHolder(ctx, holderId),
      restoreHolder: (holderId) => library.restoreHolder(ctx, holderId),
    };
  });
}

export const useAppStore = createAppStore(cloudServices);
