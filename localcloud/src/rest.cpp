/*
 * Serves the table REST endpoint in the hosted database's shape. handle checks the table, the
 * schema profile, sign-in and the Accept header. It then sends GET and HEAD to read, POST to
 * insert, PATCH to update and DELETE to remove, and turns ApiError and ConstraintError into JSON
 * error answers. Every read and write is scoped to the caller through owner_where or an explicit
 * user_id test, and writes run inside a Transaction. Written rows pass through a Collector, which
 * keeps their JSON when return=representation is asked and builds Change records only when
 * listening_ reports a listener; written then hands those changes to on_change_ and builds the
 * answer.
 */
#include "rest.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "api_error.h"
#include "query.h"
#include "row_json.h"

namespace localcloud {

namespace {
using json = nlohmann::json;

// details and hint are sent as null when empty, never as empty strings.
json error_body(const ApiError& e) {
  return {{"code", e.code},
          {"message", e.message},
          {"details", e.details.empty() ? json(nullptr) : json(e.details)},
          {"hint", e.hint.empty() ? json(nullptr) : json(e.hint)}};
}

// Example: "return=representation, count=exact" sets return_kind and count. Unknown items are
// ignored, and a later item of one kind overrides an earlier one. The <= bound lets an empty
// header, or one ending in a comma, still pass one empty item through the loop.
Rest::Prefer parse_prefer(const std::string& header) {
  Rest::Prefer p;
  std::size_t start = 0;
  while (start <= header.size()) {
    auto end = header.find(',', start);
    if (end == std::string::npos) end = header.size();
    std::string item = header.substr(start, end - start);
    // An item of only spaces ends up empty: the first erase clears it, and in the second, npos + 1
    // wraps to 0.
    item.erase(0, item.find_first_not_of(' '));
    item.erase(item.find_last_not_of(' ') + 1);
    if (item.rfind("resolution=", 0) == 0)
      p.resolution = item.substr(11);
    else if (item.rfind("return=", 0) == 0)
      p.return_kind = item.substr(7);
    else if (item == "missing=default")
      p.missing_default = true;
    else if (item == "count=exact" || item == "count=planned" || item == "count=estimated")
      p.count = true;
    start = end + 1;
  }
  return p;
}

// With the USING wording, the row exists under another owner; without it, the row sent a user_id
// that is not the caller's.
[[noreturn]] void refused(const Table& table, bool using_expression) {
  throw ApiError(403, "42501",
                 std::string("new row violates row-level security policy") +
                     (using_expression ? " (USING expression)" : "") + " for table \"" +
                     table.name + "\"");
}

// The request's filters joined with the owner test; every read and write goes through it.
SqlPart owner_where(const Table& table, const std::vector<Filter>& filters, const Principal& who) {
  // The owner test always comes first, so filters can only narrow the caller's own rows. With one
  // filter, the SQL is "user_id" = ? AND <filter SQL>, and the params are the user id followed by
  // the filter's own.
  SqlPart where{"\"user_id\" = ?", {who.user_id}};
  for (const auto& f : filters) {
    SqlPart part = filter_sql(table, f);
    where.sql += " AND " + part.sql;
    where.params.insert(where.params.end(), part.params.begin(), part.params.end());
  }
  return where;
}

// The columns `select` names, empty for all of them. An embedded resource is refused as the
// hosted database refuses one it finds no relationship for: these tables have none.
std::vector<std::string> resolve_select(const Table& table, const std::vector<std::string>& items) {
  // An empty list means every column, and so does "*" anywhere in it: "id,*" returns all columns.
  bool every = items.empty();
  for (const auto& item : items) {
    // Example: "author:users!fk(name)" loses the alias before the last ':' and the hint after '!',
    // so the error names users.
    if (const auto paren = item.find('('); paren != std::string::npos) {
      std::string target = item.substr(0, paren);
      if (const auto colon = target.rfind(':'); colon != std::string::npos)
        target = target.substr(colon + 1);
      target = target.substr(0, target.find('!'));
      throw ApiError(400, "PGRST200",
                     "Could not find a relationship between '" + table.name + "' and '" + target +
                         "' in the schema cache",
                     "Searched for a foreign key relationship between '" + table.name + "' and '" +
                         target + "' in the schema 'public', but no matches were found.");
    }
    if (item == "*")
      every = true;
    else if (!table.find(item))
      throw ApiError(400, "42703", "column " + table.name + "." + item + " does not exist");
  }
  return every ? std::vector<std::string>{} : items;
}

// Reads statement column i as table column i, so the statement must return the table's columns in
// the table's order.
json read_row(const Table& table, const Statement& st) {
  json row = json::object();
  for (std::size_t i = 0; i < table.columns.size(); ++i)
    row[table.columns[i].name] = from_stored(table.columns[i], st, static_cast<int>(i));
  return row;
}

// Only JSON is offered: an array of rows, or one row as an object.
void check_accept(const HttpRequest& request) {
  // No Accept header counts as accepting JSON.
  const std::string accept = request.header("accept");
  if (accept.empty()) return;
  std::size_t start = 0;
  while (start <= accept.size()) {
    auto end = accept.find(',', start);
    if (end == std::string::npos) end = accept.size();
    std::string type = accept.substr(start, end - start);
    // Parameters after ';' are dropped before comparing, so "application/json; q=0.9" matches.
    type = type.substr(0, type.find(';'));
    type.erase(0, type.find_first_not_of(' '));
    type.erase(type.find_last_not_of(' ') + 1);
    if (type == "*/*" || type == "application/*" || type == "application/json" ||
        type == "application/vnd.pgrst.object+json" || type == "application/vnd.pgrst.object")
      return;
    start = end + 1;
  }
  throw ApiError(406, "PGRST107", "None of these media types are available: " + accept);
}

// "first-last/total" as the hosted database sends it; "*" for a range without rows or an
// uncounted total.
std::string content_range(long long first, std::size_t rows, std::optional<long long> total) {
  const bool shown = rows > 0 && total.value_or(1) != 0;
  return (shown ? std::to_string(first) + "-" +
                      std::to_string(first + static_cast<long long>(rows) - 1)
                : std::string("*")) +
         "/" + (total ? std::to_string(*total) : std::string("*"));
}

bool strip_nulls(const HttpRequest& request) {
  // Looks for the flag anywhere in the Accept header.
  return request.header("accept").find("nulls=stripped") != std::string::npos;
}

// Rows already written as JSON objects, answered as an array, or as one object when asked.
HttpResponse rows_answer(int status, const HttpRequest& request,
                         const std::vector<std::string>& rows) {
  HttpResponse r;
  r.status = status;
  // The object form needs exactly one row and sends it without brackets.
  if (request.header("accept").find("application/vnd.pgrst.object+json") != std::string::npos) {
    if (rows.size() != 1)
      throw ApiError(406, "PGRST116", "JSON object requested, multiple (or no) rows returned",
                     "The result contains " + std::to_string(rows.size()) + " rows");
    r.body = rows[0];
    r.content_type = "application/vnd.pgrst.object+json; charset=utf-8";
    return r;
  }
  // Reserves the two brackets plus each row and one comma per row, one byte more than needed.
  std::size_t size = 2;
  for (const auto& row : rows) size += row.size() + 1;
  r.body.reserve(size);
  r.body += '[';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) r.body += ',';
    r.body += rows[i];
  }
  r.body += ']';
  r.content_type = "application/json; charset=utf-8";
  return r;
}

// The same for an array already written whole (`count` rows).
HttpResponse array_answer(int status, const HttpRequest& request, std::string array,
                          std::size_t count) {
  HttpResponse r;
  r.status = status;
  if (request.header("accept").find("application/vnd.pgrst.object+json") != std::string::npos) {
    if (count != 1)
      throw ApiError(406, "PGRST116", "JSON object requested, multiple (or no) rows returned",
                     "The result contains " + std::to_string(count) + " rows");
    // Drops the outer brackets, so "[{...}]" becomes "{...}".
    r.body = array.substr(1, array.size() - 2);
    r.content_type = "application/vnd.pgrst.object+json; charset=utf-8";
    return r;
  }
  r.body = std::move(array);
  r.content_type = "application/json; charset=utf-8";
  return r;
}

// Adds no escaping inside the quotes; callers pass only table, column and key names taken from the
// schema.
std::string quoted(const std::string& name) { return "\"" + name + "\""; }
}  // namespace

Rest::Rest(Database& db, ChangeSink on_change, ListeningCheck listening)
    : db_(db), on_change_(std::move(on_change)), listening_(std::move(listening)), statements_(db) {
  for (const auto& table : all_tables()) {
    db_.exec(create_table_sql(table));
    // The sync index matches reads of one user's rows ordered by server_rev and then id.
    if (table.has_revision) {
      db_.exec("CREATE INDEX IF NOT EXISTS \"" + table.name + "_sync\" ON \"" + table.name +
               "\" (user_id, server_rev, id)");
      // Gives clock_.observe the highest stored revision. An empty table yields NULL, which is
      // skipped.
      auto st = db_.prepare("SELECT MAX(server_rev) FROM \"" + table.name + "\"");
      if (st.step() && !st.is_null(0)) clock_.observe(st.int64(0));
    }
  }
  // An index for reading one user's reminders by note_id.
  db_.exec("CREATE INDEX IF NOT EXISTS reminders_note ON reminders (user_id, note_id)");
}

HttpResponse Rest::handle(const HttpRequest& request, const std::string& table_name,
                          const Principal& who) {
  // Checks run in this order: an unknown table is reported before a bad profile, and both before
  // the sign-in test.
  try {
    const Table* table = find_table(table_name);
    if (!table)
      throw ApiError(404, "PGRST205",
                     "Could not find the table 'public." + table_name + "' in the schema cache");
    for (const char* h : {"accept-profile", "content-profile"}) {
      const std::string profile = request.header(h);
      if (!profile.empty() && profile != "public")
        throw ApiError(406, "PGRST106", "The schema must be one of the following: public");
    }
    // Callers who are not signed in get 401 for every method.
    if (!who.signed_in) throw ApiError(401, "42501", "permission denied for table " + table->name);
    check_accept(request);
    if (request.method == "GET" || request.method == "HEAD") return read(request, *table, who);
    if (request.method == "POST") return insert(request, *table, who);
    if (request.method == "PATCH") return update(request, *table, who);
    if (request.method == "DELETE") return remove(request, *table, who);
    throw ApiError(405, "PGRST117", "Unsupported HTTP method: " + request.method);
  } catch (const ApiError& e) {
    return json_response(e.status, error_body(e));
  } catch (const ConstraintError& e) {
    // A ConstraintError from the database layer is answered as a 409 unique violation carrying its
    // message.
    return json_response(409, error_body(ApiError(409, "23505", e.what())));
  }
}

// Parsing shared by all writes. The select list is resolved here, so an unknown column fails
// before anything is written.
std::pair<RowQuery, Rest::Prefer> Rest::write_request(const HttpRequest& request,
                                                      const Table& table) {
  RowQuery q = parse_row_query(parse_query_string(request.query));
  q.select = resolve_select(table, q.select);
  // As the hosted database does: a forgotten filter must not change every row.
  if (q.filters.empty() && (request.method == "PATCH" || request.method == "DELETE"))
    throw ApiError(400, "21000",
                   (request.method == "PATCH" ? "UPDATE" : "DELETE") +
                       std::string(" requires a WHERE clause"));
  return {std::move(q), parse_prefer(request.header("prefer"))};
}

HttpResponse Rest::read(const HttpRequest& request, const Table& table, const Principal& who) {
  RowQuery q = parse_row_query(parse_query_string(request.query));
  q.select = resolve_select(table, q.select);
  // The added bounds only restate what the or groups already require, so results stay the same and
  // only the way SQLite finds the rows changes.
  for (auto& bound : implied_lower_bounds(q.filters)) q.filters.push_back(std::move(bound));
  SqlPart where = owner_where(table, q.filters, who);
  const std::string from = " FROM " + quoted(table.name) + " WHERE " + where.sql;
  std::optional<long long> total;
  // Any of the three count preferences gets an exact COUNT(*) over the same WHERE.
  if (parse_prefer(request.header("prefer")).count) {
    auto count = db_.prepare("SELECT COUNT(*)" + from);
    count.bind_all(where.params);
    count.step();
    total = count.int64(0);
  }
  const long long first = q.offset.value_or(0);
  // An offset equal to the total is allowed and returns no rows.
  if (total && first > *total)
    throw ApiError(416, "PGRST103", "Requested range not satisfiable",
                   "An offset of " + std::to_string(first) + " was requested, but there are only " +
                       std::to_string(*total) + " rows.");
  std::string sql = "SELECT " + table.quoted_column_list() + from;
  if (!q.order.empty()) sql += " ORDER BY " + order_sql(table, q.order);
  // SQLite reads LIMIT -1 as no limit, so an offset given alone still works.
  if (q.limit || q.offset) {
    sql += " LIMIT ? OFFSET ?";
    where.params.push_back(std::int64_t{q.limit.value_or(-1)});
    where.params.push_back(std::int64_t{first});
  }
  auto st = db_.prepare(sql);
  st.bind_all(where.params);
  const RowWriter writer(table, q.select, strip_nulls(request));
  // The rows go straight into the answer's body, one after the other.
  std::string body = "[";
  std::size_t count = 0;
  while (st.step()) {
    if (count++) body += ',';
    writer.append_row(body, st);
  }
  body += ']';
  // 206 when the count shows more matching rows than this answer returned.
  const bool partial = total && static_cast<long long>(count) < *total;
  HttpResponse r = array_answer(partial ? 206 : 200, request, std::move(body), count);
  r.headers.emplace_back("Content-Range", content_range(first, count, total));
  return r;
}

// Takes each written row from a statement's RETURNING columns: as JSON text when the answer
// carries rows, as a change when someone listens.
struct Rest::Collector {
  // announce is true when each written row must also become a Change for the feed.
  const Table& table;
  const Principal& who;
  std::optional<RowWriter> writer;
  bool announce;
  Written result;

  bool wants_rows() const { return writer || announce; }
  // Each call counts one row. A DELETE change carries no record, and old_record holds only the
  // conflict key, e.g. {"id": "..."} for a table keyed on id.
  void add(const Statement& st, const char* type, const std::optional<std::string>& old_key) {
    ++result.count;
    if (writer) result.rows.push_back(writer->row(st));
    if (!announce) return;
    // The commit timestamp is taken anew for each row.
    Change ch{&table,        type,          who.user_id,
              json(nullptr), json(nullptr), format_timestamp(now_micros())};
    if (std::string_view(type) != "DELETE") ch.record = read_row(table, st);
    if (old_key) ch.old_record = {{table.conflict_key, *old_key}};
    result.changes.push_back(std::move(ch));
  }
};

HttpResponse Rest::insert(const HttpRequest& request, const Table& table, const Principal& who) {
  const auto [q, prefer] = write_request(request, table);
  json body = parse_json_body(request.body);
  // A single object is handled as a batch of one.
  if (body.is_object()) body = json::array({std::move(body)});
  if (!body.is_array() ||
      !std::all_of(body.begin(), body.end(), [](const json& r) { return r.is_object(); }))
    throw ApiError(400, "PGRST102", "Empty or invalid json");

  std::vector<std::string> names;
  // With columns given, only those names are written for every row and other keys are ignored.
  // Otherwise every row must carry exactly the first row's keys: {a,b} then {a,c} fails on the
  // missing b.
  if (q.columns) {
    names = *q.columns;
  } else if (!body.empty()) {
    for (const auto& [k, v] : body[0].items()) names.push_back(k);
    for (const auto& row : body) {
      if (row.size() != names.size() ||
          !std::all_of(names.begin(), names.end(), [&](const auto& c) { return row.contains(c); }))
        throw ApiError(400, "PGRST102", "All object keys must match");
    }
  }
  std::vector<const Column*> columns;
  for (const auto& name : names) {
    const Column* c = table.find(name);
    if (!c)
      throw ApiError(
          400, "PGRST204",
          "Could not find the '" + name + "' column of '" + table.name + "' in the schema cache");
    // The revision is the server's; the owner is added below when not sent.
    if (c->name != "server_rev") columns.push_back(c);
  }
  // A sent user_id is checked row by row below; when none is sent, each row gets the caller's.
  const bool owner_sent = std::any_of(columns.begin(), columns.end(),
                                      [](const Column* c) { return c->name == "user_id"; });

  const bool upsert =
      prefer.resolution == "merge-duplicates" || prefer.resolution == "ignore-duplicates";
  // on_conflict is accepted only with an upsert resolution, and only when it names the table's
  // conflict key.
  if (q.on_conflict && (!upsert || *q.on_conflict != table.conflict_key))
    throw ApiError(400, "42P10",
                   "there is no unique or exclusion constraint matching the ON CONFLICT columns");

  // Every row checked and converted before anything is written.
  struct Row {
    std::vector<std::pair<const Column*, SqlValue>> values;
    std::string key;
  };
  const Column* key_column = table.find(table.conflict_key);
  std::vector<Row> rows;
  rows.reserve(body.size());
  std::set<std::string> keys_seen;
  for (const auto& object : body) {
    Row row;
    row.values.reserve(columns.size() + 1);
    for (const Column* c : columns) {
      const auto it = object.find(c->name);
      // Under missing=default an absent key is left out, so the column's default applies;
      // otherwise it is written as null.
      if (it == object.end() && prefer.missing_default) continue;
      SqlValue stored = to_stored(table, *c, it == object.end() ? json(nullptr) : *it);
      if (c->name == "user_id" && stored != SqlValue{who.user_id}) refused(table, false);
      if (c == key_column && std::holds_alternative<std::string>(stored))
        row.key = std::get<std::string>(stored);
      row.values.emplace_back(c, std::move(stored));
    }
    if (!owner_sent) row.values.emplace_back(table.find("user_id"), SqlValue{who.user_id});
    // A row that leaves out the key column entirely is refused. A row that sends it keeps row.key
    // empty unless the stored value is text.
    if (row.key.empty() && !std::any_of(row.values.begin(), row.values.end(),
                                        [&](const auto& v) { return v.first == key_column; }))
      throw ApiError(400, "23502",
                     "null value in column \"" + table.conflict_key + "\" of relation \"" +
                         table.name + "\" violates not-null constraint");
    // Repeated keys in one batch are refused here only for upserts. In a plain insert the second
    // copy meets the first in owners below and fails as a duplicate.
    if (!keys_seen.insert(row.key).second && upsert)
      throw ApiError(400, "21000", "ON CONFLICT DO UPDATE command cannot affect row a second time",
                     {},
                     "Ensure that no rows proposed for insertion within the same command have "
                     "duplicate constrained values.");
    rows.push_back(std::move(row));
  }

  Collector out = collector(request, table, who, q, prefer);
  const std::string returning = out.wants_rows() ? " RETURNING " + table.quoted_column_list() : "";

  Transaction tx(db_);
  // Who owns the keys that exist already, read once for the whole batch.
  std::map<std::string, std::string> owners;
  constexpr std::size_t kKeysPerLookup = 500;
  for (std::size_t start = 0; start < rows.size(); start += kKeysPerLookup) {
    const std::size_t n = std::min(kKeysPerLookup, rows.size() - start);
    std::string marks;
    for (std::size_t i = 0; i < n; ++i) marks += i ? ",?" : "?";
    auto& find =
        statement("SELECT " + quoted(table.conflict_key) + ", user_id FROM " + quoted(table.name) +
                  " WHERE " + quoted(table.conflict_key) + " IN (" + marks + ")");
    for (std::size_t i = 0; i < n; ++i) find.bind(static_cast<int>(i + 1), rows[start + i].key);
    while (find.step()) owners.emplace(find.text(0), find.text(1));
    find.reset();
  }

  for (auto& row : rows) {
    const auto owner = owners.find(row.key);
    std::vector<SqlValue> params;
    params.reserve(row.values.size() + 2);
    std::string sql;
    const char* type = "INSERT";
    // A key the caller already owns is an error for a plain insert, skipped under
    // ignore-duplicates and updated in place under merge-duplicates.
    if (owner != owners.end()) {
      if (owner->second != who.user_id) refused(table, true);
      if (!upsert)
        throw ApiError(409, "23505",
                       "duplicate key value violates unique constraint \"" + table.name + "_pkey\"",
                       "Key (" + table.conflict_key + ")=(" + row.key + ") already exists.");
      // A skipped row is not counted.
      if (prefer.resolution == "ignore-duplicates") continue;
      std::string sets;
      for (auto& [c, v] : row.values) {
        // The key is matched in update_by_key's WHERE, not set.
        if (c == key_column) continue;
        sets += (sets.empty() ? "" : ", ") + quoted(c->name) + " = ?";
        params.push_back(std::move(v));
      }
      sql = update_by_key(table, std::move(sets), params, row.key, who, returning);
      type = "UPDATE";
    } else {
      std::string names_sql, marks;
      for (auto& [c, v] : row.values) {
        names_sql += (names_sql.empty() ? "" : ", ") + quoted(c->name);
        marks += marks.empty() ? "?" : ", ?";
        params.push_back(std::move(v));
      }
      if (table.has_revision) {
        names_sql += ", \"server_rev\"";
        marks += ", ?";
        params.push_back(std::int64_t{clock_.next()});
      }
      sql = "INSERT INTO " + quoted(table.name) + " (" + names_sql + ") VALUES (" + marks + ")" +
            returning;
      // A later row of the batch with the same key is then an update of this one.
      owners.emplace(row.key, who.user_id);
    }
    auto& st = statement(sql);
    st.bind_all(params);
    // Without RETURNING, step yields no row, so each executed statement counts one row. With
    // RETURNING, only the rows the statement returned are counted.
    const bool got = st.step();
    if (got)
      out.add(st, type,
              owner != owners.end() && std::string_view(type) == "UPDATE"
                  ? std::optional<std::string>(row.key)
                  : std::nullopt);
    else if (!out.wants_rows())
      ++out.result.count;
    st.reset();
  }
  tx.commit();
  return written(out.result, request, prefer, 201);
}

HttpResponse Rest::update(const HttpRequest& request, const Table& table, const Principal& who) {
  const auto [q, prefer] = write_request(request, table);
  const json body = parse_json_body(request.body);
  if (!body.is_object()) throw ApiError(400, "PGRST102", "Empty or invalid json");
  std::string sets;
  std::vector<SqlValue> params;
  for (const auto& [name, v] : body.items()) {
    const Column* c = table.find(name);
    if (!c)
      throw ApiError(
          400, "PGRST204",
          "Could not find the '" + name + "' column of '" + table.name + "' in the schema cache");
    // A server_rev in the body is dropped without error.
    if (c->name == "server_rev") continue;
    SqlValue stored = to_stored(table, *c, v);
    if (c->name == "user_id" && stored != SqlValue{who.user_id}) refused(table, false);
    sets += (sets.empty() ? "" : ", ") + quoted(c->name) + " = ?";
    params.push_back(std::move(stored));
  }
  Collector out = collector(request, table, who, q, prefer);
  const SqlPart where = owner_where(table, q.filters, who);
  Transaction tx(db_);
  // The keys before the change, for the feed's old record.
  std::vector<std::string> keys;
  auto find = db_.prepare("SELECT " + quoted(table.conflict_key) + " FROM " + quoted(table.name) +
                          " WHERE " + where.sql);
  find.bind_all(where.params);
  while (find.step()) keys.push_back(find.text(0));
  // RETURNING is always added here, so each updated row steps once and is counted, whether or not
  // rows or changes are wanted.
  const std::string returning = " RETURNING " + table.quoted_column_list();
  for (const auto& key : keys) {
    // A fresh copy for each row, because update_by_key appends the revision, key and owner to it.
    std::vector<SqlValue> row_params = params;
    auto& st = statement(update_by_key(table, sets, row_params, key, who, returning));
    st.bind_all(row_params);
    if (st.step()) out.add(st, "UPDATE", key);
    st.reset();
  }
  tx.commit();
  return written(out.result, request, prefer, 200);
}

HttpResponse Rest::remove(const HttpRequest& request, const Table& table, const Principal& who) {
  const auto [q, prefer] = write_request(request, table);
  Collector out = collector(request, table, who, q, prefer);
  const SqlPart where = owner_where(table, q.filters, who);
  // The key column's position in table.columns. Each RETURNING row is read at that index for the
  // change's old record, which needs RETURNING to follow the table's column order.
  const int key_index =
      static_cast<int>(std::distance(table.columns.data(), table.find(table.conflict_key)));
  Transaction tx(db_);
  auto del = db_.prepare("DELETE FROM " + quoted(table.name) + " WHERE " + where.sql +
                         " RETURNING " + table.quoted_column_list());
  del.bind_all(where.params);
  while (del.step()) out.add(del, "DELETE", del.text(key_index));
  del.reset();
  tx.commit();
  return written(out.result, request, prefer, 200);
}

// announce needs the table to be published, a listening_ callback and a listener for this user and
// table, so writes nobody follows build no changes.
Rest::Collector Rest::collector(const HttpRequest& request, const Table& table,
                                const Principal& who, const RowQuery& q,
                                const Prefer& prefer) const {
  Collector out{table,
                who,
                std::nullopt,
                table.published && listening_ && listening_(who.user_id, table.name),
                {}};
  if (prefer.return_kind == "representation")
    out.writer.emplace(table, q.select, strip_nulls(request));
  return out;
}

// Example: sets "\"title\" = ?" on a revision table becomes "\"title\" = ?, \"server_rev\" = ?",
// and params gain the new revision, the key and the user id in that order, matching the
// placeholders.
std::string Rest::update_by_key(const Table& table, std::string sets, std::vector<SqlValue>& params,
                                const std::string& key, const Principal& who,
                                const std::string& returning) {
  if (table.has_revision) {
    sets += std::string(sets.empty() ? "" : ", ") + "\"server_rev\" = ?";
    params.push_back(std::int64_t{clock_.next()});
  }
  // With nothing to set and no revision, the key is set to itself so the statement is still valid
  // SQL and still returns the row.
  if (sets.empty()) sets = quoted(table.conflict_key) + " = " + quoted(table.conflict_key);
  params.push_back(key);
  // The owner test again in the statement itself.
  params.push_back(who.user_id);
  return "UPDATE " + quoted(table.name) + " SET " + sets + " WHERE " + quoted(table.conflict_key) +
         " = ? AND user_id = ?" + returning;
}

HttpResponse Rest::written(Written& result, const HttpRequest& request, const Prefer& prefer,
                           int status) {
  // The callers commit before calling, so the changes go to on_change_ after the commit and before
  // the answer is built.
  if (!result.changes.empty() && on_change_) on_change_(result.changes);
  HttpResponse r;
  if (prefer.return_kind == "representation") {
    r = rows_answer(status, request, result.rows);
  } else {
    // Without representation a POST keeps 201, and the other writes answer 204 with no content
    // type.
    r.status = status == 201 ? 201 : 204;
    r.content_type.clear();
  }
  std::optional<long long> total;
  if (prefer.count) total = static_cast<long long>(result.count);
  r.headers.emplace_back("Content-Range", content_range(0, 0, total));
  return r;
}

}  // namespace localcloud
