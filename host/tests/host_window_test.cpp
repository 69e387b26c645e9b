// The real host in real windows: run inside the private session (Xvfb, session bus), driven with
// xdotool, with Debian's trayer as the XEmbed notification area.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "host_home.h"
#include "process.h"
#include "shell/unique_fd.h"
#include "temp_dir.h"
#include "x11_client.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Env;
using testing::HostHome;
using testing::Process;
using testing::run_command;
using testing::TempDir;
using testing::wait_until;

// Generous: the machine may be loaded, and a first web process start is slow.
constexpr auto kStart = 90s;
// Upper bound for one visible reaction, such as a window mapping, hiding, taking focus or a
// process exiting; kStart covers a whole host start.
constexpr auto kReact = 30s;

// The defaulted == lets tests compare a whole geometry at once and lets wait_until poll until it
// matches.
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};

// Printed as WIDTHxHEIGHT+X+Y, so {150, 120, 900, 700} prints as 900x700+150+120.
std::ostream& operator<<(std::ostream& out, const Geometry& g) {
  return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

// The host's main window, when it is mapped.
std::optional<unsigned long> visible_main_window() {
  // The anchored pattern matches a title of exactly "Tavrel", and --onlyvisible limits the search
  // to mapped windows, so a hidden main window yields nothing. Only the first id printed is used;
  // empty output gives nullopt.
  auto found = run_command({"xdotool", "search", "--onlyvisible", "--name", "^Tavrel$"});
  std::istringstream ids(found.out);
  unsigned long id = 0;
  if (ids >> id) return id;
  return std::nullopt;
}

std::optional<Geometry> geometry_of(unsigned long window) {
  // --shell prints KEY=value lines. A non-zero exit, as for a window that no longer exists, gives
  // nullopt.
  auto result = run_command({"xdotool", "getwindowgeometry", "--shell", std::to_string(window)});
  if (result.code != 0) return std::nullopt;
  Geometry g;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    auto eq = line.find('=');
    // Lines without '=' are skipped, and keys other than X, Y, WIDTH and HEIGHT are ignored. A
    // missing key leaves its field at 0, and atoi gives 0 for text that is not a number.
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") g.x = value;
    if (key == "Y") g.y = value;
    if (key == "WIDTH") g.width = value;
    if (key == "HEIGHT") g.height = value;
  }
  return g;
}

json read_json(const std::filesystem::path& file) {
  std::ifstream in(file);
  // With exceptions off, a missing or malformed file yields a discarded value instead of throwing.
  // contains("main") on it is false, so wait_until can keep polling until the file is written.
  return json::parse(in, nullptr, false);
}

// A loopback HTTP server standing in for the backend: answers "pong" with CORS and keeps the
// Origin header it was sent.
class PingServer {
 public:
  // A zeroed address has port 0, so the kernel picks a free port. getsockname then reads that port
  // back for url().
  PingServer() {
    listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(listen_.get(), 8);
    socklen_t len = sizeof(addr);
    ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts only after port_ is set, and it runs serve until the destructor sets
    // stop_.
    thread_ = std::thread([this] { serve(); });
  }
  ~PingServer() {
    // serve sees stop_ within one 100 ms poll timeout, so join returns without needing a
    // connection to arrive.
    stop_ = true;
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ping"; }
  // Locked because serve writes origin_ on its own thread. It stays empty until a request carrying
  // an Origin header arrives.
  std::string origin() {
    std::lock_guard lock(mutex_);
    return origin_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listen_.get(), POLLIN, 0};
      // The 100 ms timeout bounds how long stop_ goes unchecked. Timeouts and errors just loop
      // back.
      if (::poll(&p, 1, 100) <= 0) continue;
      shell::UniqueFd client(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      std::string request;
      char buffer[2048];
      // Reads until the blank line that ends the headers, or until the peer closes or fails. A
      // request body is not waited for.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(client.get(), buffer, sizeof(buffer));
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      std::istringstream lines(request);
      std::string line;
      while (std::getline(lines, line)) {
        if (line.rfind("Origin: ", 0) == 0) {
          std::lock_guard lock(mutex_);
          origin_ = line.substr(8, line.find('\r') - 8);
        }
      }
      // Every request gets the same reply. The wildcard CORS header lets the page's fetch read the
      // body, Content-Length 4 matches "pong", and Connection: close matches the single reply per
      // client.
      const std::string answer =
          "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain\r\n"
          "Content-Length: 4\r\nConnection: close\r\n\r\npong";
      // A short or failed write is not retried.
      [[maybe_unused]] auto written = ::write(client.get(), answer.data(), answer.size());
    }
  }

  shell::UniqueFd listen_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::string origin_;
};

class HostWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Window searches match titles across the whole display. Requiring no visible Tavrel window up
    // front keeps them from finding another host's window.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run inside scripts/session.sh";
    ASSERT_FALSE(visible_main_window()) << "another Tavrel window is on the display";
  }

  // A host with this test's own user folders, so instances of other tests never meet it.
  std::unique_ptr<Process> start(std::vector<std::string> args = {},
                                 json page_env = json::object()) {
    // The probe host binary becomes argv[0], followed by the caller's arguments.
    args.insert(args.begin(), TAVREL_PROBE_HOST);
    Env env = home_.env();
    // The page settings travel as JSON text, so the default empty object arrives as "{}".
    env["TAVREL_TEST_PAGE_ENV"] = page_env.dump();
    return std::make_unique<Process>(args, env);
  }

  std::filesystem::path state_file() const {
    // The file lies inside this test's private config folder, so each test starts with no saved
    // geometry.
    return home_.path() / "config" / "kr.brinsek.tavrel" / ".window-state.json";
  }

  static std::optional<unsigned long> wait_visible() {
    std::optional<unsigned long> id;
    // The assignment inside the predicate keeps the last id found. If kReact runs out, the last
    // search found nothing, so the result is nullopt.
    wait_until([&] { return (id = visible_main_window()).has_value(); }, kReact);
    return id;
  }
  static bool wait_hidden() {
    return wait_until([] { return !visible_main_window(); }, kReact);
  }

  HostHome home_;
};

TEST_F(HostWindow, ShowsTheAppOriginWithWorkingStorageCryptoAndFetchKeptAcrossRestarts) {
  PingServer backend;
  {
    // Scoped so the first host is terminated before a second one starts on the same user folders.
    auto host = start({}, {{"token", "first run"}, {"fetchUrl", backend.url()}});
    // The report is parsed as JSON directly, so wait_line hands back the line's text after the
    // "page-report " prefix.
    auto report = host->wait_line("page-report ", kStart);
    ASSERT_TRUE(report) << "no report from the page";
    json page = json::parse(*report);
    EXPECT_EQ(page["origin"], "tavrel://app");
    EXPECT_EQ(page["href"], "tavrel://app/index.html");
    EXPECT_EQ(page["secure"], true);
    EXPECT_FALSE(page.contains("storageError")) << page.dump();
    EXPECT_EQ(page["stored"], (json{{"local", "first run"}, {"indexed", "first run"}}));
    EXPECT_FALSE(page.contains("cryptoError")) << page.dump();
    EXPECT_EQ(page["crypto"]["digest"],
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(page["crypto"]["roundTrip"], true);
    EXPECT_EQ(page["crypto"]["pbkdf2Bytes"], 32);
    EXPECT_EQ(page["fetched"], "pong") << page.dump();
    // The fetch must have sent the page's own origin in its Origin header.
    EXPECT_EQ(backend.origin(), "tavrel://app");

    // Shown at its configured size, centred on the 1920×1080 screen.
    auto window = wait_visible();
    ASSERT_TRUE(window);
    // Centred on the screen: (1920 − 1240) / 2 = 340 and (1080 − 820) / 2 = 130.
    EXPECT_EQ(geometry_of(*window), (Geometry{340, 130, 1240, 820}));
    EXPECT_EQ(host->terminate(kReact), 0);
  }
  // This run's token differs from the first run's. "previous" must still hold the first run's
  // values in both local and indexed storage, which shows that both kept their data in this home
  // across the restart.
  auto host = start({}, {{"token", "second run"}});
  auto report = host->wait_line("page-report ", kStart);
  ASSERT_TRUE(report);
  json page = json::parse(*report);
  EXPECT_EQ(page["previous"], (json{{"local", "first run"}, {"indexed", "first run"}}));
}

TEST_F(HostWindow, CloseHidesToTheTrayAndARestartRestoresTheGeometry) {
  // This differs from the centred default of 1240×820 at 340,130, so a restored geometry cannot be
  // mistaken for the default.
  const Geometry moved{150, 120, 900, 700};
  {
    auto host = start();
    auto window = wait_visible();
    ASSERT_TRUE(window);
    run_command({"xdotool", "windowsize", std::to_string(*window), "900", "700"});
    run_command({"xdotool", "windowmove", std::to_string(*window), "150", "120"});
    // Resizing and moving take effect asynchronously, so the geometry is polled rather than read
    // once.
    ASSERT_TRUE(wait_until([&] { return geometry_of(*window) == moved; }, kReact))
        << *geometry_of(*window);

    ASSERT_TRUE(testing::send_close_request(*window));
    ASSERT_TRUE(wait_hidden());
    EXPECT_TRUE(host->running());
    // Saved at the close, not only at exit.
    ASSERT_TRUE(wait_until([&] { return read_json(state_file()).contains("main"); }, kReact));
    // The saved record carries the moved position and size plus a maximized flag, which is false
    // here.
    EXPECT_EQ(
        read_json(state_file())["main"],
        (json{{"x", 150}, {"y", 120}, {"width", 900}, {"height", 700}, {"maximized", false}}));
    EXPECT_EQ(host->terminate(kReact), 0);
  }
  auto host = start();
  auto window = wait_visible();
  ASSERT_TRUE(window);
  // The restarted host must come back at 900×700 at 150,120 instead of the centred default.
  EXPECT_TRUE(wait_until([&] { return geometry_of(*window) == moved; }, kReact))
      << *geometry_of(*window);
}

TEST_F(HostWindow, ASecondLaunchEndsWithZeroAndBringsTheFirstForward) {
  auto first = start({"--minimized"});
  // With --minimized no window is mapped, so readiness is taken from the host's "load-finished
  // main" line.
  ASSERT_TRUE(first->wait_line("load-finished main", kStart));
  EXPECT_FALSE(visible_main_window()) << "started with --minimized";

  auto second = start({"--minimized"});
  EXPECT_EQ(second->wait_exit(kReact), 0);
  // Any output at all from the second launch counts as a failure.
  EXPECT_TRUE(second->lines().empty()) << "the second launch built a window";

  auto window = wait_visible();
  ASSERT_TRUE(window);
  EXPECT_TRUE(wait_until(
      [&] {
        // The focused window id is printed in decimal. strtoul turns it into a number to compare
        // with main's id, and unparsable output gives 0.
        auto focus = run_command({"xdotool", "getwindowfocus"});
        return std::strtoul(focus.out.c_str(), nullptr, 10) == *window;
      },
      kReact))
      << "the first instance's window did not take the focus";
  EXPECT_TRUE(first->running());
}

// Connections to the running instance's socket that say nothing and stay open.
std::vector<shell::UniqueFd> silent_connections(const std::filesystem::path& socket_path,
                                                int count) {
  std::vector<shell::UniqueFd> silent;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy leaves room for a terminator, which the zeroed address supplies.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  for (int i = 0; i < count; ++i) {
    shell::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Connecting stops at the first failure, so fewer than count descriptors may come back; the
    // caller checks the size.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) break;
    silent.push_back(std::move(fd));
  }
  return silent;
}

TEST_F(HostWindow, ASecondLaunchGetsThroughAFloodOfSilentConnections) {
  auto first = start({"--minimized"});
  ASSERT_TRUE(first->wait_line("load-finished main", kStart));
  const auto instance_dir = home_.path() / "run" / "kr.brinsek.tavrel";
  // 300 connections that never write, kept open for the rest of the test by holding them in
  // silent.
  const auto silent = silent_connections(instance_dir / "instance.sock", 300);
  ASSERT_EQ(silent.size(), 300u);

  auto second = start({"--minimized"});
  EXPECT_EQ(second->wait_exit(kReact), 0);
  EXPECT_TRUE(second->lines().empty()) << "the second launch said: " << second->lines().front();
  EXPECT_TRUE(wait_visible()) << "the running instance never brought its window forward";
}

TEST_F(HostWindow, ASecondLaunchThatCannotReachTheRunningInstanceSaysSo) {
  // Something holds the instance's lock and answers nothing.
  const auto instance_dir = home_.path() / "run" / "kr.brinsek.tavrel";
  std::filesystem::create_directories(instance_dir);
  // The exclusive, non-blocking lock is taken before the host starts, so the host finds an
  // instance already running. No socket exists to answer it.
  shell::UniqueFd lock(
      ::open((instance_dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);

  Process launch({TAVREL_PROBE_HOST}, home_.env(), true);
  // The launch still exits 0 even though it reaches nothing, and it writes exactly one line.
  EXPECT_EQ(launch.wait_exit(kStart), 0);
  EXPECT_EQ(launch.lines(),
            std::vector<std::string>{"Tavrel 를 열지 못했습니다: 이미 실행 중인 Tavrel 가 응답하지 "
                                     "않습니다. 잠시 뒤 다시 실행해 주세요."});
  EXPECT_FALSE(visible_main_window());
}

TEST(HostStart, ABuildFailureWritesItsTextAndAborts) {
  TempDir home;
  std::filesystem::create_directories(home.path() / "run");
  // owner_all on the run folder, as HostHome sets it, so the display is the only thing missing.
  std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
  // No display: the toolkit cannot start, after the single-instance check has let it through.
  auto result = run_command({"sh", "-c", std::string(TAVREL_PROBE_HOST) + " 2>&1"},
                            {{"XDG_RUNTIME_DIR", (home.path() / "run").string()},
                             {"DISPLAY", ""},
                             {"WAYLAND_DISPLAY", ""}});
  // The message is found in merged stderr, and the exit code must be non-zero.
  EXPECT_NE(result.out.find("Tavrel 를 시작하지 못했습니다: cannot open the display"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.code, 0);
}

// The notification area, shared by the tray tests.
class HostTray : public HostWindow {
 protected:
  static void SetUpTestSuite() {
    // Without a display nothing is started. SetUp then skips in HostWindow::SetUp before tray_ is
    // checked.
    if (!std::getenv("DISPLAY")) return;
    tray_ = std::make_unique<Process>(
        std::vector<std::string>{"trayer", "--edge", "top", "--align", "left", "--widthtype",
                                 "request", "--heighttype", "pixel", "--height", "32",
                                 "--SetDockType", "false", "--SetPartialStrut", "false",
                                 "--transparent", "false", "--expand", "false"},
        Env{});
  }
  static void TearDownTestSuite() { tray_.reset(); }

  void SetUp() override {
    HostWindow::SetUp();
    // Checked before tray_, which was never created when there is no display.
    if (IsSkipped()) return;
    ASSERT_TRUE(tray_ && tray_->running()) << "trayer did not start";
  }

  // Where to click: the middle of the panel, which holds only our icon.
  static std::optional<std::pair<int, int>> icon_position() {
    // Of trayer's visible windows, the first at least 32 pixels wide is taken as the panel, and
    // its centre is the click point. A panel 64×32 at 0,0 gives 32,16.
    auto found = run_command({"xdotool", "search", "--onlyvisible", "--class", "trayer"});
    std::istringstream ids(found.out);
    unsigned long id = 0;
    while (ids >> id) {
      auto g = geometry_of(id);
      if (g && g->width >= 32) return std::pair{g->x + g->width / 2, g->y + g->height / 2};
    }
    return std::nullopt;
  }

  // xdotool numbers the buttons X-style: 1 is left and 3 is right.
  static void click(int button) {
    auto at = icon_position();
    ASSERT_TRUE(at);
    run_command({"xdotool", "mousemove", std::to_string(at->first), std::to_string(at->second),
                 "click", std::to_string(button)});
  }

  // One trayer serves the whole suite, and inline static needs no out-of-class definition.
  static inline std::unique_ptr<Process> tray_;
};

TEST_F(HostTray, LeftClickShowsCloseHidesAndQuitFromTheRightClickMenuEndsWithZero) {
  auto host = start({"--minimized"});
  ASSERT_TRUE(host->wait_line("load-finished main", kStart));
  // The icon reaches the notification area some time after the page has loaded, so its appearance
  // is polled.
  ASSERT_TRUE(wait_until([] { return icon_position().has_value(); }, kReact))
      << "the icon never appeared in the notification area";
  EXPECT_FALSE(visible_main_window());

  click(1);
  auto window = wait_visible();
  ASSERT_TRUE(window) << "a left click did not show the window";

  ASSERT_TRUE(testing::send_close_request(*window));
  ASSERT_TRUE(wait_hidden());
  EXPECT_TRUE(host->running());

  // The menu opens on the right button; its second item is "종료". On a slow machine the keys
  // may come before the menu is up, so the choice is tried again after closing whatever opened.
  std::optional<int> code;
  // Up to five tries. Each one right-clicks, waits a second, sends Down, Down, Return, and then
  // allows 10 s for the host to exit. Escape closes anything left open before the next try.
  for (int attempt = 0; attempt < 5 && !code; ++attempt) {
    click(3);
    run_command({"xdotool", "sleep", "1", "key", "Down", "Down", "Return"});
    code = host->wait_exit(10s);
    if (!code) run_command({"xdotool", "key", "Escape"});
  }
  EXPECT_EQ(code, 0);
  // After quitting, the state file must hold "main", so quitting also saves the geometry.
  EXPECT_TRUE(read_json(state_file()).contains("main")) << "no geometry saved at exit";
}

}  // namespace
}  // namespace tavrel
