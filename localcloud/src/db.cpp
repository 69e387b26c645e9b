/*
 * Wraps SQLite for the server. Database opens a connection through a copy of the system's file
 * layer that keeps absolute names as given, then sets WAL, full sync and foreign keys. Statement
 * owns one prepared statement, binds values and reads columns. StatementCache keeps prepared
 * statements in most-recently-used order and finalizes the oldest past its capacity. Transaction
 * begins an immediate transaction and rolls back in its destructor unless commit() ran; failures
 * become std::runtime_error carrying SQLite's message.
 */
#include "db.h"

#include <cstring>
#include <stdexcept>

namespace localcloud {

namespace {
// Reads the connection's latest error, so it must run before anything else uses the connection.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw std::runtime_error(what + ": " + sqlite3_errmsg(db));
}
}  // namespace

Statement::Statement(sqlite3* db, const std::string& sql) : db_(db) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK)
    fail(db, "prepare failed");
  stmt_.reset(s);
}

void Statement::bind(int index, const SqlValue& value) {
  int rc = SQLITE_OK;
  sqlite3_stmt* s = stmt_.get();
  if (std::holds_alternative<std::nullptr_t>(value)) {
    rc = sqlite3_bind_null(s, index);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    rc = sqlite3_bind_int64(s, index, *i);
  } else if (const auto* d = std::get_if<double>(&value)) {
    rc = sqlite3_bind_double(s, index, *d);
  } else {
    const auto& t = std::get<std::string>(value);
    // SQLITE_TRANSIENT makes SQLite copy the text, so `value` may go away once bind returns.
    rc = sqlite3_bind_text(s, index, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) fail(db_, "bind failed");
}

void Statement::bind_all(const std::vector<SqlValue>& values) {
  // SQLite numbers parameters from 1, so values[0] binds to ?1.
  for (std::size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i + 1), values[i]);
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The mask keeps the primary result code, so an extended constraint code is caught here too.
  if ((rc & 0xff) == SQLITE_CONSTRAINT) throw ConstraintError(sqlite3_errmsg(db_));
  fail(db_, "step failed");
}

void Statement::reset() {
  // Reset keeps earlier bindings, so clearing them sets every parameter back to NULL.
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
}

bool Statement::is_null(int col) const {
  return sqlite3_column_type(stmt_.get(), col) == SQLITE_NULL;
}
std::int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_.get(), col); }
double Statement::real(int col) const { return sqlite3_column_double(stmt_.get(), col); }
std::string Statement::text(int col) const {
  // A NULL column gives a null pointer and reads as an empty string.
  const auto* p = sqlite3_column_text(stmt_.get(), col);
  return p ? std::string(reinterpret_cast<const char*>(p),
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), col)))
           : std::string();
}

std::string_view Statement::text_view(int col) const {
  const auto* p = sqlite3_column_text(stmt_.get(), col);
  return p ? std::string_view(reinterpret_cast<const char*>(p),
                              static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), col)))
           : std::string_view();
}

namespace {
sqlite3_vfs* system_vfs = nullptr;

// The full name of an absolute file name is that name: the system's VFS resolves the symbolic
// links in it, which would turn /proc/self/fd/N (a folder held open) back into a path that
// could lead elsewhere by the time it is opened.
int full_name_as_given(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  if (name[0] != '/') return system_vfs->xFullPathname(vfs, name, size, out);
  const std::size_t length = std::strlen(name);
  // The name must fit with its terminator: a 10-character name needs a size of at least 11.
  if (length + 1 > static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, length + 1);
  return SQLITE_OK;
}

// The system's VFS with names taken as given, registered once.
const char* names_as_given_vfs() {
  // A static initializer runs once; `vfs` is static too because SQLite keeps the registered
  // pointer, and the 0 leaves it from being the default.
  static const char* const name = [] {
    system_vfs = sqlite3_vfs_find(nullptr);
    static sqlite3_vfs vfs = *system_vfs;
    vfs.zName = "localcloud-names-as-given";
    vfs.xFullPathname = full_name_as_given;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK)
      throw std::runtime_error("cannot register the SQLite file layer");
    return vfs.zName;
  }();
  return name;
}
}  // namespace

Database::Database(const std::string& path) {
  sqlite3* d = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &d,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 names_as_given_vfs());
  // The handle is kept before rc is checked, so that the error message can be read and the
  // connection is still closed.
  db_.reset(d);
  if (rc != SQLITE_OK) fail(d, "cannot open " + path);
  sqlite3_busy_timeout(d, 5000);
  exec("PRAGMA journal_mode=WAL");
  // FULL: the WAL is synced at every commit, so an answered write survives kill -9 and power loss.
  exec("PRAGMA synchronous=FULL");
  exec("PRAGMA foreign_keys=ON");
}

void Database::exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown";
    sqlite3_free(err);
    throw std::runtime_error("sql failed: " + msg);
  }
}

Statement& StatementCache::get(const std::string& sql) {
  if (const auto it = statements_.find(sql); it != statements_.end()) {
    // Splicing moves the node without invalidating it, so the map's iterator and its string_view
    // key stay valid.
    order_.splice(order_.begin(), order_, it->second);
    it->second->second.reset();
    return it->second->second;
  }
  Statement prepared = db_.prepare(sql);
  if (statements_.size() >= capacity_) {
    // The map entry goes first, because its key views the string held in the list node.
    statements_.erase(order_.back().first);
    order_.pop_back();
  }
  order_.emplace_front(sql, std::move(prepared));
  statements_.emplace(order_.front().first, order_.begin());
  return order_.front().second;
}

// IMMEDIATE takes the write lock at once, so a busy database fails here rather than at a later
// write.
Transaction::Transaction(Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  if (!done_) {
    // A destructor must not throw, so a failed rollback is dropped.
    try {
      db_.exec("ROLLBACK");
    } catch (...) {
    }
  }
}

void Transaction::commit() {
  db_.exec("COMMIT");
  // done_ is set only after COMMIT succeeds; if COMMIT throws, the destructor still rolls back.
  done_ = true;
}

}  // namespace localcloud
