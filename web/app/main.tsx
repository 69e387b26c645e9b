// The page's entry: configures the cloud and the vault, starts the desktop wiring, mounts the app.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { setMasterPublicKey } from "../vault/masterWrap.ts";
import { buildMasterPublicKey } from "../vault/masterKeyConfig.ts";
import { takeReturnedRefusal } from "../cloud/auth.ts";
import { configureBackend } from "../cloud/backend.ts";
import { installDesktopSignIn } from "../cloud/desktopSignIn.ts";
import { App } from "./App.tsx";
import {
  expectDesktopSecretProvider,
  installDesktopPlatform,
} from "./desktopPlatform.ts";
import { isDesktopShell } from "./desktopShell.ts";
import { startTabClaim } from "./tabClaim.ts";
import { useAppStore } from "../store/appStore.ts";
import "../styles/index.css";

// Start-up order matters: a sign-in refusal is read off the address before the client looks at
// it, the backend is configured before anything touches the cloud, and the vault must be told to
// wait for the device secret before the desktop wiring can deliver it. Neither desktop wiring is
// awaited, so the first screen is not held up by them.
takeReturnedRefusal();
configureBackend({
  url: import.meta.env.VITE_SUPABASE_URL,
  anonKey: import.meta.env.VITE_SUPABASE_ANON_KEY,
  redirectTo: window.location.origin,
});
setMasterPublicKey(buildMasterPublicKey);
installDesktopSignIn().catch((error: unknown) => {
  console.warn("[Tavrel] 데스크톱 로그인 연결 실패", error);
});
expectDesktopSecretProvider();
installDesktopPlatform().catch((error: unknown) => {
  console.warn("[Tavrel] 데스크톱 연결 실패", error);
});

startTabClaim({
  waiting: () => useAppStore.getState().awaitLibrary(),
  held: () => void useAppStore.getState().holdLibrary(),
  release: () => useAppStore.getState().releaseLibrary(),
});

const rootElement = document.getElementById("root");
if (rootElement) {
  createRoot(rootElement).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}

// The offline shell is for the web: the host serves the files from inside itself.
if (import.meta.env.PROD && !isDesktopShell() && "serviceWorker" in navigator) {
  window.addEventListener("load", () => {
    navigator.serviceWorker.register("/sw.js").catch((error: unknown) => {
      console.warn("[Tavrel] 오프라인 준비 실패", error);
    });
  });
}
