// The recovery code, shown once: copy, save as a file, and close only after the user says it is kept.
import { Fragment, useState } from "react";
import { AlertTriangle } from "lucide-react";
import { Modal } from "../app/Modal.tsx";
import { downloadFile } from "../app/downloadFile.ts";
import { useAppStore } from "../store/appStore.ts";
import { SettingsRow } from "../app/formRows.tsx";
import { recoveryFileName, recoveryFileText } from "./vaultInput.ts";

export function RecoverySheet({
  code,
  fresh,
  onClose,
}: {
  code: string;
  /** A replacement of an earlier code (key rotation, reissue) rather than the first one. */
  fresh: boolean;
  onClose: () => void;
}) {
  const showToast = useAppStore((s) => s.showToast);
  const [ticked, setTicked] = useState(false);
  const close = () => {
    if (ticked) onClose();
  };

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(code);
      showToast("복구키를 복사했습니다. 안전한 곳에 옮겨 두세요.");
    } catch {
      showToast("복사하지 못했습니다. 손으로 적어 주세요.", "warn");
    }
  };

  const save = () => {
    downloadFile(recoveryFileName, recoveryFileText(code), "text/plain");
    showToast("복구키를 파일로 내려받았습니다. 안전한 곳으로 옮겨 두세요.");
  };

  return (
    <Modal
      title={
        fresh ? "새 복구키 — 지금 적어 두세요" : "복구키 — 지금 적어 두세요"
      }
      description="이 화면을 닫으면 다시 볼 수 없습니다. 서버에도, 저희에게도 남지 않습니다."
      onClose={close}
    >
      <p className="vault-warn">
        <AlertTriangle size={15} aria-hidden="true" />
        <span>
          암호문구를 잊었을 때 노트를 되살릴 <b>유일한</b> 방법입니다. 이것까지
          잃으면 누구도 열 수 없습니다.
        </span>
      </p>
      <div
        className="vault-recovery"
        aria-label="복구키"
        onClick={(event) => {
          const selection = window.getSelection();
          selection?.selectAllChildren(event.currentTarget);
        }}
      >
        <RecoveryGroups code={code} />
      </div>
      <div className="settings-actions">
        <button type="button" className="btn" onClick={() => void copy()}>
          복사
        </button>
        <button type="button" className="btn" onClick={save}>
          파일로 저장
        </button>
      </div>
      <SettingsRow
        label="적어 두었습니다. 이 화면을 닫으면 다시 볼 수 없다는 것을 압니다."
        checked={ticked}
        onChange={setTicked}
      />
      <div className="modal__actions">
        <button
          type="button"
          className="btn btn--primary"
          disabled={!ticked}
          onClick={close}
        >
          닫기
        </button>
      </div>
    </Modal>
  );
}

/**
 * Each group with its joining dash stays on one line; a narrow line breaks only between groups.
 * The text read, selected or copied is the code as it is.
 */
function RecoveryGroups({ code }: { code: string }) {
  const groups = code.split("-");
  return groups.map((group, index) => (
    <Fragment key={index}>
      {index > 0 && <wbr />}
      <span className="vault-recovery__group">
        {index < groups.length - 1 ? `${group}-` : group}
      </span>
    </Fragment>
  ));
}
