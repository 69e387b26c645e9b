// The embedded local cloud's logic: the mark of the packed front end, who listens at the cloud's
// address from the kernel's socket tables, and when the program starts the cloud or tells the
// user why it does not.

#include "lib/local_cloud.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "fake_shell.h"

namespace tavrel {
namespace {

// Only a JSON object whose "port" is an integer from 1 through 65535 yields a port. Zero, 65536, a
// negative, a quoted number, a fraction, a missing key, an array or trailing text after the value
// all yield nullopt.
TEST(LocalCloudMark, GivesThePortOfAWellFormedMarkOnly) {
  const struct {
    std::string_view mark;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {R"({"port": 54321})", 54321},
      {R"({"port": 1})", 1},
      {R"({"port": 65535})", 65535},
      {R"({"port": 0})", std::nullopt},
      {R"({"port": 65536})", std::nullopt},
      {R"({"port": -1})", std::nullopt},
      {R"({"port": "54321"})", std::nullopt},
      {R"({"port": 543.21})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([54321])", std::nullopt},
      {"54321 and more", std::nullopt},
  };
  for (const auto& c : cases) {
    // Streaming the mark after the check makes a failing case name the input it came from.
    EXPECT_EQ(local_cloud_port(c.mark), c.port) << c.mark;
  }
}

// Must agree with the "54321" in kStartArgs, which is what the service is expected to pass when it
// starts its own cloud.
constexpr std::uint16_t kPort = 54321;
// kSelf goes to listener_from_tables as the running user's uid; kOther stands for any different
// uid.
constexpr uid_t kSelf = 1000;
constexpr uid_t kOther = 1001;
// Every table text given to listener_from_tables below begins with this column header, so the
// parser has to skip a first line that is not a socket.
constexpr std::string_view kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// One row of /proc/net/tcp{,6} as this machine's kernel prints it: each 32-bit word of the
// address in the machine's byte order.
template <std::size_t N>
std::string row(const std::array<unsigned char, N>& address, std::uint16_t port,
                std::string_view state, uid_t uid) {
  // The address field is built word by word, so IPv4 gives 8 hex digits and IPv6 gives 32.
  std::string local;
  char text[16];
  for (std::size_t i = 0; i < N; i += 4) {
    std::uint32_t word;
    std::memcpy(&word, address.data() + i, 4);
    std::snprintf(text, sizeof text, "%08X", word);
    local += text;
  }
  // The port is printed as a plain number and is not byte-swapped like the address: 54321 comes
  // out as D431.
  std::snprintf(text, sizeof text, ":%04X", port);
  local += text;
  // The remote address is all zeros and has as many digits as the local one: 8 digits for an IPv4
  // row, 32 for an IPv6 row.
  const std::string remote = N == 4 ? "00000000:0000" : std::string(32, '0') + ":0000";
  // The queue, timer and retransmit columns are zeros. The uid sits where the header's uid column
  // is, and the inode is a fixed 4242.
  return "   0: " + local + " " + remote + " " + std::string(state) +
         " 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) + "        0 4242 1\n";
}

using V4 = std::array<unsigned char, 4>;
using V6 = std::array<unsigned char, 16>;
const V4 kLoopback{127, 0, 0, 1};
const V4 kAny{0, 0, 0, 0};
// All-zero IPv6 is ::, the any address. The cases treat it like 0.0.0.0.
const V6 kAny6{};
const V6 kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const V6 kMappedLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
// Values of the kernel's st column: 0A is LISTEN and 01 is ESTABLISHED. Only the first makes a
// listener.
constexpr std::string_view kListen = "0A";
constexpr std::string_view kEstablished = "01";

TEST(LocalCloudListener, FromTheKernelsSocketTables) {
  const struct {
    const char* what;
    std::string tcp, tcp6;
    Listener listener;
  } cases[] = {
      {"nothing listens", "", "", Listener::Nobody},
      {"ours on 127.0.0.1", row(kLoopback, kPort, kListen, kSelf), "", Listener::ThisUser},
      {"ours on every address", row(kAny, kPort, kListen, kSelf), "", Listener::ThisUser},
      {"ours on every IPv6 address", "", row(kAny6, kPort, kListen, kSelf), Listener::ThisUser},
      {"another user's on 127.0.0.1", row(kLoopback, kPort, kListen, kOther), "",
       Listener::OtherUser},
      {"another user's on 0.0.0.0", row(kAny, kPort, kListen, kOther), "", Listener::OtherUser},
      {"another user's on ::ffff:127.0.0.1", "", row(kMappedLoopback, kPort, kListen, kOther),
       Listener::OtherUser},
      {"another user's on :: beside ours", row(kLoopback, kPort, kListen, kSelf),
       row(kAny6, kPort, kListen, kOther), Listener::OtherUser},
      {"another user's on another port", row(kLoopback, kPort + 1, kListen, kOther), "",
       Listener::Nobody},
      {"another user's on 127.0.0.2", row(V4{127, 0, 0, 2}, kPort, kListen, kOther), "",
       Listener::Nobody},
      {"another user's on ::1", "", row(kLoopback6, kPort, kListen, kOther), Listener::Nobody},
      {"another user's connection, not a listener", row(kLoopback, kPort, kEstablished, kOther), "",
       Listener::Nobody},
      {"a line that does not parse", "   0: 0100007F:D431 garbage\n", "", Listener::Nobody},
  };
  for (const auto& c : cases) {
    // Both texts get the header even when a case's table is empty. An empty case is therefore a
    // table with no sockets, which gives Nobody, and not an absent table, which is what nullopt
    // means.
    EXPECT_EQ(listener_from_tables(kPort, kSelf, std::string(kHeader) + c.tcp,
                                   std::string(kHeader) + c.tcp6),
              c.listener)
        << c.what;
  }
  // Without IPv6 only the IPv4 table is there; without either nothing can be told.
  EXPECT_EQ(
      listener_from_tables(kPort, kSelf, std::string(kHeader) + row(kAny, kPort, kListen, kOther),
                           std::nullopt),
      Listener::OtherUser);
  // With neither table there is no evidence either way, so the answer is Unknown rather than
  // Nobody.
  EXPECT_EQ(listener_from_tables(kPort, kSelf, std::nullopt, std::nullopt), Listener::Unknown);
}

// The shell's side, recording what the logic asks of it; the test answers the looks.
class FakeLocalCloud final : public LocalCloudProcess {
 public:
  // Records the port and keeps the callback without answering it, so the test decides when the
  // look completes and with which Listener.
  void find_listener(std::uint16_t port, std::function<void(Listener)> done) override {
    looks.push_back(port);
    pending_look = std::move(done);
  }
  // Every attempt is recorded, failed ones too. On failure the ended callback is dropped, so a
  // later end_cloud would fail its assertion.
  shell::Status start(const std::vector<std::string>& args, std::function<void()> ended) override {
    starts.push_back(args);
    if (!start_error.empty()) return shell::Status::failure(start_error);
    running_ended = std::move(ended);
    return shell::Status::success();
  }
  // Only the latest scheduled callback is kept; a second call replaces the first one unrun.
  void after(std::chrono::seconds delay, std::function<void()> then) override {
    delays.push_back(delay);
    later = std::move(then);
  }
  void stop() override { ++stops; }
  std::string log_path() const override { return "/home/u/.local/state/kr.brinsek.tavrel/log"; }

  // Answers the pending look; the logic then starts, waits or reports.
  void answer(Listener listener) {
    ASSERT_TRUE(pending_look) << "no look is pending";
    // exchange empties pending_look before the callback runs. A callback that asks for another
    // look can then store a new one without it being cleared afterwards.
    std::exchange(pending_look, nullptr)(listener);
  }
  void run_later() {
    ASSERT_TRUE(later) << "nothing is scheduled";
    std::exchange(later, nullptr)();
  }
  void end_cloud() {
    ASSERT_TRUE(running_ended) << "no local cloud runs";
    std::exchange(running_ended, nullptr)();
  }

  std::vector<std::uint16_t> looks;
  std::vector<std::vector<std::string>> starts;
  std::vector<std::chrono::seconds> delays;
  std::function<void(Listener)> pending_look;
  std::function<void()> later;
  std::function<void()> running_ended;
  std::string start_error;
  int stops = 0;
};

struct ServiceUnderTest {
  ServiceUnderTest() {
    // The raw pointer is taken before ownership moves into the service. It lets the test drive the
    // fake and stays valid only as long as service lives.
    auto owned = std::make_unique<FakeLocalCloud>();
    cloud = owned.get();
    service = std::make_unique<LocalCloudService>(
        kPort, std::move(owned), [this](const std::string& title, const std::string& body) {
          EXPECT_EQ(title, kLocalCloudReportTitle);
          told.push_back(body);
        });
    // start makes the first look at once, before any delay; the first test checks this.
    service->start(app);
  }
  testing::FakeApp app;
  FakeLocalCloud* cloud = nullptr;
  std::unique_ptr<LocalCloudService> service;
  std::vector<std::string> told;
};

// The port is passed to the cloud as its decimal text.
const std::vector<std::string> kStartArgs{"--port", "54321"};

// Flow traced here: look, then Nobody, then start. While its own cloud runs no look is scheduled.
// When the cloud ends, the log location is reported and a look is scheduled after
// kLocalCloudLookInterval. A second end with the same report body adds nothing.
TEST(LocalCloudService, StartsTheCloudWhenNothingListensAndAgainAfterItEnds) {
  ServiceUnderTest t;
  EXPECT_EQ(t.cloud->looks, std::vector<std::uint16_t>{kPort});  // at once, at start-up
  t.cloud->answer(Listener::Nobody);
  EXPECT_EQ(t.cloud->starts, std::vector<std::vector<std::string>>{kStartArgs});
  EXPECT_TRUE(t.told.empty());
  EXPECT_FALSE(t.cloud->later) << "no look while its own cloud runs";

  // It ended on its own: the user hears where its log is, and the next look starts it again.
  t.cloud->end_cloud();
  ASSERT_EQ(t.told.size(), 1u);
  EXPECT_NE(t.told[0].find("/home/u/.local/state/kr.brinsek.tavrel/log"), std::string::npos);
  EXPECT_EQ(t.cloud->delays.back(), kLocalCloudLookInterval);
  t.cloud->run_later();
  t.cloud->answer(Listener::Nobody);
  EXPECT_EQ(t.cloud->starts.size(), 2u);
  t.cloud->end_cloud();
  EXPECT_EQ(t.told.size(), 1u) << "the same news twice in a row is told once";

  // exiting stops the program's own cloud exactly once.
  t.service->exiting(t.app);
  EXPECT_EQ(t.cloud->stops, 1);
}

// With ThisUser nothing starts and nothing is reported, but a later look is still scheduled;
// run_later asserts that one exists. When that look then finds Nobody, the service starts its own
// cloud.
TEST(LocalCloudService, UsesThisUsersOwnCloudAndTakesOverWhenItGoes) {
  ServiceUnderTest t;
  t.cloud->answer(Listener::ThisUser);  // the one `make run` started, say
  EXPECT_TRUE(t.cloud->starts.empty());
  EXPECT_TRUE(t.told.empty());
  t.cloud->run_later();
  t.cloud->answer(Listener::Nobody);  // it stopped with `make run`
  EXPECT_EQ(t.cloud->starts, std::vector<std::vector<std::string>>{kStartArgs});
}

// Reports follow changes in what is found. OtherUser twice gives one report. Unknown is new, so it
// gives a second. ThisUser resets the last news, so OtherUser afterwards gives a third report
// identical to the first.
TEST(LocalCloudService, NeverStartsBesideAListenerOfAnotherUserOrAnUnknownOne) {
  ServiceUnderTest t;
  t.cloud->answer(Listener::OtherUser);
  t.cloud->run_later();
  t.cloud->answer(Listener::OtherUser);
  EXPECT_TRUE(t.cloud->starts.empty());
  ASSERT_EQ(t.told.size(), 1u) << "told once while nothing changes";
  EXPECT_NE(t.told[0].find("127.0.0.1:54321"), std::string::npos);
  EXPECT_NE(t.told[0].find("다른 사용자"), std::string::npos);

  t.cloud->run_later();
  t.cloud->answer(Listener::Unknown);
  EXPECT_TRUE(t.cloud->starts.empty());
  ASSERT_EQ(t.told.size(), 2u);
  EXPECT_NE(t.told[1].find("127.0.0.1:54321"), std::string::npos);

  // Once a cloud of this user answers, a later foreign listener is news again.
  t.cloud->run_later();
  t.cloud->answer(Listener::ThisUser);
  t.cloud->run_later();
  t.cloud->answer(Listener::OtherUser);
  EXPECT_EQ(t.told.size(), 3u);
  EXPECT_EQ(t.told[2], t.told[0]);

  // The address is free again: the program's own cloud starts.
  t.cloud->run_later();
  t.cloud->answer(Listener::Nobody);
  EXPECT_EQ(t.cloud->starts, std::vector<std::vector<std::string>>{kStartArgs});
}

// A failed start is reported with the shell's own error text, and another look is still scheduled.
// The successful start that follows adds no report, so told stays at one entry.
TEST(LocalCloudService, AStartThatFailsIsToldAndTriedAgainLater) {
  ServiceUnderTest t;
  t.cloud->start_error = "there is no /opt/tavrel/bin/tavrel-localcloud";
  t.cloud->answer(Listener::Nobody);
  ASSERT_EQ(t.told.size(), 1u);
  EXPECT_NE(t.told[0].find("there is no /opt/tavrel/bin/tavrel-localcloud"), std::string::npos);
  t.cloud->start_error.clear();
  t.cloud->run_later();
  t.cloud->answer(Listener::Nobody);
  EXPECT_EQ(t.cloud->starts.size(), 2u);
  EXPECT_EQ(t.told.size(), 1u);
}

}  // namespace
}  // namespace tavrel
