// The sidebar: the tree of shelves and notes with their menus, the trash, the account line and
// the sync status.
import { memo, useMemo, useState } from "react";
import {
  BookText,
  FolderPlus,
  Library,
  Lock,
  LockOpen,
  NotebookPen,
  Pencil,
  RefreshCw,
  Settings,
  Trash2,
} from "lucide-react";
import { useAppStore } from "../store/appStore.ts";
import {
  NoteLockDialog,
  noteLockLabel,
  useNoteLockState,
} from "../vault/NoteLockButton.tsx";
import { RowMenu, type RowMenuItem } from "./RowMenu.tsx";
import { lastSyncedText, syncStatusText } from "./syncStatusText.ts";
import { treeRows, type TreeRow } from "./treeRows.ts";
import { WindowedList } from "./WindowedList.tsx";

const newNoteName = "새 노트";
const newShelfName = "새 책장";
const icon = { size: 15, "aria-hidden": true } as const;

const treeRowHeight = 32;
/** Each level of the tree is set in by this much. */
const treeIndentPx = 14;

export function Sidebar({ onOpenSettings }: { onOpenSettings: () => void }) {
  const holders = useAppStore((s) => s.holders);
  const top = Object.values(holders).find((h) => h.root && h.tombstone === 0);
  const rows = useMemo(
    () => (top ? treeRows(holders, top) : []),
    [holders, top],
  );
  const trashSelected = useAppStore((s) => s.view?.kind === "trash");
  const setView = useAppStore((s) => s.setView);
  const createNote = useAppStore((s) => s.createNote);
  const createShelf = useAppStore((s) => s.createShelf);

  const addNote = async () => {
    const id = await createNote(newNoteName, top?.id);
    setView({ kind: "note", id });
  };

  const trashRow = (
    <ul className="tree tree--trash">
      <li>
        <div className="tree-row" data-selected={trashSelected}>
          <button
            type="button"
            className="tree-row__open"
            aria-current={trashSelected ? "page" : undefined}
            onClick={() => setView({ kind: "trash" })}
          >
            <Trash2 {...icon} />
            <span className="tree-row__name">휴지통</span>
          </button>
        </div>
      </li>
    </ul>
  );

  return (
    <nav className="sidebar" aria-label="책장과 노트">
      <div className="pane-head">
        <h1 className="pane-head__title">Tavrel</h1>
        <button
          type="button"
          className="icon-btn"
          aria-label="새 노트"
          title="새 노트"
          onClick={() => void addNote()}
        >
          <NotebookPen {...icon} />
        </button>
        <button
          type="button"
          className="icon-btn"
          aria-label="새 책장"
          title="새 책장"
          onClick={() => void createShelf(newShelfName, top?.id)}
        >
          <FolderPlus {...icon} />
        </button>
      </div>
      {top ? (
        <WindowedList
          className="tree"
          count={rows.length}
          rowHeight={treeRowHeight}
          rowKey={(index) => rows[index]!.holder.id}
          renderRow={(index) => <HolderRow {...rows[index]!} />}
          footer={trashRow}
        />
      ) : (
        <div className="pane-scroll">
          <div className="pane-empty">
            <p>아직 노트가 없습니다.</p>
            <button
              type="button"
              className="btn btn--primary btn--sm"
              onClick={() => void addNote()}
            >
              <NotebookPen {...icon} /> 첫 노트 만들기
            </button>
          </div>
          {trashRow}
        </div>
      )}
      <AccountLine onOpenSettings={onOpenSettings} />
    </nav>
  );
}

const HolderRow = memo(function HolderRow({ holder, depth }: TreeRow) {
  const selected = useAppStore(
    (s) => s.view?.kind === holder.kind && s.view.id === holder.id,
  );
  const setView = useAppStore((s) => s.setView);
  const renameHolder = useAppStore((s) => s.renameHolder);
  const trashHolder = useAppStore((s) => s.trashHolder);
  const createNote = useAppStore((s) => s.createNote);
  const createShelf = useAppStore((s) => s.createShelf);
  const [renaming, setRenaming] = useState(false);
  const [lockDialog, setLockDialog] = useState(false);
  const isNote = holder.kind === "note";
  const lockState = useNoteLockState(holder);

  const items: RowMenuItem[] = [];
  if (!isNote) {
    items.push(
      {
        label: "새 노트",
        icon: <NotebookPen {...icon} />,
        onSelect: () =>
          void createNote(newNoteName, holder.id).then((id) =>
            setView({ kind: "note", id }),
          ),
      },
      {
        label: "새 책장",
        icon: <FolderPlus {...icon} />,
        onSelect: () => void createShelf(newShelfName, holder.id),
      },
    );
  }
  items.push({
    label: "이름 바꾸기",
    icon: <Pencil {...icon} />,
    onSelect: () => setRenaming(true),
  });
  if (isNote)
    items.push({
      label: noteLockLabel(lockState),
      icon: lockState === "none" ? <LockOpen {...icon} /> : <Lock {...icon} />,
      onSelect: () => setLockDialog(true),
    });
  if (!holder.root)
    items.push({
      label: "휴지통으로",
      icon: <Trash2 {...icon} />,
      onSelect: () => void trashHolder(holder.id),
    });

  const Icon = isNote ? BookText : Library;
  return (
    <>
      <div
        className="tree-row"
        data-selected={selected}
        style={{ paddingLeft: depth * treeIndentPx }}
      >
        {renaming ? (
          <RenameField
            name={holder.name}
            onDone={(name) => {
              setRenaming(false);
              if (name !== null && name !== holder.name)
                void renameHolder(holder.id, name);
            }}
          />
        ) : (
          <button
            type="button"
            className="tree-row__open"
            data-row-focus=""
            aria-current={selected ? "page" : undefined}
            onClick={() => setView({ kind: holder.kind, id: holder.id })}
          >
            <Icon {...icon} />
            <span className="tree-row__name">{holder.name}</span>
            {holder.lock && (
              <Lock
                size={12}
                className="page-card__lock"
                aria-label="잠긴 노트"
              />
            )}
          </button>
        )}
        <RowMenu label={`${holder.name} 메뉴`} items={items} />
      </div>
      {lockDialog && (
        <NoteLockDialog note={holder} onClose={() => setLockDialog(false)} />
      )}
    </>
  );
});

/** Enter or leaving the field keeps the name; Escape drops it. A blank name is not taken. */
function RenameField({
  name,
  onDone,
}: {
  name: string;
  onDone: (name: string | null) => void;
}) {
  const [text, setText] = useState(name);
  const finish = (keep: boolean) => {
    const trimmed = text.trim();
    onDone(keep && trimmed !== "" ? trimmed : null);
  };
  return (
    <input
      className="tree-row__rename"
      aria-label="새 이름"
      autoFocus
      value={text}
      onChange={(event) => setText(event.target.value)}
      onBlur={() => finish(true)}
      onKeyDown={(event) => {
        if (event.key === "Enter") finish(true);
        if (event.key === "Escape") {
          event.stopPropagation();
          finish(false);
        }
      }}
    />
  );
}

function AccountLine({ onOpenSettings }: { onOpenSettings: () => void }) {
  const user = useAppStore((s) => s.user);
  const status = useAppStore((s) => s.syncStatus);
  const error = useAppStore((s) => s.syncError);
  const lastSyncedAt = useAppStore((s) => s.lastSyncedAt);
  const syncNow = useAppStore((s) => s.syncNow);
  const last = lastSyncedText(lastSyncedAt);
  return (
    <div className="account">
      <div className="account__line">
        <span className="account__name">{user?.name || user?.email || ""}</span>
        <button
          type="button"
          className="icon-btn icon-btn--sm"
          aria-label="설정"
          title="설정"
          onClick={onOpenSettings}
        >
          <Settings {...icon} />
        </button>
      </div>
      <div className="sync-status" data-status={status} role="status">
        <span className="sync-status__text">
          {syncStatusText(status, error)}
          {last && (
            <>
              <br />
              <small>{last}</small>
            </>
          )}
        </span>
        <button
          type="button"
          className="icon-btn icon-btn--sm"
          aria-label="지금 동기화"
          title="지금 동기화"
          disabled={status === "syncing"}
          onClick={() => void syncNow()}
        >
          <RefreshCw {...icon} />
        </button>
      </div>
    </div>
  );
}
