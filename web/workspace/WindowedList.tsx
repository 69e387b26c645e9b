// A scrolling list that draws only the rows in view and a few either side, so that a list of
// thousands of rows costs what a screenful costs to open and to change. Rows are of one height.
// The row holding keyboard focus stays drawn while scrolled away, and the arrow keys, Home and End
// move focus between rows, drawing the row they reach.
import {
  useCallback,
  useLayoutEffect,
  useRef,
  useState,
  type FocusEvent,
  type KeyboardEvent,
  type ReactNode,
} from "react";

/** Rows drawn beyond each edge of the view, so that a short scroll shows no gap. */
const overscanRows = 6;
/** Before the first measure (and where layout gives none): enough rows to fill a tall window. */
const fallbackViewHeight = 1_200;

/** The element of a row that takes focus: the arrow keys move between these. */
export const rowFocusAttribute = "data-row-focus";

export interface WindowedListProps {
  count: number;
  rowHeight: number;
  /** The stable key of the row at `index` (its record's id). */
  rowKey: (index: number) => string;
  renderRow: (index: number) => ReactNode;
  /** Classes of the list element, beside the scroll box's own. */
  className: string;
  /** Drawn after the rows, inside the scroll box (a row of its own that is always there). */
  footer?: ReactNode;
}

export interface VisibleRange {
  first: number;
  /** One past the last row drawn. */
  end: number;
}

/** The rows to draw for a scroll position: those in view and `overscanRows` either side. */
export function visibleRange(
  scrollTop: number,
  viewHeight: number,
  rowHeight: number,
  count: number,
): VisibleRange {
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - overscanRows);
  const end = Math.min(
    count,
    Math.ceil((scrollTop + viewHeight) / rowHeight) + overscanRows,
  );
  return { first, end: Math.max(first, end) };
}

export function WindowedList({
  count,
  rowHeight,
  rowKey,
  renderRow,
  className,
  footer,
}: WindowedListProps) {
  const boxRef = useRef<HTMLDivElement>(null);
  const [range, setRange] = useState<VisibleRange>(() =>
    visibleRange(0, fallbackViewHeight, rowHeight, count),
  );
  const [focusedKey, setFocusedKey] = useState<string | null>(null);
  const pendingFocus = useRef<string | null>(null);

  const measure = useCallback(() => {
    const box = boxRef.current;
    if (!box) return;
    const next = visibleRange(
      box.scrollTop,
      box.clientHeight || fallbackViewHeight,
      rowHeight,
      count,
    );
    setRange((was) =>
      was.first === next.first && was.end === next.end ? was : next,
    );
  }, [rowHeight, count]);

  useLayoutEffect(() => {
    measure();
    const box = boxRef.current;
    if (!box) return;
    const observer = new ResizeObserver(measure);
    observer.observe(box);
    return () => observer.disconnect();
  }, [measure]);

  // A row reached by the keys is focused once it is drawn.
  useLayoutEffect(() => {
    const key = pendingFocus.current;
    if (key === null) return;
    const target = boxRef.current?.querySelector<HTMLElement>(
      `[data-row-key="${CSS.escape(key)}"] [${rowFocusAttribute}]`,
    );
    if (!target) return;
    pendingFocus.current = null;
    target.focus();
    target.scrollIntoView({ block: "nearest" });
  });

  const indexOfKey = (key: string | null): number => {
    if (key === null) return -1;
    for (let i = 0; i < count; i++) if (rowKey(i) === key) return i;
    return -1;
  };

  const onFocus = (event: FocusEvent) => {
    const row = (event.target as HTMLElement).closest<HTMLElement>(
      "[data-row-key]",
    );
    if (row) setFocusedKey(row.dataset.rowKey ?? null);
  };
  const onBlur = (event: FocusEvent) => {
    if (!boxRef.current?.contains(event.relatedTarget as Node | null))
      setFocusedKey(null);
  };

  const onKeyDown = (event: KeyboardEvent) => {
    const target = event.target as HTMLElement;
    if (!target.hasAttribute(rowFocusAttribute) || count === 0) return;
    const at = indexOfKey(
      target.closest<HTMLElement>("[data-row-key]")?.dataset.rowKey ?? null,
    );
    const to =
      event.key === "ArrowDown"
        ? Math.min(count - 1, at + 1)
        : event.key === "ArrowUp"
          ? Math.max(0, at - 1)
          : event.key === "Home"
            ? 0
            : event.key === "End"
              ? count - 1
              : null;
    if (to === null || at < 0) return;
    event.preventDefault();
    const key = rowKey(to);
    pendingFocus.current = key;
    const box = boxRef.current;
    // Scrolling there draws the row; the layout effect then focuses it.
    if (box) {
      const top = to * rowHeight;
      if (top < box.scrollTop) box.scrollTop = top;
      else if (top + rowHeight > box.scrollTop + box.clientHeight)
        box.scrollTop = top + rowHeight - box.clientHeight;
    }
    setFocusedKey(key);
    measure();
  };

  const drawn: number[] = [];
  const end = Math.min(range.end, count);
  for (let i = range.first; i < end; i++) drawn.push(i);
  const focusedAt = indexOfFocused(focusedKey, drawn, rowKey, indexOfKey);
  if (focusedAt >= 0 && (focusedAt < range.first || focusedAt >= end))
    drawn.push(focusedAt);

  return (
    <div
      className="pane-scroll"
      ref={boxRef}
      onScroll={measure}
      onFocus={onFocus}
      onBlur={onBlur}
      onKeyDown={onKeyDown}
    >
      <ul
        className={`${className} windowed-list`}
        style={{ height: count * rowHeight }}
      >
        {drawn.map((index) => (
          <li
            key={rowKey(index)}
            data-row-key={rowKey(index)}
            className="windowed-list__row"
            aria-setsize={count}
            aria-posinset={index + 1}
            style={{ top: index * rowHeight, height: rowHeight }}
          >
            {renderRow(index)}
          </li>
        ))}
      </ul>
      {footer}
    </div>
  );
}

/** Where the focused row is: looked up among the drawn rows first, the whole list only if not. */
function indexOfFocused(
  key: string | null,
  drawn: readonly number[],
  rowKey: (index: number) => string,
  indexOfKey: (key: string | null) => number,
): number {
  if (key === null) return -1;
  for (const index of drawn) if (rowKey(index) === key) return index;
  return indexOfKey(key);
}
