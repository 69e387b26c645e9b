// The passphrase prompt of every lock control: one field, a refusal line, cancel and confirm.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { ShieldAlert } from "lucide-react";
import { Modal } from "../app/Modal.tsx";
import { Field } from "../app/formRows.tsx";
import {
  checkFailedText,
  passphraseFailureOutcome,
  reportFailure,
  unreachableRetryText,
} from "../model/failureText.ts";

export interface PassphraseDialogProps {
  title: string;
  hint: string;
  confirmLabel: string;
  danger?: string;
  onSubmit: (passphrase: string) => Promise<boolean>;
  onClose: () => void;
}

export const wrongPassphraseText = "암호문구가 맞지 않습니다.";

type Refusal = "wrong" | "unreachable" | "failed";

const refusalTexts: Record<Refusal, string> = {
  wrong: wrongPassphraseText,
  unreachable: unreachableRetryText,
  failed: checkFailedText,
};

export function PassphraseDialog({
  title,
  hint,
  confirmLabel,
  danger,
  onSubmit,
  onClose,
}: PassphraseDialogProps) {
  const [passphrase, setPassphrase] = useState("");
  const [busy, setBusy] = useState(false);
  const [refusal, setRefusal] = useState<Refusal | null>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  // The dialog may be closed while its action runs on; nothing is set after that.
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    inputRef.current?.focus();
    return () => {
      mounted.current = false;
    };
  }, []);

  const submit = async (event?: FormEvent) => {
    event?.preventDefault();
    if (passphrase === "" || busy) return;
    setBusy(true);
    setRefusal(null);
    let accepted: boolean;
    try {
      accepted = await onSubmit(passphrase);
    } catch (thrown) {
      // The passphrase could not be checked (the key row could not be read): not a wrong one.
      const { kind } = reportFailure(thrown);
      if (!mounted.current) return;
      setBusy(false);
      setRefusal(passphraseFailureOutcome(kind));
      return;
    }
    if (!mounted.current) return;
    if (accepted) {
      onClose();
      return;
    }
    setBusy(false);
    setRefusal("wrong");
    inputRef.current?.focus();
    inputRef.current?.select();
  };

  return (
    <Modal title={title} onClose={onClose}>
      <form onSubmit={(event) => void submit(event)}>
        <p className="modal__say">{hint}</p>
        {danger && (
          <p className="modal__warn">
            <ShieldAlert size={15} aria-hidden="true" /> {danger}
          </p>
        )}
        <Field
          label="암호문구"
          inputRef={inputRef}
          type="password"
          autoComplete="current-password"
          value={passphrase}
          onChange={(event) => {
            setPassphrase(event.target.value);
            setRefusal(null);
          }}
        />
        {refusal && (
          <p className="modal__error" role="alert">
            {refusalTexts[refusal]}
          </p>
        )}
        <div className="modal__actions">
          <button type="button" className="btn btn--ghost" onClick={onClose}>
            취소
          </button>
          <button
            type="submit"
            className="btn btn--primary"
            disabled={passphrase === "" || busy}
          >
            {busy ? "맞춰 보는 중…" : confirmLabel}
          </button>
        </div>
      </form>
    </Modal>
  );
}
