#include "realtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "jwt.h"
#include "schema.h"

using namespace localcloud;

namespace {
const std::string kSecret(64, 's');
const std::string kAlice = "11111111-1111-4111-8111-111111111111";
const std::string kBob = "22222222-2222-4222-8222-222222222222";

std::string access_token(const std::string& user, const std::string& session, long long exp) {
  return jwt_sign({{"sub", user}, {"role", "authenticated"}, {"session_id", session}, {"exp", exp}},
                  kSecret);
}

std::string join_frame(const std::string& token) {
  return nlohmann::json{
      {"topic", "realtime:notes"},
      {"event", "phx_join"},
      {"ref", "1"},
      {"join_ref", "1"},
      {"payload",
       {{"access_token", token},
        {"config",
         {{"postgres_changes", {{{"event", "*"}, {"schema", "public"}, {"table", "notes"}}}}}}}}}
      .dump();
}

std::size_t changes_heard(const std::vector<std::string>& frames) {
  std::size_t n = 0;
  for (const auto& f : frames)
    if (nlohmann::json::parse(f).value("event", "") == "postgres_changes") ++n;
  return n;
}
}  // namespace

// A channel hears its owner's writes until its token expires or its session ends; nobody else's.
TEST(ChangeFeed, ChannelsHearTheirOwnerOnlyWhileTheirSessionLives) {
  struct Case {
    const char* name;
    long long lifetime;  // seconds the access token lives
    bool end_session;
  };
  const Case cases[] = {{"a live session", 3600, false},
                        {"an expired token", 2, false},
                        {"an ended session", 3600, true}};
  for (const auto& c : cases) {
    Database db(":memory:");
    AuthConfig config;
    config.public_url = "http://127.0.0.1:1";
    Auth auth(db, kSecret, config);
    db.exec("INSERT INTO auth_sessions (id, user_id, created_at) VALUES ('sa', '" + kAlice +
            "', 0), ('sb', '" + kBob + "', 0)");
    RealtimeHub hub(auth);
    std::vector<std::string> alice_heard, bob_heard;
    const auto alice = hub.connect([&](const std::string& t) { alice_heard.push_back(t); }, false);
    const auto bob = hub.connect([&](const std::string& t) { bob_heard.push_back(t); }, false);
    const long long now = static_cast<long long>(std::time(nullptr));
    hub.receive(alice, join_frame(access_token(kAlice, "sa", now + c.lifetime)));
    hub.receive(bob, join_frame(access_token(kBob, "sb", now + 3600)));
    EXPECT_TRUE(hub.listening(kAlice, "notes")) << c.name;

    if (c.end_session) {
      db.exec("UPDATE auth_sessions SET ended = 1 WHERE id = 'sa'");
      hub.sessions_ended(kAlice);
    }
    if (c.lifetime < 60)
      while (std::time(nullptr) < now + c.lifetime)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    const Table* notes = find_table("notes");
    hub.publish({Change{notes, "INSERT", kAlice, {{"id", "n1"}}, nullptr, "now"}});
    const bool live = c.lifetime >= 60 && !c.end_session;
    EXPECT_EQ(changes_heard(alice_heard), live ? 1u : 0u) << c.name;
    EXPECT_EQ(changes_heard(bob_heard), 0u) << c.name;
    // A channel that stopped hearing leaves the index, so later writes skip it.
    EXPECT_EQ(hub.listening(kAlice, "notes"), live) << c.name;
  }
}
