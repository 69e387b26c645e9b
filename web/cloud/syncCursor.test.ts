// The sync cursor's text form and how it advances.
import { describe, expect, it } from "vitest";
import {
  formatSyncCursor,
  nextPosition,
  parseCursorPosition,
  parseSyncCursor,
  rewindCursor,
} from "./syncCursor.ts";

const at = (rev: string, id = "") => ({ rev, id });
const start = at("");

describe("cursor text", () => {
  it.each([
    [null, start, start, start],
    ["", start, start, start],
    [
      "2026-01-01T00:00:05.000Z",
      at("2026-01-01T00:00:05.000Z"),
      at("2026-01-01T00:00:05.000Z"),
      at("2026-01-01T00:00:05.000Z"),
    ],
    ['{"v":2,"n":"r1|a|b","b":"r2"}', at("r1", "a|b"), at("r2"), start],
    ["{broken", at("{broken"), at("{broken"), at("{broken")],
    ['{"n":5}', start, start, start],
  ])("%j reads as notes %j, notebooks %j, attachments %j", (text, n, b, a) => {
    expect(parseSyncCursor(text)).toEqual({
      notes: n,
      notebooks: b,
      attachments: a,
    });
  });

  it("writes positions in the JSON form that reads back the same", () => {
    const positions = {
      notes: at("2026-01-01T00:00:05.000Z", "id-1"),
      notebooks: start,
      attachments: at("2026-01-01T00:00:03.000Z"),
    };
    const text = formatSyncCursor(positions);
    expect(text).toBe(
      '{"v":2,"n":"2026-01-01T00:00:05.000Z|id-1","b":"","a":"2026-01-01T00:00:03.000Z|"}',
    );
    expect(parseSyncCursor(text)).toEqual(positions);
    expect(parseCursorPosition(7)).toEqual(start);
  });
});

describe("next position", () => {
  const rows = (...revs: string[]) =>
    revs.map((rev, i) => ({ server_rev: rev, id: `id-${i}` }));
  const t = (seconds: number) =>
    new Date(Date.UTC(2026, 0, 1, 0, 0, seconds)).toISOString();

  it.each([
    ["no rows keep the position", rows(), 3, at(t(9), "x"), at(t(9), "x")],
    [
      "a full page moves strictly past its last row",
      rows(t(1), t(5), t(5)),
      3,
      start,
      at(t(5), "id-2"),
    ],
    [
      "a short page rewinds two seconds before its newest row",
      rows(t(1), t(10)),
      3,
      start,
      at(t(8)),
    ],
    [
      "the rewind never goes behind the position read from",
      rows(t(10)),
      3,
      at(t(9), "y"),
      at(t(9), "y"),
    ],
    [
      "the rewind may land on the position's own time",
      rows(t(11)),
      3,
      at(t(9), "y"),
      at(t(9)),
    ],
  ])("%s", (_name, page, limit, current, expected) => {
    expect(nextPosition(page, limit, current)).toEqual(expected);
  });

  it("keeps the position when the server's revision is no date", () => {
    expect(rewindCursor("not a date", at("r", "i"))).toEqual(at("r", "i"));
  });
});
