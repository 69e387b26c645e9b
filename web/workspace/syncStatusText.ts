// What the sidebar says about the sync engine's state.
import type { SyncStatus } from "../store/services.ts";

const statusTexts: Record<SyncStatus, string> = {
  disabled: "동기화 꺼짐",
  "signed-out": "로그인하지 않아 동기화하지 않습니다",
  idle: "동기화됨",
  offline: "서버에 닿지 못했습니다",
  syncing: "동기화 중…",
  error: "동기화 실패",
};

export function syncStatusText(
  status: SyncStatus,
  error: string | null,
): string {
  const text = statusTexts[status];
  return status === "error" && error ? `${text}: ${error}` : text;
}

export function lastSyncedText(at: number | null): string | null {
  if (at === null) return null;
  return `마지막 동기화 ${new Date(at).toLocaleString("ko-KR", {
    dateStyle: "short",
    timeStyle: "short",
  })}`;
}
