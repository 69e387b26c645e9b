/*
 * Builds one prepared upsert from the first row's keys and runs it over every row twice. It then
 * pages through the first row's user with two prepared selects until a page comes back short.
 * Besides the timings, it reports how many rows were read back. It returns 2 when there are no
 * usable rows, 1 when the counts differ and 0 otherwise.
 */
#include "baseline.h"

#include <chrono>
#include <fstream>
#include <iostream>

#include "db.h"
#include "schema.h"
#include "timestamp.h"

namespace localcloud {

int run_sqlite_baseline(const std::filesystem::path& rows_file,
                        const std::filesystem::path& work_dir) {
  using clock = std::chrono::steady_clock;
  std::ifstream in(rows_file);
  // Parsing without exceptions turns bad JSON into a discarded value, which fails the array check
  // below and returns 2.
  const auto rows = nlohmann::json::parse(in, nullptr, false);
  if (!rows.is_array() || rows.empty() || !rows[0].is_object()) {
    std::cerr << "baseline: " << rows_file << " holds no rows\n";
    return 2;
  }
  std::filesystem::create_directories(work_dir);
  const auto db_path = work_dir / "baseline.db";
  // The old file is removed first, so each run starts with an empty table and the first pass
  // really inserts.
  std::filesystem::remove(db_path);
  Database db(db_path.string());
  const Table& table = *find_table("notes");
  db.exec(create_table_sql(table));
  db.exec("CREATE INDEX notes_sync ON notes (user_id, server_rev, id)");

  std::vector<const Column*> columns;
  std::string names, marks, sets;
  // The column list comes from the first row's keys alone, and keys the table lacks are skipped.
  // server_rev is left out because each write draws a fresh one from revs.
  for (const auto& [k, v] : rows[0].items()) {
    const Column* c = table.find(k);
    if (!c || k == "server_rev") continue;
    columns.push_back(c);
    names += (names.empty() ? "\"" : ", \"") + k + "\"";
    marks += marks.empty() ? "?" : ", ?";
    // id is the conflict target, so it is kept out of the SET list.
    if (k != "id") sets += (sets.empty() ? "\"" : ", \"") + k + "\" = excluded.\"" + k + "\"";
  }
  auto insert = db.prepare("INSERT INTO notes (" + names + ", server_rev) VALUES (" + marks +
                           ", ?) ON CONFLICT(id) DO UPDATE SET " + sets +
                           ", server_rev = excluded.server_rev");
  RevisionClock revs;
  const std::string user = rows[0].value("user_id", "");

  // The first pass inserts every row, the second writes each again over itself.
  auto upsert_all = [&] {
    for (std::size_t start = 0; start < rows.size(); start += 50) {
      Transaction tx(db);
      for (std::size_t i = start; i < std::min(rows.size(), start + 50); ++i) {
        // A key missing from a later row is bound as null, through the JSON null default.
        for (std::size_t c = 0; c < columns.size(); ++c)
          insert.bind(static_cast<int>(c + 1),
                      to_stored(table, *columns[c],
                                rows[i].value(columns[c]->name, nlohmann::json(nullptr))));
        // The second pass also draws new revisions, so every rewritten row ends up above all
        // revisions from the first pass.
        insert.bind(static_cast<int>(columns.size() + 1), revs.next());
        insert.step();
        insert.reset();
      }
      tx.commit();
    }
  };
  const auto t0 = clock::now();
  upsert_all();
  const auto t_first = clock::now();
  upsert_all();
  const auto t1 = clock::now();

  auto first = db.prepare("SELECT " + table.quoted_column_list() +
                          " FROM notes WHERE user_id = ? ORDER BY server_rev, id LIMIT 200");
  // The keyset position with the lower bound it implies, as a good client writes it: the bound
  // lets SQLite start at the position in the index instead of at the user's first row.
  auto next = db.prepare(
      "SELECT " + table.quoted_column_list() +
      " FROM notes WHERE user_id = ? AND server_rev >= ? AND (server_rev > ? OR (server_rev = ? "
      "AND id > ?)) ORDER BY server_rev, id LIMIT 200");
  std::size_t read = 0;
  std::int64_t last_rev = 0;
  std::string last_id;
  bool started = false;
  while (true) {
    // The first page has no position to start from. Each later page binds the last row's revision
    // three times and its id once.
    Statement& st = started ? next : first;
    st.reset();
    st.bind(1, user);
    if (started) {
      st.bind(2, last_rev);
      st.bind(3, last_rev);
      st.bind(4, last_rev);
      st.bind(5, last_id);
    }
    std::size_t page = 0;
    // The revision is read from the last selected column and the id from the first, so the notes
    // table must keep them in those places.
    const int rev_index = static_cast<int>(table.columns.size()) - 1;
    while (st.step()) {
      // Each row is turned into JSON text, as the server must do for its answer.
      nlohmann::json row = nlohmann::json::object();
      for (std::size_t c = 0; c < table.columns.size(); ++c)
        row[table.columns[c].name] = from_stored(table.columns[c], st, static_cast<int>(c));
      (void)row.dump();
      last_rev = st.int64(rev_index);
      last_id = st.text(0);
      ++page;
    }
    read += page;
    started = true;
    // A page with fewer than 200 rows is the last one. When the row count is an exact multiple of
    // 200, one more query returns an empty page and ends the loop.
    if (page < 200) break;
  }
  const auto t2 = clock::now();
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::cout << nlohmann::json{{"rows", rows.size()},
                              {"read", read},
                              {"upsert_ms", ms(t_first - t0)},
                              {"reupsert_ms", ms(t1 - t_first)},
                              {"read_ms", ms(t2 - t1)}}
                   .dump()
            << std::endl;
  // Only the first row's user is read back. Rows of other users, or repeated ids that merged
  // during the upsert, make the counts differ and give 1.
  return read == rows.size() ? 0 : 1;
}

}  // namespace localcloud
