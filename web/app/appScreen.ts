// Which top-level screen the application shows, from the sign-in and vault state.

import type { VaultStatus } from "../vault/vaultStatus.ts";

export type AppScreen =
  "needs-config" | "loading" | "sign-in" | "setup" | "unlock" | "app";

export interface AppScreenInputs {
  configured: boolean;
  ready: boolean;
  authReady: boolean;
  signedIn: boolean;
  vault: VaultStatus | "unknown";
}

const screenOfVault: Record<VaultStatus | "unknown", AppScreen> = {
  unknown: "loading",
  off: "setup",
  locked: "unlock",
  open: "app",
};

export function appScreen(inputs: AppScreenInputs): AppScreen {
  if (!inputs.configured) return "needs-config";
  if (!inputs.ready || !inputs.authReady) return "loading";
  if (!inputs.signedIn) return "sign-in";
  return screenOfVault[inputs.vault];
}
