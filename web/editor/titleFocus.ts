// A page the user has just made gets the cursor in its title, so that what is typed next names it.
// The editor may show the new page before or after its maker hears back from the store.
import { useEffect, type RefObject } from "react";

const shownTitles = new Map<string, () => void>();
let awaitedPageId: string | null = null;

/** Puts the cursor in the page's title now if the editor shows it, else as soon as it does. */
export function focusPageTitle(pageId: string): void {
  const focus = shownTitles.get(pageId);
  if (focus) focus();
  else awaitedPageId = pageId;
}

/** The editor's side: its title input answers `focusPageTitle` for the page it shows. */
export function useTitleFocus(
  pageId: string,
  titleRef: RefObject<HTMLInputElement | null>,
): void {
  useEffect(() => {
    const focus = () => titleRef.current?.focus();
    shownTitles.set(pageId, focus);
    if (awaitedPageId === pageId) {
      awaitedPageId = null;
      focus();
    }
    return () => {
      if (shownTitles.get(pageId) === focus) shownTitles.delete(pageId);
    };
  }, [pageId, titleRef]);
}
