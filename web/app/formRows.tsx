// The dialog kit's labelled field and switch row, which the dialogs and the settings are made of.
import {
  useId,
  type InputHTMLAttributes,
  type ReactNode,
  type Ref,
} from "react";

/** A label above its input and an optional hint below, tied to the input for screen readers. */
export function Field({
  label,
  hint,
  inputRef,
  ...input
}: {
  label: string;
  hint?: string;
  inputRef?: Ref<HTMLInputElement>;
} & InputHTMLAttributes<HTMLInputElement>) {
  const id = useId();
  const hintId = `${id}-hint`;
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      <input
        ref={inputRef}
        id={id}
        aria-describedby={hint ? hintId : undefined}
        {...input}
      />
      {hint && <small id={hintId}>{hint}</small>}
    </div>
  );
}

export function SettingsRow({
  label,
  hint,
  checked,
  disabled = false,
  onChange,
  children,
}: {
  label: ReactNode;
  hint?: ReactNode;
  checked: boolean;
  disabled?: boolean;
  onChange: (checked: boolean) => void;
  /** Shown under the hint. */
  children?: ReactNode;
}) {
  return (
    <label className="settings-row">
      <span className="settings-row__text">
        <span className="settings-row__label">{label}</span>
        {hint && <small className="settings-row__hint">{hint}</small>}
        {children}
      </span>
      <input
        type="checkbox"
        checked={checked}
        disabled={disabled}
        onChange={(event) => onChange(event.target.checked)}
      />
    </label>
  );
}
