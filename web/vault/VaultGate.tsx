// The vault's places in the application frame: set-up and unlock on the full-window gate.
import { useState } from "react";
import type { AppScreen } from "../app/appScreen.ts";
import { VaultDialog } from "./VaultDialog.tsx";

// The unlock dialog cannot be dismissed: it goes when the vault opens.
const keepUnlockOpen = () => {};

/**
 * Whether the set-up dialog stays up: from the moment the screen becomes "setup" until the dialog
 * closes, so that the recovery sheet outlives the vault's opening.
 */
export function useSetupKept(screen: AppScreen): [boolean, () => void] {
  const [kept, setKept] = useState(false);
  if (screen === "setup" && !kept) setKept(true);
  const shown = kept && (screen === "setup" || screen === "app");
  return [shown, () => setKept(false)];
}

export function VaultGate({
  mode,
  onClose = keepUnlockOpen,
}: {
  mode: "enable" | "unlock";
  onClose?: () => void;
}) {
  return (
    <div className="gate">
      <VaultDialog mode={mode} onClose={onClose} />
    </div>
  );
}
