/*
 * Declares the fixed set of tables and converts values between request form and SQLite storage.
 * make_tables builds five tables once, and with_head gives three of them the same key and
 * bookkeeping columns. create_table_sql turns each table into SQLite DDL, and hosted_column_list
 * describes the same columns in the hosted database's types and defaults. to_stored checks a JSON
 * body value against its column, filter_to_stored does the same for query-string text, and
 * from_stored turns a stored value back into JSON. Rejections throw ApiError with the hosted
 * database's status codes and messages.
 */
#include "schema.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <limits>

#include "api_error.h"
#include "http_util.h"
#include "timestamp.h"

namespace localcloud {

namespace {
using T = ColumnType;

// Plain columns are nullable; sql_default is SQL text pasted after DEFAULT, so text defaults carry
// their own quotes, as in ''.
Column col(std::string name, ColumnType type, std::string sql_default = {}) {
  return Column{std::move(name), type, false, std::move(sql_default)};
}
Column key(std::string name) { return Column{std::move(name), T::Uuid, true, {}}; }

// Puts id and user_id first, the table's own columns next and the same six bookkeeping columns
// last; server_rev is NOT NULL with no default, so every insert must supply it.
std::vector<Column> with_head(std::vector<Column> body) {
  std::vector<Column> cols{key("id"), key("user_id")};
  cols.insert(cols.end(), body.begin(), body.end());
  for (auto c : {col("created_at", T::BigInt, "0"), col("updated_at", T::BigInt, "0"),
                 col("deleted_at", T::BigInt), col("tombstone", T::Bool, "0"), col("enc", T::Text),
                 Column{"server_rev", T::Timestamp, true, {}}})
    cols.push_back(c);
  return cols;
}

std::vector<Table> make_tables() {
  std::vector<Table> t;
  t.push_back(
      {"notes",
       with_head({col("title", T::Text, "''"), col("content", T::Json), col("plain", T::Text, "''"),
                  col("notebook_id", T::Uuid), col("tags", T::TextList, "'[]'"),
                  col("pinned", T::Bool, "0"), col("favorite", T::Bool, "0"),
                  col("archived", T::Bool, "0"), col("template", T::Bool, "0"),
                  col("lock", T::Json), col("share", T::Json), col("sort_order", T::Number, "0"),
                  col("width", T::Text)}),
       "id", true, true});
  t.push_back(
      {"notebooks",
       with_head({col("kind", T::Text, "'shelf'"), col("root", T::Bool, "0"),
                  col("name", T::Text, "''"), col("parent_id", T::Uuid),
                  col("sort_order", T::Number, "0"), col("color", T::Text),
                  col("favorite", T::Bool, "0"), col("share", T::Json), col("lock", T::Json)}),
       "id", true, true});
  t.push_back({"attachments",
               with_head({col("note_id", T::Uuid), col("name", T::Text, "''"),
                          col("mime", T::Text, "'application/octet-stream'"),
                          col("size", T::BigInt, "0"), col("storage_path", T::Text)}),
               "id", true, true});
  // Unlike the tables above, reminders accept any string as id and have no bookkeeping columns.
  t.push_back({"reminders",
               {Column{"id", T::Text, true, {}}, key("user_id"), col("note_id", T::Uuid),
                col("remind_at", T::Timestamp), col("targets", T::TextList, "'[]'"),
                col("title", T::Text, "''"), col("enc", T::Text)},
               "id",
               false,
               false});
  // Has no id column; user_id is its only key column.
  t.push_back({"user_keys",
               {key("user_id"), col("by_pass", T::Json), col("by_recovery", T::Json),
                col("by_master", T::Json), col("epoch", T::Int, "1"),
                col("created_at", T::BigInt, "0"), col("updated_at", T::BigInt, "0")},
               "user_id",
               false,
               false});
  return t;
}

// Uuid, Text, Json and TextList are kept as TEXT, and timestamps as the integer that
// parse_timestamp yields.
const char* sqlite_type(ColumnType type) {
  switch (type) {
    case T::Bool:
    case T::Int:
    case T::BigInt:
    case T::Timestamp:
      return "INTEGER";
    case T::Number:
      return "REAL";
    default:
      return "TEXT";
  }
}

[[noreturn]] void bad_input(const char* type_name, std::string_view text) {
  throw ApiError(400, "22P02",
                 std::string("invalid input syntax for type ") + type_name + ": \"" +
                     std::string(text) + "\"");
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Accepts only finite whole numbers up to 9e15 in size, where the cast is exact: 2.0 gives 2,
// while 1.5 or 1e16 are refused as invalid bigint input.
std::int64_t integral(double d, std::string_view shown) {
  if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > 9.0e15) bad_input("bigint", shown);
  return static_cast<std::int64_t>(d);
}

[[noreturn]] void out_of_range(const char* type_name, std::string_view shown) {
  throw ApiError(400, "22003",
                 "value \"" + std::string(shown) + "\" is out of range for type " + type_name);
}

// Checks run in this order: an unsigned value above the int64 maximum, e.g. 9223372036854775808,
// is out of range. A signed integer is taken as is, and a non-number is invalid input. A whole
// float of magnitude 9.22e18 or more is out of range, and any other float goes through integral.
std::int64_t stored_integer(const nlohmann::json& v, const char* type_name) {
  // Past the signed range the conversion would wrap to another number.
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    out_of_range(type_name, v.dump());
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (!v.is_number()) bad_input(type_name, v.is_string() ? v.get<std::string>() : v.dump());
  // A whole number past 64 bits (read as floating point) is a number out of range, as the
  // hosted database finds it.
  const double d = v.get<double>();
  if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) >= 9.2233720368547758e18)
    out_of_range(type_name, v.dump());
  return integral(d, v.dump());
}

// The hosted database's integer is 32 bits.
std::int64_t within_int(std::int64_t v, std::string_view shown) {
  // E.g. 2147483648 is refused with 22003.
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    throw ApiError(400, "22003",
                   "value \"" + std::string(shown) + "\" is out of range for type integer");
  return v;
}

// The hosted database's text and JSON cannot hold a NUL character.
void refuse_nul(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    throw ApiError(400, "22P05", "unsupported Unicode escape sequence",
                   "\\u0000 cannot be converted to text.");
}

// The hosted database's array literal as the JSON array that a text[] value is stored as:
// {a,"b,c",NULL}, whitespace around elements dropped, a backslash taking the next character as
// it is, braces nested for more dimensions. Anything else is refused as the hosted database
// refuses it.
class ArrayLiteral {
 public:
  explicit ArrayLiteral(std::string_view text) : text_(text) {}

  // For ' {a , "b,c" ,NULL} ' this yields ["a","b,c",null]; whitespace around the braces is
  // allowed, but anything else after the closing brace is refused.
  nlohmann::json parse() {
    skip_space();
    if (at_end() || text_[at_] != '{')
      fail("Array value must start with \"{\" or dimension information.");
    nlohmann::json value = array(1);
    skip_space();
    if (!at_end()) fail("Junk after closing right brace.");
    return value;
  }

 private:
  static constexpr int kMaxDimensions = 6;

  [[noreturn]] void fail(const std::string& detail) const {
    throw ApiError(400, "22P02", "malformed array literal: \"" + std::string(text_) + "\"", detail);
  }
  [[noreturn]] void unexpected() const {
    if (at_end()) fail("Unexpected end of input.");
    fail(std::string("Unexpected \"") + text_[at_] + "\" character.");
  }
  bool at_end() const { return at_ >= text_.size(); }
  // Space plus tab through carriage return, i.e. tab, newline, vertical tab, form feed and CR.
  static bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
  void skip_space() {
    while (!at_end() && is_space(text_[at_])) ++at_;
  }
  // The character after a backslash.
  char escaped() {
    // Steps over the backslash; a backslash at the very end is an unexpected end of input.
    if (++at_ >= text_.size()) unexpected();
    return text_[at_++];
  }

  // From its opening brace to past its closing one.
  nlohmann::json array(int dimension) {
    // Each nested brace adds a dimension, so a seventh level throws 54000 before any of it is
    // read.
    if (dimension > kMaxDimensions)
      throw ApiError(400, "54000",
                     "number of array dimensions (" + std::to_string(dimension) +
                         ") exceeds the maximum allowed (" + std::to_string(kMaxDimensions) + ")");
    // at_ sits on the opening brace, so this steps past it; {} and { } both yield an empty array.
    ++at_;
    nlohmann::json items = nlohmann::json::array();
    skip_space();
    if (!at_end() && text_[at_] == '}') {
      ++at_;
      return items;
    }
    for (;;) {
      skip_space();
      if (at_end()) unexpected();
      items.push_back(text_[at_] == '{' ? array(dimension + 1) : element());
      skip_space();
      if (at_end() || (text_[at_] != ',' && text_[at_] != '}')) unexpected();
      // After each item only ',' or '}' may follow; '}' ends this level and leaves at_ past it.
      if (text_[at_++] == '}') break;
    }
    // Sub-arrays of one size each, never beside plain elements.
    for (const auto& item : items)
      if (item.is_array() != items.front().is_array() ||
          (item.is_array() && shape(item) != shape(items.front())))
        fail("Multidimensional arrays must have sub-arrays with matching dimensions.");
    return items;
  }

  // Follows first elements downward: [[a,b],[c,d]] gives {2, 2}, and in {{a,b},{c}} the items give
  // {2} and {1}, so the check above fails; an empty level stops the walk.
  static std::vector<std::size_t> shape(const nlohmann::json& array) {
    std::vector<std::size_t> sizes;
    for (const auto* a = &array; a->is_array(); a = &a->front()) {
      sizes.push_back(a->size());
      if (a->empty()) break;
    }
    return sizes;
  }

  // A quoted or a bare element; a bare NULL is null.
  nlohmann::json element() {
    std::string out;
    if (text_[at_] == '"') {
      // Inside quotes, commas, braces and whitespace are kept and a backslash keeps the next
      // character; a quoted NULL stays the string NULL.
      ++at_;
      while (!at_end() && text_[at_] != '"') out += text_[at_] == '\\' ? escaped() : text_[at_++];
      if (at_end()) unexpected();
      ++at_;
      return out;
    }
    std::size_t kept = 0;  // up to the last character that is not trailing whitespace
    bool any_escaped = false;
    while (!at_end() && text_[at_] != ',' && text_[at_] != '}') {
      if (text_[at_] == '{' || text_[at_] == '"') unexpected();
      const bool is_escape = text_[at_] == '\\';
      out += is_escape ? escaped() : text_[at_++];
      any_escaped = any_escaped || is_escape;
      // Escaped characters always count as kept, so a backslash-space keeps its space, while
      // unescaped trailing spaces are cut by the resize below.
      if (is_escape || !is_space(out.back())) kept = out.size();
    }
    // An element with nothing before the next ',' or '}', as in {a,,b}, is reported as an
    // unexpected character.
    if (out.empty()) unexpected();
    out.resize(kept);
    // Case-insensitive, and only when nothing was escaped: null and NuLL become null, while N\ULL
    // stays text.
    if (!any_escaped && lower(out) == "null") return nullptr;
    return out;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// Walks strings, object keys and nested values; numbers, booleans and null need no check.
void refuse_nul_in(const nlohmann::json& v) {
  if (v.is_string()) {
    refuse_nul(v.get_ref<const std::string&>());
  } else if (v.is_object()) {
    for (const auto& [k, item] : v.items()) {
      refuse_nul(k);
      refuse_nul_in(item);
    }
  } else if (v.is_array()) {
    for (const auto& item : v) refuse_nul_in(item);
  }
}
}  // namespace

const Column* Table::find(std::string_view column) const {
  for (const auto& c : columns)
    if (c.name == column) return &c;
  return nullptr;
}

std::string Table::quoted_column_list() const {
  std::string out;
  for (const auto& c : columns) {
    if (!out.empty()) out += ", ";
    out += "\"" + c.name + "\"";
  }
  return out;
}

// Built once on first call and never changed, so pointers from find and find_table stay valid for
// the whole run.
const std::vector<Table>& all_tables() {
  static const std::vector<Table> tables = make_tables();
  return tables;
}

const Table* find_table(std::string_view name) {
  for (const auto& t : all_tables())
    if (t.name == name) return &t;
  return nullptr;
}

std::string create_table_sql(const Table& table) {
  std::string sql = "CREATE TABLE IF NOT EXISTS \"" + table.name + "\" (";
  bool first = true;
  for (const auto& c : table.columns) {
    if (!first) sql += ", ";
    first = false;
    sql += "\"" + c.name + "\" " + sqlite_type(c.type);
    // The column named by conflict_key becomes the primary key, e.g. "id" TEXT PRIMARY KEY NOT
    // NULL when that is id.
    if (c.name == table.conflict_key) sql += " PRIMARY KEY";
    if (c.required) sql += " NOT NULL";
    if (!c.sql_default.empty()) sql += " DEFAULT " + c.sql_default;
  }
  sql += ")";
  return sql;
}

namespace {
// A type as the change feed names it, and as the hosted schema declares it.
struct HostedType {
  const char* short_name;
  const char* declared;
};

HostedType hosted_type(ColumnType type) {
  switch (type) {
    case T::Uuid:
      return {"uuid", "uuid"};
    case T::Text:
      return {"text", "text"};
    case T::Bool:
      return {"bool", "boolean"};
    case T::Int:
      return {"int4", "integer"};
    case T::BigInt:
      return {"int8", "bigint"};
    case T::Number:
      return {"float8", "double precision"};
    case T::Json:
      return {"jsonb", "jsonb"};
    case T::TextList:
      return {"_text", "text[]"};
    case T::Timestamp:
      return {"timestamptz", "timestamp with time zone"};
  }
  // Reached only by a value outside the enumerators.
  return {"text", "text"};
}
}  // namespace

const char* pg_type_name(ColumnType type) { return hosted_type(type).short_name; }

namespace {
// The hosted default for what this server fills in itself: the owner from the session, the
// revision from its clock, and the stored defaults spelled as the hosted database prints them.
std::string hosted_default(const Column& c) {
  // The name checks come first, so these two columns get these defaults in every table, whatever
  // their stored default.
  if (c.name == "user_id") return "auth.uid()";
  if (c.name == "server_rev") return "clock_timestamp()";
  if (c.sql_default.empty()) return {};
  // Bool "0" prints false, text '' prints ''::text and the empty list '[]' prints '{}'::text[];
  // numeric defaults pass unchanged.
  switch (c.type) {
    case T::Bool:
      return c.sql_default == "0" ? "false" : "true";
    case T::Text:
      return c.sql_default + "::text";
    case T::TextList:
      return c.sql_default == "'[]'" ? "'{}'::text[]" : c.sql_default;
    default:
      return c.sql_default;
  }
}
}  // namespace

// One line per column, table.column|type|default|not null, e.g. notes.id|uuid||not null or
// notes.title|text|''::text|.
std::string hosted_column_list() {
  std::string out;
  for (const auto& table : all_tables())
    for (const auto& c : table.columns)
      out += table.name + "." + c.name + "|" + hosted_type(c.type).declared + "|" +
             hosted_default(c) + "|" + (c.required ? "not null" : "") + "\n";
  return out;
}

// Checks only the 8-4-4-4-12 layout of hex digits in either case, not the version or variant.
bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

SqlValue to_stored(const Table& table, const Column& c, const nlohmann::json& v) {
  if (v.is_null()) {
    if (c.required)
      throw ApiError(400, "23502",
                     "null value in column \"" + c.name + "\" of relation \"" + table.name +
                         "\" violates not-null constraint");
    return nullptr;
  }
  // The value as an error message shows it; made only for an error.
  auto shown = [&] { return v.is_string() ? v.get<std::string>() : v.dump(); };
  const std::string* text = v.is_string() ? v.get_ptr<const std::string*>() : nullptr;
  switch (c.type) {
    case T::Uuid:
      if (!text || !is_uuid(*text)) bad_input("uuid", shown());
      // Lowercased so that ids compare equal however the client cased them; filter_to_stored
      // lowercases the same way.
      return lower(*text);
    case T::Text:
      // A JSON number or boolean is refused here rather than turned into text.
      if (!text) bad_input("text", shown());
      refuse_nul(*text);
      return *text;
    case T::Bool:
      // Only JSON true and false are accepted; the string "true" is refused.
      if (!v.is_boolean()) bad_input("boolean", shown());
      return std::int64_t{v.get<bool>() ? 1 : 0};
    case T::Int:
    case T::BigInt: {
      const std::int64_t n = stored_integer(v, c.type == T::Int ? "integer" : "bigint");
      // For integer columns the 64-bit value must also fit 32 bits.
      return c.type == T::Int ? within_int(n, v.dump()) : n;
    }
    case T::Number:
      // JSON integers are accepted too and stored as doubles.
      if (!v.is_number()) bad_input("double precision", shown());
      return v.get<double>();
    case T::Json:
      // Any JSON value, including a bare string or number, is stored as its compact dump.
      refuse_nul_in(v);
      return v.dump();
    case T::TextList:
      // Only arrays in which every element is a string, so [] passes and ["a", null] is refused.
      if (!v.is_array() ||
          !std::all_of(v.begin(), v.end(), [](const auto& e) { return e.is_string(); }))
        bad_input("text[]", shown());
      refuse_nul_in(v);
      return v.dump();
    case T::Timestamp: {
      // Only strings are parsed; the stored value is the integer that parse_timestamp returns.
      const auto t = text ? parse_timestamp(*text) : std::nullopt;
      if (!t) bad_input("timestamp with time zone", shown());
      return *t;
    }
  }
  // Reached only for a value outside the enumerators.
  return nullptr;
}

// Converts query-string filter text for comparison with stored values; each branch yields the form
// that to_stored stores for that type.
SqlValue filter_to_stored(const Column& c, std::string_view text) {
  switch (c.type) {
    case T::Uuid:
      if (!is_uuid(text)) bad_input("uuid", text);
      return lower(text);
    case T::Text:
    case T::Json:
    case T::TextList: {
      // Refused as the same text in a body is: the hosted database's text holds neither.
      refuse_nul(text);
      if (!valid_utf8(text))
        throw ApiError(400, "22021", "invalid byte sequence for encoding \"UTF8\"");
      if (c.type == T::Text) return std::string(text);
      // JSON and arrays compare as values, in the form they are stored in.
      if (c.type == T::TextList) return ArrayLiteral(text).parse().dump();
      // Parsing without exceptions yields a discarded value on bad input; dumping sorts object
      // keys, so {"b":1,"a":2} matches a stored {"a":2,"b":1}.
      const auto value = nlohmann::json::parse(text, nullptr, false);
      if (value.is_discarded()) throw ApiError(400, "22P02", "invalid input syntax for type json");
      refuse_nul_in(value);
      return value.dump();
    }
    case T::Bool: {
      // Case-insensitive: TRUE and t give 1, F gives 0, and yes is refused.
      const std::string l = lower(text);
      if (l == "true" || l == "t") return std::int64_t{1};
      if (l == "false" || l == "f") return std::int64_t{0};
      bad_input("boolean", text);
    }
    case T::Int:
    case T::BigInt:
    case T::Number: {
      // strtod needs a terminated string, hence the copy. The whole text must be consumed, so
      // 12abc is refused, as are 1e999 (a range error) and inf or nan (not finite).
      std::string s(text);
      char* end = nullptr;
      errno = 0;
      const double d = std::strtod(s.c_str(), &end);
      if (s.empty() || end != s.c_str() + s.size() || errno != 0 || !std::isfinite(d))
        bad_input(c.type == T::Number ? "double precision" : "bigint", text);
      // Only whole values pass: for an Int column 3.0 gives 3, 3.5 is refused and 3000000000 is
      // out of range.
      if (c.type == T::BigInt) return integral(d, text);
      if (c.type == T::Int) return within_int(integral(d, text), text);
      return d;
    }
    case T::Timestamp: {
      const auto t = parse_timestamp(text);
      if (!t) bad_input("timestamp with time zone", text);
      return *t;
    }
  }
  return nullptr;
}

nlohmann::json from_stored(const Column& c, const Statement& row, int i) {
  // SQL NULL comes back as JSON null whatever the column type.
  if (row.is_null(i)) return nullptr;
  switch (c.type) {
    case T::Uuid:
    case T::Text:
      return row.text(i);
    case T::Bool:
      return row.int64(i) != 0;
    case T::Int:
    case T::BigInt:
      return row.int64(i);
    case T::Number: {
      const double d = row.real(i);
      // Whole numbers travel as integers, the way the hosted database prints them.
      if (std::floor(d) == d && std::fabs(d) < 9.0e15) return static_cast<std::int64_t>(d);
      return d;
    }
    case T::Json:
    case T::TextList:
      // Stored text that does not parse comes back as a discarded value instead of throwing.
      return nlohmann::json::parse(row.text(i), nullptr, false);
    case T::Timestamp:
      // The stored int64 is formatted back into timestamp text.
      return format_timestamp(row.int64(i));
  }
  return nullptr;
}

}  // namespace localcloud
