// The reminder rows a page's document yields for the server.
import { describe, expect, it } from "vitest";
import type { DocNode } from "../model/doc.ts";
import { testPage } from "../model/testing/testRows.ts";
import { reminderRowsForServer, reminderTargets } from "./serverRows.ts";

const now = Date.parse("2026-06-01T00:00:00Z");
const later = "2026-06-02T09:30:00Z";
const reminder = (attrs: Record<string, unknown>): DocNode => ({
  type: "reminder",
  attrs: {
    id: "r1",
    at: later,
    title: "약속",
    body: "본문",
    targets: "email",
    ...attrs,
  },
});
const pageWith = (...nodes: DocNode[]) =>
  testPage({
    id: "p1",
    content: { type: "doc", content: [{ type: "paragraph", content: nodes }] },
  });

describe("reminder rows for the server", () => {
  it.each([
    ["app alone", { targets: "app" }, null],
    ["app and email", { targets: "app,email" }, ["email"]],
    [
      "channels out of order and unknown",
      { targets: "kakao, fax,mobile" },
      ["mobile", "kakao"],
    ],
    ["a time already past", { at: "2026-05-31T23:59:59Z" }, null],
    ["a time that is no date", { at: "soon" }, null],
    ["no id", { id: "" }, null],
    ["no targets attribute", { targets: undefined }, null],
  ])("%s", (_name, attrs, targets) => {
    const { rows } = reminderRowsForServer([pageWith(reminder(attrs))], now);
    expect(rows.map((row) => row.targets)).toEqual(targets ? [targets] : []);
  });

  it("writes one row per reminder, depth first, with the time in full ISO form", () => {
    const nested: DocNode = {
      ...reminder({ id: "r2" }),
      content: [reminder({ id: "r3" })],
    };
    const { rows, noteIds } = reminderRowsForServer(
      [pageWith(reminder({}), nested)],
      now,
    );
    expect(noteIds).toEqual(["p1"]);
    expect(rows.map((row) => row.id)).toEqual(["r1", "r2", "r3"]);
    expect(rows[0]).toEqual({
      id: "r1",
      noteId: "p1",
      at: "2026-06-02T09:30:00.000Z",
      targets: ["email"],
      title: "약속",
      body: "본문",
    });
  });

  it("names pages in the trash or deleted for good but takes no rows from them", () => {
    const trashed = { ...pageWith(reminder({})), id: "p2", deletedAt: 5 };
    const gone = { ...pageWith(reminder({})), id: "p3", tombstone: 1 as const };
    const broken = {
      ...testPage({ id: "p4" }),
      content: { type: "doc", content: "x" } as never,
    };
    expect(reminderRowsForServer([trashed, gone, broken], now)).toEqual({
      noteIds: ["p2", "p3", "p4"],
      rows: [],
    });
  });

  it("reads a list without any known channel as app alone", () => {
    expect(reminderTargets("")).toEqual(["app"]);
  });
});
