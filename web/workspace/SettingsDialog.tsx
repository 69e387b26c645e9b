// The settings dialog: the desktop rows inside the host, the vault block, re-upload and sign-out.
// A vault change opens its dialog in place of the settings, which come back when it closes.
import { useState } from "react";
import { LogOut, UploadCloud } from "lucide-react";
import { Modal } from "../app/Modal.tsx";
import { useDesktopPreferences } from "../app/useDesktopPreferences.ts";
import { useAppStore } from "../store/appStore.ts";
import { SettingsRow } from "../app/formRows.tsx";
import { VaultDialog, type VaultDialogMode } from "../vault/VaultDialog.tsx";
import { VaultSettings } from "../vault/VaultSettings.tsx";

export function SettingsDialog({ onClose }: { onClose: () => void }) {
  const [vaultMode, setVaultMode] = useState<VaultDialogMode | null>(null);
  if (vaultMode)
    return <VaultDialog mode={vaultMode} onClose={() => setVaultMode(null)} />;
  return (
    <Modal title="설정" onClose={onClose} wide closeButton>
      <DesktopSection />
      <section className="settings-section">
        <h3>서버 암호화</h3>
        <VaultSettings onOpen={setVaultMode} />
      </section>
      <AccountSection onSignedOut={onClose} />
    </Modal>
  );
}

function DesktopSection() {
  const desktop = useDesktopPreferences();
  if (!desktop.available) return null;
  return (
    <section className="settings-section">
      <h3>데스크톱</h3>
      <SettingsRow
        label="창을 닫으면 트레이로 숨기기"
        hint="창을 닫아도 Tavrel 는 트레이에 남아 알림을 지켜봅니다."
        checked={desktop.closeToTray}
        onChange={desktop.setCloseToTray}
      />
      <SettingsRow
        label="로그인할 때 Tavrel 시작하기"
        hint="컴퓨터에 로그인하면 트레이에 숨은 채로 시작합니다."
        checked={desktop.autostart === true}
        disabled={desktop.autostart === null}
        onChange={desktop.setAutostart}
      />
    </section>
  );
}

function AccountSection({ onSignedOut }: { onSignedOut: () => void }) {
  const user = useAppStore((s) => s.user);
  const reuploadAll = useAppStore((s) => s.reuploadAll);
  const signOut = useAppStore((s) => s.signOut);
  const [busy, setBusy] = useState(false);
  const run = async (action: () => Promise<void>) => {
    setBusy(true);
    try {
      await action();
    } finally {
      setBusy(false);
    }
  };
  return (
    <section className="settings-section">
      <h3>계정과 동기화</h3>
      {user && (
        <p className="settings-note">
          {user.email ?? user.name ?? ""} 계정으로 로그인했습니다.
        </p>
      )}
      <div className="settings-actions">
        <button
          type="button"
          className="btn"
          disabled={busy}
          onClick={() => void run(reuploadAll)}
        >
          <UploadCloud size={15} aria-hidden="true" /> 이 기기의 사본 다시
          올리기
        </button>
        <button
          type="button"
          className="btn"
          disabled={busy || !user}
          onClick={() =>
            void run(async () => {
              await signOut();
              onSignedOut();
            })
          }
        >
          <LogOut size={15} aria-hidden="true" /> 로그아웃
        </button>
      </div>
    </section>
  );
}
