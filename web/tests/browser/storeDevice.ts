// One device of the store test, run inside a Chromium page: the page's own application store on
// the configured local cloud, driven through its actions as the screens drive it.
import { backendClient, configureBackend } from "../../cloud/backend.ts";
import { localDb } from "../../model/db.ts";
import { useAppStore } from "../../store/appStore.ts";

const store = () => useAppStore.getState();

/** Configures the backend, takes the signed-in session, and starts the store as the page does. */
export async function start(setup: {
  url: string;
  anonKey: string;
  accessToken: string;
  refreshToken: string;
}): Promise<void> {
  configureBackend({ url: setup.url, anonKey: setup.anonKey });
  const { error } = await backendClient()!.auth.setSession({
    access_token: setup.accessToken,
    refresh_token: setup.refreshToken,
  });
  if (error) throw error;
  await store().init();
}

export function status() {
  const s = store();
  return {
    user: s.user?.id ?? null,
    vaultStatus: s.vaultStatus,
    syncStatus: s.syncStatus,
    syncError: s.syncError,
    toast: s.toast?.message ?? null,
  };
}

export const enableEncryption = (passphrase: string) =>
  store().enableEncryption(passphrase, true, false);
export const unlock = (passphrase: string) =>
  store().unlockEncryption({ passphrase, remember: false });

/** A new note with one page holding the text; answers their ids. */
export async function writeNote(name: string, title: string, text: string) {
  const noteId = await store().createNote(name);
  const pageId = (await store().createPage(noteId, title))!;
  store().setPageText(pageId, text);
  return { noteId, pageId };
}

/** Pages "글 <n>" in the holder, each written through the store. */
export async function writePages(holderId: string, count: number) {
  for (let n = 0; n < count; n++) {
    const id = (await store().createPage(holderId, `글 ${n}`))!;
    store().setPageText(id, `본문 ${n}`);
  }
}

export const rotate = (passphrase: string) =>
  store().rotateEncryptionKey(passphrase, false);

export function pagesIn(holderId: string): number {
  return Object.values(store().pages).filter(
    (page) => page.noteId === holderId && page.tombstone === 0,
  ).length;
}

export const lockPage = (id: string, passphrase: string) =>
  store().lockPage(id, passphrase);
export const lockNote = (id: string, passphrase: string) =>
  store().lockNote(id, passphrase);
export const openPage = (id: string, passphrase: string) =>
  store().openPage(id, passphrase);
export const syncNow = () => store().syncNow();
export const typeText = (id: string, text: string) =>
  store().setPageText(id, text);
export const trashPage = (id: string) => store().trashPage(id);
export const restorePage = (id: string) => store().restorePage(id);
export const reload = () => store().reload();
export const openLocks = () => Object.keys(store().openPageLocks);

export function page(id: string) {
  const found = store().pages[id];
  return found
    ? { title: found.title, plain: found.plain, locked: found.lock !== null }
    : null;
}

/** Rows still waiting to go up. */
export async function dirtyCount(): Promise<number> {
  const [pages, holders] = await Promise.all([
    localDb.pages.where("dirty").equals(1).count(),
    localDb.holders.where("dirty").equals(1).count(),
  ]);
  return pages + holders;
}
