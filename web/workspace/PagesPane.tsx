// The pages pane: the current view's pages as cards, with the note's lock button in its head.
import { BookText, FilePlus, Library, Lock, Pin, Undo2 } from "lucide-react";
import { focusPageTitle } from "../editor/titleFocus.ts";
import { pageTitle } from "../model/helpers.ts";
import type { PageRecord } from "../model/records.ts";
import { useAppStore } from "../store/appStore.ts";
import { listForView, trashedHolders } from "../store/selectors.ts";
import { LockedNotePane } from "../vault/LockedSheets.tsx";
import { NoteLockButton, useNoteLockState } from "../vault/NoteLockButton.tsx";
import type { HolderRecord } from "../model/records.ts";

export function PagesPane() {
  const view = useAppStore((s) => s.view);
  const holder = useAppStore((s) =>
    s.view && s.view.kind !== "trash" ? s.holders[s.view.id] : undefined,
  );
  if (!view)
    return (
      <section className="pages-pane" aria-label="페이지">
        <p className="pane-empty">왼쪽에서 노트를 고르세요.</p>
      </section>
    );
  if (view.kind === "trash")
    return (
      <section className="pages-pane" aria-label="휴지통">
        <div className="pane-head">
          <h2 className="pane-head__title">휴지통</h2>
        </div>
        <TrashList />
      </section>
    );
  if (!holder) return <section className="pages-pane" aria-label="페이지" />;
  return <HolderPages holder={holder} />;
}

function HolderPages({ holder }: { holder: HolderRecord }) {
  const createPage = useAppStore((s) => s.createPage);
  const restoreHolder = useAppStore((s) => s.restoreHolder);
  const lockState = useNoteLockState(holder);
  const isNote = holder.kind === "note";
  const shut = isNote && lockState === "sealed";
  const trashed = holder.deletedAt !== null;
  const addPage = async () => {
    const pageId = await createPage(holder.id);
    // Unless the user has gone to another page meanwhile.
    if (pageId && useAppStore.getState().selectedPageId === pageId)
      focusPageTitle(pageId);
  };
  return (
    <section className="pages-pane" aria-label={`${holder.name} 페이지`}>
      <div className="pane-head">
        <h2 className="pane-head__title">{holder.name}</h2>
        {isNote && !trashed && <NoteLockButton note={holder} small />}
      </div>
      {(trashed || !shut) && (
        <div className="pane-tools">
          <button
            type="button"
            className="btn btn--sm"
            onClick={() =>
              void (trashed ? restoreHolder(holder.id) : addPage())
            }
          >
            {trashed ? (
              <>
                <Undo2 size={15} aria-hidden="true" /> 되살리기
              </>
            ) : (
              <>
                <FilePlus size={15} aria-hidden="true" /> 새 페이지
              </>
            )}
          </button>
        </div>
      )}
      {shut ? <LockedNotePane note={holder} /> : <PageList />}
    </section>
  );
}

function useListedPages(): readonly PageRecord[] {
  return useAppStore((s) => listForView(s, s.view));
}

function PageList() {
  const listed = useListedPages();
  if (listed.length === 0)
    return <p className="pane-empty">아직 페이지가 없습니다.</p>;
  return (
    <ul className="page-list pane-scroll">
      {listed.map((page) => (
        <li key={page.id}>
          <PageCard page={page} />
        </li>
      ))}
    </ul>
  );
}

/** Trashed shelves and notes first (each opens to be looked at or brought back), then pages. */
function TrashList() {
  const listed = useListedPages();
  const allHolders = useAppStore((s) => s.holders);
  const holders = trashedHolders(allHolders);
  const setView = useAppStore((s) => s.setView);
  if (listed.length === 0 && holders.length === 0)
    return <p className="pane-empty">휴지통이 비었습니다.</p>;
  return (
    <ul className="page-list pane-scroll">
      {holders.map((holder) => {
        const Icon = holder.kind === "note" ? BookText : Library;
        return (
          <li key={holder.id}>
            <button
              type="button"
              className="page-card"
              onClick={() => setView({ kind: holder.kind, id: holder.id })}
            >
              <span className="page-card__head">
                <Icon size={13} aria-hidden="true" />
                <span className="page-card__title">{holder.name}</span>
              </span>
            </button>
          </li>
        );
      })}
      {listed.map((page) => (
        <li key={page.id}>
          <PageCard page={page} />
        </li>
      ))}
    </ul>
  );
}

function PageCard({ page }: { page: PageRecord }) {
  const selected = useAppStore((s) => s.selectedPageId === page.id);
  const selectPage = useAppStore((s) => s.selectPage);
  const snippet = page.lock ? "" : page.plain.trim().split("\n")[0];
  return (
    <button
      type="button"
      className="page-card"
      aria-current={selected}
      onClick={() => selectPage(page.id)}
    >
      <span className="page-card__head">
        <span className="page-card__title">{pageTitle(page)}</span>
        {page.pinned && <Pin size={12} aria-label="고정됨" />}
        {page.lock && (
          <Lock size={12} className="page-card__lock" aria-label="잠긴 글" />
        )}
      </span>
      {snippet && <span className="page-card__snippet">{snippet}</span>}
    </button>
  );
}
