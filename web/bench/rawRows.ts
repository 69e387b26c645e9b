// Rows written and read straight through the published client, without the adapter's sealing:
// the baseline the benchmarks set the adapter and the server against.
import type { SupabaseClient } from "@supabase/supabase-js";
import { readRowsAfter } from "../cloud/cloudAdapter.ts";
import type { Row } from "../cloud/rowMapping.ts";

export async function upsertInBatches(
  client: SupabaseClient,
  table: string,
  rows: Row[],
  batchSize: number,
): Promise<void> {
  for (let i = 0; i < rows.length; i += batchSize) {
    const { error } = await client
      .from(table)
      .upsert(rows.slice(i, i + batchSize), { onConflict: "id" });
    if (error) throw new Error(error.message);
  }
}

/** Every row of the user's table, page after page in the adapter's keyset order. */
export async function readAllRows(
  client: SupabaseClient,
  table: string,
  userId: string,
  pageSize: number,
): Promise<Row[]> {
  const rows: Row[] = [];
  let position = { rev: "", id: "" };
  for (;;) {
    const { data, error } = await readRowsAfter(
      client,
      table,
      userId,
      position,
      pageSize,
    );
    if (error) throw new Error(error.message);
    rows.push(...(data as Row[]));
    if (data.length < pageSize) return rows;
    const last = data[data.length - 1] as { server_rev: string; id: string };
    position = { rev: last.server_rev, id: last.id };
  }
}
