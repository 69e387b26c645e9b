#include "rest.h"

#include <algorithm>
#include <optional>
#include <set>

#include "api_error.h"
#include "query.h"

namespace localcloud {

namespace {
using json = nlohmann::json;

json error_body(const ApiError& e) {
  return {{"code", e.code},
          {"message", e.what()},
          {"details", e.details.empty() ? json(nullptr) : json(e.details)},
          {"hint", e.hint.empty() ? json(nullptr) : json(e.hint)}};
}

Rest::Prefer parse_prefer(const std::string& header) {
  Rest::Prefer p;
  std::size_t start = 0;
  while (start <= header.size()) {
    auto end = header.find(',', start);
    if (end == std::string::npos) end = header.size();
    std::string item = header.substr(start, end - start);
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

[[noreturn]] void refused(const Table& table, bool using_expression) {
  throw ApiError(403, "42501",
                 std::string("new row violates row-level security policy") +
                     (using_expression ? " (USING expression)" : "") + " for table \"" +
                     table.name + "\"");
}

// The request's filters joined with the owner test; every read and write goes through it.
SqlPart owner_where(const Table& table, const std::vector<Filter>& filters, const Principal& who) {
  SqlPart where{"\"user_id\" = ?", {who.user_id}};
  for (const auto& f : filters) {
    SqlPart part = filter_sql(table, f);
    where.sql += " AND " + part.sql;
    where.params.insert(where.params.end(), part.params.begin(), part.params.end());
  }
  return where;
}

json shape(const json& row, const std::vector<std::string>& select, bool strip_nulls) {
  json out = json::object();
  if (select.empty()) {
    out = row;
  } else {
    for (const auto& c : select) out[c] = row.at(c);
  }
  if (strip_nulls)
    for (auto it = out.begin(); it != out.end();)
      it = it->is_null() ? out.erase(it) : std::next(it);
  return out;
}

// The columns `select` names, empty for all of them. An embedded resource is refused as the
// hosted database refuses one it finds no relationship for: these tables have none.
std::vector<std::string> resolve_select(const Table& table, const std::vector<std::string>& items) {
  bool every = items.empty();
  for (const auto& item : items) {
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

json read_row(const Table& table, const Statement& st) {
  json row = json::object();
  for (std::size_t i = 0; i < table.columns.size(); ++i)
    row[table.columns[i].name] = from_stored(table.columns[i], st, static_cast<int>(i));
  return row;
}

// Only JSON is offered: an array of rows, or one row as an object.
void check_accept(const HttpRequest& request) {
  const std::string accept = request.header("accept");
  if (accept.empty()) return;
  std::size_t start = 0;
  while (start <= accept.size()) {
    auto end = accept.find(',', start);
    if (end == std::string::npos) end = accept.size();
    std::string type = accept.substr(start, end - start);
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

HttpResponse rows_answer(int status, const HttpRequest& request, const json& rows,
                         const std::vector<std::string>& select) {
  const std::string accept = request.header("accept");
  const bool strip = accept.find("nulls=stripped") != std::string::npos;
  if (accept.find("application/vnd.pgrst.object+json") != std::string::npos) {
    if (rows.size() != 1)
      throw ApiError(406, "PGRST116", "JSON object requested, multiple (or no) rows returned",
                     "The result contains " + std::to_string(rows.size()) + " rows");
    HttpResponse r = json_response(status, shape(rows[0], select, strip));
    r.content_type = "application/vnd.pgrst.object+json; charset=utf-8";
    return r;
  }
  json out = json::array();
  for (const auto& row : rows) out.push_back(shape(row, select, strip));
  HttpResponse r = json_response(status, out);
  r.content_type = "application/json; charset=utf-8";
  return r;
}
}  // namespace

Rest::Rest(Database& db, ChangeSink on_change) : db_(db), on_change_(std::move(on_change)) {
  for (const auto& table : all_tables()) {
    db_.exec(create_table_sql(table));
    if (table.has_revision) {
      db_.exec("CREATE INDEX IF NOT EXISTS \"" + table.name + "_sync\" ON \"" + table.name +
               "\" (user_id, server_rev, id)");
      auto st = db_.prepare("SELECT MAX(server_rev) FROM \"" + table.name + "\"");
      if (st.step() && !st.is_null(0)) clock_.observe(st.int64(0));
    }
  }
  db_.exec("CREATE INDEX IF NOT EXISTS reminders_note ON reminders (user_id, note_id)");
}

HttpResponse Rest::handle(const HttpRequest& request, const std::string& table_name,
                          const Principal& who) {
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
    return json_response(409, error_body(ApiError(409, "23505", e.what())));
  }
}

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
  SqlPart where = owner_where(table, q.filters, who);
  const std::string from = " FROM \"" + table.name + "\" WHERE " + where.sql;
  std::optional<long long> total;
  if (parse_prefer(request.header("prefer")).count) {
    auto count = db_.prepare("SELECT COUNT(*)" + from);
    count.bind_all(where.params);
    count.step();
    total = count.int64(0);
  }
  const long long first = q.offset.value_or(0);
  if (total && first > *total)
    throw ApiError(416, "PGRST103", "Requested range not satisfiable",
                   "An offset of " + std::to_string(first) + " was requested, but there are only " +
                       std::to_string(*total) + " rows.");
  std::string sql = "SELECT " + table.quoted_column_list() + from;
  if (!q.order.empty()) sql += " ORDER BY " + order_sql(table, q.order);
  if (q.limit || q.offset) {
    sql += " LIMIT ? OFFSET ?";
    where.params.push_back(std::int64_t{q.limit.value_or(-1)});
    where.params.push_back(std::int64_t{first});
  }
  auto st = db_.prepare(sql);
  st.bind_all(where.params);
  json rows = json::array();
  while (st.step()) rows.push_back(read_row(table, st));
  const bool partial = total && static_cast<long long>(rows.size()) < *total;
  HttpResponse r = rows_answer(partial ? 206 : 200, request, rows, q.select);
  r.headers.emplace_back("Content-Range", content_range(first, rows.size(), total));
  return r;
}

json Rest::row_by_key(StatementCache& statements, const Table& table, const SqlValue& key) {
  auto& st = statements.get("SELECT " + table.quoted_column_list() + " FROM \"" + table.name +
                            "\" WHERE \"" + table.conflict_key + "\" = ?");
  st.bind(1, key);
  return st.step() ? read_row(table, st) : json(nullptr);
}

HttpResponse Rest::insert(const HttpRequest& request, const Table& table, const Principal& who) {
  const auto [q, prefer] = write_request(request, table);
  json body = parse_json_body(request.body);
  if (body.is_object()) body = json::array({body});
  if (!body.is_array() ||
      !std::all_of(body.begin(), body.end(), [](const json& r) { return r.is_object(); }))
    throw ApiError(400, "PGRST102", "Empty or invalid json");

  std::vector<std::string> columns;
  if (q.columns) {
    columns = *q.columns;
  } else if (!body.empty()) {
    for (const auto& [k, v] : body[0].items()) columns.push_back(k);
    for (const auto& row : body) {
      if (row.size() != columns.size() ||
          !std::all_of(columns.begin(), columns.end(),
                       [&](const auto& c) { return row.contains(c); }))
        throw ApiError(400, "PGRST102", "All object keys must match");
    }
  }
  for (const auto& c : columns)
    if (!table.find(c))
      throw ApiError(
          400, "PGRST204",
          "Could not find the '" + c + "' column of '" + table.name + "' in the schema cache");

  const bool upsert =
      prefer.resolution == "merge-duplicates" || prefer.resolution == "ignore-duplicates";
  if (q.on_conflict && (!upsert || *q.on_conflict != table.conflict_key))
    throw ApiError(400, "42P10",
                   "there is no unique or exclusion constraint matching the ON CONFLICT columns");

  const Column* key_column = table.find(table.conflict_key);
  std::vector<Change> changes;
  json answered = json::array();
  std::set<std::string> keys_seen;
  Transaction tx(db_);
  StatementCache statements(db_);
  for (const auto& row : body) {
    // The values written: the sent columns (absent keys as null unless missing=default),
    // the owner, and the server's revision.
    std::vector<std::pair<const Column*, SqlValue>> values;
    bool has_owner = false;
    for (const auto& name : columns) {
      const Column* c = table.find(name);
      if (c->name == "server_rev") continue;
      if (!row.contains(name) && prefer.missing_default) continue;
      const json v = row.contains(name) ? row[name] : json(nullptr);
      SqlValue stored = to_stored(table, *c, v);
      if (c->name == "user_id") {
        has_owner = true;
        if (stored != SqlValue{who.user_id}) refused(table, false);
      }
      values.emplace_back(c, std::move(stored));
    }
    if (!has_owner) values.emplace_back(table.find("user_id"), SqlValue{who.user_id});
    const auto key_it = std::find_if(values.begin(), values.end(),
                                     [&](const auto& p) { return p.first == key_column; });
    if (key_it == values.end() || std::holds_alternative<std::nullptr_t>(key_it->second))
      throw ApiError(400, "23502",
                     "null value in column \"" + table.conflict_key + "\" of relation \"" +
                         table.name + "\" violates not-null constraint");
    const SqlValue key = key_it->second;
    const std::string key_text = std::get<std::string>(key);
    if (!keys_seen.insert(key_text).second && upsert)
      throw ApiError(400, "21000", "ON CONFLICT DO UPDATE command cannot affect row a second time",
                     {},
                     "Ensure that no rows proposed for insertion within the same command have "
                     "duplicate constrained values.");

    const json existing = row_by_key(statements, table, key);
    const std::string rev_sql = table.has_revision ? ", \"server_rev\"" : "";
    const Micros rev = table.has_revision ? clock_.next() : 0;
    std::string type;
    if (!existing.is_null()) {
      if (existing["user_id"] != who.user_id) refused(table, true);
      if (!upsert)
        throw ApiError(409, "23505",
                       "duplicate key value violates unique constraint \"" + table.name + "_pkey\"",
                       "Key (" + table.conflict_key + ")=(" + key_text + ") already exists.");
      if (prefer.resolution == "ignore-duplicates") continue;
      std::string sets;
      std::vector<SqlValue> params;
      for (const auto& [c, v] : values) {
        if (c == key_column) continue;
        if (!sets.empty()) sets += ", ";
        sets += "\"" + c->name + "\" = ?";
        params.push_back(v);
      }
      update_by_key(statements, table, std::move(sets), std::move(params), key, rev);
      type = "UPDATE";
    } else {
      std::string names, marks;
      std::vector<SqlValue> params;
      for (const auto& [c, v] : values) {
        names += std::string(names.empty() ? "" : ", ") + "\"" + c->name + "\"";
        marks += std::string(marks.empty() ? "" : ", ") + "?";
        params.push_back(v);
      }
      if (table.has_revision) {
        names += rev_sql;
        marks += ", ?";
        params.push_back(std::int64_t{rev});
      }
      auto& st = statements.get("INSERT INTO \"" + table.name + "\" (" + names + ") VALUES (" +
                                marks + ")");
      st.bind_all(params);
      st.step();
      type = "INSERT";
    }
    json stored = row_by_key(statements, table, key);
    answered.push_back(stored);
    if (table.published) {
      Change ch{&table, type, who.user_id, stored, json(nullptr), format_timestamp(now_micros())};
      if (type == "UPDATE") ch.old_record = {{table.conflict_key, key_text}};
      changes.push_back(std::move(ch));
    }
  }
  tx.commit();
  return written(changes, request, answered, q.select, prefer, 201);
}

HttpResponse Rest::update(const HttpRequest& request, const Table& table, const Principal& who) {
  const auto [q, prefer] = write_request(request, table);
  const json body = parse_json_body(request.body);
  if (!body.is_object()) throw ApiError(400, "PGRST102", "Empty or invalid json");
  std::string sets;
  std::vector<SqlValue> set_params;
  // A row whose key is changed is read back under its new key.
  std::optional<std::string> new_key;
  for (const auto& [name, v] : body.items()) {
    const Column* c = table.find(name);
    if (!c)
      throw ApiError(
          400, "PGRST204",
          "Could not find the '" + name + "' column of '" + table.name + "' in the schema cache");
    if (c->name == "server_rev") continue;
    SqlValue stored = to_stored(table, *c, v);
    if (c->name == "user_id" && stored != SqlValue{who.user_id}) refused(table, false);
    if (c->name == table.conflict_key) new_key = std::get<std::string>(stored);
    sets += std::string(sets.empty() ? "" : ", ") + "\"" + c->name + "\" = ?";
    set_params.push_back(std::move(stored));
  }
  SqlPart where = owner_where(table, q.filters, who);
  Transaction tx(db_);
  auto find = db_.prepare("SELECT \"" + table.conflict_key + "\" FROM \"" + table.name +
                          "\" WHERE " + where.sql);
  find.bind_all(where.params);
  std::vector<std::string> keys;
  while (find.step()) keys.push_back(find.text(0));
  StatementCache statements(db_);
  json answered = json::array();
  std::vector<Change> changes;
  for (const auto& key : keys) {
    update_by_key(statements, table, sets, set_params, key, table.has_revision ? clock_.next() : 0);
    json stored = row_by_key(statements, table, new_key.value_or(key));
    answered.push_back(stored);
    if (table.published)
      changes.push_back({&table,
                         "UPDATE",
                         who.user_id,
                         stored,
                         {{table.conflict_key, key}},
                         format_timestamp(now_micros())});
  }
  tx.commit();
  return written(changes, request, answered, q.select, prefer, 200);
}

HttpResponse Rest::remove(const HttpRequest& request, const Table& table, const Principal& who) {
  const auto [q, prefer] = write_request(request, table);
  SqlPart where = owner_where(table, q.filters, who);
  Transaction tx(db_);
  auto find = db_.prepare("SELECT " + table.quoted_column_list() + " FROM \"" + table.name +
                          "\" WHERE " + where.sql);
  find.bind_all(where.params);
  json answered = json::array();
  while (find.step()) answered.push_back(read_row(table, find));
  auto del = db_.prepare("DELETE FROM \"" + table.name + "\" WHERE " + where.sql);
  del.bind_all(where.params);
  del.step();
  tx.commit();
  std::vector<Change> changes;
  if (table.published)
    for (const auto& row : answered)
      changes.push_back({&table,
                         "DELETE",
                         who.user_id,
                         json(nullptr),
                         {{table.conflict_key, row[table.conflict_key]}},
                         format_timestamp(now_micros())});
  return written(changes, request, answered, q.select, prefer, 200);
}

void Rest::update_by_key(StatementCache& statements, const Table& table, std::string sets,
                         std::vector<SqlValue> params, const SqlValue& key, Micros rev) {
  if (table.has_revision) {
    sets += std::string(sets.empty() ? "" : ", ") + "\"server_rev\" = ?";
    params.push_back(std::int64_t{rev});
  }
  if (sets.empty()) return;
  params.push_back(key);
  auto& st = statements.get("UPDATE \"" + table.name + "\" SET " + sets + " WHERE \"" +
                            table.conflict_key + "\" = ?");
  st.bind_all(params);
  st.step();
}

HttpResponse Rest::written(const std::vector<Change>& changes, const HttpRequest& request,
                           const nlohmann::json& rows, const std::vector<std::string>& select,
                           const Prefer& prefer, int status) {
  if (!changes.empty() && on_change_) on_change_(changes);
  HttpResponse r;
  if (prefer.return_kind == "representation") {
    r = rows_answer(status, request, rows, select);
  } else {
    r.status = status == 201 ? 201 : 204;
    r.content_type.clear();
  }
  std::optional<long long> total;
  if (prefer.count) total = static_cast<long long>(rows.size());
  r.headers.emplace_back("Content-Range", content_range(0, 0, total));
  return r;
}

}  // namespace localcloud
