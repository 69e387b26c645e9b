// Which top-level screen the application shows, from the sign-in and vault state.

export type VaultStatus = "unknown" | "open" | "locked" | "off";

export type AppScreen =
  "needs-config" | "loading" | "sign-in" | "setup" | "unlock" | "app";

export interface AppScreenInputs {
  configured: boolean;
  ready: boolean;
  authReady: boolean;
  signedIn: boolean;
  vault: VaultStatus;
}

const screenOfVault: Record<VaultStatus, AppScreen> = {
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
