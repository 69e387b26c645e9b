// The one toast on screen: a new one replaces it, and it goes away after a while.
import { useEffect } from "react";
import type { Toast } from "../store/state.ts";

export const toastLifetimeMs = 4_200;

export interface ToastViewProps {
  toast: Toast | null;
  /** Called with the toast's id once its time is up. */
  onExpire: (id: number) => void;
}

export function ToastView({ toast, onExpire }: ToastViewProps) {
  useEffect(() => {
    if (!toast) return;
    const timer = setTimeout(() => onExpire(toast.id), toastLifetimeMs);
    return () => clearTimeout(timer);
  }, [toast, onExpire]);

  if (!toast) return null;
  return (
    <div
      className="toast"
      role={toast.tone === "info" ? "status" : "alert"}
      data-tone={toast.tone}
    >
      {toast.message}
    </div>
  );
}
