// The application once the vault is open: sidebar, pages pane and editor pane, and the settings.
import { useEffect, useState } from "react";
import { EditorPane } from "../editor/EditorPane.tsx";
import { useAppStore } from "../store/appStore.ts";
import { PagesPane } from "./PagesPane.tsx";
import { SettingsDialog } from "./SettingsDialog.tsx";
import { Sidebar } from "./Sidebar.tsx";

export function Workspace() {
  const [settingsOpen, setSettingsOpen] = useState(false);
  useFirstView();
  return (
    <div className="workspace">
      <Sidebar onOpenSettings={() => setSettingsOpen(true)} />
      <PagesPane />
      <EditorPane />
      {settingsOpen && (
        <SettingsDialog onClose={() => setSettingsOpen(false)} />
      )}
    </div>
  );
}

/** With no view chosen yet, the top shelf is shown. */
function useFirstView() {
  const hasView = useAppStore((s) => s.view !== null);
  const topId = useAppStore(
    (s) =>
      Object.values(s.holders).find((h) => h.root && h.tombstone === 0)?.id,
  );
  const setView = useAppStore((s) => s.setView);
  useEffect(() => {
    if (!hasView && topId) setView({ kind: "shelf", id: topId });
  }, [hasView, topId, setView]);
}
