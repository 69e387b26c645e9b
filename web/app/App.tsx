import { isBackendConfigured } from "../cloud/backend.ts";
import { SignInDialog } from "../cloud/SignInDialog.tsx";
import {
  appScreen,
  type AppScreen,
  type AppScreenInputs,
} from "./appScreen.ts";
import { Splash } from "./Splash.tsx";
import { useDesktopStartup } from "./useDesktopStartup.ts";
import { useSetupKept, VaultGate } from "../vault/VaultGate.tsx";
import { Workspace } from "../workspace/Workspace.tsx";

// The gate cannot be dismissed: it goes away when the screen changes.
const keepGateOpen = () => {};

function useGateInputs(): AppScreenInputs {
  return {
    configured: isBackendConfigured(),
    ready: false,
    authReady: false,
    signedIn: false,
    vault: "unknown",
  };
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
  useDesktopStartup();
  const screen = appScreen(useGateInputs());
  const [setupKept, closeSetup] = useSetupKept(screen);
  return (
    <Screen screen={setupKept ? "setup" : screen} onSetupClosed={closeSetup} />
  );
}
