#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "db.h"

namespace localcloud {

enum class ColumnType { Uuid, Text, Bool, Int, BigInt, Number, Json, TextList, Timestamp };

struct Column {
  std::string name;
  ColumnType type;
  bool required = false;    // NOT NULL
  std::string sql_default;  // SQLite DEFAULT clause value, empty for none
};

struct Table {
  std::string name;
  std::vector<Column> columns;
  std::string conflict_key;   // the unique column an upsert may name
  bool has_revision = false;  // carries server_rev
  bool published = false;     // announced on the change feed
  const Column* find(std::string_view column) const;
  std::string quoted_column_list() const;
};

// The five tables of the system, in one place; requests name columns only from here.
const std::vector<Table>& all_tables();
const Table* find_table(std::string_view name);
std::string create_table_sql(const Table& table);

// The Postgres type name the change feed reports for a column.
const char* pg_type_name(ColumnType type);
// Each column as the hosted schema must declare it, one per line:
// table.column|type|default|not null (the hosted schema test compares them).
std::string hosted_column_list();

// A JSON value of the request body into its stored form; throws ApiError 22P02 on a wrong type.
SqlValue to_stored(const Table& table, const Column& column, const nlohmann::json& value);
// A filter's text value into its stored form for comparison; throws ApiError 22P02.
SqlValue filter_to_stored(const Column& column, std::string_view text);
// The stored value at result column `index` back into JSON.
nlohmann::json from_stored(const Column& column, const Statement& row, int index);

bool is_uuid(std::string_view text);

}  // namespace localcloud
