// The panels shown in place of sealed content: over a sealed page's body, and in place of a shut
// note's page list.
import { useState } from "react";
import { Lock, LockOpen } from "lucide-react";
import type { HolderRecord, PageRecord } from "../model/records.ts";
import { useAppStore } from "../store/appStore.ts";
import { isNoteLockedPage } from "./locks.ts";
import { NoteLockDialog, openNoteHint } from "./NoteLockButton.tsx";
import { openPageHint } from "./PageLockButton.tsx";
import { PassphraseDialog } from "./PassphraseDialog.tsx";

export const lockedNoteHeading = "잠긴 노트입니다";

export function LockedPageSheet({ page }: { page: PageRecord }) {
  const openPage = useAppStore((s) => s.openPage);
  const [asking, setAsking] = useState(false);
  const byNote = isNoteLockedPage(page);
  return (
    <section className="locked-sheet" aria-live="polite">
      <Lock size={30} aria-hidden="true" />
      <h2 className="locked-sheet__title">
        {byNote ? lockedNoteHeading : "잠긴 글입니다"}
      </h2>
      <p className="locked-sheet__say">
        {byNote
          ? "암호문구를 치면 이 노트의 모든 페이지가 열립니다. 다른 노트로 가면 도로 잠깁니다."
          : "암호문구를 쳐야 본문이 보입니다."}{" "}
        지금 이 글의 글자는 이 컴퓨터 어디에도 없습니다 — 봉투 안에만 있습니다.
      </p>
      <button
        type="button"
        className="btn btn--primary"
        onClick={() => setAsking(true)}
      >
        <LockOpen size={15} aria-hidden="true" /> 암호문구로 열기
      </button>
      {asking && (
        <PassphraseDialog
          title={byNote ? "잠긴 노트 열기" : "잠긴 글 열기"}
          hint={byNote ? openNoteHint : openPageHint}
          confirmLabel="열기"
          onSubmit={(passphrase) => openPage(page.id, passphrase)}
          onClose={() => setAsking(false)}
        />
      )}
    </section>
  );
}

export function LockedNotePane({ note }: { note: HolderRecord }) {
  const [asking, setAsking] = useState(false);
  return (
    <section className="locked-sheet locked-sheet--pane" aria-live="polite">
      <Lock size={24} aria-hidden="true" />
      <h2 className="locked-sheet__title">{lockedNoteHeading}</h2>
      <p className="locked-sheet__say">
        암호문구를 치면 페이지 목록이 보입니다.
      </p>
      <button
        type="button"
        className="btn btn--primary btn--sm"
        onClick={() => setAsking(true)}
      >
        <LockOpen size={15} aria-hidden="true" /> 암호문구로 열기
      </button>
      {asking && (
        <NoteLockDialog note={note} onClose={() => setAsking(false)} />
      )}
    </section>
  );
}
