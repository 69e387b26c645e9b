#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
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
  // Opens (creating) the file in WAL mode with full sync: a commit that returned is on disk. An
  // absolute name is used as given, symbolic links and all, for the file and the journals beside
  // it: one through /proc/self/fd/N stays in the folder held open there.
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

// Prepared statements kept for reuse across requests, at most `capacity` of them: the least
// recently used is finalized when a new one needs its place, so that requests with ever new
// texts (column sets, filters) cannot grow the server's memory.
class StatementCache {
 public:
  explicit StatementCache(Database& db, std::size_t capacity = 128)
      : db_(db), capacity_(capacity) {}
  // The statement for `sql`, reset and without bindings; valid until the next get().
  Statement& get(const std::string& sql);
  std::size_t size() const { return statements_.size(); }

 private:
  using Entry = std::pair<std::string, Statement>;
  Database& db_;
  std::size_t capacity_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> statements_;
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
