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
