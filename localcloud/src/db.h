#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace localcloud {

// A statement broke a constraint (a key taken twice, a missing required value).
struct ConstraintError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql);
  void bind(int index, const SqlValue& value);
  void bind_all(const std::vector<SqlValue>& values);
  // True while a row is ready.
  bool step();
  void reset();
  bool is_null(int col) const;
  std::int64_t int64(int col) const;
  double real(int col) const;
  std::string text(int col) const;
  // Valid until the next step or reset.
  std::string_view text_view(int col) const;

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

class Database {
 public:
  // Opens (creating) the file in WAL mode with full sync: a commit that returned is on disk.
  explicit Database(const std::string& path);
  void exec(const std::string& sql);
  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  int changes() const { return sqlite3_changes(db_.get()); }
  Statement prepare(const std::string& sql) { return Statement(db_.get(), sql); }

 private:
  struct Close {
    void operator()(sqlite3* d) const { sqlite3_close_v2(d); }
  };
  std::unique_ptr<sqlite3, Close> db_;
};

// Prepared statements of one request, reused for each of its rows.
class StatementCache {
 public:
  explicit StatementCache(Database& db) : db_(db) {}
  // The statement for `sql`, reset and without bindings.
  Statement& get(const std::string& sql);

 private:
  Database& db_;
  std::map<std::string, Statement> statements_;
};

// BEGIN IMMEDIATE ... COMMIT; rolls back when left without commit().
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Database& db_;
  bool done_ = false;
};

}  // namespace localcloud
