/*
 * Turns a request's query string into a RowQuery and then into fragments of SQLite SQL.
 * parse_query_string splits the string into percent-decoded key/value pairs. parse_row_query sends
 * each pair by its key to select, order, limit/offset, on_conflict, columns, a logic tree or a
 * single column filter, then caps the total conditions, bound values and order terms. Filters form
 * a tree of Compare leaves under And/Or groups. filter_sql turns that tree into a parenthesised
 * expression with ? marks and a params list in the same order, checking column names against the
 * Table. Errors throw ApiError with status 400.
 */
#include "query.h"

#include <algorithm>
#include <set>

#include "api_error.h"

namespace localcloud {

namespace {
// Every parse failure becomes a 400 with code PGRST100 and a message of the form "failed to parse
// X".
[[noreturn]] void parse_error(std::string_view what, std::string_view details = {}) {
  throw ApiError(400, "PGRST100", "\"failed to parse " + std::string(what) + "\"",
                 std::string(details));
}

[[noreturn]] void unknown_column(const Table& table, std::string_view column) {
  throw ApiError(400, "42703",
                 "column " + table.name + "." + std::string(column) + " does not exist");
}

// Returns -1 for a character that is not a hex digit; percent_decode uses this to leave a
// malformed escape as plain text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits at commas that are outside parentheses and double quotes.
std::vector<std::string_view> split_top(std::string_view text, std::string_view whole) {
  std::vector<std::string_view> parts;
  int depth = 0;
  bool quoted = false;
  std::size_t start = 0;
  // Inside quotes a backslash skips the next character, so \" does not close the quote. For
  // example, a,"b,\"c",(d,e) splits into a, "b,\"c" and (d,e).
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // A closing parenthesis that comes before any opening one fails at once, as in ")(".
      if (--depth < 0)
        parse_error("logic tree", std::string("unbalanced parentheses in ") + std::string(whole));
    } else if (c == ',' && depth == 0) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (quoted || depth != 0)
    parse_error("logic tree",
                std::string("unbalanced quotes or parentheses in ") + std::string(whole));
  // The last piece is always added, so empty text gives one empty part and "a," gives "a" and "".
  parts.push_back(text.substr(start));
  return parts;
}

// A list or logic value: "quoted" (with \" and \\) or bare.
std::string unquote(std::string_view v, std::string_view whole) {
  // Bare values are returned as they stand, backslashes included.
  if (v.empty() || v.front() != '"') return std::string(v);
  if (v.size() < 2 || v.back() != '"') parse_error("value", whole);
  std::string out;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    // A backslash escapes the next character only when that character comes before the closing
    // quote. So "a\\" gives a\, while in "a\" the backslash is kept.
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

// The transparent comparator lets contains look up a string_view without building a string.
const std::set<std::string, std::less<>> kOperators = {"eq", "neq", "gt", "gte",
                                                       "lt", "lte", "in", "is"};

// op.value after the column; `in_logic` means the value may be quoted.
Filter parse_operation(std::string_view column, std::string_view expr, bool in_logic,
                       std::string_view whole) {
  Filter f;
  f.column = std::string(column);
  // For example, not.eq.5 gives op eq, value 5 and negate set.
  if (expr.substr(0, 4) == "not.") {
    f.negate = true;
    expr.remove_prefix(4);
  }
  const auto dot = expr.find('.');
  if (dot == std::string_view::npos) parse_error("filter (" + std::string(whole) + ")");
  const std::string_view op = expr.substr(0, dot);
  // The value is everything after the first dot, so eq.1.5 gives the value "1.5".
  const std::string_view value = expr.substr(dot + 1);
  if (!kOperators.contains(op))
    parse_error("filter (" + std::string(whole) + ")", "unknown operator " + std::string(op));
  f.op = std::string(op);
  // For example, in.(1,2,"a,b") gives the values 1, 2 and a,b. in.() gives an empty list, which
  // add_compare handles.
  if (f.op == "in") {
    if (value.size() < 2 || value.front() != '(' || value.back() != ')')
      parse_error("filter (" + std::string(whole) + ")", "in needs a parenthesised list");
    const std::string_view inner = value.substr(1, value.size() - 2);
    if (!inner.empty())
      for (auto item : split_top(inner, whole)) f.values.push_back(unquote(item, whole));
  } else {
    // A plain column filter keeps its value literally, so quotes there stay part of the value.
    f.values.push_back(in_logic ? unquote(value, whole) : std::string(value));
  }
  return f;
}

// Deeper groups are refused before they can exhaust the stack here or SQLite's parser.
constexpr int kMaxGroupDepth = 32;

// The conditions of a request chain into one SQL expression, which SQLite refuses past a depth
// of 1000.
constexpr std::size_t kMaxConditions = 500;

// SQLite refuses a statement past its own limits on ORDER BY terms and bound values.
constexpr std::size_t kMaxOrderTerms = 100;
constexpr std::size_t kMaxValues = 10000;

// Counts Compare leaves only; groups add nothing themselves.
std::size_t condition_count(const Filter& f) {
  if (f.kind == Filter::Kind::Compare) return 1;
  std::size_t n = 0;
  for (const auto& child : f.children) n += condition_count(child);
  return n;
}

// Counts every bound value, so each member of an in-list counts once.
std::size_t value_count(const Filter& f) {
  std::size_t n = f.values.size();
  for (const auto& child : f.children) n += value_count(child);
  return n;
}

Filter parse_group(bool negate, Filter::Kind kind, std::string_view body, std::string_view whole,
                   int depth);

Filter parse_item(std::string_view item, std::string_view whole, int depth) {
  bool negate = false;
  std::string_view rest = item;
  // "not." is taken as negating a group only when and( or or( follows. Otherwise the item is read
  // below as column.op.value.
  if (rest.substr(0, 4) == "not.") {
    const std::string_view after = rest.substr(4);
    if (after.substr(0, 4) == "and(" || after.substr(0, 3) == "or(") {
      negate = true;
      rest = after;
    }
  }
  if (rest.substr(0, 4) == "and(" || rest.substr(0, 3) == "or(") {
    const bool is_and = rest[0] == 'a';
    // body keeps the opening parenthesis: and(a.eq.1) gives the body (a.eq.1).
    const std::string_view body = rest.substr(is_and ? 3 : 2);
    // parse_logic_filter starts at depth 1, so each nested group adds one toward the limit of 32.
    return parse_group(negate, is_and ? Filter::Kind::And : Filter::Kind::Or, body, whole,
                       depth + 1);
  }
  // The column is the text before the first dot: age.gte.18 gives the column age and the
  // expression gte.18. A leading dot is refused.
  const auto dot = item.find('.');
  if (dot == std::string_view::npos || dot == 0)
    parse_error("logic tree (" + std::string(whole) + ")");
  return parse_operation(item.substr(0, dot), item.substr(dot + 1), true, whole);
}

Filter parse_group(bool negate, Filter::Kind kind, std::string_view body, std::string_view whole,
                   int depth) {
  // Checked before any child is parsed, so the recursion stops at the limit.
  if (depth > kMaxGroupDepth)
    parse_error("logic tree (" + std::string(whole) + ")",
                "groups nest deeper than " + std::to_string(kMaxGroupDepth) + " levels");
  if (body.size() < 2 || body.front() != '(' || body.back() != ')')
    parse_error("logic tree (" + std::string(whole) + ")", "expected a parenthesised list");
  Filter g;
  g.kind = kind;
  g.negate = negate;
  const std::string_view inner = body.substr(1, body.size() - 2);
  // and() and or() are refused, so every group has at least one child.
  if (inner.empty()) parse_error("logic tree (" + std::string(whole) + ")", "empty list");
  for (auto item : split_top(inner, whole)) g.children.push_back(parse_item(item, whole, depth));
  return g;
}

// Appends one parenthesised test to out.sql and its values to out.params, in the order of its ?
// marks. The name written into the SQL comes from the Table's column, in double quotes, not from
// the request.
void add_compare(const Table& table, const Filter& f, SqlPart& out) {
  const Column* c = table.find(f.column);
  if (!c) unknown_column(table, f.column);
  const std::string name = "\"" + c->name + "\"";
  // is binds no value. The values true, false and unknown are accepted only on Bool columns, where
  // true and false compare with 1 and 0 and unknown means NULL.
  if (f.op == "is") {
    const std::string& v = f.values.at(0);
    std::string test;
    if (v == "null")
      test = name + " IS NULL";
    else if (v == "true" && c->type == ColumnType::Bool)
      test = name + " = 1";
    else if (v == "false" && c->type == ColumnType::Bool)
      test = name + " = 0";
    else if (v == "unknown" && c->type == ColumnType::Bool)
      test = name + " IS NULL";
    else
      parse_error("filter (" + f.column + ".is." + v + ")",
                  "is takes null, true, false or unknown");
    out.sql += f.negate ? "NOT (" + test + ")" : "(" + test + ")";
    return;
  }
  if (f.op == "in") {
    std::string list;
    for (const auto& v : f.values) {
      if (!list.empty()) list += ", ";
      list += "?";
      // Each value is turned into the column's stored form before binding, once for each ? mark.
      out.params.push_back(filter_to_stored(*c, v));
    }
    // An empty list matches nothing, and its negation everything that is not null.
    const std::string test = list.empty() ? "0" : name + " IN (" + list + ")";
    // NOT IN alone yields NULL on a null column. The IS NOT NULL guard makes not.in leave such
    // rows out, and not.in.() becomes ("x" IS NOT NULL AND NOT (0)).
    out.sql += f.negate ? "(" + name + " IS NOT NULL AND NOT (" + test + "))" : "(" + test + ")";
    return;
  }
  static const std::vector<std::pair<std::string, std::string>> kSymbols = {
      {"eq", "="}, {"neq", "<>"}, {"gt", ">"}, {"gte", ">="}, {"lt", "<"}, {"lte", "<="}};
  // The operator was checked against kOperators and is/in were handled above, so one of these six
  // symbols always matches.
  const auto sym = std::find_if(kSymbols.begin(), kSymbols.end(),
                                [&](const auto& p) { return p.first == f.op; });
  // parse_operation stores exactly one value for operators other than in, so at(0) is present.
  out.params.push_back(filter_to_stored(*c, f.values.at(0)));
  const std::string test = name + " " + sym->second + " ?";
  // SQL's three-valued logic already matches the hosted database for NOT of a null comparison.
  out.sql += f.negate ? "NOT (" + test + ")" : "(" + test + ")";
}
}  // namespace

// An escape is decoded only when two hex digits follow the %; otherwise the % is kept, so "100%"
// and "%4g" stay unchanged. Decoded bytes are not checked as UTF-8 here.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

QueryParams parse_query_string(std::string_view query) {
  QueryParams params;
  std::size_t start = 0;
  // Using <= lets a final empty piece be reached, and empty pieces, as from "&&" or a trailing
  // "&", are skipped.
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      // A key without = gets an empty value. Only the first = splits the pair, so a=b=c gives key
      // a and value b=c.
      if (eq == std::string_view::npos)
        params.emplace_back(percent_decode(pair, true), "");
      else
        params.emplace_back(percent_decode(pair.substr(0, eq), true),
                            percent_decode(pair.substr(eq + 1), true));
    }
    start = end + 1;
  }
  return params;
}

Filter parse_column_filter(std::string_view column, std::string_view expression) {
  // whole only serves the error messages.
  const std::string whole = std::string(column) + "=" + std::string(expression);
  return parse_operation(column, expression, false, whole);
}

Filter parse_logic_filter(std::string_view key, std::string_view expression) {
  bool negate = false;
  if (key.substr(0, 4) == "not.") {
    negate = true;
    key.remove_prefix(4);
  }
  if (key != "and" && key != "or") parse_error("logic tree");
  // A not.and key gives a negated And group, whose depth counts from 1.
  return parse_group(negate, key == "and" ? Filter::Kind::And : Filter::Kind::Or, expression,
                     expression, 1);
}

std::vector<OrderTerm> parse_order(std::string_view text) {
  std::vector<OrderTerm> terms;
  // Each item is a column followed by dot-separated modifiers, and later modifiers override
  // earlier ones. For example, name.desc.nullslast is descending with nulls last. Columns are
  // checked later, in order_sql.
  for (auto item : split_top(text, text)) {
    if (item.empty()) parse_error("order (" + std::string(text) + ")");
    OrderTerm t;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
      const auto dot = item.find('.', start);
      parts.push_back(item.substr(start, dot == std::string_view::npos ? item.npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    t.column = std::string(parts[0]);
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (parts[i] == "asc")
        t.descending = false;
      else if (parts[i] == "desc")
        t.descending = true;
      else if (parts[i] == "nullsfirst")
        t.nulls_first = true;
      else if (parts[i] == "nullslast")
        t.nulls_first = false;
      else
        parse_error("order (" + std::string(text) + ")",
                    "unknown modifier " + std::string(parts[i]));
    }
    terms.push_back(std::move(t));
  }
  return terms;
}

std::vector<std::string> parse_select(std::string_view text) {
  std::vector<std::string> cols;
  for (auto item : split_top(text, text)) {
    std::string name;
    // Spaces are removed anywhere in an item, so "a b" selects ab.
    for (char c : item)
      if (c != ' ') name += c;
    if (name.empty()) parse_error("select (" + std::string(text) + ")");
    cols.push_back(name);
  }
  return cols;
}

std::vector<std::string> parse_columns(std::string_view text) {
  std::vector<std::string> cols;
  for (auto item : split_top(text, text)) {
    std::string name = unquote(item, text);
    if (name.empty()) parse_error("columns (" + std::string(text) + ")");
    // A column named twice is written once.
    if (std::find(cols.begin(), cols.end(), name) == cols.end()) cols.push_back(name);
  }
  return cols;
}

SqlPart filter_sql(const Table& table, const Filter& filter) {
  SqlPart out;
  if (filter.kind == Filter::Kind::Compare) {
    add_compare(table, filter, out);
    return out;
  }
  const char* joiner = filter.kind == Filter::Kind::And ? " AND " : " OR ";
  // Children are joined in order and their params concatenated in the same order, so each ? mark
  // keeps its value.
  out.sql = filter.negate ? "NOT (" : "(";
  bool first = true;
  for (const auto& child : filter.children) {
    SqlPart part = filter_sql(table, child);
    if (!first) out.sql += joiner;
    first = false;
    out.sql += part.sql;
    out.params.insert(out.params.end(), part.params.begin(), part.params.end());
  }
  out.sql += ")";
  return out;
}

std::string order_sql(const Table& table, const std::vector<OrderTerm>& order) {
  std::string sql;
  for (const auto& t : order) {
    const Column* c = table.find(t.column);
    if (!c) unknown_column(table, t.column);
    if (!sql.empty()) sql += ", ";
    // The hosted database puts nulls last going up and first going down. A column that holds
    // no nulls is ordered plainly, so that an index on it serves the order.
    const bool nulls_first = t.nulls_first.value_or(t.descending);
    sql += "\"" + c->name + "\"" + (t.descending ? " DESC" : " ASC") +
           (c->required   ? ""
            : nulls_first ? " NULLS FIRST"
                          : " NULLS LAST");
  }
  return sql;
}

namespace {
// A lower bound a condition sets on one column: `column >= value` follows from it.
struct LowerBound {
  std::string column;
  std::string value;
  bool operator==(const LowerBound&) const = default;
};

// Every lower bound that follows from `f`, in whatever order its terms are written.
std::vector<LowerBound> lower_bounds_of(const Filter& f) {
  // A negated condition yields no bound, since for example NOT (a >= 5) sets no lower bound on a.
  if (f.negate) return {};
  if (f.kind == Filter::Kind::Compare) {
    // eq implies >= its value, and gt is recorded as >= its own value, which it also implies. neq,
    // lt, lte, in and is give no bound.
    if (f.op == "gt" || f.op == "gte" || f.op == "eq") return {{f.column, f.values.at(0)}};
    return {};
  }
  // An And holds the bounds of all its children, with duplicates dropped.
  if (f.kind == Filter::Kind::And) {
    std::vector<LowerBound> all;
    for (const auto& child : f.children)
      for (auto& bound : lower_bounds_of(child))
        if (std::find(all.begin(), all.end(), bound) == all.end()) all.push_back(std::move(bound));
    return all;
  }
  // An `or` implies the bounds that every one of its branches implies.
  std::vector<LowerBound> common = lower_bounds_of(f.children.at(0));
  for (std::size_t i = 1; i < f.children.size() && !common.empty(); ++i) {
    const std::vector<LowerBound> branch = lower_bounds_of(f.children[i]);
    std::erase_if(common, [&](const LowerBound& bound) {
      return std::find(branch.begin(), branch.end(), bound) == branch.end();
    });
  }
  return common;
}
}  // namespace

// Only top-level or-groups are read, and a negated one yields nothing. Each bound becomes an extra
// gte filter that the group itself implies.
std::vector<Filter> implied_lower_bounds(const std::vector<Filter>& filters) {
  std::vector<Filter> bounds;
  for (const auto& f : filters) {
    if (f.kind != Filter::Kind::Or) continue;
    for (auto& bound : lower_bounds_of(f)) {
      Filter gte;
      gte.column = std::move(bound.column);
      gte.op = "gte";
      gte.values.push_back(std::move(bound.value));
      bounds.push_back(std::move(gte));
    }
  }
  return bounds;
}

RowQuery parse_row_query(const QueryParams& params) {
  RowQuery q;
  auto number = [](const std::string& key, const std::string& v) {
    // At most 12 digits, so stoll cannot overflow. An empty value, a sign or any other character
    // is refused.
    if (v.empty() || v.size() > 12 ||
        !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
      parse_error(key + " (" + v + ")", key + " must be a non-negative integer");
    return std::stoll(v);
  };
  for (const auto& [key, value] : params) {
    if (key == "select")
      q.select = parse_select(value);
    else if (key == "order") {
      // Repeated order parameters append their terms in the order they appear.
      auto terms = parse_order(value);
      q.order.insert(q.order.end(), terms.begin(), terms.end());
    } else if (key == "limit")
      q.limit = number(key, value);
    else if (key == "offset")
      q.offset = number(key, value);
    else if (key == "on_conflict")
      q.on_conflict = value;
    else if (key == "columns")
      q.columns = parse_columns(value);
    else if (key == "and" || key == "or" || key == "not.and" || key == "not.or")
      q.filters.push_back(parse_logic_filter(key, value));
    else
      q.filters.push_back(parse_column_filter(key, value));
  }
  // The caps apply to the totals across all filters, so many small parameters count together.
  std::size_t conditions = 0, values = 0;
  for (const auto& f : q.filters) {
    conditions += condition_count(f);
    values += value_count(f);
  }
  if (conditions > kMaxConditions)
    parse_error("filters", "more than " + std::to_string(kMaxConditions) + " conditions");
  if (values > kMaxValues)
    parse_error("filters", "more than " + std::to_string(kMaxValues) + " values");
  if (q.order.size() > kMaxOrderTerms)
    parse_error("order", "more than " + std::to_string(kMaxOrderTerms) + " terms");
  return q;
}

}  // namespace localcloud
