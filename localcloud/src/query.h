#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db.h"
#include "schema.h"

namespace localcloud {

// One node of a row filter: a comparison on one column, or an and/or group.
struct Filter {
  enum class Kind { Compare, And, Or };
  Kind kind = Kind::Compare;
  bool negate = false;
  std::string column;
  std::string op;                   // eq, neq, gt, gte, lt, lte, in, is
  std::vector<std::string> values;  // one value, or the list of `in`
  std::vector<Filter> children;
};

struct OrderTerm {
  std::string column;
  bool descending = false;
  std::optional<bool> nulls_first;
};

struct SqlPart {
  std::string sql;
  std::vector<SqlValue> params;
};

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Splits a request target's query into decoded pairs ('+' is a space, %XX a byte).
QueryParams parse_query_string(std::string_view query);
std::string percent_decode(std::string_view text, bool plus_is_space);

// `column=op.value` (op may carry a `not.` prefix).
Filter parse_column_filter(std::string_view column, std::string_view expression);
// `or=(...)`/`and=(...)`, possibly `not.or`: `kind_key` is the parameter name.
Filter parse_logic_filter(std::string_view kind_key, std::string_view expression);
std::vector<OrderTerm> parse_order(std::string_view text);
// The items of `select` as written ("*" included); the table resolves them.
std::vector<std::string> parse_select(std::string_view text);
// The `columns` parameter of a write: "a","b" or a,b.
std::vector<std::string> parse_columns(std::string_view text);

// SQL from the table's own names and `?` placeholders only; throws ApiError for unknown
// columns or values of the wrong type.
SqlPart filter_sql(const Table& table, const Filter& filter);
std::string order_sql(const Table& table, const std::vector<OrderTerm>& order);

// `column >= value` for each `or` group whose every branch implies it, as the keyset position
// `or=(rev.gt.X,and(rev.eq.X,id.gt.Y))` implies `rev >= X` (its terms in any order): added to a
// read, it lets SQLite read that position as a range of an index instead of from the start of
// the user's rows.
std::vector<Filter> implied_lower_bounds(const std::vector<Filter>& filters);

// The filters and shaping of one request, as read from its query.
struct RowQuery {
  std::vector<std::string> select;  // empty for every column
  std::vector<Filter> filters;      // joined with AND
  std::vector<OrderTerm> order;
  std::optional<long long> limit;
  std::optional<long long> offset;
  std::optional<std::string> on_conflict;
  std::optional<std::vector<std::string>> columns;
};
RowQuery parse_row_query(const QueryParams& params);

}  // namespace localcloud
