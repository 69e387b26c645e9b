// The screens on the page's own store, signed in through a stand-in sign-in whose key row lives in
// memory: every store action, vault flow and lock runs for real; only the server is left out.
import {
  useAppStore,
  configureStoreServices,
} from "../../../store/appStore.ts";
import { localOnlyServices, type StoreUser } from "../../../store/services.ts";
import { memoryKeyRow } from "../../../vault/testing/fakes.ts";
import { setMasterPublicKey } from "../../../vault/masterWrap.ts";
import {
  VaultDialog,
  type VaultDialogMode,
} from "../../../vault/VaultDialog.tsx";
import { Workspace } from "../../../workspace/Workspace.tsx";
import { mount } from "./mount.tsx";
import "../../../styles/index.css";

export { useAppStore };

export const sceneUser: StoreUser = {
  id: "00000000-0000-4000-8000-000000000001",
  email: "reader@example.com",
  name: "읽는 이",
};

/** One key row for the page's life, so that a re-started store finds the vault it set up. */
const keyRow = memoryKeyRow(null);

/** Signs the scene's user in and waits for the store's vault decision. */
export async function signIn(masterPublicKey = ""): Promise<void> {
  setMasterPublicKey(masterPublicKey);
  configureStoreServices({
    auth: {
      isBackendConfigured: () => true,
      currentUser: async () => sceneUser,
      onUserChange: () => () => {},
      checkSession: async () => true,
      signOutOthers: async () => {},
      signOutLocal: async () => {},
      signOutEverywhere: async () => {},
    },
    makeCloudAdapter: () => Object.assign(keyRow, { setVaultKey() {} }),
    makeSyncEngine: localOnlyServices.makeSyncEngine,
  });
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

export function mountWorkspace(): void {
  mount(<Workspace />);
}

export function lastToast(): string | null {
  return useAppStore.getState().toast?.message ?? null;
}

export function setTheme(theme: "light" | "dark"): void {
  document.documentElement.dataset.theme = theme;
}
