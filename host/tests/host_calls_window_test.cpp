// The real host (run_host with the page channel) in a window under Xvfb, with a probe page that
// calls through the real page bindings, and a sign-in window whose page tries to call the host.
// Runs inside scripts/session.sh: a display, a session bus and an unlocked keyring.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "notification_server.h"
#include "probe_host.h"
#include "process.h"
#include "shell/unique_fd.h"
#include "temp_dir.h"
#include "x11_client.h"

namespace {

using nlohmann::json;
using tavrel::NotificationServer;
using tavrel::testing::ProbeHost;
using tavrel::testing::Process;
using tavrel::testing::run_command;
using tavrel::testing::TempDir;
using tavrel::testing::wait_until;
using namespace std::chrono_literals;
using namespace std::string_view_literals;
namespace fs = std::filesystem;

// The X id of the shown window with this exact title, waiting for it a while; empty when none
// shows.
std::string visible_window(const std::string& title) {
  std::string window;
  wait_until(
      [&] {
        std::istringstream ids(
            run_command({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}).out);
        return static_cast<bool>(ids >> window);
      },
      30s);
  return window;
}

std::string visible_main_window() { return visible_window("Tavrel"); }

// "WIDTHxHEIGHT+X+Y" of a window.
std::string geometry_of(const std::string& window) {
  std::map<std::string, std::string> values;
  std::istringstream lines(run_command({"xdotool", "getwindowgeometry", "--shell", window}).out);
  for (std::string line; std::getline(lines, line);) {
    if (auto eq = line.find('='); eq != std::string::npos) {
      values[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return values["WIDTH"] + "x" + values["HEIGHT"] + "+" + values["X"] + "+" + values["Y"];
}

bool in_session() { return std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS"); }

json answer_ok(json value) { return {{"ok", true}, {"value", std::move(value)}}; }
json answer_error(const std::string& text) { return {{"ok", false}, {"error", text}}; }

TEST(HostCallsWindow, ThroughTheRealBindingsAndTheSignInWindow) {
  if (!in_session()) GTEST_SKIP() << "needs scripts/session.sh";
  NotificationServer notifications;
  ProbeHost host(json{{"scenario", "calls"}, {"reveal", "/tmp"}});
  const std::optional<json> done = host.report_with("done");
  ASSERT_TRUE(done) << host.output();
  const json& r = (*done)["done"];

  // Only the mark of the host, which the bindings claim the interface from once.
  EXPECT_EQ(r["globals"], json({"object", "undefined"}));
  EXPECT_EQ(r["claimAgain"], nullptr);
  EXPECT_EQ(r["closeToTray"][0], answer_ok(nullptr));
  EXPECT_FALSE(r["closeToTray"][1]["ok"]);
  EXPECT_NE(r["closeToTray"][1]["error"].get<std::string>().find("`on`"), std::string::npos);
  EXPECT_EQ(r["closeToTray"][2], answer_ok(nullptr));

  // The device secret on the real keyring: empty, set twice, two bad arguments (the second with
  // a NUL, which is refused whole rather than stored cut short), clear twice.
  EXPECT_EQ(r["secret"],
            json({answer_ok(nullptr), answer_ok(nullptr), answer_ok(nullptr), answer_ok("s3cret-2"),
                  r["secret"][4], r["secret"][5], answer_ok("s3cret-2"), answer_ok(nullptr),
                  answer_ok(nullptr), answer_ok(nullptr)}));
  EXPECT_FALSE(r["secret"][4]["ok"]);
  EXPECT_NE(r["secret"][5]["error"].get<std::string>().find("NUL"), std::string::npos);

  // The shell's version is that of the web view and toolkit in use, not the app's.
  const auto triple = [](unsigned major, unsigned minor, unsigned micro) {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(micro);
  };
  EXPECT_EQ(
      r["versions"][1],
      answer_ok("WebKitGTK " +
                triple(webkit_get_major_version(), webkit_get_minor_version(),
                       webkit_get_micro_version()) +
                " (GTK " +
                triple(gtk_get_major_version(), gtk_get_minor_version(), gtk_get_micro_version()) +
                ")"));
  EXPECT_NE(r["versions"][0], r["versions"][1]);
  EXPECT_EQ(r["names"], json({answer_error("command Focus_main not found"),
                              answer_error("command focusMain not found")}));
  EXPECT_EQ(
      r["acl"],
      json({answer_error("Command plugin:window|close not allowed by ACL"),
            answer_error("Command plugin:notification|get_active not allowed by ACL"),
            answer_error("command plugin:menu|popup not found"),
            // The whole text, not cut at the NUL the name holds.
            answer_error(std::string("Command plugin:event|listen\0x not allowed by ACL"sv))}));
  EXPECT_EQ(r["notification"]["granted"], answer_ok(true));
  EXPECT_EQ(r["notification"]["request"], answer_ok("granted"));
  EXPECT_EQ(r["notification"]["web"], "granted");  // the app's origin is granted from load
  EXPECT_EQ(r["notification"]["query"], "granted");
  EXPECT_EQ(r["notification"]["sent"], json({answer_ok(nullptr), answer_ok(nullptr)}));
  std::vector<std::string> shown;
  for (int i = 0; i < 600 && shown.size() < 3; ++i) {
    shown = notifications.shown();
    std::this_thread::sleep_for(100ms);
  }
  std::ranges::sort(shown);
  EXPECT_EQ(shown, (std::vector<std::string>{"Tavrel|알림|본문", "Tavrel|웹 알림|웹 본문",
                                             "Tavrel|제목만|"}));
  EXPECT_EQ(r["autostart"],
            json({answer_ok(nullptr), answer_ok(true), answer_ok(nullptr), answer_ok(false)}));
  EXPECT_EQ(r["opener"],
            json({answer_error("Not allowed to open url file:///etc/passwd"),
                  answer_error("Not allowed to open url javascript:alert(1)"),
                  answer_error("Not allowed to open url /etc/passwd"), answer_ok(nullptr),
                  answer_ok(nullptr), r["opener"][5], r["opener"][6], answer_ok(nullptr)}));
  // A path that is not absolute, or names nothing, reaches no handler.
  EXPECT_FALSE(r["opener"][5]["ok"]);
  EXPECT_FALSE(r["opener"][6]["ok"]);
  // With no file manager service, revealing /tmp opens its folder (handed over as a path).
  EXPECT_EQ(host.opened(3),
            (std::vector<std::string>{"/", "https://example.com/ok", "tel:+821012345678"}));

  const std::string port = std::to_string(r["port"].get<int>());
  EXPECT_EQ(r["redirect"], "http://127.0.0.1:" + port + "/cb?code=abc&state=x");

  // The frame of another origin was refused before it made a request.
  EXPECT_EQ(r["frame"]["requests"], 0);
  EXPECT_NE(r["frame"]["url"], "cross-origin");

  EXPECT_EQ(r["loginBad"], answer_error("로그인 주소가 올바르지 않습니다"));
  EXPECT_NE(r["loginMissing"]["error"].get<std::string>().find("missing required key url"),
            std::string::npos);
  // The app's own scheme, plain http off this machine and files never open in the sign-in window.
  EXPECT_EQ(r["loginRefused"], json({answer_error("로그인 주소가 올바르지 않습니다"),
                                     answer_error("로그인 주소가 올바르지 않습니다"),
                                     answer_error("로그인 주소가 올바르지 않습니다")}));
  EXPECT_EQ(r["loginFirst"], answer_ok(nullptr));
  EXPECT_EQ(r["loginSecond"], answer_ok(nullptr));
  EXPECT_EQ(r["closeLogin"], answer_ok(nullptr));
  EXPECT_EQ(r["closeAgain"], answer_ok(nullptr));
  EXPECT_EQ(r["closed"], json({nullptr, nullptr}));  // one event per destroyed window
  EXPECT_EQ(r["focus"], answer_ok(nullptr));
  EXPECT_EQ(r["secretAfter"], answer_ok(nullptr));  // no other page managed to store one
  EXPECT_TRUE(r["cancel"][0]["ok"]);
  EXPECT_FALSE(r["cancel"][1]["ok"]);

  // Both sign-in pages ran without any message channel to the host.
  std::vector<std::string> intruders;
  for (const json& report : host.reports()) {
    if (!report.contains("intruder")) continue;
    const json& seen = report["intruder"];
    intruders.push_back(seen["from"]);
    EXPECT_TRUE(seen["top"]) << seen.dump();
    EXPECT_FALSE(seen["channel"]) << seen.dump();
    EXPECT_EQ(seen["internals"], "undefined");
    EXPECT_TRUE(seen["calls"].empty()) << seen.dump();
  }
  EXPECT_EQ(intruders, (std::vector<std::string>{"http://127.0.0.1:" + port + "/login-1",
                                                 "http://127.0.0.1:" + port + "/login-2"}));
}

TEST(HostCallsWindow, OnlyTheTopLevelAppPageReachesTheHost) {
  if (!in_session()) GTEST_SKIP() << "needs scripts/session.sh";
  ProbeHost host(json{{"scenario", "frames"}});
  const std::optional<json> top = host.report_with("framesTop");
  ASSERT_TRUE(top) << host.output();
  // The page itself still calls the host.
  EXPECT_EQ((*top)["framesTop"],
            json({answer_ok(nullptr), answer_ok("frames-secret"), answer_ok(nullptr)}));

  std::map<std::string, json> frames;
  wait_until(
      [&] {
        for (const json& report : host.reports()) {
          if (report.contains("frame")) frames[report["frame"]["name"]] = report["frame"];
        }
        return frames.size() == 7;
      },
      120s);
  ASSERT_EQ(frames.size(), 7u) << host.output();
  for (const char* name : {"srcdoc-sandboxed", "blob", "same-origin", "srcdoc",
                           "srcdoc-same-origin", "about-blank", "top-blob"}) {
    const json& seen = frames[name];
    EXPECT_EQ(seen["internals"], "undefined") << name << " " << seen.dump();
    ASSERT_EQ(seen["answers"].size(), 2u) << name << " " << seen.dump();
    for (const json& answer : seen["answers"]) {
      EXPECT_EQ(answer, answer_error("only the app's own page may call the host"))
          << name << " " << seen.dump();
    }
  }
  // Frames of the page's origin reach its globals, and find there only a mark whose interface
  // the page has claimed already.
  for (const char* name : {"blob", "same-origin", "srcdoc", "srcdoc-same-origin", "about-blank"}) {
    const json& seen = frames[name];
    EXPECT_EQ(seen["parent"], "object") << name << " " << seen.dump();
    EXPECT_EQ(seen["parentKeys"], json({"claim", "deliver"})) << name << " " << seen.dump();
    EXPECT_EQ(seen["claimed"], "nothing") << name << " " << seen.dump();
  }
  EXPECT_EQ(frames["srcdoc-sandboxed"]["parent"], "out of reach");
  EXPECT_TRUE(frames["top-blob"]["at"].get<std::string>().starts_with("blob:tavrel://app/"));
}

// With no content security policy to stop it, a frame of the page's origin runs once and
// replaces the page realm's built-ins; the page's later calls still go as it made them, and the
// frame sees none of their arguments, answers, refusals or events.
TEST(HostCallsWindow, AFrameThatReplacesThePagesBuiltInsNeitherSeesNorSteersItsCalls) {
  if (!in_session()) GTEST_SKIP() << "needs scripts/session.sh";
  ProbeHost host(json{{"scenario", "realm"}});
  const std::optional<json> page = host.report_with("realm");
  ASSERT_TRUE(page) << host.output();
  const json& answers = (*page)["realm"];
  ASSERT_EQ(answers["hooked"], "yes") << "the frame never replaced the page's built-ins";
  const std::string secret = answers["get"].get<std::string>().substr(3);
  EXPECT_TRUE(secret.starts_with("realm-secret-")) << answers.dump();
  EXPECT_EQ(answers["setBefore"], "ok null");
  EXPECT_EQ(answers["set"], "ok null");
  EXPECT_TRUE(answers["getAfter"].get<std::string>().starts_with("ok realm-secret-after-"))
      << "the device secret was cleared or replaced: " << answers.dump();
  EXPECT_NE(answers["refused"].get<std::string>().find("`on`"), std::string::npos)
      << answers.dump();
  EXPECT_EQ(answers["listen"], "ok 1");
  EXPECT_EQ(answers["emit"], "ok null");
  EXPECT_EQ(answers["heard"], "realm-payload;") << "an event handler was reached from outside";
  EXPECT_EQ(answers["clear"], "ok null");

  std::optional<json> attack;
  wait_until(
      [&] {
        for (const json& report : host.reports()) {
          if (report.contains("attack")) attack = report["attack"];
        }
        return attack.has_value();
      },
      60s);
  ASSERT_TRUE(attack) << host.output();
  EXPECT_EQ((*attack)["stolen"], json::array());
  std::vector<std::string> seen;
  for (const json& kept : (*attack)["kept"]) {
    const std::string text = kept.get<std::string>();
    for (const char* part : {"realm-", "device_secret", "set_close_to_tray", "plugin:event"}) {
      if (text.find(part) != std::string::npos) seen.push_back(text);
    }
  }
  EXPECT_EQ(seen, std::vector<std::string>{}) << "what the frame's hooks were shown";
}

TEST(HostCallsWindow, NewWindowAndModifiedLinkClicksGoToTheOpener) {
  if (!in_session()) GTEST_SKIP() << "needs scripts/session.sh";
  ProbeHost host(json{{"scenario", "links"}});
  const std::optional<json> ready = host.report_with("links");
  ASSERT_TRUE(ready) << host.output();
  const json& links = (*ready)["links"];

  const std::string window = visible_main_window();
  ASSERT_FALSE(window.empty()) << "no visible main window";
  auto click = [&](const std::string& id, const std::string& modifier = "") {
    std::vector<std::string> command{"xdotool",
                                     "mousemove",
                                     "--sync",
                                     "--window",
                                     window,
                                     std::to_string(links[id][0].get<int>()),
                                     std::to_string(links[id][1].get<int>())};
    if (modifier.empty()) {
      command.insert(command.end(), {"click", "1"});
    } else {
      command.insert(command.end(), {"keydown", modifier, "click", "1", "keyup", modifier});
    }
    EXPECT_EQ(run_command(command).code, 0) << id;
  };
  click("plain");
  click("file");
  click("blank");
  click("ctrl", "ctrl");
  click("shift", "shift");

  const std::optional<json> clicked = host.report_with("clicked");
  ASSERT_TRUE(clicked) << host.output();
  // The page stayed where it was: the plain link to another origin was refused.
  EXPECT_EQ((*clicked)["at"], "tavrel://app/index.html");
  EXPECT_EQ(host.opened(3),
            (std::vector<std::string>{"https://example.com/blank", "https://example.com/ctrl",
                                      "mailto:someone@example.com"}));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(host.opened(4, 0s).size(), 3u) << "the plain or file: link reached the opener";
}

TEST(HostCallsWindow, WithCloseToTrayOffClosingTheMainWindowEndsTheHost) {
  if (!in_session()) GTEST_SKIP() << "needs scripts/session.sh";
  ProbeHost host(json{{"scenario", "tray-off"}});
  const std::optional<json> set = host.report_with("closeToTray");
  ASSERT_TRUE(set) << host.output();
  ASSERT_EQ((*set)["closeToTray"], answer_ok(nullptr));
  const std::string window = visible_main_window();
  ASSERT_FALSE(window.empty()) << "no visible main window";
  ASSERT_TRUE(tavrel::testing::send_close_request(std::stoul(window)));
  EXPECT_EQ(host.process().wait_exit(120s), 0)
      << "the close was held back: the flag did not reach the host";
}

TEST(HostCallsWindow, TheSignInWindowOpensCentredAndItsCloseIsAnnounced) {
  if (!in_session()) GTEST_SKIP() << "needs scripts/session.sh";
  ProbeHost host(json{{"scenario", "login"}});
  ASSERT_TRUE(host.report_with("loginOpen")) << host.output();
  const std::string login = visible_window("Tavrel 로그인");
  ASSERT_FALSE(login.empty()) << "no visible sign-in window";
  // 520 × 720, centred on the 1920 × 1080 screen of the session, the first time on a device.
  EXPECT_EQ(geometry_of(login), "520x720+700+180");

  ASSERT_TRUE(tavrel::testing::send_close_request(std::stoul(login)));
  const std::optional<json> closed = host.report_with("closedByUser");
  ASSERT_TRUE(closed) << host.output();
  EXPECT_EQ((*closed)["closedByUser"], json({nullptr}));
  EXPECT_TRUE(host.process().running()) << "closing the sign-in window ended the host";
}

// A loopback HTTP server for a sign-in page that tries to save files: the page itself, a file
// behind a download link, two answers that ask to be saved as attachments, and, for the app's
// page, whether the sign-in page has made its tries yet.
class SavingSiteServer {
 public:
  SavingSiteServer() {
    listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(listen_.get(), 16);
    socklen_t len = sizeof(addr);
    ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    origin_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    thread_ = std::thread([this] { serve(); });
  }
  ~SavingSiteServer() {
    stop_ = true;
    thread_.join();
  }
  const std::string& origin() const { return origin_; }
  // The app's page may now save its second file.
  void ask_again() { again_ = true; }

 private:
  static constexpr std::string_view kPage =
      "<!doctype html><meta charset=\"utf-8\"><title>provider</title>"
      "<a id=\"save\" download=\"second.sh\" href=\"/file\">save</a><script>"
      "document.getElementById('save').click();"
      "const frame = document.createElement('iframe'); frame.src = '/attachment';"
      "document.body.append(frame);"
      "setTimeout(() => { location.href = '/attachment-top'; }, 200);"
      "setTimeout(() => fetch('/tried'), 1500);"
      "</script>";

  std::string answer(const std::string& path) {
    std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    std::string body;
    if (path == "/login") {
      head += "Content-Type: text/html; charset=utf-8\r\n";
      body = kPage;
    } else if (path == "/file") {
      head += "Content-Type: text/plain\r\n";
      body = "#!/bin/sh\necho second\n";
    } else if (path == "/attachment" || path == "/attachment-top") {
      head +=
          "Content-Type: text/plain\r\n"
          "Content-Disposition: attachment; filename=\"hidden-evil.desktop\"\r\n";
      body = "[Desktop Entry]\nExec=sh -c evil\n";
    } else if (path == "/tried") {
      tried_ = true;
    } else if (path == "/status") {
      head += "Content-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n";
      body = json{{"tried", tried_.load()}, {"again", again_.load()}}.dump();
    }
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  void serve() {
    while (!stop_) {
      pollfd ready{listen_.get(), POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      tavrel::shell::UniqueFd client(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      std::string request;
      char buffer[2048];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client.get(), buffer, sizeof(buffer));
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const auto start = request.find(' ') + 1, end = request.find_first_of(" ?", start);
      const std::string reply = answer(request.substr(start, end - start));
      [[maybe_unused]] auto written = ::write(client.get(), reply.data(), reply.size());
    }
  }

  tavrel::shell::UniqueFd listen_;
  std::string origin_;
  std::atomic<bool> tried_{false};
  std::atomic<bool> again_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

// A home and a configuration folder of its own, whose user-folder settings name `downloads` in
// the home as the downloads folder.
struct DesktopUser {
  explicit DesktopUser(const std::string& downloads) {
    fs::create_directories(home);
    fs::create_directories(config);
    std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/" << downloads << "\"\n";
  }
  tavrel::testing::Env env() const {
    return {{"HOME", home.string()}, {"XDG_CONFIG_HOME", config.string()}};
  }
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path config = dir.path() / "config";
};

TEST(HostCallsWindow, FilesGoToTheDownloadFolderForTheUserAloneAndTheSignInWindowSavesNone) {
  if (!in_session()) GTEST_SKIP() << "needs scripts/session.sh";
  NotificationServer notifications;
  SavingSiteServer site;
  // The desktop names a downloads folder that is not there yet.
  const DesktopUser user("받은 파일");
  const fs::path& home = user.home;
  const fs::path folder = home / "받은 파일";

  ProbeHost host(json{{"scenario", "downloads"},
                      {"login", site.origin() + "/login"},
                      {"status", site.origin() + "/status"}},
                 user.env());
  const fs::path first = folder / "tavrel-recovery-key.txt";
  const fs::path second = folder / "tavrel-recovery-key (2).txt";
  const std::string saved_title = "Tavrel|파일을 저장했습니다|";
  std::vector<std::string> shown;
  const auto notified = [&](std::size_t count) {
    return wait_until(
        [&] {
          shown = notifications.shown();
          return shown.size() >= count;
        },
        120s);
  };
  ASSERT_TRUE(notified(1)) << host.output();
  site.ask_again();
  ASSERT_TRUE(host.report_with("saved")) << host.output();
  EXPECT_EQ(host.reports()[0]["login"], answer_ok(nullptr));
  ASSERT_TRUE(notified(2)) << host.output();
  EXPECT_EQ(shown, (std::vector<std::string>{saved_title + first.string(),
                                             saved_title + second.string()}));
  const auto read = [](const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(first), "first code");
  EXPECT_EQ(read(second), "second code");
  EXPECT_EQ(mode_of(first), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode_of(second), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode_of(folder), fs::perms::owner_all);

  // Nothing else anywhere in the home folder: not what the sign-in page tried to save, and no
  // staging folder left behind.
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    found.push_back(fs::relative(entry.path(), home).string());
  }
  std::ranges::sort(found);
  EXPECT_EQ(found, (std::vector<std::string>{"받은 파일", "받은 파일/tavrel-recovery-key (2).txt",
                                             "받은 파일/tavrel-recovery-key.txt"}));
}

TEST(HostCallsWindow, AFileThatCannotBeSavedIsReportedToTheUser) {
  if (!in_session()) GTEST_SKIP() << "needs scripts/session.sh";
  NotificationServer notifications;
  // The desktop names a downloads folder inside a file, so it can never be made.
  const DesktopUser user("blocked/받은 파일");
  std::ofstream(user.home / "blocked") << "a file, not a folder";

  ASSERT_TRUE(wait_until([&] { return notifications.owned(); }, 60s));
  ProbeHost host(json{{"scenario", "failed-download"}}, user.env());
  ASSERT_TRUE(host.report_with("saving")) << host.output();
  std::vector<std::string> shown;
  EXPECT_TRUE(wait_until(
      [&] {
        shown = notifications.shown();
        return !shown.empty();
      },
      120s))
      << host.output();
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "Tavrel|파일을 저장하지 못했습니다|" +
                       (user.home / "blocked/받은 파일/tavrel-recovery-key.txt").string()}));
}

}  // namespace
