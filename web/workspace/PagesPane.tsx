// The pages pane: the current view's pages as cards, with the note's lock button in its head.
import { memo, useMemo } from "react";
import { BookText, FilePlus, Library, Lock, Pin, Undo2 } from "lucide-react";
import { useShallow } from "zustand/react/shallow";
import { focusPageTitle } from "../editor/titleFocus.ts";
import { pageTitle } from "../model/helpers.ts";
import type { HolderRecord } from "../model/records.ts";
import { useAppStore } from "../store/appStore.ts";
import { pageIdsForView, trashedHolders } from "../store/selectors.ts";
import type { View } from "../store/state.ts";
import { LockedNotePane } from "../vault/LockedSheets.tsx";
import { NoteLockButton, useNoteLockState } from "../vault/NoteLockButton.tsx";
import { snippetOf } from "./pageSnippet.ts";
import { WindowedList } from "./WindowedList.tsx";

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
  return <HolderPages holder={holder} view={view} />;
}

function HolderPages({ holder, view }: { holder: HolderRecord; view: View }) {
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
      {shut ? (
        <LockedNotePane note={holder} />
      ) : (
        // A new list for each view: React never matches one note's cards against another's.
        <PageList key={viewKey(view)} view={view} />
      )}
    </section>
  );
}

/** A card's row: the card, 4 px apart. The card's own height fills the rest (workspace.css). */
export const pageRowHeight = 62;

/**
 * The ids the view lists, the same array as long as they do not change: a keystroke in a title
 * re-renders that page's card only, not the list.
 */
function useListedIds(view: View): readonly string[] {
  return useAppStore((s) => pageIdsForView(s, view));
}

const viewKey = (view: View) =>
  view.kind === "trash" ? "trash" : `${view.kind}:${view.id}`;

function PageList({ view }: { view: View }) {
  const ids = useListedIds(view);
  if (ids.length === 0)
    return <p className="pane-empty">아직 페이지가 없습니다.</p>;
  return (
    <WindowedList
      className="page-list"
      count={ids.length}
      rowHeight={pageRowHeight}
      rowKey={(index) => ids[index]!}
      renderRow={(index) => <PageCard id={ids[index]!} />}
    />
  );
}

/** Trashed shelves and notes first (each opens to be looked at or brought back), then pages. */
function TrashList() {
  const ids = useListedIds(trashView);
  const holders = useAppStore(useShallow((s) => trashedHolders(s.holders)));
  if (ids.length === 0 && holders.length === 0)
    return <p className="pane-empty">휴지통이 비었습니다.</p>;
  return (
    <WindowedList
      className="page-list"
      count={holders.length + ids.length}
      rowHeight={pageRowHeight}
      rowKey={(index) =>
        index < holders.length
          ? holders[index]!.id
          : ids[index - holders.length]!
      }
      renderRow={(index) =>
        index < holders.length ? (
          <TrashedHolderCard holder={holders[index]!} />
        ) : (
          <PageCard id={ids[index - holders.length]!} />
        )
      }
    />
  );
}

const trashView: View = { kind: "trash" };

const TrashedHolderCard = memo(function TrashedHolderCard({
  holder,
}: {
  holder: HolderRecord;
}) {
  const setView = useAppStore((s) => s.setView);
  const Icon = holder.kind === "note" ? BookText : Library;
  return (
    <button
      type="button"
      className="page-card"
      data-row-focus=""
      onClick={() => setView({ kind: holder.kind, id: holder.id })}
    >
      <span className="page-card__head">
        <Icon size={13} aria-hidden="true" />
        <span className="page-card__title">{holder.name}</span>
      </span>
    </button>
  );
});

/** One page's card: it reads its own page, so a change to another page leaves it alone. */
const PageCard = memo(function PageCard({ id }: { id: string }) {
  const page = useAppStore((s) => s.pages[id]);
  const selected = useAppStore((s) => s.selectedPageId === id);
  const selectPage = useAppStore((s) => s.selectPage);
  const plain = page?.lock ? "" : (page?.plain ?? "");
  const snippet = useMemo(() => snippetOf(plain), [plain]);
  if (!page) return null;
  return (
    <button
      type="button"
      className="page-card"
      aria-current={selected}
      data-row-focus=""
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
});
