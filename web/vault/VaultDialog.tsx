// The vault dialog: set up, unlock, change the passphrase, replace the key, or issue a new
// recovery code; the last three hand the new recovery code over once through the recovery sheet.
import {
  useEffect,
  useRef,
  useState,
  type ChangeEvent,
  type FormEvent,
  type ReactNode,
} from "react";
import { AlertTriangle, Lock, RefreshCw, ShieldCheck } from "lucide-react";
import { Modal } from "../app/Modal.tsx";
import { checkFailedText, unreachableRetryText } from "../model/failureText.ts";
import type { VaultOutcome } from "../store/account.ts";
import { useAppStore } from "../store/appStore.ts";
import { Field, SettingsRow } from "../app/formRows.tsx";
import { hasMasterPublicKey } from "./masterWrap.ts";
import { RecoverySheet } from "./RecoverySheet.tsx";
import { useVaultRemember, type VaultRemember } from "./useVaultRemember.ts";
import { olderKeyRowMessage, unverifiedKeyRowMessage } from "./vaultFlows.ts";
import {
  isNewPassphraseReady,
  newPassphraseProblem,
  rotateErrorText,
} from "./vaultInput.ts";

export type VaultDialogMode =
  "enable" | "unlock" | "change" | "rotate" | "reissue";

export interface VaultDialogProps {
  mode: VaultDialogMode;
  onClose: () => void;
}

const titles: Record<VaultDialogMode, string> = {
  enable: "암호문구 정하기",
  unlock: "이 기기 잠금 풀기",
  change: "암호문구 바꾸기",
  rotate: "암호화 열쇠 갈기",
  reissue: "복구키 새로 내기",
};

const descriptions: Record<VaultDialogMode, string> = {
  enable:
    "마지막 한 걸음입니다. 노트는 이 기기에서 잠긴 뒤 올라가므로, 그것을 여는 암호문구가 있어야 합니다.",
  unlock:
    "이 계정의 노트는 암호화되어 있습니다. 열쇠가 없는 동안에는 동기화가 멈춥니다.",
  change: "노트를 다시 올리지 않습니다 — 열쇠를 감싸는 쪽만 바뀝니다.",
  rotate:
    "노트 열쇠를 새로 만들고 모든 노트를 다시 올립니다. 마스터키 복구를 되돌리는 유일한 방법입니다.",
  reissue: "새 복구키를 만들면 예전 복구키는 그 자리에서 쓸 수 없게 됩니다.",
};

const lockReasonTexts: Record<string, string> = {
  unreadable:
    "이 기기에 둔 열쇠를 풀지 못했습니다. 운영체제의 자격 증명 저장소에 있던 비밀이 사라졌거나 바뀌었습니다 — 다시 넣으면 새로 둡니다.",
  stale:
    "다른 기기에서 열쇠를 새로 만들었습니다. 이 기기의 옛 열쇠로는 열 수 없습니다.",
  offline: "서버에 닿지 못해 이 기기의 열쇠를 가릴 수 없습니다.",
  "no-key": "이 기기에는 아직 열쇠가 없습니다.",
};

/** A refused passphrase says so; a check that could not be made says why instead. */
function refusalText(
  outcome: Exclude<VaultOutcome, "done">,
  wrongText: string,
): string {
  if (outcome === "wrong") return wrongText;
  if (outcome === "older") return olderKeyRowMessage;
  if (outcome === "unverified") return unverifiedKeyRowMessage;
  return outcome === "unreachable" ? unreachableRetryText : checkFailedText;
}

const masterOnHint =
  "암호문구와 복구키를 모두 잃어도 운영자가 오프라인에 둔 마스터키로 되살릴 수 있습니다. 그만큼 운영자가 이 계정의 노트를 열 수 있게 됩니다.";
export const masterOffHint =
  "암호문구와 복구키를 모두 잃으면 아무도 되살릴 수 없습니다. 운영자도 열지 못합니다.";
export const askEveryTimeHint =
  "열쇠를 이 기기에 적어 두지 않습니다. 앱을 닫으면 사라지므로 다음에 열 때 다시 묻습니다.";
export const rememberLabel = "열 때마다 암호문구 묻지 않기";
export const masterLabel = "마스터키로도 되살릴 수 있게 하기";

const icon = { size: 15, "aria-hidden": true } as const;

/** Everything one open dialog holds; dropped when it closes. */
interface DialogInput {
  current: string;
  passphrase: string;
  confirmation: string;
  recovery: string;
}

const emptyInput: DialogInput = {
  current: "",
  passphrase: "",
  confirmation: "",
  recovery: "",
};

export function VaultDialog({ mode, onClose }: VaultDialogProps) {
  const vaultLockReason = useAppStore((s) => s.vaultLockReason);
  const remember = useVaultRemember(useAppStore((s) => s.setAskEveryTime));
  const [input, setInput] = useState(emptyInput);
  const [recoveryEntry, setRecoveryEntry] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [recoveryCode, setRecoveryCode] = useState<string | null>(null);
  const [master, setMaster] = useState(false);
  const [askEveryTime, setAskEveryTimeChoice] = useState(false);
  const askTouched = useRef(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  // The switch follows the stored choice once it has loaded, unless the user moved it first.
  useEffect(() => {
    if (remember.ask !== null && !askTouched.current)
      setAskEveryTimeChoice(remember.ask);
  }, [remember.ask]);

  if (recoveryCode !== null)
    return (
      <RecoverySheet
        code={recoveryCode}
        fresh={mode !== "enable"}
        onClose={onClose}
      />
    );

  const set = (key: keyof DialogInput) => (value: string) =>
    setInput((before) => ({ ...before, [key]: value }));

  const run = async (action: () => Promise<void>) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      await action();
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const actions = useAppStore.getState();
  const submitters: Record<VaultDialogMode, () => Promise<void>> = {
    enable: async () => {
      const code = await actions.enableEncryption(
        input.passphrase,
        !askEveryTime,
        master,
      );
      if (code) setRecoveryCode(code);
      else setError("켜지 못했습니다. 잠시 뒤에 다시 시도해 주세요.");
    },
    unlock: async () => {
      const outcome = await actions.unlockEncryption(
        recoveryEntry
          ? { recovery: input.recovery, remember: !askEveryTime }
          : { passphrase: input.passphrase, remember: !askEveryTime },
      );
      if (outcome === "done") {
        actions.showToast(
          "잠금을 풀었습니다. 서버에서 노트를 다시 받아옵니다.",
        );
        onClose();
      } else
        setError(
          refusalText(
            outcome,
            recoveryEntry
              ? "복구키가 맞지 않습니다."
              : "암호문구가 맞지 않습니다.",
          ),
        );
    },
    change: async () => {
      const outcome = await actions.changeEncryptionPassphrase(
        input.current,
        input.passphrase,
      );
      if (outcome === "done") {
        actions.showToast("암호문구를 바꿨습니다.");
        onClose();
      } else setError(refusalText(outcome, "지금 암호문구가 맞지 않습니다."));
    },
    rotate: async () => {
      const result = await actions.rotateEncryptionKey(input.current, master);
      if (result.ok) setRecoveryCode(result.recovery);
      else setError(rotateErrorText(result));
    },
    reissue: async () => {
      const code = await actions.reissueRecovery();
      if (code) setRecoveryCode(code);
      else
        setError("내지 못했습니다. 이 기기가 잠겨 있지 않은지 확인해 주세요.");
    },
  };

  const ready: Record<VaultDialogMode, boolean> = {
    enable: isNewPassphraseReady(input.passphrase, input.confirmation),
    unlock: true,
    change: isNewPassphraseReady(input.passphrase, input.confirmation),
    rotate: input.current !== "",
    reissue: true,
  };

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!ready[mode] || busy) return;
    void run(submitters[mode]);
  };

  const rememberRow = (
    <RememberRow
      remember={remember}
      askEveryTime={askEveryTime}
      onChange={(ask) => {
        askTouched.current = true;
        setAskEveryTimeChoice(ask);
      }}
    />
  );
  const masterRow = hasMasterPublicKey() && (
    <SettingsRow
      label={masterLabel}
      hint={master ? masterOnHint : masterOffHint}
      checked={master}
      onChange={setMaster}
    />
  );
  const errorLine = error && (
    <p className="vault-error" role="alert">
      {error}
    </p>
  );
  const primary = (label: string, busyLabel: string) => (
    <button
      type="submit"
      className="btn btn--primary"
      disabled={!ready[mode] || busy}
    >
      {busy ? busyLabel : label}
    </button>
  );
  // The dialogs opened from the settings can be left without acting, as Escape does.
  const cancel = (
    <button type="button" className="btn btn--ghost" onClick={onClose}>
      취소
    </button>
  );
  const hidden = (key: keyof DialogInput, focus = false) => ({
    type: "password",
    autoComplete:
      key === "current" || mode === "unlock"
        ? "current-password"
        : "new-password",
    autoFocus: focus,
    value: input[key],
    onChange: (event: ChangeEvent<HTMLInputElement>) =>
      set(key)(event.target.value),
  });

  let body: ReactNode;
  if (mode === "enable") {
    const problem = newPassphraseProblem(input.passphrase, input.confirmation);
    body = (
      <>
        <ul className="vault-points">
          <li>
            <ShieldCheck {...icon} />
            <span>
              제목·본문·태그·노트북 이름·첨부 파일까지 모두 잠깁니다. 끌 수 있는
              기능이 아니라, Tavrel 가 노트를 올리는 유일한 방식입니다.
            </span>
          </li>
          <li>
            <Lock {...icon} />
            {master ? (
              <span>
                열쇠는 이 기기에서 만들어집니다. 다만{" "}
                <b>마스터키로도 되살릴 수 있게</b> 켜 두면, 운영자가 오프라인에
                둔 마스터키로 이 계정의 노트를 열 수 있습니다.
              </span>
            ) : (
              <span>
                열쇠는 이 기기에서 만들어지고 서버로 가지 않습니다. 운영자도
                내용을 볼 수 없습니다.
              </span>
            )}
          </li>
          <li>
            <AlertTriangle {...icon} />
            {master ? (
              <span>
                마스터키까지 잃으면 <b>아무도</b> 되살릴 수 없습니다.
              </span>
            ) : (
              <span>
                암호문구와 복구키를 모두 잃으면 <b>아무도</b> 되살릴 수
                없습니다.
              </span>
            )}
          </li>
        </ul>
        <Field
          label="암호문구 (8자 이상)"
          hint="로그인 비밀번호와 다른 것으로 정하세요. 이 값은 서버로 가지 않습니다."
          {...hidden("passphrase", true)}
        />
        <Field label="암호문구 다시" {...hidden("confirmation")} />
        {rememberRow}
        {masterRow}
        {errorLine}
        <div className="settings-actions modal__actions">
          {primary("시작하기", "만드는 중…")}
        </div>
        {problem === "short" && (
          <p className="vault-error">8자 이상으로 정해 주세요.</p>
        )}
        {problem === "mismatch" && (
          <p className="vault-error">두 번 입력한 암호문구가 다릅니다.</p>
        )}
      </>
    );
  } else if (mode === "unlock") {
    const reason = vaultLockReason
      ? lockReasonTexts[vaultLockReason]
      : undefined;
    body = (
      <>
        {reason && <p className="vault-why">{reason}</p>}
        {recoveryEntry ? (
          <Field
            label="복구키"
            hint="적어 둔 그대로 붙여 넣으세요. 줄표와 대소문자는 가리지 않습니다."
            type="text"
            autoFocus
            autoComplete="off"
            spellCheck={false}
            placeholder="XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX"
            value={input.recovery}
            onChange={(event) => set("recovery")(event.target.value)}
          />
        ) : (
          <Field label="암호문구" {...hidden("passphrase", true)} />
        )}
        {rememberRow}
        {errorLine}
        <div className="settings-actions modal__actions">
          <button
            type="button"
            className="btn"
            onClick={() => {
              setRecoveryEntry((on) => !on);
              setError(null);
            }}
          >
            {recoveryEntry ? "암호문구로 풀기" : "암호문구를 잊었습니다"}
          </button>
          {primary("잠금 풀기", "푸는 중…")}
        </div>
      </>
    );
  } else if (mode === "change") {
    body = (
      <>
        <Field label="지금 암호문구" {...hidden("current", true)} />
        <Field label="새 암호문구" {...hidden("passphrase")} />
        <Field label="새 암호문구 다시" {...hidden("confirmation")} />
        {errorLine}
        <div className="settings-actions modal__actions">
          {cancel}
          {primary("바꾸기", "바꾸는 중…")}
        </div>
      </>
    );
  } else if (mode === "rotate") {
    body = (
      <>
        <ul className="vault-points">
          <li>
            <AlertTriangle {...icon} />
            <span>
              적어 둔 <b>옛 복구키는 그 자리에서 쓸 수 없게</b> 됩니다. 새
              복구키를 드리니 다시 적어 두셔야 합니다.
            </span>
          </li>
          <li>
            <Lock {...icon} />
            <span>
              다른 기기는 모두 잠깁니다. 그 기기에서 암호문구를 한 번 더 넣어야
              합니다.
            </span>
          </li>
          <li>
            <RefreshCw {...icon} />
            <span>
              노트 수에 따라 다시 올리는 데 시간이 걸립니다. 지우는 것은
              없습니다.
            </span>
          </li>
          <li>
            <ShieldCheck {...icon} />
            <span>
              이 뒤로는 새 열쇠로 봉합니다. 다만{" "}
              <b>갈기 전에 떠 둔 서버 백업</b>은 옛 열쇠로 열립니다 — 그것은
              어떤 방법으로도 되돌릴 수 없습니다.
            </span>
          </li>
        </ul>
        <Field
          label="지금 암호문구"
          hint="되돌릴 수 없는 일이라 한 번 더 확인합니다."
          {...hidden("current", true)}
        />
        {masterRow}
        {errorLine}
        <div className="settings-actions modal__actions">
          {cancel}
          {primary("열쇠 갈기", "가는 중…")}
        </div>
      </>
    );
  } else {
    body = (
      <>
        <p className="vault-warn">
          <AlertTriangle {...icon} />
          <span>
            적어 둔 예전 복구키가 있다면 지금 버리게 됩니다. 노트와 암호문구는
            그대로입니다 — 바뀌는 것은 복구키뿐입니다.
          </span>
        </p>
        {errorLine}
        <div className="settings-actions modal__actions">
          {cancel}
          {primary("새 복구키 만들기", "만드는 중…")}
        </div>
      </>
    );
  }

  return (
    <Modal
      title={titles[mode]}
      description={descriptions[mode]}
      onClose={mode === "enable" ? () => {} : onClose}
    >
      <form className="vault-form" onSubmit={submit}>
        {body}
      </form>
    </Modal>
  );
}

function RememberRow({
  remember,
  askEveryTime,
  onChange,
}: {
  remember: VaultRemember;
  askEveryTime: boolean;
  onChange: (ask: boolean) => void;
}) {
  let hint = askEveryTimeHint;
  if (!askEveryTime)
    hint = remember.osGuard
      ? "다음부터는 묻지 않습니다. 암호문구가 아니라 풀어 낸 열쇠를 두며, 운영체제의 자격 증명 저장소가 지키는 비밀로 감싸 둡니다."
      : "다음부터는 묻지 않습니다. 암호문구가 아니라 풀어 낸 열쇠를 두지만, 이 자리에서는 감쌀 저장소가 없어 그대로 보관합니다.";
  return (
    <SettingsRow
      label={rememberLabel}
      hint={hint}
      checked={!askEveryTime}
      onChange={(checked) => onChange(!checked)}
    />
  );
}
