// Small record builders for tests of the model and the layers above it.
import { emptyDoc } from "../doc.ts";
import type {
  AttachmentRecord,
  HolderRecord,
  PageRecord,
  ShareRecord,
} from "../records.ts";

const sync = {
  createdAt: 1,
  updatedAt: 100,
  deletedAt: null,
  tombstone: 0,
  dirty: 0,
  syncedAt: 100,
} as const;

export function testPage(changes: Partial<PageRecord> = {}): PageRecord {
  return {
    ...sync,
    id: "page-1",
    title: "제목",
    content: emptyDoc(),
    plain: "본문",
    noteId: "note-1",
    pinned: false,
    favorite: false,
    lock: null,
    share: null,
    sortOrder: 0,
    width: null,
    ...changes,
  };
}

export function testHolder(changes: Partial<HolderRecord> = {}): HolderRecord {
  return {
    ...sync,
    id: "note-1",
    kind: "note",
    root: false,
    name: "노트",
    parentId: "shelf-1",
    sortOrder: 0,
    color: null,
    favorite: false,
    lock: null,
    share: null,
    ...changes,
  };
}

export function testAttachment(
  changes: Partial<AttachmentRecord> = {},
): AttachmentRecord {
  return {
    ...sync,
    id: "att-1",
    pageId: "page-1",
    name: "a.png",
    mime: "image/png",
    size: 3,
    blob: new Blob(["abc"], { type: "image/png" }),
    storagePath: "user/att-1/1",
    ...changes,
  };
}

export function testShare(changes: Partial<ShareRecord> = {}): ShareRecord {
  return {
    v: 1,
    slug: "s",
    token: "t",
    key: "k",
    url: "u",
    createdAt: 1,
    expiresAt: 0,
    pushedAt: 2,
    ...changes,
  };
}
