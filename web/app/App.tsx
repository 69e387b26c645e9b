// The application frame: starts the store once, shows the screen the gate chooses, and the toasts.
import { useEffect, useSyncExternalStore } from "react";
import { isBackendConfigured } from "../cloud/backend.ts";
import { SignInDialog } from "../cloud/SignInDialog.tsx";
import {
  appScreen,
  type AppScreen,
  type AppScreenInputs,
} from "./appScreen.ts";
import { Splash } from "./Splash.tsx";
import { TabGate } from "./TabGate.tsx";
import { currentTabClaim, onTabClaimChange } from "./tabClaim.ts";
import { ToastView } from "./ToastView.tsx";
import { useAppStore } from "../store/appStore.ts";
import { useDesktopStartup } from "./useDesktopStartup.ts";
import { useTheme } from "./useTheme.ts";
import { useSetupKept, VaultGate } from "../vault/VaultGate.tsx";
import { Workspace } from "../workspace/Workspace.tsx";

// The gate cannot be dismissed: it goes away when the screen changes.
const keepGateOpen = () => {};

function useGateInputs(): AppScreenInputs {
  const authReady = useAppStore((state) => state.authReady);
  const signedIn = useAppStore((state) => state.user !== null);
  const vault = useAppStore((state) => state.vaultStatus);
  // The store marks the sign-in state known only after it has loaded the device's rows.
  return {
    configured: isBackendConfigured(),
    ready: authReady,
    authReady,
    signedIn,
    vault,
  };
}

function Toasts() {
  const toast = useAppStore((state) => state.toast);
  const dismissToast = useAppStore((state) => state.dismissToast);
  return <ToastView toast={toast} onExpire={dismissToast} />;
}

function Screen({
  screen,
  onSetupClosed,
}: {
  screen: AppScreen;
  onSetupClosed: () => void;
}) {
  switch (screen) {
    case "needs-config":
    case "sign-in":
      return (
        <div className="gate">
          <SignInDialog onClose={keepGateOpen} />
        </div>
      );
    case "setup":
      return <VaultGate mode="enable" onClose={onSetupClosed} />;
    case "unlock":
      return <VaultGate mode="unlock" />;
    case "app":
      return <Workspace />;
    case "loading":
      return <Splash />;
  }
}

/** The application: the screen the gate chooses. */
export function App() {
  useTheme();
  useDesktopStartup();
  useEffect(() => {
    void useAppStore.getState().init();
  }, []);
  const screen = appScreen(useGateInputs());
  const [setupKept, closeSetup] = useSetupKept(screen);
  const tab = useSyncExternalStore(onTabClaimChange, currentTabClaim);
  if (tab !== "mine") return tab === "waiting" ? <Splash /> : <TabGate />;
  return (
    <>
      <Screen
        screen={setupKept ? "setup" : screen}
        onSetupClosed={closeSetup}
      />
      <Toasts />
    </>
  );
}
