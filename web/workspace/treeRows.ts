// The sidebar's tree of shelves and notes as the rows a list draws, one pass over the holders.
import type { HolderRecord } from "../model/records.ts";

function byOrder(a: HolderRecord, b: HolderRecord): number {
  return a.sortOrder - b.sortOrder || a.createdAt - b.createdAt;
}

export interface TreeRow {
  holder: HolderRecord;
  depth: number;
}

/** The live tree under the top shelf, depth first, as rows: one pass over the holders. */
export function treeRows(
  holders: Readonly<Record<string, HolderRecord>>,
  top: HolderRecord,
): TreeRow[] {
  const children = new Map<string, HolderRecord[]>();
  for (const h of Object.values(holders)) {
    if (h.parentId === null || h.deletedAt !== null || h.tombstone !== 0)
      continue;
    const siblings = children.get(h.parentId);
    if (siblings) siblings.push(h);
    else children.set(h.parentId, [h]);
  }
  const rows: TreeRow[] = [];
  // A parent loop left by two devices' moves is drawn once, not forever.
  const seen = new Set<string>();
  const visit = (holder: HolderRecord, depth: number) => {
    if (seen.has(holder.id)) return;
    seen.add(holder.id);
    rows.push({ holder, depth });
    for (const child of (children.get(holder.id) ?? []).sort(byOrder))
      visit(child, depth + 1);
  };
  visit(top, 0);
  return rows;
}
