// The shell's services that need no display: window-state file, start at login, single instance.
// Also the configuration's constants that other code relies on.

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "fake_shell.h"
#include "lib/host_config.h"
#include "shell/autostart.h"
#include "shell/downloads.h"
#include "shell/single_instance.h"
#include "shell/window_state.h"
#include "temp_dir.h"

namespace tavrel {
namespace {

using shell::WindowGeometry;
using testing::TempDir;
using namespace std::chrono_literals;

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_text(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

TEST(WindowStateFile, RoundTripsEveryLabel) {
  TempDir dir;
  auto file = dir.path() / "kr.brinsek.tavrel" / ".window-state.json";
  shell::WindowStates states{{"main", {10, -20, 1240, 820, false}},
                             {"login", {0, 0, 480, 640, true}}};
  ASSERT_TRUE(shell::save_window_states(file, states));
  EXPECT_EQ(shell::load_window_states(file), states);
}

TEST(WindowStateFile, CorruptOrOddContentGivesDefaultsAndIsRewritten) {
  const std::string corrupt[] = {"",
                                 "{",
                                 "[]",
                                 "null",
                                 "\xff\xfe",
                                 R"({"main": 5})",
                                 R"({"main": {"width": 0, "height": 10, "x": 0, "y": 0}})",
                                 R"({"main": {"width": "800", "height": 600, "x": 0, "y": 0}})",
                                 R"({"main": {"width": 1e9, "height": 600, "x": 0, "y": 0}})"};
  for (const auto& text : corrupt) {
    EXPECT_TRUE(shell::parse_window_states(text).empty()) << text;
  }
  // One unreadable window does not cost the others.
  auto states = shell::parse_window_states(
      R"({"main": {"width": 800, "height": 600, "x": 5, "y": 6}, "login": "x"})");
  EXPECT_EQ(states, (shell::WindowStates{{"main", {5, 6, 800, 600, false}}}));

  TempDir dir;
  auto file = dir.path() / ".window-state.json";
  write_text(file, "{ not json");
  auto loaded = shell::load_window_states(file);
  EXPECT_TRUE(loaded.empty());
  loaded["main"] = {1, 2, 300, 400, false};
  ASSERT_TRUE(shell::save_window_states(file, loaded));
  EXPECT_EQ(shell::load_window_states(file), loaded);
}

TEST(WindowStateFile, PositionMustStayReachableOnAScreen) {
  const std::vector<shell::ScreenRect> screens{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  struct Case {
    WindowGeometry g;
    bool ok;
  };
  const Case cases[] = {
      {{100, 100, 1240, 820}, true},
      {{2000, 50, 800, 600}, true},     // on the second screen
      {{1800, 50, 800, 600}, true},     // across both
      {{-5000, 100, 800, 600}, false},  // a monitor that is gone
      {{100, -40, 800, 600}, false},    // title bar above the screen
      {{100, 1070, 800, 600}, false},   // top edge at the bottom border
      {{1900, 1050, 800, 600}, false},
      {{-760, 100, 800, 600}, false},  // only 40 pixels left on screen
      {{3150, 100, 800, 600}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::position_on_screen(c.g, screens), c.ok) << c.g.x << "," << c.g.y;
  }
  EXPECT_FALSE(shell::position_on_screen({0, 0, 100, 100}, {}));
}

TEST(Autostart, EnableQueryDisable) {
  TempDir dir;
  auto entry = dir.path() / "autostart" / "kr.brinsek.tavrel.desktop";
  shell::Autostart autostart(entry, "Tavrel", "/opt/my apps/tavrel", {"--minimized"});
  EXPECT_FALSE(autostart.is_enabled());
  ASSERT_TRUE(autostart.enable().ok());
  EXPECT_TRUE(autostart.is_enabled());
  const auto text = read_text(entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/my apps/tavrel\" \"--minimized\"\n"), std::string::npos);
  ASSERT_TRUE(autostart.enable().ok());  // idempotent
  ASSERT_TRUE(autostart.disable().ok());
  EXPECT_FALSE(autostart.is_enabled());
  EXPECT_TRUE(autostart.disable().ok());  // already off

  write_text(entry, "[Desktop Entry]\nExec=x\nHidden=true\n");
  EXPECT_FALSE(autostart.is_enabled());  // the desktop's way of turning it off
}

// Start at login counts as on only when the entry starts this program: the entry's name is shared
// by every copy of the program (a build tree's, an installed one), so another copy's entry is
// that copy's start at login, which this one neither shows as its own nor removes.
TEST(Autostart, OnOnlyWhenTheEntryStartsThisProgram) {
  TempDir config;  // a throw-away XDG config folder
  const auto program = config.path() / "my apps" / "tavrel";
  write_text(program, "");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  std::filesystem::create_symlink(program, config.path() / "link");
  const auto entry = config.path() / "autostart" / "kr.brinsek.tavrel.desktop";
  shell::Autostart autostart(entry, "Tavrel", program.string(), {"--minimized"});
  ASSERT_TRUE(autostart.enable().ok());
  const std::string own = read_text(entry);
  const std::string dir = (config.path() / "my apps").string();
  const auto with_exec = [](const std::string& exec) {
    return "[Desktop Entry]\nType=Application\nName=Tavrel\nExec=" + exec + "\n";
  };
  const char* const path_before = std::getenv("PATH");
  const std::string old_path = path_before ? path_before : "";
  ::setenv("PATH", (dir + ":" + old_path).c_str(), 1);
  const struct {
    const char* what;
    std::string text;
    bool on;
  } cases[] = {
      {"this program's own entry", own, true},
      {"another copy of the program",
       with_exec(R"("/home/u/tavrel/build/host/tavrel" "--minimized")"), false},
      {"a program whose path begins like this one's",
       with_exec("\"" + program.string() + "-old\" \"--minimized\""), false},
      {"a link to this program", with_exec("\"" + (config.path() / "link").string() + "\""), true},
      {"its name, found in PATH", with_exec("tavrel --minimized"), true},
      {"the space written as an escape of the file",
       with_exec("\"" + (config.path() / "my\\sapps" / "tavrel").string() + "\""), true},
      {"spaces around the equals sign",
       "[Desktop Entry]\nExec = \"" + program.string() + "\" \"--minimized\"\n", true},
      {"this program only in another group",
       "[Desktop Entry]\nName=Tavrel\nExec=true\n[Desktop Action open]\nExec=\"" +
           program.string() + "\"\n",
       false},
      {"no Exec at all", "[Desktop Entry]\nName=Tavrel\n", false},
      {"turned off by the desktop", own + "Hidden=true\n", false},
      {"turned off by GNOME", own + "X-GNOME-Autostart-enabled=false\n", false},
      {"an Exec that does not parse", with_exec("\"" + program.string()), false},
  };
  for (const auto& c : cases) {
    write_text(entry, c.text);
    EXPECT_EQ(autostart.is_enabled(), c.on) << c.what;
  }
  ::setenv("PATH", old_path.c_str(), 1);

  // Turning it off leaves another copy's entry as it was; turning it on writes this program's own.
  const std::string other = with_exec(R"("/home/u/tavrel/build/host/tavrel" "--minimized")");
  write_text(entry, other);
  ASSERT_TRUE(autostart.disable().ok());
  EXPECT_EQ(read_text(entry), other);
  ASSERT_TRUE(autostart.enable().ok());
  EXPECT_EQ(read_text(entry), own);
  EXPECT_TRUE(autostart.is_enabled());
  ASSERT_TRUE(autostart.disable().ok());
  EXPECT_FALSE(std::filesystem::exists(entry));

  // What the program writes for a path full of characters the quoting guards, it reads back.
  shell::Autostart odd(entry, "Tavrel", "/opt/a\"b$c`d\\e 50%done/tavrel", {"--minimized"});
  ASSERT_TRUE(odd.enable().ok());
  EXPECT_TRUE(odd.is_enabled());
  EXPECT_FALSE(autostart.is_enabled());
}

TEST(Autostart, ExecLineQuotesWhatTheShellWouldExpand) {
  shell::Autostart autostart("/x", "Tavrel", "/a\"b$c`d\\e", {"--minimized"});
  // Quoted for Exec, then every backslash doubled as in any string value of the file.
  EXPECT_EQ(autostart.exec_line(), R"("/a\\"b\\$c\\`d\\\\e" "--minimized")");
  // A percent sign would start a field code ("%d" is dropped by launchers).
  shell::Autostart percent("/x", "Tavrel", "/opt/50%done/tavrel", {"--minimized"});
  EXPECT_EQ(percent.exec_line(), R"("/opt/50%%done/tavrel" "--minimized")");
}

std::filesystem::perms mode_of(const std::filesystem::path& path) {
  return std::filesystem::status(path).permissions() & std::filesystem::perms::all;
}

TEST(Downloads, DeliveredForTheOwnerAloneUnderAFreeNameWithoutReplacingAFile) {
  using std::filesystem::perms;
  TempDir dir;
  const auto folder = dir.path() / "받은 파일";  // named by the desktop, not there yet
  const ::mode_t old_mask = ::umask(022);        // the usual one: new files readable by all
  const auto save = [&](const std::string& suggested, const std::string& text) {
    const auto staging = shell::make_staging_folder(folder);
    EXPECT_FALSE(staging.empty());
    EXPECT_EQ(staging.parent_path(), folder);
    EXPECT_EQ(mode_of(staging), perms::owner_all) << "others could watch the file being written";
    write_text(staging / "file", text);
    const auto saved = shell::deliver_download(staging / "file", folder, suggested);
    std::filesystem::remove(staging);
    return saved;
  };
  const auto first = save("tavrel-recovery-key.txt", "first");
  EXPECT_EQ(mode_of(folder), perms::owner_all);
  const auto second = save("tavrel-recovery-key.txt", "second");
  const auto escaping = save("../../escape.sh", "third");
  const auto unnamed = save("", "fourth");
  ::umask(old_mask);

  EXPECT_EQ(first, folder / "tavrel-recovery-key.txt");
  EXPECT_EQ(second, folder / "tavrel-recovery-key (2).txt");
  EXPECT_EQ(escaping, folder / ".._.._escape.sh");
  EXPECT_EQ(unnamed, folder / "download");
  const std::vector<std::pair<std::filesystem::path, std::string>> files{
      {first, "first"}, {second, "second"}, {escaping, "third"}, {unnamed, "fourth"}};
  for (const auto& [path, text] : files) {
    EXPECT_EQ(read_text(path), text) << path;
    EXPECT_EQ(mode_of(path), perms::owner_read | perms::owner_write) << path;
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, files.size()) << "a staging folder or a file was left behind";
}

// Runs the default main context, as the running instance's event loop, until `done` holds or a
// generous time has passed.
template <class F>
bool pump_until(F done, std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// A second launch on a thread of its own (it waits for the running instance, whose event loop
// the test's own thread runs). `unreachable` counts its reports that it could not reach it.
struct Launch {
  Launch(const std::filesystem::path& dir, std::vector<std::string> args)
      : app(std::move(args)), instance(dir, nullptr, [this] { ++unreachable; }) {
    result = std::async(std::launch::async, [this] { return instance.start(app); });
  }
  bool ended() { return result.wait_for(0s) == std::future_status::ready; }

  testing::FakeApp app;
  shell::SingleInstance instance;
  std::atomic<int> unreachable{0};
  std::future<std::optional<int>> result;
};

shell::UniqueFd connect_to(const std::filesystem::path& socket_path) {
  shell::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) fd.reset();
  return fd;
}

TEST(SingleInstance, ASecondLaunchIsAcknowledgedAndEnds) {
  TempDir dir;
  std::vector<std::string> seen;
  testing::FakeApp first_app({"tavrel"});
  shell::SingleInstance first(
      dir.path(), [&](shell::AppHandle&, const auto& args, const auto&) { seen = args; });
  ASSERT_EQ(first.start(first_app), std::nullopt);

  Launch second(dir.path(), {"tavrel", "--minimized"});
  ASSERT_TRUE(pump_until([&] { return second.ended(); }));
  EXPECT_EQ(second.result.get(), 0);
  EXPECT_EQ(second.unreachable, 0);
  // Acknowledged on receipt; the callback runs on a later turn of the main loop.
  EXPECT_TRUE(pump_until([&] { return !seen.empty(); }));
  EXPECT_EQ(seen, (std::vector<std::string>{"tavrel", "--minimized"}));
}

TEST(SingleInstance, ATricklingOrFloodingPeerNeverHoldsUpTheNextLaunch) {
  TempDir dir;
  std::vector<std::vector<std::string>> seen;
  testing::FakeApp first_app({"tavrel"});
  shell::SingleInstance first(
      dir.path(), [&](shell::AppHandle&, const auto& args, const auto&) { seen.push_back(args); });
  ASSERT_EQ(first.start(first_app), std::nullopt);
  const auto socket_path = dir.path() / "instance.sock";

  // More than any launch says, all at once, then the end of it: never taken for a launch.
  {
    shell::UniqueFd flood = connect_to(socket_path);
    ASSERT_TRUE(flood);
    const std::string bytes(64 * 1024, 'y');
    ASSERT_EQ(::send(flood.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // One byte at a time, until the instance hangs up.
  std::atomic<bool> connected{false};
  std::atomic<bool> trickling{true};
  std::atomic<bool> dropped{false};
  std::thread trickler([&] {
    shell::UniqueFd fd = connect_to(socket_path);
    connected = true;
    for (int i = 0; fd && i < 600; ++i) {
      if (::send(fd.get(), "x", 1, MSG_NOSIGNAL) != 1) {
        dropped = true;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    trickling = false;
  });
  while (!connected) std::this_thread::sleep_for(1ms);

  Launch second(dir.path(), {"tavrel", "--minimized"});
  ASSERT_TRUE(pump_until([&] { return !seen.empty(); }));
  EXPECT_TRUE(trickling) << "the launch was read only after the trickling peer was done";
  ASSERT_TRUE(pump_until([&] { return second.ended(); }));
  EXPECT_EQ(second.result.get(), 0);
  EXPECT_EQ(second.unreachable, 0);
  EXPECT_TRUE(pump_until([&] { return !trickling.load(); }));
  trickler.join();
  EXPECT_TRUE(dropped) << "the trickling peer was never hung up on";
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"tavrel", "--minimized"}}));
}

TEST(SingleInstance, ALaunchGetsThroughAFloodOfIdleConnections) {
  // Connections that say nothing, or one byte, and stay open: far more than are read at once.
  for (const std::string said : {"", "x"}) {
    SCOPED_TRACE("each connection says \"" + said + "\"");
    TempDir dir;
    std::vector<std::vector<std::string>> seen;
    testing::FakeApp first_app({"tavrel"});
    shell::SingleInstance first(dir.path(), [&](shell::AppHandle&, const auto& args, const auto&) {
      seen.push_back(args);
    });
    ASSERT_EQ(first.start(first_app), std::nullopt);

    std::vector<shell::UniqueFd> idle;
    for (int i = 0; i < 300; ++i) {
      idle.push_back(connect_to(dir.path() / "instance.sock"));
      ASSERT_TRUE(idle.back()) << "connection " << i;
      // Refused by one the instance has dropped already to make room.
      [[maybe_unused]] auto sent =
          ::send(idle.back().get(), said.data(), said.size(), MSG_NOSIGNAL);
    }
    Launch second(dir.path(), {"tavrel"});
    ASSERT_TRUE(pump_until([&] { return second.ended(); }));
    EXPECT_EQ(second.result.get(), 0);
    EXPECT_EQ(second.unreachable, 0) << "the launch was crowded out by idle connections";
    EXPECT_TRUE(pump_until([&] { return !seen.empty(); }));
    EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"tavrel"}}));
  }
}

TEST(SingleInstance, LaunchesAreAcknowledgedWhileTheMainLoopIsBusyAndReachItOnce) {
  TempDir dir;
  std::vector<std::vector<std::string>> seen;
  testing::FakeApp first_app({"tavrel"});
  shell::SingleInstance first(
      dir.path(), [&](shell::AppHandle&, const auto& args, const auto&) { seen.push_back(args); });
  ASSERT_EQ(first.start(first_app), std::nullopt);

  // Twenty launches while the main loop takes no turn at all, as when it is busy: each is
  // acknowledged all the same, and the second programs end.
  constexpr int kLaunches = 20;
  for (int i = 0; i < kLaunches; ++i) {
    shell::UniqueFd launch = connect_to(dir.path() / "instance.sock");
    ASSERT_TRUE(launch);
    const std::string message = std::string("/home") + '\0' + "tavrel" + '\0' + std::to_string(i);
    ASSERT_EQ(::send(launch.get(), message.data(), message.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(message.size()));
    ASSERT_EQ(::shutdown(launch.get(), SHUT_WR), 0);
    pollfd answer{launch.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&answer, 1, 60'000), 1) << "launch " << i << " was never acknowledged";
    char acknowledgement = 0;
    ASSERT_EQ(::recv(launch.get(), &acknowledgement, 1, 0), 1);
    EXPECT_EQ(acknowledgement, 'A');
  }
  EXPECT_TRUE(seen.empty()) << "the callback ran off the main loop";

  // Its next turns hear of them once, with the latest.
  for (int turn = 0; turn < 20; ++turn) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(seen,
            (std::vector<std::vector<std::string>>{{"tavrel", std::to_string(kLaunches - 1)}}));
}

// A socket at `path` that takes connections, as a stand-in for an instance that answers nothing.
shell::UniqueFd listen_at(const std::filesystem::path& path) {
  shell::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener.get(), 64) != 0) {
    listener.reset();
  }
  return listener;
}

TEST(SingleInstance, StaleFilesNeverBlockAndAnUnreachableInstanceIsReported) {
  TempDir dir;
  // A crashed instance leaves both files but holds no lock.
  write_text(dir.path() / "instance.lock", "");
  write_text(dir.path() / "instance.sock", "stale");
  testing::FakeApp app;
  {
    shell::SingleInstance instance(dir.path(), nullptr);
    EXPECT_EQ(instance.start(app), std::nullopt);
  }
  // An instance that holds the lock but never answers (no socket): the launch tries for a
  // while, says so, and still ends with 0.
  std::filesystem::remove(dir.path() / "instance.sock");
  shell::UniqueFd holder(::open((dir.path() / "instance.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  Launch late(dir.path(), {"tavrel"});
  ASSERT_EQ(late.result.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(late.result.get(), 0);
  EXPECT_EQ(late.unreachable, 1);

  // One that takes every launch and hangs up without a word is no better.
  shell::UniqueFd listener = listen_at(dir.path() / "instance.sock");
  ASSERT_TRUE(listener);
  std::atomic<bool> serving{true};
  std::atomic<int> hung_up{0};
  std::thread mute([&] {
    while (serving) {
      pollfd ready{listener.get(), POLLIN, 0};
      if (::poll(&ready, 1, 50) == 1) {
        shell::UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (peer) ++hung_up;
      }
    }
  });
  Launch ignored(dir.path(), {"tavrel"});
  ASSERT_EQ(ignored.result.wait_for(120s), std::future_status::ready);
  serving = false;
  mute.join();
  EXPECT_EQ(ignored.result.get(), 0);
  EXPECT_EQ(ignored.unreachable, 1);
  EXPECT_GT(hung_up, 1) << "the launch did not try again";
}

TEST(SingleInstance, ALaunchTurnedAwayTriesAgainUntilTheInstanceTakesIt) {
  TempDir dir;
  const auto socket_path = dir.path() / "instance.sock";
  // The lock is held and whatever listens hangs up on the first launch it gets.
  shell::UniqueFd holder(
      ::open((dir.path() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  {
    shell::UniqueFd stand_in = listen_at(socket_path);
    ASSERT_TRUE(stand_in);
    Launch second(dir.path(), {"tavrel", "--minimized"});
    pollfd ready{stand_in.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 60'000), 1) << "the launch never came";
    shell::UniqueFd turned_away(::accept4(stand_in.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(turned_away);
    turned_away.reset();
    stand_in.reset();
    std::filesystem::remove(socket_path);

    // Now the real instance takes the lock and the socket.
    std::vector<std::string> seen;
    testing::FakeApp first_app({"tavrel"});
    shell::SingleInstance first(
        dir.path(), [&](shell::AppHandle&, const auto& args, const auto&) { seen = args; });
    holder.reset();
    ASSERT_EQ(first.start(first_app), std::nullopt);
    ASSERT_TRUE(pump_until([&] { return second.ended(); }));
    EXPECT_EQ(second.result.get(), 0);
    EXPECT_EQ(second.unreachable, 0);
    EXPECT_TRUE(pump_until([&] { return !seen.empty(); }));
    EXPECT_EQ(seen, (std::vector<std::string>{"tavrel", "--minimized"}));
  }
}

TEST(HostConfig, IdentityWindowAndIcon) {
  const std::pair<std::string, std::optional<Version>> versions[] = {
      {"0.1.0", Version{0, 1, 0}},  {"10.20.30", Version{10, 20, 30}}, {"0.1", std::nullopt},
      {"0.1.0-beta", std::nullopt}, {"a.b.c", std::nullopt},           {"0..1", std::nullopt},
  };
  for (const auto& [text, expected] : versions) {
    auto parsed = parse_version(text);
    ASSERT_EQ(parsed.has_value(), expected.has_value()) << text;
    if (parsed) {
      EXPECT_EQ(std::tie(parsed->major, parsed->minor, parsed->patch),
                std::tie(expected->major, expected->minor, expected->patch));
    }
  }

  auto icon = load_default_window_icon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 128);
  EXPECT_EQ(icon->height, 128);
  EXPECT_EQ(icon->rgba.size(), 128u * 128u * 4u);
  EXPECT_EQ(icon->rgba[3], 0);  // the rounded corner is transparent
}

TEST(HostConfig, MainWindowOpensTheShellDocumentOfTheFixedOrigin) {
  HostConfig config{
      .identity = {"Tavrel", "0.1.0", {0, 1, 0}, "kr.brinsek.tavrel", "tavrel", ""},
      .main_window = {.label = "main",
                      .url = "index.html",
                      .title = "Tavrel",
                      .width = 1240,
                      .height = 820,
                      .min_width = 360,
                      .min_height = 480},
      .app_scheme = "tavrel",
      .app_origin = "tavrel://app",
      .dev_url = std::nullopt,
      .assets = PackedAssets(PackedTable{}),
      .default_window_icon = std::nullopt,
      .local_cloud_port = std::nullopt,
  };
  auto shell = shell_config(config);
  ASSERT_EQ(shell.windows.size(), 1u);
  EXPECT_EQ(shell.windows[0].url, "tavrel://app/index.html");
  EXPECT_FALSE(shell.windows[0].visible);
  EXPECT_TRUE(shell.windows[0].center);
  EXPECT_TRUE(shell.allowed_origins.empty());
  EXPECT_FALSE(shell.developer_tools);

  config.dev_url = "http://localhost:5173/";
  shell = shell_config(config);
  EXPECT_EQ(shell.windows[0].url, "http://localhost:5173/");
  EXPECT_EQ(shell.allowed_origins, std::vector<std::string>{"http://localhost:5173"});
}

}  // namespace
}  // namespace tavrel
