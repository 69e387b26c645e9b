/*
 * Turns SQLite result rows into JSON text without building a tree. RowWriter fixes at construction
 * which table columns it emits and in what order. append_row then reads each chosen column from
 * the statement's current row by the same index and formats it by the column's declared type. Text
 * goes through append_json_string, which skips eight bytes at a time when a word test finds
 * nothing to escape.
 */
#include "row_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "timestamp.h"

namespace localcloud {

namespace {
// True when one of the eight bytes of `w` must be escaped in a JSON string: a control byte,
// '"' or '\\' (the classic test for a zero byte, applied to each kind).
bool needs_escape(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // Subtracting 0x20 from each byte borrows into the high bit of bytes below 0x20; masking with ~w
  // drops bytes whose high bit was already set, such as UTF-8 bytes.
  const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
  // XOR with a replicated '"' or '\\' turns a matching byte into zero, which has_zero flags; a
  // flagged word only sends the loop to the byte-by-byte check.
  return (control | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
}
}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  // Start of the run of bytes not yet copied; each plain run is appended in one piece just before
  // an escape and once after the loop.
  std::size_t plain = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Eight plain bytes at a time: stored text (envelopes, ids) rarely needs an escape.
    if (i + 8 <= text.size()) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      if (!needs_escape(w)) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    // For ab"c this copies ab, moves plain past the quote and writes a backslash and the quote;
    // the append after the loop then adds c.
    out.append(text.data() + plain, i - plain);
    plain = ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

namespace {
void append_integer(std::string& out, std::int64_t v) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}
}  // namespace

// columns_ holds indices into table.columns; names the table lacks are skipped, so select {title,
// id, title, x} gives the indices of title and then id.
RowWriter::RowWriter(const Table& table, const std::vector<std::string>& select, bool strip_nulls)
    : table_(table), strip_nulls_(strip_nulls) {
  if (select.empty()) {
    for (std::size_t i = 0; i < table.columns.size(); ++i) columns_.push_back(i);
    return;
  }
  // In the order the request named them, each once.
  for (const auto& name : select)
    for (std::size_t i = 0; i < table.columns.size(); ++i)
      if (table.columns[i].name == name &&
          std::find(columns_.begin(), columns_.end(), i) == columns_.end())
        columns_.push_back(i);
}

std::string RowWriter::row(const Statement& st) const {
  std::string out;
  out.reserve(256);
  append_row(out, st);
  return out;
}

void RowWriter::append_row(std::string& out, const Statement& st) const {
  out += '{';
  bool first = true;
  for (const std::size_t i : columns_) {
    const Column& c = table_.columns[i];
    // The table index doubles as the result column index, which holds only while the statement
    // selects the table's columns in order.
    const int col = static_cast<int>(i);
    const bool null = st.is_null(col);
    if (null && strip_nulls_) continue;
    if (!first) out += ',';
    first = false;
    out += '"';
    out += c.name;
    out += "\":";
    if (null) {
      out += "null";
      continue;
    }
    switch (c.type) {
      case ColumnType::Uuid:
      case ColumnType::Text:
        append_json_string(out, st.text_view(col));
        break;
      case ColumnType::Bool:
        out += st.int64(col) != 0 ? "true" : "false";
        break;
      case ColumnType::Int:
      case ColumnType::BigInt:
        append_integer(out, st.int64(col));
        break;
      case ColumnType::Number: {
        // The 9e15 bound stays below 2^53, so the cast is exact: 3.0 prints 3, while 2.5 or 1e20
        // go through nlohmann's dump.
        const double d = st.real(col);
        // Whole numbers travel as integers, the way the hosted database prints them.
        if (std::floor(d) == d && std::fabs(d) < 9.0e15)
          append_integer(out, static_cast<std::int64_t>(d));
        else
          out += nlohmann::json(d).dump();
        break;
      }
      case ColumnType::Json:
      case ColumnType::TextList:
        // Stored as the JSON text of the value.
        out += st.text_view(col);
        break;
      case ColumnType::Timestamp:
        out += '"';
        append_timestamp(out, st.int64(col));
        out += '"';
        break;
    }
  }
  out += '}';
}

}  // namespace localcloud
