// The lock button of a note and the note lock dialog it opens.
import { useState } from "react";
import { Lock, LockOpen } from "lucide-react";
import type { HolderRecord } from "../model/records.ts";
import { useAppStore } from "../store/appStore.ts";
import { noteLockStateOf } from "../store/selectors.ts";
import { PassphraseDialog } from "./PassphraseDialog.tsx";
import {
  lockDialogTexts,
  plainAgainDanger,
  type LockDialogTexts,
} from "./PageLockButton.tsx";
import type { LockState } from "./locks.ts";

export const openNoteHint =
  "노트의 모든 페이지가 열립니다. 다른 노트로 가면 도로 잠깁니다. 앱을 다시 켜도 또 묻습니다 — 열쇠를 이 컴퓨터에 두지 않기 때문입니다.";

const tooltips: Record<LockState, string> = {
  none: "노트 잠그기 — 노트의 모든 페이지를 암호문구를 쳐야 보이게 한다",
  sealed: "잠긴 노트 — 누르면 암호문구를 묻는다",
  open: "열어 둔 노트 — 누르면 노트 자물쇠를 아주 뗀다 (다른 노트로 가면 저절로 닫힌다)",
};

/** The note's lock state, following the store's open note locks. */
export function useNoteLockState(note: HolderRecord): LockState {
  return useAppStore((s) => noteLockStateOf(s, note.id));
}

const noteLockLabels: Record<LockState, string> = {
  none: "노트 잠그기",
  sealed: "잠긴 노트 열기",
  open: "노트 자물쇠 떼기",
};

export function noteLockLabel(state: LockState): string {
  return noteLockLabels[state];
}

export function NoteLockButton({
  note,
  small = false,
}: {
  note: HolderRecord;
  small?: boolean;
}) {
  const state = useNoteLockState(note);
  const [dialogOpen, setDialogOpen] = useState(false);
  const Icon = state === "none" ? LockOpen : Lock;
  const classes = ["icon-btn"];
  if (small) classes.push("icon-btn--sm");
  if (state === "sealed") classes.push("icon-btn--locked");
  return (
    <>
      <button
        type="button"
        className={classes.join(" ")}
        aria-label={noteLockLabel(state)}
        aria-pressed={state !== "none"}
        title={tooltips[state]}
        onClick={() => setDialogOpen(true)}
      >
        <Icon size={small ? 15 : 17} aria-hidden="true" />
      </button>
      {dialogOpen && (
        <NoteLockDialog note={note} onClose={() => setDialogOpen(false)} />
      )}
    </>
  );
}

export function NoteLockDialog({
  note,
  onClose,
}: {
  note: HolderRecord;
  onClose: () => void;
}) {
  const current = useNoteLockState(note);
  // Taken once: the dialog keeps its meaning while its own action changes the state.
  const [mode] = useState(current);
  const masterRecovery = useAppStore((s) => s.masterRecovery === true);
  const action = useAppStore((s) => s[noteDialogs[mode].action]);
  return (
    <PassphraseDialog
      {...lockDialogTexts(noteDialogs[mode], masterRecovery)}
      onSubmit={(passphrase) => action(note.id, passphrase)}
      onClose={onClose}
    />
  );
}

const noteDialogs: Record<
  LockState,
  LockDialogTexts<"lockNote" | "openNote" | "removeNoteLock">
> = {
  none: {
    title: "이 노트를 잠급니다",
    hint: "들어올 때 쓰는 그 암호문구입니다. 노트의 모든 페이지가 제목까지 봉해지고, 앞으로 이 노트에 더하는 페이지도 봉해집니다. 잠긴 동안에는 페이지 목록도 보이지 않습니다. 한 번 치면 노트 전체가 열리고, 다른 노트로 가면 도로 잠깁니다.",
    danger: {
      master: "암호문구를 잊으면 이 노트는 마스터 복구로만 열립니다.",
      plain:
        "암호문구를 잊으면 이 노트는 아무도 열지 못합니다 — 저도, 복구키도.",
    },
    confirmLabel: "노트 잠그기",
    action: "lockNote",
  },
  sealed: {
    title: "잠긴 노트 열기",
    hint: openNoteHint,
    confirmLabel: "열기",
    action: "openNote",
  },
  open: {
    title: "노트 자물쇠를 뗍니다",
    hint: "이 노트의 페이지들이 다시 평범한 글이 됩니다(따로 잠가 둔 페이지는 제 자물쇠로 남습니다). 앞으로는 암호문구를 묻지 않고, 본문이 이 컴퓨터에 글자 그대로 저장됩니다.",
    danger: { master: plainAgainDanger, plain: plainAgainDanger },
    confirmLabel: "떼기",
    action: "removeNoteLock",
  },
};
