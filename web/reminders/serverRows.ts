// The future reminders of pages that a sending service delivers on remote channels.
import type { DocNode } from "../model/doc.ts";
import type { PageRecord } from "../model/records.ts";

/** Delivery channels in table order; "app" is the one shown on this device. */
export const reminderChannels = [
  "app",
  "mobile",
  "email",
  "sms",
  "kakao",
] as const;
export type ReminderChannel = (typeof reminderChannels)[number];

export interface ReminderServerRow {
  id: string;
  noteId: string;
  /** ISO-8601 UTC with milliseconds. */
  at: string;
  /** Remote channels only, in table order. */
  targets: ReminderChannel[];
  title: string;
  body: string;
}

export interface ServerReminders {
  /** Every given page, also those in the trash or deleted for good: their old rows go. */
  noteIds: string[];
  rows: ReminderServerRow[];
}

function attrText(node: DocNode, name: string): string {
  const value = node.attrs?.[name];
  return typeof value === "string" ? value : "";
}

/** The known channels a comma-separated list names, in table order; "app" when none is left. */
export function reminderTargets(text: string): ReminderChannel[] {
  const named = new Set(text.split(",").map((part) => part.trim()));
  const known = reminderChannels.filter((channel) => named.has(channel));
  return known.length > 0 ? known : ["app"];
}

// Depth first, each node before its children; a malformed stored tree gives what it can.
function collectReminders(node: DocNode, out: DocNode[]): void {
  if (typeof node !== "object" || node === null) return;
  if (node.type === "reminder") out.push(node);
  if (Array.isArray(node.content))
    for (const child of node.content) collectReminders(child, out);
}

export function reminderRowsForServer(
  pages: readonly PageRecord[],
  now: number = Date.now(),
): ServerReminders {
  const rows: ReminderServerRow[] = [];
  for (const page of pages) {
    if (page.tombstone === 1 || page.deletedAt !== null) continue;
    const nodes: DocNode[] = [];
    collectReminders(page.content, nodes);
    for (const node of nodes) {
      const id = attrText(node, "id");
      const time = Date.parse(attrText(node, "at"));
      const targets = reminderTargets(attrText(node, "targets")).filter(
        (channel) => channel !== "app",
      );
      if (id === "" || !(time > now) || targets.length === 0) continue;
      rows.push({
        id,
        noteId: page.id,
        at: new Date(time).toISOString(),
        targets,
        title: attrText(node, "title"),
        body: attrText(node, "body"),
      });
    }
  }
  return { noteIds: pages.map((page) => page.id), rows };
}
