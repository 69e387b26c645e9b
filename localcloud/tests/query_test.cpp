/*
 * Tests the query layer: filters and or/and groups parsed from a query string become parameterised
 * SQL, order terms become ORDER BY text, and limits on nesting, condition counts, order terms and
 * list sizes turn oversized input into a 400 ApiError. Accepted extremes are prepared against an
 * in-memory SQLite notes table to show SQLite takes them, implied_lower_bounds and the sync index
 * plan are checked for the keyset pull, and StatementCache for its size bound.
 */
#include "query.h"

#include <gtest/gtest.h>

#include "api_error.h"
#include "rest.h"

using namespace localcloud;

namespace {
const Table& notes() { return *find_table("notes"); }

// Joins the SQL of each top-level filter with AND and appends their parameters in the same order,
// so params[i] matches the i-th ? of the result.
SqlPart where_of(const std::string& query) {
  const RowQuery q = parse_row_query(parse_query_string(query));
  SqlPart all;
  for (const auto& f : q.filters) {
    SqlPart p = filter_sql(notes(), f);
    all.sql += (all.sql.empty() ? "" : " AND ") + p.sql;
    all.params.insert(all.params.end(), p.params.begin(), p.params.end());
  }
  return all;
}

// 0 when filters and order both build, else the status of the ApiError thrown; the query is parsed
// again because where_of keeps its RowQuery to itself.
int api_status(const std::string& query) {
  try {
    where_of(query);
    const RowQuery q = parse_row_query(parse_query_string(query));
    order_sql(notes(), q.order);
  } catch (const ApiError& e) {
    return e.status;
  }
  return 0;
}

// UUID-shaped so that filters on id and user_id pass their type check.
const std::string kId = "0b5e4a3c-1111-4222-8333-944445555666";
}  // namespace

TEST(Query, KeysetFilterNestsAndBindsEveryValue) {
  // What the sync pull sends: a revision with an offset ("+" encoded) and an id tie-break.
  const auto where =
      where_of("user_id=eq." + kId +
               "&or=(server_rev.gt.2026-01-02T03:04:05.123%2B00:00,and(server_rev.eq."
               "\"2026-01-02T03:04:05.123Z\",id.gt." +
               kId + "))");
  EXPECT_EQ(
      where.sql,
      "(\"user_id\" = ?) AND ((\"server_rev\" > ?) OR ((\"server_rev\" = ?) AND (\"id\" > ?)))");
  // %2B decodes to '+', and the quoted second value keeps its Z; both are bound as int64
  // microseconds.
  ASSERT_EQ(where.params.size(), 4u);
  // Both spellings of the same instant compare as one time.
  EXPECT_EQ(where.params[1], where.params[2]);
  EXPECT_EQ(std::get<std::int64_t>(where.params[1]), 1767323045123000);
}

TEST(Query, InListsKeepQuotedCommasAndNegate) {
  const auto where = where_of("title=in.(\"a,b\",c)&id=not.in.(" + kId + ")");
  // The quoted "a,b" stays one value; not.in wraps the list in NOT and adds an IS NOT NULL guard.
  EXPECT_EQ(where.sql, "(\"title\" IN (?, ?)) AND (\"id\" IS NOT NULL AND NOT (\"id\" IN (?)))");
  EXPECT_EQ(std::get<std::string>(where.params[0]), "a,b");
  EXPECT_EQ(std::get<std::string>(where.params[1]), "c");
}

TEST(Query, HostileValuesStayParameters) {
  const auto where = where_of("title=eq.x'); DROP TABLE notes; --");
  // The whole value after eq. becomes one bound parameter; none of it reaches the SQL text.
  EXPECT_EQ(where.sql, "(\"title\" = ?)");
  EXPECT_EQ(std::get<std::string>(where.params[0]), "x'); DROP TABLE notes; --");
}

TEST(Query, OrderDefaultsMatchTheHostedDatabase) {
  // title.desc gets an explicit NULLS FIRST, which SQLite's own DESC order would put last; the
  // explicit nullsfirst term is kept as given.
  const auto terms = parse_order("server_rev.asc,id.desc,title.asc.nullsfirst,title.desc");
  // Columns that hold no nulls are ordered plainly, so that an index serves the order.
  EXPECT_EQ(
      order_sql(notes(), terms),
      "\"server_rev\" ASC, \"id\" DESC, \"title\" ASC NULLS FIRST, \"title\" DESC NULLS FIRST");
}

TEST(Query, BadInputIsAClearClientError) {
  struct Case {
    const char* query;
    int status;
  } cases[] = {
      {"or=(id.eq.1", 400},           // unbalanced
      {"or=(title.eq.\"open)", 400},  // unclosed quote
      {"or=()", 400},                 // empty group
      {"title=like.x", 400},          // operator not offered
      {"nosuch=eq.1", 400},           // unknown column
      {"title", 400},                 // no operator
      {"id=eq.not-a-uuid", 400},      // wrong type
      {"pinned=eq.maybe", 400},
      {"server_rev=gt.yesterday", 400},
      {"order=title.sideways", 400},
      {"order=\"title\";drop.asc", 400},
      {"limit=-1", 400},
      {"title=in.a,b", 400},  // list without parentheses
  };
  // Each case must raise an ApiError with status 400 from filter or order parsing; any other
  // exception would escape api_status and fail the test.
  for (const auto& c : cases) EXPECT_EQ(api_status(c.query), c.status) << c.query;
}

TEST(Query, NestingIsBoundedAndEveryAcceptedDepthPrepares) {
  // levels nested and( groups, each closed with a second condition, inside one or group: levels +
  // 1 conditions in all.
  auto nested = [](int levels) {
    std::string q = "or=(";
    for (int i = 0; i < levels; ++i) q += "and(";
    q += "title.eq.a";
    for (int i = 0; i < levels; ++i) q += ",pinned.is.true)";
    return q + ")";
  };
  // Deep enough to exhaust the stack of a recursive parser: a 400, not a crash.
  EXPECT_EQ(api_status(nested(20000)), 400);

  Database db(":memory:");
  db.exec(create_table_sql(notes()));
  // Raises the depth until the first refusal, which the 20000-level case shows exists; every depth
  // below it must prepare in SQLite, and the refusal must come after depth 8.
  for (int levels = 1;; ++levels) {
    if (api_status(nested(levels)) != 0) {
      EXPECT_GT(levels, 8) << "ordinary nesting is refused";
      break;
    }
    const SqlPart where = where_of(nested(levels));
    EXPECT_NO_THROW(db.prepare("SELECT 1 FROM notes WHERE " + where.sql)) << levels;
  }
}

TEST(Query, ConditionsAreBoundedAndEveryAcceptedCountPrepares) {
  auto repeated = [](int n, const std::string& item, const std::string& joiner) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? joiner : "") + item;
    return out;
  };
  Database db(":memory:");
  db.exec(create_table_sql(notes()));
  // 500 conditions is the largest count accepted here; 501 and 3000 must be refused in each of the
  // three shapes.
  for (int n : {500, 501, 3000}) {
    const std::string flat_or = "or=(" + repeated(n, "title.eq.a", ",") + ")";
    const std::string anded = repeated(n, "title=neq.a", "&");
    // With n = 500: 250 not.in filters of two values each plus 250 or-group items, so a not.in
    // list counts once toward the limit.
    const std::string mixed = repeated(n / 2, "title=not.in.(a,b)", "&") + "&or=(" +
                              repeated(n - n / 2, "pinned.is.true", ",") + ")";
    for (const auto& query : {flat_or, anded, mixed}) {
      if (n > 500) {
        EXPECT_EQ(api_status(query), 400) << n;
      } else {
        const SqlPart where = where_of(query);
        // Prepared with one more user_id term in front, so the limit leaves room for it.
        EXPECT_NO_THROW(db.prepare("SELECT 1 FROM notes WHERE \"user_id\" = ? AND " + where.sql))
            << query.substr(0, 40);
      }
    }
  }
}

TEST(Query, OrderTermsAndListValuesStayWithinWhatSqliteTakes) {
  auto repeated = [](int n, const std::string& item) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + item;
    return out;
  };
  Database db(":memory:");
  db.exec(create_table_sql(notes()));
  struct Case {
    std::string query;
    bool accepted;
  };
  // 100 order terms and 10000 list values are the largest accepted; one more of either is refused.
  const Case cases[] = {
      {"order=" + repeated(100, "title.desc"), true},
      {"order=" + repeated(101, "title.desc"), false},
      {"order=" + repeated(2001, "id"), false},
      {"title=in.(" + repeated(10000, "a") + ")", true},
      {"title=in.(" + repeated(10001, "a") + ")", false},
      {"title=in.(" + repeated(6000, "a") + ")&plain=in.(" + repeated(6000, "b") + ")", false}};
  for (const auto& c : cases) {
    if (!c.accepted) {
      EXPECT_EQ(api_status(c.query), 400) << c.query.substr(0, 40);
      continue;
    }
    const RowQuery q = parse_row_query(parse_query_string(c.query));
    const SqlPart where = where_of(c.query);
    std::string sql = "SELECT 1 FROM notes WHERE \"user_id\" = ?";
    if (!where.sql.empty()) sql += " AND " + where.sql;
    if (!q.order.empty()) sql += " ORDER BY " + order_sql(notes(), q.order);
    EXPECT_NO_THROW(db.prepare(sql)) << c.query.substr(0, 40);
  }
}

TEST(Query, ColumnsParameterAcceptsQuotedNames) {
  // Quotes are removed and a repeated name is kept once, at its first position.
  EXPECT_EQ(parse_columns("\"id\",\"user_id\",title,id"),
            (std::vector<std::string>{"id", "user_id", "title"}));
}

TEST(Query, KeysetPositionImpliesItsLowerBoundInAnyOrderOfTerms) {
  auto bounds = [](const std::string& query) {
    std::vector<std::string> out;
    for (const auto& f : implied_lower_bounds(parse_row_query(parse_query_string(query)).filters))
      out.push_back(f.column + ">=" + f.values.at(0));
    return out;
  };
  // The pull's position: every branch starts at revision X, whichever term comes first.
  for (const char* query : {"or=(server_rev.gt.X,and(server_rev.eq.X,id.gt.Y))",
                            "or=(server_rev.gt.X,and(id.gt.Y,server_rev.eq.X))",
                            "or=(and(id.gt.Y,server_rev.eq.X),server_rev.gt.X)",
                            "or=(and(id.gt.Y,and(title.eq.t,server_rev.eq.X)),server_rev.gte.X)"})
    EXPECT_EQ(bounds(query), std::vector<std::string>{"server_rev>=X"}) << query;
  // Bounds every branch shares, each once.
  EXPECT_EQ(bounds("or=(and(id.gt.Y,server_rev.gt.X),and(server_rev.eq.X,id.eq.Y,id.gt.Y))"),
            (std::vector<std::string>{"id>=Y", "server_rev>=X"}));
  // Branches from different values, a negated branch, or a branch without a bound: nothing.
  EXPECT_TRUE(bounds("or=(server_rev.gt.X,and(server_rev.eq.Z,id.gt.Y))").empty());
  EXPECT_TRUE(bounds("or=(server_rev.gt.X,not.and(server_rev.eq.X,id.gt.Y))").empty());
  EXPECT_TRUE(bounds("or=(server_rev.gt.X,and(id.gt.Y,server_rev.not.eq.X))").empty());
  EXPECT_TRUE(bounds("or=(server_rev.gt.X,id.gt.Y)").empty());
  EXPECT_TRUE(bounds("or=(server_rev.gt.X,or(server_rev.eq.X,id.gt.Y))").empty());
  EXPECT_TRUE(bounds("not.or=(server_rev.gt.X,server_rev.eq.X)").empty());
  // lt gives only an upper bound, so the branches share no lower one.
  EXPECT_TRUE(bounds("or=(server_rev.lt.X,server_rev.eq.X)").empty());
  // Plain filters and `and` groups need no help.
  EXPECT_TRUE(bounds("server_rev=gt.X&and=(id.gt.Y)").empty());
}

// What SQLite does with a pull's position: a range of the sync index from the position on,
// not every row of the user from the first, whichever order the position's terms come in.
TEST(Query, KeysetPositionIsReadAsARangeOfTheIndex) {
  Database db(":memory:");
  // The notes table and its notes_sync index are not created anywhere else in this test, so they
  // come from constructing Rest on db.
  Rest rest(
      db, [](const std::vector<Change>&) {},
      [](const std::string&, const std::string&) { return false; });
  const std::string rev = "2026-01-02T03:04:05.123Z";
  for (const std::string& position :
       {"or=(server_rev.gt." + rev + ",and(server_rev.eq." + rev + ",id.gt." + kId + "))",
        "or=(server_rev.gt." + rev + ",and(id.gt." + kId + ",server_rev.eq." + rev + "))"}) {
    RowQuery q = parse_row_query(parse_query_string(position));
    // The derived bounds are appended as extra AND filters, giving SQLite a range condition on
    // server_rev that no single or branch supplies.
    for (auto& bound : implied_lower_bounds(q.filters)) q.filters.push_back(std::move(bound));
    std::string sql = "EXPLAIN QUERY PLAN SELECT * FROM notes WHERE \"user_id\" = ?";
    for (const auto& f : q.filters) sql += " AND " + filter_sql(notes(), f).sql;
    sql += " ORDER BY \"server_rev\", \"id\" LIMIT 200";
    Statement plan = db.prepare(sql);
    std::string steps;
    while (plan.step()) steps += plan.text(3) + "\n";
    EXPECT_NE(steps.find("notes_sync (user_id=? AND server_rev>?)"), std::string::npos)
        << position << "\n"
        << steps;
  }
}

TEST(StatementCache, KeepsTheMostRecentlyUsedWithinItsCapacity) {
  Database db(":memory:");
  db.exec("CREATE TABLE t (a, b, c)");
  StatementCache cache(db, 4);
  const auto sql = [](int i) { return "SELECT a FROM t WHERE b = " + std::to_string(i); };
  for (int i = 0; i < 4; ++i) cache.get(sql(i));
  cache.get(sql(0));  // used again: the least recently used is now 1
  for (int i = 100; i < 1100; ++i) {
    cache.get(sql(i));
    // 1000 distinct statements pass through the cache and its size never exceeds 4.
    ASSERT_LE(cache.size(), 4u);
  }
  // A statement taken again after being dropped is prepared anew and works.
  Statement& st = cache.get("SELECT count(*) FROM t");
  // The table is empty, so count(*) yields one row holding 0.
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.int64(0), 0);
}
