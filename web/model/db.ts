// The device database: one Dexie database per account slot, the live one named "tavrel".
import {
  Dexie,
  type DBCore,
  type DBCoreMutateRequest,
  type EntityTable,
  type Middleware,
} from "dexie";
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
export const SCHEMA_VERSION = 8;

// `dirty` is 0/1 rather than a boolean because IndexedDB cannot index booleans.
const stores = {
  holders: "id, parentId, dirty",
  pages: "id, noteId, dirty",
  attachments: "id, pageId, dirty, transfer",
  meta: "key",
};

/** `transfer` of a live attachment whose bytes are here and not in cloud storage yet. */
export const TRANSFER_UPLOAD = 1;
/** `transfer` of a live attachment in cloud storage whose bytes are not here. */
export const TRANSFER_DOWNLOAD = 2;

type StoredAttachment = Partial<AttachmentRecord> & { transfer?: number };

/**
 * The index key of the byte transfer an attachment row waits for, or undefined (left out of the
 * index). Read as the normaliser reads rows: missing fields are 0 or null.
 */
export function transferOf(row: StoredAttachment): number | undefined {
  if (row.tombstone === 1) return undefined;
  const hasBytes = row.blob != null;
  const hasPath = typeof row.storagePath === "string";
  if (hasBytes && !hasPath) return TRANSFER_UPLOAD;
  if (!hasBytes && hasPath) return TRANSFER_DOWNLOAD;
  return undefined;
}

function withTransfer<T extends StoredAttachment>(row: T): T {
  const transfer = transferOf(row);
  if (row.transfer === transfer) return row;
  const copy = { ...row };
  if (transfer === undefined) delete copy.transfer;
  else copy.transfer = transfer;
  return copy;
}

// Every writer of attachment rows (puts, modify, bulk writes) gets `transfer` derived here, so the
// index can never disagree with the row.
const attachmentTransferIndex: Middleware<DBCore> = {
  stack: "dbcore",
  name: "attachmentTransferIndex",
  create: (down) => ({
    ...down,
    table: (name) => {
      const table = down.table(name);
      if (name !== "attachments") return table;
      return {
        ...table,
        mutate: (request: DBCoreMutateRequest) =>
          table.mutate(
            request.type === "put" || request.type === "add"
              ? { ...request, values: request.values.map(withTransfer) }
              : request,
          ),
      };
    },
  }),
};

export class TavrelDb extends Dexie {
  holders!: EntityTable<HolderRecord, "id">;
  pages!: EntityTable<PageRecord, "id">;
  attachments!: EntityTable<AttachmentRecord, "id">;
  meta!: EntityTable<MetaRecord, "key">;

  constructor(name: string) {
    super(name);
    this.use(attachmentTransferIndex);
    this.version(SCHEMA_VERSION)
      .stores(stores)
      .upgrade((tx) =>
        tx
          .table<StoredAttachment>("attachments")
          .toCollection()
          .modify((row) => {
            const transfer = transferOf(row);
            if (transfer === undefined) delete row.transfer;
            else row.transfer = transfer;
          }),
      );
    // bulkGet hands the hook `undefined` for ids that have no row.
    this.pages.hook("reading", (row?: PageRecord) => row && normalizePage(row));
    this.holders.hook(
      "reading",
      (row?: HolderRecord) => row && normalizeHolder(row),
    );
    this.attachments.hook("reading", (row?: StoredAttachment) => {
      if (!row) return row;
      const record: StoredAttachment = normalizeAttachment(
        row as AttachmentRecord,
      );
      // The index key is the database's own; records never carry it.
      delete record.transfer;
      return record as AttachmentRecord;
    });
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
