// The lock button of one page and the passphrase prompt it opens for the page's lock state.
import { useState } from "react";
import { Lock, LockOpen } from "lucide-react";
import type { PageRecord } from "../model/records.ts";
import { useAppStore } from "../store/appStore.ts";
import { pageLockStateOf } from "../store/selectors.ts";
import { PassphraseDialog } from "./PassphraseDialog.tsx";
import type { LockState } from "./locks.ts";

const labels: Record<LockState, string> = {
  none: "글 잠그기",
  sealed: "잠긴 글 열기",
  open: "자물쇠 떼기",
};

const tooltips: Record<LockState, string> = {
  none: "글 잠그기 — 암호문구를 쳐야 보이게 한다",
  sealed: "잠긴 글 — 누르면 암호문구를 묻는다",
  open: "열어 둔 글 — 누르면 자물쇠를 아주 뗀다 (다른 글로 가면 저절로 닫힌다)",
};

export const openPageHint =
  "다른 글로 가면 도로 잠깁니다. 앱을 다시 켜도 또 묻습니다 — 열쇠를 이 컴퓨터에 두지 않기 때문입니다.";

export const plainAgainDanger =
  "한 번 평문으로 내려가면 되돌릴 수 없습니다 — 다시 잠가도 그 사이의 글자는 디스크에 닿은 뒤입니다.";

export function PageLockButton({ page }: { page: PageRecord }) {
  const state = useAppStore((s) => pageLockStateOf(s, page));
  // The dialog keeps the state it was opened in, so its own success does not change its meaning.
  const [dialogState, setDialogState] = useState<LockState | null>(null);
  const Icon = state === "none" ? LockOpen : Lock;
  return (
    <>
      <button
        type="button"
        className={`icon-btn${state === "sealed" ? " icon-btn--locked" : ""}`}
        aria-label={labels[state]}
        aria-pressed={state !== "none"}
        title={tooltips[state]}
        onClick={() => setDialogState(state)}
      >
        <Icon size={17} aria-hidden="true" />
      </button>
      {dialogState && (
        <PageLockDialog
          pageId={page.id}
          state={dialogState}
          onClose={() => setDialogState(null)}
        />
      )}
    </>
  );
}

function PageLockDialog({
  pageId,
  state,
  onClose,
}: {
  pageId: string;
  state: LockState;
  onClose: () => void;
}) {
  const masterRecovery = useAppStore((s) => s.masterRecovery === true);
  const action = useAppStore((s) => s[pageDialogs[state].action]);
  return (
    <PassphraseDialog
      {...lockDialogTexts(pageDialogs[state], masterRecovery)}
      onSubmit={(passphrase) => action(pageId, passphrase)}
      onClose={onClose}
    />
  );
}

export interface LockDialogTexts<Action> {
  title: string;
  hint: string;
  /** With and without master recovery on the account. */
  danger?: { master: string; plain: string };
  confirmLabel: string;
  action: Action;
}

export function lockDialogTexts<Action>(
  texts: LockDialogTexts<Action>,
  masterRecovery: boolean,
) {
  const { danger, title, hint, confirmLabel } = texts;
  return {
    title,
    hint,
    confirmLabel,
    danger: danger && (masterRecovery ? danger.master : danger.plain),
  };
}

const pageDialogs: Record<
  LockState,
  LockDialogTexts<"lockPage" | "openPage" | "removePageLock">
> = {
  none: {
    title: "이 글을 잠급니다",
    hint: "들어올 때 쓰는 그 암호문구입니다. 잠그면 본문이 봉해져, 이 컴퓨터의 파일을 들여다봐도 글자가 남지 않습니다. 제목은 목록에서 찾을 수 있도록 그대로 보입니다.",
    danger: {
      master: "암호문구를 잊으면 이 글은 마스터 복구로만 열립니다.",
      plain: "암호문구를 잊으면 이 글은 아무도 열지 못합니다 — 저도, 복구키도.",
    },
    confirmLabel: "잠그기",
    action: "lockPage",
  },
  sealed: {
    title: "잠긴 글 열기",
    hint: openPageHint,
    confirmLabel: "열기",
    action: "openPage",
  },
  open: {
    title: "자물쇠를 뗍니다",
    hint: "이 글은 다시 평범한 글이 됩니다. 앞으로는 암호문구를 묻지 않고, 본문이 이 컴퓨터에 글자 그대로 저장됩니다.",
    danger: { master: plainAgainDanger, plain: plainAgainDanger },
    confirmLabel: "떼기",
    action: "removePageLock",
  },
};
