import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { setMasterPublicKey } from "../vault/masterWrap.ts";
import { buildMasterPublicKey } from "../vault/masterKeyConfig.ts";
import { App } from "./App.tsx";
import {
  expectDesktopSecretProvider,
  installDesktopPlatform,
} from "./desktopPlatform.ts";

// Start-up order matters: the vault must be told to wait for the device secret before the desktop
// wiring can deliver it, and that wiring is not awaited so the first screen is not held up by it.
setMasterPublicKey(buildMasterPublicKey);
expectDesktopSecretProvider();
installDesktopPlatform().catch((error: unknown) => {
  console.warn("[Tavrel] 데스크톱 연결 실패", error);
});

const rootElement = document.getElementById("root");
if (rootElement) {
  createRoot(rootElement).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
