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
  // Leaving for any other screen (a sign-out, a lost session) ends it too: the dialog that would
  // come back after a new sign-in would be a fresh set-up form over an open vault.
  const keep = screen === "setup" || (kept && screen === "app");
  if (keep !== kept) setKept(keep);
  return [keep, () => setKept(false)];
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
