// The vault block of the settings: status, whether this device keeps the key, master recovery,
// and the doors to the passphrase, recovery code and key changes.
import { useState } from "react";
import { KeyRound, Lock, ShieldCheck } from "lucide-react";
import { useAppStore } from "../store/appStore.ts";
import { SettingsRow } from "../app/formRows.tsx";
import { hasMasterPublicKey } from "./masterWrap.ts";
import { useVaultRemember, type VaultRemember } from "./useVaultRemember.ts";
import {
  askEveryTimeHint,
  masterLabel,
  masterOffHint,
  rememberLabel,
  type VaultDialogMode,
} from "./VaultDialog.tsx";

const icon = { size: 14, "aria-hidden": true } as const;

const changeFailedText = "바꾸지 못했습니다. 잠시 뒤에 다시 시도해 주세요.";

type SettingsMode = Exclude<VaultDialogMode, "enable" | "unlock">;

/** The buttons of an open vault; null locks this device at once, without asking. */
const vaultButtons: Array<[string, SettingsMode | null]> = [
  ["암호문구 바꾸기", "change"],
  ["복구키 새로 내기", "reissue"],
  ["이 기기 잠그기", null],
  ["열쇠 갈기", "rotate"],
];

export function VaultSettings({
  onOpen,
}: {
  onOpen: (mode: SettingsMode) => void;
}) {
  const signedIn = useAppStore((s) => s.user !== null);
  const vaultOpen = useAppStore((s) => s.vaultStatus === "open");
  const masterRecovery = useAppStore((s) => s.masterRecovery);
  const lockThisDevice = useAppStore((s) => s.lockThisDevice);
  const remember = useVaultRemember(useAppStore((s) => s.setAskEveryTime));
  if (!signedIn) return null;
  return (
    <div className="vault-settings">
      <p className="settings-note">
        {vaultOpen && masterRecovery === true ? (
          <>
            <KeyRound {...icon} /> 올라가는 것은 모두 이 기기에서 잠깁니다. 다만
            이 계정은 <b>마스터키 복구가 켜져 있어</b>, 운영자가 오프라인에 둔
            마스터키로 노트를 열 수 있습니다.
          </>
        ) : vaultOpen ? (
          <>
            <ShieldCheck {...icon} /> 올라가는 것은 모두 이 기기에서 잠깁니다.
            서버에는 제목도 본문도 남지 않습니다 — 풀 수 없는 덩어리와
            시각뿐입니다.
          </>
        ) : (
          <>
            <Lock {...icon} /> 이 기기에는 열쇠가 없습니다.
          </>
        )}
      </p>
      <RememberSetting remember={remember} />
      {(hasMasterPublicKey() || masterRecovery === true) && (
        <MasterSetting vaultOpen={vaultOpen} masterRecovery={masterRecovery} />
      )}
      {vaultOpen && (
        <div className="settings-actions">
          {vaultButtons.map(([label, mode]) => (
            <button
              key={label}
              type="button"
              className="btn"
              onClick={() => (mode ? onOpen(mode) : void lockThisDevice())}
            >
              {label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function rememberHint({ ask, mode }: VaultRemember): string {
  if (ask === true) return askEveryTimeHint;
  if (mode === "sealed")
    return "묻지 않습니다. 암호문구가 아니라 풀어 낸 열쇠를 두며, 운영체제의 자격 증명 저장소가 지키는 비밀로 감싸 두었습니다.";
  if (mode === "plain")
    return "묻지 않습니다. 이 자리에서는 감쌀 저장소가 없어 열쇠를 그대로 보관합니다.";
  return "이 기기에는 아직 열쇠가 없습니다. 암호문구를 넣어 이 기기를 열면 그때 두고, 다음부터 묻지 않습니다.";
}

function RememberSetting({ remember }: { remember: VaultRemember }) {
  const showToast = useAppStore((s) => s.showToast);
  const { ask, mode } = remember;
  const change = async (ticked: boolean) => {
    const askFromNow = !ticked;
    try {
      await remember.change(askFromNow);
    } catch (error) {
      console.warn("[Tavrel] 열쇠 보관 방식을 바꾸지 못했습니다", error);
      showToast(changeFailedText, "error");
      return;
    }
    showToast(
      askFromNow
        ? "다음부터 열 때 암호문구를 묻습니다. 이 기기에 둔 열쇠는 지웠습니다."
        : "이 기기에 열쇠를 기억해 두었습니다. 다음부터 묻지 않습니다.",
    );
  };
  return (
    <>
      <SettingsRow
        label={rememberLabel}
        hint={rememberHint(remember)}
        checked={ask === false && mode !== "none"}
        disabled={ask === null || (ask === false && mode === "none")}
        onChange={(ticked) => void change(ticked)}
      />
      {ask === false && mode === "plain" && (
        <p className="settings-note">
          <KeyRound {...icon} /> 이 자리에는 운영체제의 자격 증명 저장소가 없어
          열쇠를 감싸지 못했습니다. 데스크톱 앱에서는 감싸 둡니다.
        </p>
      )}
    </>
  );
}

function MasterSetting({
  vaultOpen,
  masterRecovery,
}: {
  vaultOpen: boolean;
  masterRecovery: boolean | null;
}) {
  const setMasterRecovery = useAppStore((s) => s.setMasterRecovery);
  const showToast = useAppStore((s) => s.showToast);
  const [busy, setBusy] = useState(false);
  const change = async (on: boolean) => {
    setBusy(true);
    try {
      const changed = await setMasterRecovery(on);
      if (!changed) showToast(changeFailedText, "error");
      else if (on)
        showToast(
          "마스터키 복구를 켰습니다. 이 계정의 노트는 마스터키로도 열립니다.",
          "warn",
        );
      else
        showToast(
          "마스터키로 감싼 것을 지웠습니다. 이미 올라간 노트까지 거두려면 열쇠를 갈아야 합니다.",
        );
    } finally {
      setBusy(false);
    }
  };
  let hint = masterOffHint;
  // The account's choice is read under the vault key: a locked device cannot tell it yet.
  if (masterRecovery === null)
    hint = vaultOpen
      ? "서버에 물어보는 중입니다."
      : "이 기기 잠금을 풀면 확인할 수 있습니다.";
  else if (masterRecovery)
    hint =
      '암호문구와 복구키를 모두 잃어도 운영자가 되살릴 수 있습니다. 끄면 새로 감싸는 것은 멈추지만, 이미 올라간 노트는 옛 덩어리로 열립니다 — 진짜로 거두려면 아래 "열쇠 갈기" 가 필요합니다.';
  return (
    <SettingsRow
      label={masterLabel}
      hint={hint}
      checked={masterRecovery === true}
      disabled={
        !vaultOpen || masterRecovery === null || busy || !hasMasterPublicKey()
      }
      onChange={(on) => void change(on)}
    >
      {masterRecovery !== null && (
        <strong className="settings-row__warn">
          {masterRecovery
            ? "서버 관리자의 악의로 데이터가 노출될 수 있습니다."
            : "데이터가 완전 보호됩니다. 어느 누구도 외부에서 데이터를 복호화 할 수 없습니다."}
        </strong>
      )}
    </SettingsRow>
  );
}
