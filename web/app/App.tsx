import { isBackendConfigured } from "../cloud/backend.ts";
import { SignInDialog } from "../cloud/SignInDialog.tsx";
import {
  appScreen,
  type AppScreen,
  type AppScreenInputs,
} from "./appScreen.ts";
import { Splash } from "./Splash.tsx";
import { useDesktopStartup } from "./useDesktopStartup.ts";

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

function Screen({ screen }: { screen: AppScreen }) {
  switch (screen) {
    case "needs-config":
    case "sign-in":
      return (
        <div className="gate">
          <SignInDialog onClose={keepGateOpen} />
        </div>
      );
    // The vault screens and the workspace take these places.
    case "setup":
    case "unlock":
    case "app":
    case "loading":
      return <Splash />;
  }
}

/** The application: the screen the gate chooses. */
export function App() {
  useDesktopStartup();
  return <Screen screen={appScreen(useGateInputs())} />;
}
