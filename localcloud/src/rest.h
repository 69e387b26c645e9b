#pragma once

#include <functional>
#include <string>
#include <vector>

#include "auth.h"
#include "db.h"
#include "http_util.h"
#include "query.h"
#include "schema.h"
#include "timestamp.h"

namespace localcloud {

// One committed row change, for the change feed.
struct Change {
  const Table* table = nullptr;
  std::string type;  // INSERT, UPDATE or DELETE
  std::string user_id;
  nlohmann::json record;      // the row after the change (null for DELETE)
  nlohmann::json old_record;  // the key of the row before (UPDATE, DELETE)
  std::string commit_timestamp;
};
using ChangeSink = std::function<void(const std::vector<Change>&)>;
// Whether anyone listens to changes of a user's rows in a table; changes are made only then.
using ListeningCheck = std::function<bool(const std::string& user_id, const std::string& table)>;

// The tables under /rest/v1: reads, inserts and upserts, updates and deletes, each scoped to
// the request's user.
class Rest {
 public:
  Rest(Database& db, ChangeSink on_change, ListeningCheck listening);
  HttpResponse handle(const HttpRequest& request, const std::string& table_name,
                      const Principal& principal);

 public:
  // What a write's Prefer header asks for.
  struct Prefer {
    std::string resolution;  // "", merge-duplicates, ignore-duplicates
    std::string return_kind = "minimal";
    bool missing_default = false;
    bool count = false;  // count=exact (planned and estimated are counted exactly too)
  };

 private:
  // What a write hands back: its rows as JSON text (when asked for) and its changes (when
  // someone listens).
  struct Written {
    std::vector<std::string> rows;
    std::vector<Change> changes;
    std::size_t count = 0;
  };
  // Collects one written row from the statement's RETURNING columns.
  struct Collector;

  static std::pair<RowQuery, Prefer> write_request(const HttpRequest& request, const Table& table);
  // A collector for a write: rows as the request asked for them, changes if someone listens.
  Collector collector(const HttpRequest& request, const Table& table, const Principal& who,
                      const RowQuery& q, const Prefer& prefer) const;
  // The statement that updates one owned row by key, setting `sets` and the next revision;
  // appends the revision, the key and the owner to `params`.
  std::string update_by_key(const Table& table, std::string sets, std::vector<SqlValue>& params,
                            const std::string& key, const Principal& who,
                            const std::string& returning);
  // Announces the committed changes and answers the written rows as the request asked.
  HttpResponse written(Written& result, const HttpRequest& request, const Prefer& prefer,
                       int status);
  HttpResponse read(const HttpRequest& request, const Table& table, const Principal& who);
  HttpResponse insert(const HttpRequest& request, const Table& table, const Principal& who);
  HttpResponse update(const HttpRequest& request, const Table& table, const Principal& who);
  HttpResponse remove(const HttpRequest& request, const Table& table, const Principal& who);
  // Statements live as long as the server, so a batch (and the next one) reuses them.
  Statement& statement(const std::string& sql) { return statements_.get(sql); }

  Database& db_;
  ChangeSink on_change_;
  ListeningCheck listening_;
  RevisionClock clock_;
  StatementCache statements_;
};

}  // namespace localcloud
