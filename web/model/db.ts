// The device database: one Dexie database per account slot, the live one named "tavrel".
import { Dexie, type EntityTable } from "dexie";
import {
  normalizeAttachment,
  normalizeHolder,
  normalizePage,
  type AttachmentRecord,
  type HolderRecord,
  type MetaRecord,
  type PageRecord,
} from "./records.ts";

export const LOCAL_DB_NAME = "tavrel";
export const SCHEMA_VERSION = 7;

// `dirty` is 0/1 rather than a boolean because IndexedDB cannot index booleans.
const stores = {
  holders: "id, parentId, dirty",
  pages: "id, noteId, dirty",
  attachments: "id, pageId, dirty",
  meta: "key",
};

export class TavrelDb extends Dexie {
  holders!: EntityTable<HolderRecord, "id">;
  pages!: EntityTable<PageRecord, "id">;
  attachments!: EntityTable<AttachmentRecord, "id">;
  meta!: EntityTable<MetaRecord, "key">;

  constructor(name: string) {
    super(name);
    this.version(SCHEMA_VERSION).stores(stores);
    // bulkGet hands the hook `undefined` for ids that have no row.
    this.pages.hook("reading", (row?: PageRecord) => row && normalizePage(row));
    this.holders.hook(
      "reading",
      (row?: HolderRecord) => row && normalizeHolder(row),
    );
    this.attachments.hook(
      "reading",
      (row?: AttachmentRecord) => row && normalizeAttachment(row),
    );
  }

  /** One transaction over the three tables that sync with the server. */
  syncedTransaction<T>(mode: "r" | "rw", scope: () => Promise<T>) {
    return this.transaction(
      mode,
      this.pages,
      this.holders,
      this.attachments,
      scope,
    );
  }

  /** One transaction over every table. */
  wholeTransaction<T>(mode: "r" | "rw", scope: () => Promise<T>) {
    return this.transaction(
      mode,
      this.pages,
      this.holders,
      this.attachments,
      this.meta,
      scope,
    );
  }
}

export const localDb = new TavrelDb(LOCAL_DB_NAME);
