// The one reader and writer of the account's rows, objects and key row in the cloud backend.
import type { SupabaseClient } from "@supabase/supabase-js";
import type {
  AttachmentRecord,
  HolderRecord,
  PageRecord,
} from "../model/records.ts";
import { backendFailure } from "../model/failureText.ts";
import type { PushBatch, RowStamp } from "../model/sync.ts";
import { reminderRowsForServer } from "../reminders/serverRows.ts";
import { openBytes, sealBytes, sealJson } from "../vault/crypto.ts";
import type { WrappedKeys } from "../vault/wrappedKeys.ts";
import {
  attachmentFromRow,
  attachmentRowPlaceholder,
  attachmentToRow,
  holderFromRow,
  holderRowPlaceholder,
  holderToRow,
  openRow,
  pageFromRow,
  pageRowPlaceholder,
  pageToRow,
  sealRow,
  type Row,
} from "./rowMapping.ts";
import {
  attachmentBucket,
  attachmentObjectContext,
  attachmentObjectPath,
  changeChannelName,
  isMissingTable,
  keysFromRow,
  keysToRow,
  missingTableWarning,
  pushRequestBytes,
  requestGroups,
  saveKeysFailure,
  syncedTables,
} from "./cloudRows.ts";
import {
  formatSyncCursor,
  nextPosition,
  parseSyncCursor,
  type CursorPosition,
  type PullResult,
  type SyncCursor,
} from "./syncCursor.ts";

/** A row is never sent or an object uploaded in clear: a device that lost its key stops. */
export const noKeyPushMessage = "금고 열쇠가 없어 올리지 않았습니다";
export const noKeyDownloadMessage = "금고 열쇠가 없어 내려받지 않았습니다";
export const unopenedObjectText = "이 기기의 열쇠로 열리지 않는 내용";
/** A download answered with neither bytes nor an error text. */
export const emptyAnswerText = "빈 응답";

export interface PushOutcome {
  /** Ids of rows the backend refused as too large; they are not on the server. */
  tooLarge: string[];
}

const payloadTooLargeStatus = 413;

export interface ChangeMessage {
  table?: string;
  eventType?: string;
  [member: string]: unknown;
}

function quoted(value: string): string {
  return `"${value.replace(/\\/g, "\\\\").replace(/"/g, '\\"')}"`;
}

/**
 * One page of a user's rows after `position`, in (server_rev, id) order: the keyset read every
 * pull is made of. An empty `id` starts at `rev` itself, so rows of that revision are read again.
 * Past a position, the bound `server_rev >= rev` it implies is sent beside it: with it the
 * database reads the page from the position in its (user_id, server_rev, id) index rather than
 * from the user's first row, so the last page of a large pull costs what the first does.
 */
export function readRowsAfter(
  client: SupabaseClient,
  table: string,
  userId: string,
  position: CursorPosition,
  limit: number,
) {
  let query = client.from(table).select("*").eq("user_id", userId);
  if (position.rev !== "") {
    const rev = quoted(position.rev);
    query = query.gte("server_rev", position.rev);
    if (position.id !== "")
      query = query.or(
        `server_rev.gt.${rev},and(server_rev.eq.${rev},id.gt.${quoted(position.id)})`,
      );
  }
  return query
    .order("server_rev", { ascending: true })
    .order("id", { ascending: true })
    .limit(limit);
}

interface TableMap<R> {
  table: string;
  context: string;
  toRow(record: R, userId: string): Row;
  placeholder(): Row;
  pushFailure: string;
}

const holderTable: TableMap<HolderRecord> = {
  table: "notebooks",
  context: "notebook:",
  toRow: holderToRow,
  placeholder: holderRowPlaceholder,
  pushFailure: "노트북 push 실패",
};
const pageTable: TableMap<PageRecord> = {
  table: "notes",
  context: "note:",
  toRow: pageToRow,
  placeholder: pageRowPlaceholder,
  pushFailure: "노트 push 실패",
};
const attachmentTable: TableMap<AttachmentRecord> = {
  table: "attachments",
  context: "attachment:",
  toRow: attachmentToRow,
  placeholder: attachmentRowPlaceholder,
  pushFailure: "첨부 push 실패",
};

export class CloudAdapter {
  key: CryptoKey | null = null;
  remindersMissing = false;

  constructor(
    readonly sb: SupabaseClient,
    readonly userId: string,
  ) {}

  setVaultKey(key: CryptoKey | null): void {
    this.key = key;
  }

  async pull(cursor: SyncCursor | null, limit: number): Promise<PullResult> {
    const positions = parseSyncCursor(cursor);
    const read = (table: string, position: CursorPosition) =>
      readRowsAfter(this.sb, table, this.userId, position, limit);
    const [notebooks, notes, attachments] = await Promise.all([
      read("notebooks", positions.notebooks),
      read("notes", positions.notes),
      read("attachments", positions.attachments),
    ]);
    if (notebooks.error)
      throw backendFailure(
        "노트북 pull 실패",
        notebooks.error,
        notebooks.status,
      );
    if (notes.error)
      throw backendFailure("노트 pull 실패", notes.error, notes.status);
    if (attachments.error)
      throw backendFailure(
        "첨부 pull 실패",
        attachments.error,
        attachments.status,
      );
    const raw = {
      notes: (notes.data ?? []) as Row[],
      notebooks: (notebooks.data ?? []) as Row[],
      attachments: (attachments.data ?? []) as Row[],
    };
    const next = {
      notes: nextPosition(raw.notes, limit, positions.notes),
      notebooks: nextPosition(raw.notebooks, limit, positions.notebooks),
      attachments: nextPosition(raw.attachments, limit, positions.attachments),
    };
    const pages = await this.openRows(raw.notes, "note:");
    const holders = await this.openRows(raw.notebooks, "notebook:");
    const files = await this.openRows(raw.attachments, "attachment:");
    return {
      pages: pages.opened.map(pageFromRow),
      holders: holders.opened.map(holderFromRow),
      attachments: files.opened.map(attachmentFromRow),
      leftOut: {
        pages: pages.leftOut,
        holders: holders.leftOut,
        attachments: files.leftOut,
      },
      cursor: formatSyncCursor(next),
      hasMore: syncedTables.some((table) => raw[table].length >= limit),
    };
  }

  /**
   * One row after another, each under the key of that moment; rows that do not open are left
   * out, named with the time their clear head gives.
   */
  private async openRows(
    rows: Row[],
    context: string,
  ): Promise<{ opened: Row[]; leftOut: RowStamp[] }> {
    const opened: Row[] = [];
    const leftOut: RowStamp[] = [];
    for (const row of rows) {
      const open = await openRow(row, this.key, context + String(row.id));
      if (open) opened.push(open);
      else
        leftOut.push({ id: String(row.id), updatedAt: Number(row.updated_at) });
    }
    return { opened, leftOut };
  }

  /**
   * Upserts the batch's rows, sealed. A row the backend refuses as larger than it takes is
   * named in `tooLarge` and not stored; every other row of the batch still goes up.
   */
  async push(batch: PushBatch): Promise<PushOutcome> {
    const key = this.key;
    const outcome: PushOutcome = { tooLarge: [] };
    const empty =
      batch.holders.length === 0 &&
      batch.pages.length === 0 &&
      batch.attachments.length === 0;
    if (empty) return outcome;
    if (!key) throw new Error(noKeyPushMessage);
    await this.upsertSealed(holderTable, batch.holders, key, outcome);
    await this.upsertSealed(pageTable, batch.pages, key, outcome);
    await this.upsertSealed(attachmentTable, batch.attachments, key, outcome);
    await this.syncReminders(batch.pages);
    return outcome;
  }

  private async upsertSealed<R extends { id: string }>(
    map: TableMap<R>,
    records: readonly R[],
    key: CryptoKey,
    outcome: PushOutcome,
  ): Promise<void> {
    if (records.length === 0) return;
    const rows = await Promise.all(
      records.map((record) =>
        sealRow(
          map.toRow(record, this.userId),
          map.placeholder(),
          key,
          map.context + record.id,
        ),
      ),
    );
    // Many large rows together would pass the backend's body limit that each stays under.
    const upsert = async (group: Row[]): Promise<void> => {
      const { error, status } = await this.sb
        .from(map.table)
        .upsert(group, { onConflict: "id" });
      if (!error) return;
      if (status !== payloadTooLargeStatus)
        throw backendFailure(map.pushFailure, error, status);
      // A backend with a lower limit than ours: halves until the one row it will never take.
      if (group.length === 1) {
        outcome.tooLarge.push(String(group[0]!.id));
        return;
      }
      const half = Math.ceil(group.length / 2);
      await upsert(group.slice(0, half));
      await upsert(group.slice(half));
    };
    for (const group of requestGroups(rows, pushRequestBytes))
      await upsert(group);
  }

  async uploadBlob(attachment: AttachmentRecord): Promise<string> {
    if (!attachment.blob) throw new Error("올릴 바이트가 없습니다");
    const key = this.key;
    if (!key) throw new Error(noKeyPushMessage);
    const path = attachmentObjectPath(this.userId, attachment);
    const bytes = new Uint8Array(await attachment.blob.arrayBuffer());
    const body = await sealBytes(bytes, key, attachmentObjectContext(path));
    const { error } = await this.sb.storage
      .from(attachmentBucket)
      .upload(path, body, {
        upsert: true,
        contentType: "application/octet-stream",
      });
    if (error) throw backendFailure("첨부 업로드 실패", error);
    return path;
  }

  async downloadBlob(path: string): Promise<Uint8Array> {
    const { data, error } = await this.sb.storage
      .from(attachmentBucket)
      .download(path);
    if (error || !data)
      throw backendFailure("첨부 내려받기 실패", {
        message: error?.message || emptyAnswerText,
      });
    const bytes = new Uint8Array(await data.arrayBuffer());
    // Every object this app uploads is sealed: bytes that do not open were put there by
    // someone else and are never taken for the user's file.
    const key = this.key;
    if (!key) throw new Error(noKeyDownloadMessage);
    const opened = await openBytes(bytes, key, attachmentObjectContext(path));
    if (!opened) throw new Error(`첨부 내려받기 실패: ${unopenedObjectText}`);
    return opened;
  }

  /**
   * `onRejoin` runs each time the channel joins again after its first join (the socket dropped
   * and came back): changes made while it was away are not replayed, so the caller pulls.
   */
  subscribe(
    onChange: (message: ChangeMessage) => void,
    onRejoin?: () => void,
  ): () => void {
    let channel = this.sb.channel(changeChannelName(this.userId));
    for (const table of syncedTables)
      channel = channel.on(
        "postgres_changes",
        {
          event: "*",
          schema: "public",
          table,
          filter: `user_id=eq.${this.userId}`,
        },
        (message) => onChange(message as ChangeMessage),
      );
    let joinedBefore = false;
    channel.subscribe((status) => {
      if (status !== "SUBSCRIBED") return;
      if (joinedBefore) onRejoin?.();
      joinedBefore = true;
    });
    return () => void this.sb.removeChannel(channel);
  }

  async syncReminders(pages: readonly PageRecord[]): Promise<void> {
    if (pages.length === 0 || this.remindersMissing) return;
    const { noteIds, rows: found } = reminderRowsForServer(pages);
    // A copied page keeps its reminders' ids; one upsert cannot name a key twice, so the page
    // later in the batch holds the row, as it would had the two been pushed apart.
    const rows = [...new Map(found.map((row) => [row.id, row])).values()];
    let remove = this.sb
      .from("reminders")
      .delete()
      .eq("user_id", this.userId)
      .in("note_id", noteIds);
    if (rows.length > 0)
      remove = remove.not(
        "id",
        "in",
        `(${rows.map((row) => quoted(row.id)).join(",")})`,
      );
    const removed = await remove;
    if (removed.error) {
      if (isMissingTable(removed.error)) return this.giveUpOnReminders();
      throw backendFailure("알림 정리 실패", removed.error);
    }
    if (rows.length === 0) return;
    const key = this.key;
    const serverRows = await Promise.all(
      rows.map(async (row) => ({
        id: row.id,
        user_id: this.userId,
        note_id: row.noteId,
        remind_at: row.at,
        targets: row.targets,
        title: row.title,
        enc: key
          ? await sealJson({ body: row.body }, key, `reminder:${row.id}`)
          : null,
      })),
    );
    const { error } = await this.sb
      .from("reminders")
      .upsert(serverRows, { onConflict: "id" });
    if (error) {
      if (isMissingTable(error)) return this.giveUpOnReminders();
      throw backendFailure("알림 push 실패", error);
    }
  }

  giveUpOnReminders(): void {
    this.remindersMissing = true;
    console.warn(missingTableWarning);
  }

  async fetchWrappedKeys(): Promise<WrappedKeys | null> {
    const { data, error, status } = await this.sb
      .from("user_keys")
      .select("*")
      .eq("user_id", this.userId)
      .maybeSingle()
      // Read when the app starts and in the vault's dialogs: a server out of reach is said at
      // once, not after the client's retries.
      .retry(false);
    if (error) throw backendFailure("열쇠 읽기 실패", error, status);
    return data ? keysFromRow(data as Row) : null;
  }

  async saveWrappedKeys(keys: WrappedKeys): Promise<void> {
    const { error } = await this.sb
      .from("user_keys")
      .upsert(keysToRow(keys, this.userId, Date.now()), {
        onConflict: "user_id",
      });
    if (error) throw saveKeysFailure(error);
  }
}
