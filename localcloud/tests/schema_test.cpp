/*
 * Tests how text and JSON values are checked and converted: timestamp text, the revision clock,
 * body values against the notes table's column types, filter text for array and JSON columns,
 * bucket object names, redirect targets, and the JSON string writer. Each test compares against
 * exact expected values or expects an ApiError.
 */
#include "schema.h"

#include <gtest/gtest.h>

#include <limits>

#include "api_error.h"
#include "auth.h"
#include "row_json.h"
#include "storage.h"
#include "timestamp.h"

using namespace localcloud;

// Offsets are subtracted to reach UTC and extra fraction digits are cut, not rounded:
// 12:00:00.1234567 at +0530 is 06:30:00.123456 UTC. The colon in the offset is optional and a
// space may stand for the T.
TEST(Timestamp, ParsesOffsetsAndFormatsSortably) {
  struct Case {
    const char* text;
    Micros expected;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T01:00:00+01:00", 0},
      {"1970-01-01 00:00:00.5", 500000},
      {"1969-12-31T23:59:59.999999-00:00", -1},
      {"2024-02-29T12:00:00.1234567+0530", 1709188200123456},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_timestamp(c.text), c.expected) << c.text;
  // Refused: February 29 outside a leap year, a bare date, trailing text, hour 24, and a dot with
  // no digits after it.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-01-01", "2024-01-01T00:00:00Zjunk",
                          "2024-01-01T24:00:00Z", "2024-01-01T00:00:00.Z"})
    EXPECT_FALSE(parse_timestamp(bad)) << bad;
  EXPECT_EQ(format_timestamp(1709188200123456), "2024-02-29T06:30:00.123456+00:00");
  EXPECT_EQ(parse_timestamp(format_timestamp(-1)), -1);
}

TEST(Timestamp, RevisionsAlwaysMoveForward) {
  // Started ten seconds ahead of the wall clock, next() must still climb on its own, and formatted
  // values must sort as text in the same order as the numbers.
  RevisionClock clock(now_micros() + 10'000'000);  // as after the clock stepped back
  Micros last = clock.next();
  for (int i = 0; i < 1000; ++i) {
    const Micros next = clock.next();
    ASSERT_GT(next, last);
    ASSERT_LT(format_timestamp(last), format_timestamp(next));
    last = next;
  }
}

TEST(Schema, BodyValuesAreCheckedByColumnType) {
  const Table& notes = *find_table("notes");
  // Mixed-case UUIDs are stored lowercased.
  EXPECT_EQ(to_stored(notes, *notes.find("id"), "0B5E4A3C-1111-4222-8333-944445555666"),
            SqlValue{std::string("0b5e4a3c-1111-4222-8333-944445555666")});
  // Each value has the wrong JSON type for its column, or the right type with a value the column
  // cannot hold, such as a fraction or a number too large.
  const std::pair<const char*, nlohmann::json> bad[] = {
      {"id", "nope"},
      {"id", nullptr},
      {"pinned", "true"},
      {"created_at", 1.5},
      {"created_at", std::numeric_limits<std::uint64_t>::max()},
      {"tags", nlohmann::json::array({1})},
      {"title", 3},
      {"server_rev", "soon"}};
  for (const auto& [column, value] : bad)
    EXPECT_THROW(to_stored(notes, *notes.find(column), value), ApiError) << column << " " << value;
}

// A filter on a text[] column takes the hosted database's array literal and compares it with the
// stored array; a filter on a JSON column compares values, not their spelling.
TEST(Schema, FilterValuesAreReadAsTheHostedDatabaseReadsThem) {
  const Table& notes = *find_table("notes");
  const Column& tags = *notes.find("tags");
  // Arrays are expected as the text of their JSON dump, so element order and nesting must match
  // exactly.
  const auto stored = [](const nlohmann::json& v) { return SqlValue{v.dump()}; };
  // Unquoted elements are trimmed but keep inner and escaped spaces, quoted ones may hold commas,
  // braces and escaped quotes, bare NULL in any case becomes null while quoted or escaped NULL
  // stays text, and equal-length sub-arrays keep their nesting.
  const std::pair<const char*, nlohmann::json> read[] = {
      {"{a,b}", {"a", "b"}},
      {"{}", nlohmann::json::array()},
      {" { a b , \"c,}\\\"d\" , e\\ } ", {"a b", "c,}\"d", "e "}},
      {"{\"\",한}", {"", "한"}},
      {"{NULL,null,\"NULL\",\\NULL}", {nullptr, nullptr, "NULL", "NULL"}},
      {"{\\a  , b\\  \t}", {"a", "b "}},
      {"{{a,b},{c,d}}", nlohmann::json::array({nlohmann::json::array({"a", "b"}),
                                               nlohmann::json::array({"c", "d"})})},
  };
  for (const auto& [literal, value] : read)
    EXPECT_EQ(filter_to_stored(tags, literal), stored(value)) << literal;
  // What a client would write as JSON is no array literal, nor are half-written ones.
  for (const char* bad : {"[\"a\",\"b\"]", "a,b", "{a,b", "{a,,b}", "{a,}", "{,}", "{a}x", "{\"a}",
                          "{a\"b}", "{a{b}}", "{{a},b}", "{{a},{b,c}}", "{a\\", "{{{{{{{a}}}}}}}"})
    EXPECT_THROW(filter_to_stored(tags, bad), ApiError) << bad;
  try {
    filter_to_stored(tags, "[\"a\",\"b\"]");
  } catch (const ApiError& e) {
    EXPECT_EQ(e.code, "22P02");
    EXPECT_EQ(e.message, "malformed array literal: \"[\"a\",\"b\"]\"");
  }

  const Column& content = *notes.find("content");
  // The object is stored with sorted keys and no spaces, so its spelling does not matter; text
  // that is not JSON, the empty string, and an escaped NUL are refused.
  EXPECT_EQ(filter_to_stored(content, "{ \"b\": [1, 2], \"a\": null }"),
            stored({{"a", nullptr}, {"b", {1, 2}}}));
  for (const char* bad : {"{a}", "", "{\"a\":\"\\u0000\"}"})
    EXPECT_THROW(filter_to_stored(content, bad), ApiError) << bad;
}

TEST(Storage, ObjectNamesCannotLeaveTheBucket) {
  // Escapes are decoded before checking, so encoded dots and slashes are caught; empty, dot and
  // dot-dot segments, slashes at either end, NUL, backslash and empty names are refused.
  EXPECT_EQ(Storage::safe_name("u/a%20b.bin"), "u/a b.bin");
  for (const char* bad : {"u/../v/x", "u/%2e%2e/v", "u//x", "/u/x", "u/x/", "u/./x", "u%2F..%2Fx",
                          "u/a%00b", "u\\..\\x", ""})
    EXPECT_FALSE(Storage::safe_name(bad)) << bad;
  // A segment longer than a file name may be would fail only when written.
  EXPECT_TRUE(Storage::safe_name("u/" + std::string(255, 'a')));
  EXPECT_FALSE(Storage::safe_name("u/" + std::string(256, 'a')));
}

TEST(Auth, RedirectsOnlyToLoopbackAndConfiguredSites) {
  const std::vector<std::string> sites{"tavrel://app", "https://notes.example.org",
                                       "http://127.0.0.1:54321"};
  const std::string own = "http://127.0.0.1:54321";
  // A configured site matches with any path but not as a host prefix or over plain http; listing
  // the server's own address among the sites still leaves it refused.
  for (const char* ok : {"http://localhost:43123", "http://localhost:1/cb?x=1", "tavrel://app/",
                         "https://notes.example.org/path"})
    EXPECT_TRUE(Auth::redirect_allowed(ok, sites, own)) << ok;
  for (const char* bad :
       {"http://localhost", "https://localhost:5", "http://localhost:5@evil.org/",
        "http://evil.org/?http://localhost:1", "https://notes.example.org.evil.org",
        "http://notes.example.org", "javascript:alert(1)", "http://localhost:1 x",
        // The server itself, under any loopback name, even when configured as a site.
        "http://localhost:54321/auth/v1/authorize", "http://127.0.0.1:54321/",
        "http://[::1]:54321"})
    EXPECT_FALSE(Auth::redirect_allowed(bad, sites, own)) << bad;
}

TEST(RowJson, StringsAreEscapedAsJsonAtEveryPosition) {
  // Each byte that needs an escape, at every offset of a text longer than the eight bytes read
  // at once, and valid UTF-8 left as it is.
  for (const std::string& special :
       {std::string(1, '\0'), std::string("\x01"), std::string("\x1f"), std::string("\""),
        std::string("\\"), std::string("\n"), std::string("\x7f"), std::string("한")}) {
    // With 19 other bytes each special sequence lands at every offset from 0 to 19, covering each
    // position in two eight-byte reads and the tail after them.
    for (std::size_t at = 0; at < 20; ++at) {
      std::string text(19, 'a');
      text.insert(at, special);
      std::string out;
      localcloud::append_json_string(out, text);
      EXPECT_EQ(out, nlohmann::json(text).dump()) << at;
    }
  }
}
