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

// The tables under /rest/v1: reads, inserts and upserts, updates and deletes, each scoped to
// the request's user.
class Rest {
 public:
  Rest(Database& db, ChangeSink on_change);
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
  static std::pair<RowQuery, Prefer> write_request(const HttpRequest& request, const Table& table);
  // Announces the committed changes and answers the written rows as the request asked.
  HttpResponse written(const std::vector<Change>& changes, const HttpRequest& request,
                       const nlohmann::json& rows, const std::vector<std::string>& select,
                       const Prefer& prefer, int status);
  HttpResponse read(const HttpRequest& request, const Table& table, const Principal& who);
  HttpResponse insert(const HttpRequest& request, const Table& table, const Principal& who);
  HttpResponse update(const HttpRequest& request, const Table& table, const Principal& who);
  HttpResponse remove(const HttpRequest& request, const Table& table, const Principal& who);
  // Sets the columns of `sets` (with `params`) and, where the table has one, the revision `rev`.
  static void update_by_key(StatementCache& statements, const Table& table, std::string sets,
                            std::vector<SqlValue> params, const SqlValue& key, Micros rev);
  nlohmann::json row_by_key(StatementCache& statements, const Table& table, const SqlValue& key);

  Database& db_;
  ChangeSink on_change_;
  RevisionClock clock_;
};

}  // namespace localcloud
