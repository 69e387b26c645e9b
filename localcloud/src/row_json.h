#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db.h"
#include "schema.h"

namespace localcloud {

// Writes result rows as JSON text straight from SQLite's values, without building a tree: the
// stored JSON columns are already JSON text, and everything else is a scalar.
class RowWriter {
 public:
  // `select` names the columns to write (empty for all); the statement's result columns are
  // the table's columns in order.
  RowWriter(const Table& table, const std::vector<std::string>& select, bool strip_nulls);
  // One row as a JSON object.
  std::string row(const Statement& st) const;
  // The same, appended to `out`.
  void append_row(std::string& out, const Statement& st) const;

 private:
  const Table& table_;
  std::vector<std::size_t> columns_;
  bool strip_nulls_;
};

// Appends `text` as a JSON string.
void append_json_string(std::string& out, std::string_view text);

}  // namespace localcloud
