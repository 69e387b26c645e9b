// Against the real components: the Secret Service (gnome-keyring in a private session bus) and
// real HTTP over loopback sockets.
#include <arpa/inet.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "notification_server.h"
#include "shell/credential_store.h"
#include "shell/desktop_services.h"
#include "shell/gobject_ptr.h"
#include "shell/loopback_listener.h"

namespace tavrel {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs the default main context until the condition holds; generous, for a loaded machine.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  // Iterates the default main context without blocking and sleeps 1ms between passes so it does
  // not spin. It answers false once `limit` has passed.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Turns a callback-style store call into a plain result. If the callback never comes, the EXPECT
// records a failure and a not-ok "no answer" outcome is returned, so the ASSERTs that follow fail
// instead of reading an empty optional.
SecretOutcome run(const std::function<void(DeviceSecretStore::Done)>& op) {
  std::optional<SecretOutcome> outcome;
  op([&](SecretOutcome o) { outcome = std::move(o); });
  EXPECT_TRUE(pump_until([&] { return outcome.has_value(); }));
  return outcome.value_or(SecretOutcome{false, {}, "no answer"});
}

TEST(SecretServiceStore, GetSetClearOnTheRealKeyring) {
  if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs scripts/session.sh";
  SecretServiceStore store("Tavrel-test", "vault-device-secret");
  DeviceSecretStore& process_store = device_secret_store();
  // device_secret_store must hand back the same object on every call.
  EXPECT_EQ(&process_store, &device_secret_store());  // one store for the process

  // Clearing first keeps entries left by an earlier run from affecting the empty get.
  ASSERT_TRUE(run([&](auto done) { store.clear(done); }).ok);
  SecretOutcome empty = run([&](auto done) { store.get(done); });
  ASSERT_TRUE(empty.ok) << empty.error;
  EXPECT_FALSE(empty.secret);

  ASSERT_TRUE(run([&](auto done) { store.set("first", done); }).ok);
  // The second set replaces the first, and the get below also checks that non-ASCII text
  // round-trips.
  SecretOutcome second = run([&](auto done) { store.set("second-ünï", done); });
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(run([&](auto done) { store.get(done); }).secret, "second-ünï");

  // Another account is another entry.
  SecretServiceStore other("Tavrel-test", "someone-else");
  EXPECT_FALSE(run([&](auto done) { other.get(done); }).secret);

  EXPECT_TRUE(run([&](auto done) { store.clear(done); }).ok);
  EXPECT_FALSE(run([&](auto done) { store.get(done); }).secret);
  SecretOutcome again = run([&](auto done) { store.clear(done); });
  EXPECT_TRUE(again.ok) << again.error;  // clearing nothing is fine
}

// A blocking HTTP exchange on a thread of its own, so the listener's main context keeps running.
struct Exchange {
  // Only `done` is atomic, because finish polls it while the worker runs. `received` and
  // `connected` are read only after join.
  std::thread thread;
  std::string received;
  bool connected = false;
  std::atomic<bool> done{false};
};

// The thread holds a raw pointer into the Exchange, so the unique_ptr must outlive it; finish
// joins it. A refused connection still sets done, with nothing received.
std::unique_ptr<Exchange> send_raw(int family, std::uint16_t port, std::string request) {
  auto ex = std::make_unique<Exchange>();
  ex->thread = std::thread([ex = ex.get(), family, port, request] {
    int fd = socket(family, SOCK_STREAM, 0);
    sockaddr_storage addr{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      ex->connected = true;
      (void)!write(fd, request.data(), request.size());
      // Half-closing signals the end of the request. The loop below then reads the whole answer
      // until the server closes.
      shutdown(fd, SHUT_WR);  // the request is all there is
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0)
        ex->received.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    ex->done = true;
  });
  return ex;
}

std::string finish(std::unique_ptr<Exchange> ex) {
  // The main context must keep running while waiting, because the listener answers on it; a
  // blocking join alone could stall the exchange.
  EXPECT_TRUE(pump_until([&] { return ex->done.load(); }));
  ex->thread.join();
  return ex->received;
}

bool ipv6_loopback() {
  // Binding ::1 with port 0 shows whether IPv6 loopback is usable here, without holding any port.
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

TEST(LoopbackListeners, AnswersThePageAndReportsTheAddress) {
  std::vector<std::pair<std::string, json>> events;
  LoopbackListeners listeners(
      [&](const std::string& e, const json& p) { events.emplace_back(e, p); });
  const std::string page = "<!doctype html><title>Tavrel 로그인</title><h2>로그인되었습니다</h2>";
  auto started = listeners.start(page);
  ASSERT_TRUE(std::holds_alternative<std::uint16_t>(started)) << std::get<std::string>(started);
  const std::uint16_t port = std::get<std::uint16_t>(started);
  const std::string host = "localhost:" + std::to_string(port);

  std::string ok = finish(
      send_raw(AF_INET, port, "GET /?code=abc&state=s%20t HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\n")) << ok;
  EXPECT_NE(ok.find("text/html; charset=utf-8"), std::string::npos);
  EXPECT_TRUE(ok.ends_with("\r\n\r\n" + page));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "oauth://url");
  const std::string bound = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(events[0].second, bound + "/?code=abc&state=s%20t");

  // Neither an absolute target nor the Host header chooses the reported address.
  finish(send_raw(AF_INET, port,
                  "GET http://evil.example/cb?code=2 HTTP/1.1\r\nHost: evil.example\r\n\r\n"));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].second, bound + "/cb?code=2");
  // Dropping this event lets the bad-request event below take index 1.
  events.pop_back();

  // Bytes that are not HTTP get a 400 answer, and an invalid-url event whose payload is a string.
  std::string bad = finish(send_raw(AF_INET, port, "\x16\x03\x01 not http at all\r\n\r\n"));
  EXPECT_TRUE(bad.starts_with("HTTP/1.1 400")) << bad;
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, "oauth://invalid-url");
  EXPECT_TRUE(events[1].second.is_string());

  // A client that hangs up half-way is an unreadable request too.
  finish(send_raw(AF_INET, port, "GET /?code=x HTTP/1.1\r\nHost: loc"));
  // The event for a half-sent request may come only after the client is done, so this pumps until
  // it arrives.
  ASSERT_TRUE(pump_until([&] { return events.size() == 3; }));
  EXPECT_EQ(events[2].first, "oauth://invalid-url");

  // IPv6 is checked only where ::1 can be bound; the listener is expected on the same port for
  // both families.
  if (ipv6_loopback()) {
    finish(send_raw(AF_INET6, port,
                    "GET /six HTTP/1.1\r\nHost: [::1]:" + std::to_string(port) + "\r\n\r\n"));
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[3].second, "http://[::1]:" + std::to_string(port) + "/six");
  }

  // Listeners are independent; cancel frees the port and stops the events.
  auto second = listeners.start("two");
  ASSERT_TRUE(std::holds_alternative<std::uint16_t>(second));
  EXPECT_NE(std::get<std::uint16_t>(second), port);
  // cancel answers true once and false for a port that is no longer listening.
  EXPECT_TRUE(listeners.cancel(port));
  EXPECT_FALSE(listeners.cancel(port));
  const std::size_t before = events.size();
  // With the port closed, the connect is refused, finish returns an empty answer and no event
  // follows.
  auto refused = send_raw(AF_INET, port, "GET / HTTP/1.1\r\n\r\n");
  finish(std::move(refused));
  EXPECT_EQ(events.size(), before);

  // Binding the cancelled port again proves the listener released it.
  shell::GObjectPtr<GSocketListener> again(g_socket_listener_new());
  shell::GObjectPtr<GInetAddress> lo(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
  shell::GObjectPtr<GSocketAddress> addr(g_inet_socket_address_new(lo.get(), port));
  EXPECT_TRUE(g_socket_listener_add_address(again.get(), addr.get(), G_SOCKET_TYPE_STREAM,
                                            G_SOCKET_PROTOCOL_TCP, nullptr, nullptr, nullptr))
      << "the cancelled listener still holds its port";
  g_socket_listener_close(again.get());
}

TEST(LoopbackListeners, IsNotReachableFromOtherAddresses) {
  // Any address of this machine that is not loopback must not reach the listener.
  std::optional<in_addr> outside;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    // Takes the first IPv4 address on a non-loopback interface; without one the test is skipped.
    for (ifaddrs* it = list; it; it = it->ifa_next) {
      if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || (it->ifa_flags & IFF_LOOPBACK))
        continue;
      outside = reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr;
      break;
    }
    freeifaddrs(list);
  }
  if (!outside) GTEST_SKIP() << "no address besides loopback";
  LoopbackListeners listeners([](const std::string&, const json&) {});
  auto started = listeners.start("x");
  ASSERT_TRUE(std::holds_alternative<std::uint16_t>(started));
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::get<std::uint16_t>(started));
  a.sin_addr = *outside;
  // The connect is expected to fail, because the listener accepts on loopback only.
  EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(fd);
}

TEST(DesktopNotification, ReachesTheSessionsNotificationServer) {
  if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs scripts/session.sh";
  NotificationServer server;
  // Notifications are sent only after the test server owns its bus name, so none can be lost.
  ASSERT_TRUE(pump_until([&] { return server.owned(); }));
  // An empty string is what the test expects for success. server.shown() records each notification
  // as app|summary|body, so an empty body leaves a trailing "|".
  EXPECT_EQ(show_desktop_notification("회의", "10시 회의실"), "");
  EXPECT_EQ(show_desktop_notification("제목만", ""), "");
  EXPECT_EQ(server.shown(),
            (std::vector<std::string>{"Tavrel|회의|10시 회의실", "Tavrel|제목만|"}));
}

}  // namespace
}  // namespace tavrel
