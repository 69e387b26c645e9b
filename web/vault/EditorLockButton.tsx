// The editor header's lock button: the note's for a page sealed through its note, else the page's.
import type { PageRecord } from "../model/records.ts";
import { useAppStore } from "../store/appStore.ts";
import { isNoteLockedPage } from "./locks.ts";
import { NoteLockButton } from "./NoteLockButton.tsx";
import { PageLockButton } from "./PageLockButton.tsx";

export function EditorLockButton({ page }: { page: PageRecord }) {
  const note = useAppStore((s) => s.holders[page.noteId]);
  if (isNoteLockedPage(page) && note?.lock)
    return <NoteLockButton note={note} />;
  return <PageLockButton page={page} />;
}
