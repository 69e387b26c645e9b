// The dialog frame: a backdrop over the whole window holding one modal dialog.
import { useEffect, useId, useRef, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { X } from "lucide-react";

export interface ModalProps {
  title: string;
  description?: string;
  children?: ReactNode;
  onClose: () => void;
  wide?: boolean;
  /** A close button in the corner, for dialogs that have no button of their own that ends them. */
  closeButton?: boolean;
}

export function Modal({
  title,
  description,
  children,
  onClose,
  wide = false,
  closeButton = false,
}: ModalProps) {
  const titleId = useId();
  // The backdrop closes the dialog on a click of its own: pressed and released on the backdrop,
  // and not the second press of a double click whose first one opened the dialog.
  const pressedOnBackdrop = useRef(false);

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [onClose]);

  return createPortal(
    <div
      className="overlay"
      onMouseDown={(event) => {
        pressedOnBackdrop.current =
          event.target === event.currentTarget && event.detail <= 1;
      }}
      onMouseUp={(event) => {
        if (event.target !== event.currentTarget)
          pressedOnBackdrop.current = false;
      }}
      onClick={(event) => {
        const closes =
          pressedOnBackdrop.current && event.target === event.currentTarget;
        pressedOnBackdrop.current = false;
        if (closes) onClose();
      }}
    >
      <div
        className={[
          "modal",
          wide && "modal--wide",
          closeButton && "modal--closable",
        ]
          .filter(Boolean)
          .join(" ")}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
      >
        <h2 className="modal__title" id={titleId}>
          {title}
        </h2>
        {closeButton && (
          <button
            type="button"
            className="icon-btn modal__close"
            aria-label="닫기"
            title="닫기"
            onClick={onClose}
          >
            <X size={17} aria-hidden="true" />
          </button>
        )}
        {description !== undefined && (
          <p className="modal__description">{description}</p>
        )}
        <div className="modal__body">{children}</div>
      </div>
    </div>,
    document.body,
  );
}
