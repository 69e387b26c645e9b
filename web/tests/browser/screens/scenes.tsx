// The screens on the page's own store and its real cloud side: the backend is the local cloud the
// test started, and the user signs in on its development page.
import {
  configureBackend,
  type BackendConfig,
} from "../../../cloud/backend.ts";
import { signInWithProvider } from "../../../cloud/auth.ts";
import { useAppStore } from "../../../store/appStore.ts";
import { masterKeyPair } from "../../../vault/testing/fakes.ts";
import { setMasterPublicKey } from "../../../vault/masterWrap.ts";
import {
  VaultDialog,
  type VaultDialogMode,
} from "../../../vault/VaultDialog.tsx";
import { RecoverySheet } from "../../../vault/RecoverySheet.tsx";
import { TabGate } from "../../../app/TabGate.tsx";
import { Workspace } from "../../../workspace/Workspace.tsx";
import { mount } from "./mount.tsx";
import { setDesktopBridge } from "../../../app/desktopBridge.ts";
import { localDb } from "../../../model/db.ts";
import { testHolder, testPage } from "../../../model/testing/testRows.ts";
import "../../../styles/index.css";

export { useAppStore };

/** Leaves for the development sign-in page; the page comes back with a code. */
export async function startSignIn(backend: BackendConfig): Promise<void> {
  configureBackend(backend);
  await signInWithProvider("google");
}

/**
 * Back from the sign-in: the client takes the code from the address, and the store decides the
 * vault's status. `withMasterKey` installs an operator's master public key first, as a build that
 * carries one does.
 */
export async function finishSignIn(
  backend: BackendConfig,
  withMasterKey: boolean,
): Promise<void> {
  setMasterPublicKey(
    withMasterKey ? (await masterKeyPair()).publicKeyText : "",
  );
  configureBackend(backend);
  await useAppStore.getState().init();
}

export function mountVaultDialog(mode: VaultDialogMode): { closed: number } {
  const scene = { closed: 0 };
  mount(
    <div className="gate">
      <VaultDialog mode={mode} onClose={() => (scene.closed += 1)} />
    </div>,
  );
  return scene;
}

/** The sheet of a given recovery code, as the set-up dialog shows it. */
export function mountRecoverySheet(code: string): void {
  mount(
    <div className="gate">
      <RecoverySheet code={code} fresh={false} onClose={() => {}} />
    </div>,
  );
}

export function mountTabGate(): void {
  mount(<TabGate />);
}

export function mountWorkspace(): void {
  mount(<Workspace />);
}

export function lastToast(): string | null {
  return useAppStore.getState().toast?.message ?? null;
}

/** Stands in for the host's bridge: start at login is off, and every call is recorded. */
export function installDesktopBridge(): string[] {
  const calls: string[] = [];
  setDesktopBridge({
    notify: async () => true,
    setCloseToTray: async (on) => void calls.push(`closeToTray:${on}`),
    isAutostart: async () => false,
    setAutostart: async (on) => void calls.push(`autostart:${on}`),
  });
  return calls;
}

export interface SeededLibrary {
  noteId: string;
  pageIds: string[];
}

/**
 * A note of `pages` pages titled "페이지 0000" on (in that order), `trashed` more in the trash and
 * `notes` empty notes beside it, written on the device as synced rows and read in by the store.
 */
export async function seedLibrary(counts: {
  pages: number;
  trashed: number;
  notes: number;
}): Promise<SeededLibrary> {
  const store = useAppStore.getState();
  const noteId = await store.createNote("큰 노트");
  const parentId = useAppStore.getState().holders[noteId]!.parentId;
  const numbered = (n: number) => String(n).padStart(4, "0");
  const pages = Array.from({ length: counts.pages + counts.trashed }, (_, i) =>
    testPage({
      id: crypto.randomUUID(),
      noteId,
      title: i < counts.pages ? `페이지 ${numbered(i)}` : `버린 페이지 ${i}`,
      plain: `본문 ${i}\n둘째 줄`,
      sortOrder: i,
      deletedAt: i < counts.pages ? null : 1_000,
    }),
  );
  const notes = Array.from({ length: counts.notes }, (_, i) =>
    testHolder({
      id: crypto.randomUUID(),
      name: `노트 ${numbered(i)}`,
      parentId,
      sortOrder: 10 + i,
    }),
  );
  await localDb.pages.bulkPut(pages);
  await localDb.holders.bulkPut(notes);
  await useAppStore.getState().reload();
  return { noteId, pageIds: pages.slice(0, counts.pages).map((p) => p.id) };
}

/** A page changed as a pull from another device leaves it: written on the device, then read in. */
export async function changeAsIfPulled(
  pageId: string,
  title: string,
): Promise<void> {
  const stored = await localDb.pages.get(pageId);
  if (!stored) throw new Error(`no page ${pageId}`);
  const updatedAt = stored.updatedAt + 1;
  await localDb.pages.put({ ...stored, title, updatedAt, syncedAt: updatedAt });
  await useAppStore
    .getState()
    .applyChanges({ pages: [pageId], holders: [], attachments: [] });
}
