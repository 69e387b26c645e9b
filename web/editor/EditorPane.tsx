// The plain editor pane: the header with the lock button, the title, the modified time and a
// plain-text body that saves through the store as the user types.
import { useRef } from "react";
import { Lock, Trash2, Undo2 } from "lucide-react";
import { isEmptyPage } from "../model/helpers.ts";
import type { PageRecord } from "../model/records.ts";
import { useAppStore } from "../store/appStore.ts";
import { pageLockStateOf, selectedPage } from "../store/selectors.ts";
import { EditorLockButton } from "../vault/EditorLockButton.tsx";
import { LockedPageSheet, lockedNoteHeading } from "../vault/LockedSheets.tsx";
import { useTitleFocus } from "./titleFocus.ts";

const saveStateTexts = {
  idle: "",
  saving: "저장 중…",
  saved: "저장됨",
  error: "저장하지 못했습니다",
} as const;

// Made once: a formatter per keystroke costs more than the rest of the header.
const modifiedTimeFormat = new Intl.DateTimeFormat("ko-KR", {
  dateStyle: "medium",
  timeStyle: "short",
});

export function EditorPane() {
  const page = useAppStore(selectedPage);
  const shutNote = useAppStore((s) =>
    s.view?.kind === "note" &&
    s.holders[s.view.id]?.lock != null &&
    s.openNoteLocks[s.view.id] !== true
      ? s.view.id
      : null,
  );
  if (page) return <PageEditor key={page.id} page={page} />;
  return (
    <main className="editor-pane" aria-label="편집기">
      {shutNote ? (
        <div className="editor-empty">
          <Lock size={30} aria-hidden="true" />
          <h2>{lockedNoteHeading}</h2>
          <p>
            페이지 칸에서 암호문구로 열면 페이지 목록이 보이고 첫 페이지가
            펴집니다.
          </p>
        </div>
      ) : (
        <div className="editor-empty">
          <p>페이지를 고르거나 새로 만드세요.</p>
        </div>
      )}
    </main>
  );
}

function PageEditor({ page }: { page: PageRecord }) {
  const sealed = useAppStore((s) => pageLockStateOf(s, page) === "sealed");
  const noteShut = useAppStore(
    (s) =>
      s.holders[page.noteId]?.lock != null &&
      s.openNoteLocks[page.noteId] !== true,
  );
  const inTrash = useAppStore(
    (s) => page.deletedAt !== null || s.holders[page.noteId]?.deletedAt != null,
  );
  const saveState = useAppStore((s) => s.saveState);
  const setPageTitle = useAppStore((s) => s.setPageTitle);
  const setPageText = useAppStore((s) => s.setPageText);
  const trashPage = useAppStore((s) => s.trashPage);
  const restorePage = useAppStore((s) => s.restorePage);
  const readOnly = inTrash;
  // Trashing an empty page deletes it for good.
  const trashLabel = isEmptyPage(page) ? "영구 삭제" : "휴지통으로";
  const titleRef = useRef<HTMLInputElement>(null);
  useTitleFocus(page.id, titleRef);
  return (
    <main className="editor-pane" aria-label="편집기">
      <div className="editor-header">
        <span className="editor-header__save" role="status">
          {saveStateTexts[saveState]}
        </span>
        {!inTrash && <EditorLockButton page={page} />}
        {!inTrash && (
          <button
            type="button"
            className="icon-btn"
            aria-label={trashLabel}
            title={trashLabel}
            onClick={() => void trashPage(page.id)}
          >
            <Trash2 size={17} aria-hidden="true" />
          </button>
        )}
        {page.deletedAt !== null && (
          <button
            type="button"
            className="btn btn--sm"
            onClick={() => void restorePage(page.id)}
          >
            <Undo2 size={15} aria-hidden="true" /> 되살리기
          </button>
        )}
      </div>
      <div className="editor-page">
        {sealed && <LockedPageSheet page={page} />}
        {!(sealed && noteShut) && (
          <>
            <input
              ref={titleRef}
              className="editor-title"
              aria-label="제목"
              placeholder="제목 없음"
              value={page.title}
              readOnly={readOnly}
              onChange={(event) => setPageTitle(page.id, event.target.value)}
            />
            <div className="editor-metarow">
              고친 때 {modifiedTimeFormat.format(page.updatedAt)}
            </div>
          </>
        )}
        <textarea
          className={sealed ? "editor-body editor-body--hidden" : "editor-body"}
          aria-label="본문"
          placeholder="여기에 적으세요"
          value={sealed ? "" : page.plain}
          readOnly={readOnly || sealed}
          onChange={(event) => setPageText(page.id, event.target.value)}
        />
      </div>
    </main>
  );
}
