// The panels shown in place of sealed content: over a sealed page's body, and in place of a shut
// note's page list.
import { useState, type ReactNode } from "react";
import { Lock, LockOpen } from "lucide-react";
import type { HolderRecord, PageRecord } from "../model/records.ts";
import { useAppStore } from "../store/appStore.ts";
import { isNoteLockedPage } from "./locks.ts";
import { NoteLockDialog, openNoteHint } from "./NoteLockButton.tsx";
import { openPageHint } from "./PageLockButton.tsx";
import { PassphraseDialog } from "./PassphraseDialog.tsx";

export const lockedNoteHeading = "잠긴 노트입니다";

/** The panel: a closed padlock, a heading, a line, and a button that asks for the passphrase. */
function LockedPanel({
  pane,
  heading,
  say,
  renderDialog,
}: {
  pane: boolean;
  heading: string;
  say: string;
  renderDialog: (onClose: () => void) => ReactNode;
}) {
  const [asking, setAsking] = useState(false);
  return (
    <section
      className={pane ? "locked-sheet locked-sheet--pane" : "locked-sheet"}
      aria-live="polite"
    >
      <Lock size={pane ? 24 : 30} aria-hidden="true" />
      <h2 className="locked-sheet__title">{heading}</h2>
      <p className="locked-sheet__say">{say}</p>
      <button
        type="button"
        className={pane ? "btn btn--primary btn--sm" : "btn btn--primary"}
        onClick={() => setAsking(true)}
      >
        <LockOpen size={15} aria-hidden="true" /> 암호문구로 열기
      </button>
      {asking && renderDialog(() => setAsking(false))}
    </section>
  );
}

export function LockedPageSheet({ page }: { page: PageRecord }) {
  const openPage = useAppStore((s) => s.openPage);
  const byNote = isNoteLockedPage(page);
  const lead = byNote
    ? "암호문구를 치면 이 노트의 모든 페이지가 열립니다. 다른 노트로 가면 도로 잠깁니다."
    : "암호문구를 쳐야 본문이 보입니다.";
  return (
    <LockedPanel
      pane={false}
      heading={byNote ? lockedNoteHeading : "잠긴 글입니다"}
      say={`${lead} 지금 이 글의 글자는 이 컴퓨터 어디에도 없습니다 — 봉투 안에만 있습니다.`}
      renderDialog={(onClose) => (
        <PassphraseDialog
          title={byNote ? "잠긴 노트 열기" : "잠긴 글 열기"}
          hint={byNote ? openNoteHint : openPageHint}
          confirmLabel="열기"
          onSubmit={(passphrase) => openPage(page.id, passphrase)}
          onClose={onClose}
        />
      )}
    />
  );
}

export function LockedNotePane({ note }: { note: HolderRecord }) {
  return (
    <LockedPanel
      pane
      heading={lockedNoteHeading}
      say="암호문구를 치면 페이지 목록이 보입니다."
      renderDialog={(onClose) => (
        <NoteLockDialog note={note} onClose={onClose} />
      )}
    />
  );
}
