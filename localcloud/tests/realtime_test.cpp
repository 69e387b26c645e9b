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

// One user, and all anonymous callers together, hold at most 500 channels across sockets. A
// channel stays counted where it was joined until it leaves or signs in: a token that stops
// being a live session does not move it from its user's count into the anonymous one.
TEST(ChangeFeed, ChannelsStayCountedWhereTheyWereJoined) {
  Database db(":memory:");
  AuthConfig config;
  config.public_url = "http://127.0.0.1:1";
  Auth auth(db, kSecret, config);
  const auto session = [&](const std::string& id) {
    db.exec("INSERT INTO auth_sessions (id, user_id, created_at) VALUES ('" + id + "', '" + kAlice +
            "', 0)");
    return access_token(kAlice, id, std::time(nullptr) + 3600);
  };
  const std::string alice = session("sa");
  const std::string& anonymous = auth.anon_key();
  RealtimeHub hub(auth);
  std::map<std::string, std::string> replies;  // status by ref
  std::vector<std::uint64_t> sockets;
  for (int i = 0; i < 12; ++i)
    sockets.push_back(hub.connect(
        [&](const std::string& t) {
          const auto f = nlohmann::json::parse(t);
          if (f.value("event", "") == "phx_reply")
            replies[f["ref"].get<std::string>()] = f["payload"]["status"];
        },
        false));
  auto send = [&](std::size_t socket, const std::string& topic, const std::string& event,
                  const std::string& token) {
    const std::string ref = std::to_string(socket) + "/" + topic;
    hub.receive(sockets.at(socket), nlohmann::json{{"topic", "realtime:" + topic},
                                                   {"event", event},
                                                   {"ref", ref},
                                                   {"join_ref", ref},
                                                   {"payload", {{"access_token", token}}}}
                                        .dump());
    return replies[ref];
  };
  auto join = [&](std::size_t socket, const std::string& topic, const std::string& token) {
    return send(socket, topic, "phx_join", token);
  };
  // `count` channels, 100 on each socket from `first` on.
  auto fill = [&](std::size_t first, int count, const std::string& token) {
    for (int i = 0; i < count; ++i)
      ASSERT_EQ(join(first + i / 100, "c" + std::to_string(i % 100), token), "ok") << i;
  };

  fill(0, 500, anonymous);
  EXPECT_EQ(join(5, "anonymous", anonymous), "error");
  // A channel that signs in moves to its user, which leaves room among the anonymous ones.
  send(0, "c0", "access_token", alice);
  EXPECT_EQ(join(5, "anonymous", anonymous), "ok");

  fill(6, 499, alice);
  EXPECT_EQ(join(11, "alice", alice), "error");
  // Her channels given a token that is none, or whose session ended, stay hers.
  send(6, "c0", "access_token", "not a token");
  db.exec("UPDATE auth_sessions SET ended = 1 WHERE id = 'sa'");
  hub.sessions_ended(kAlice);
  EXPECT_EQ(join(11, "anonymous", anonymous), "error");
  const std::string again = session("sb");
  EXPECT_EQ(join(11, "alice", again), "error");
  // Closing a socket gives its channels back.
  hub.disconnect(sockets[6]);
  EXPECT_EQ(join(11, "alice", again), "ok");
}
