// The real host (run_host with the page channel) in a window under Xvfb, with a probe page that
// calls through the real page bindings, and a sign-in window whose page tries to call the host.
// Runs inside scripts/session.sh: a display, a session bus and an unlocked keyring.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "notification_server.h"
#include "x11_client.h"

namespace {

using nlohmann::json;
using tavrel::NotificationServer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The probe host in folders of its own (so no other running host counts as its first instance),
// with a stand-in default handler for web, mail and folder addresses that records what the opener
// hands it.
class ProbeHost {
 public:
  explicit ProbeHost(const json& page_env) {
    char dir_template[] = "/tmp/tavrel-calls.XXXXXX";
    dir_ = mkdtemp(dir_template);
    for (const char* sub : {"run", "config", "data/applications", "cache"}) {
      fs::create_directories(dir_ / sub);
    }
    chmod((dir_ / "run").c_str(), 0700);
    install_recorder();

    int out[2];
    if (pipe(out) != 0) return;
    const std::string env = page_env.dump();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
      setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
      setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
      setenv("NO_AT_BRIDGE", "1", 1);
      setenv("TAVREL_TEST_PAGE_ENV", env.c_str(), 1);
      execl(TAVREL_CALLS_HOST, TAVREL_CALLS_HOST, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
  }

  ~ProbeHost() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) close(out_);
    fs::remove_all(dir_);
  }

  const fs::path& dir() const { return dir_; }

  // The exit code once the host has ended by itself, or nothing when it is still running then.
  std::optional<int> wait_exit(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      read_some();
    }
  }

  // The next page report that holds `key`; reports before it are kept in `reports`.
  std::optional<json> report_with(const std::string& key, std::chrono::seconds limit = 240s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      while (next_ < reports.size()) {
        const json& report = reports[next_++];
        if (report.contains(key)) return report;
        if (report.contains("failed")) return std::nullopt;
      }
      if (!read_some()) return std::nullopt;
    }
    return std::nullopt;
  }

  // The addresses the desktop's handler was asked to open, once there are `count` of them.
  std::vector<std::string> opened(std::size_t count, std::chrono::seconds limit = 60s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> lines;
    for (;;) {
      lines.clear();
      std::ifstream in(dir_ / "opened");
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= count || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(50ms);
    }
    std::ranges::sort(lines);
    return lines;
  }

  std::vector<json> reports;
  std::string output;

 private:
  void install_recorder() {
    const fs::path script = dir_ / "record-opened";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (dir_ / "opened").string()
                          << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    std::ofstream(dir_ / "data/applications/tavrel-test-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Opener probe\nNoDisplay=true\nExec="
        << script.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
           "x-scheme-handler/tel;inode/directory;\n";
    std::ofstream mime(dir_ / "config/mimeapps.list");
    mime << "[Default Applications]\n";
    for (const char* type :
         {"x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto",
          "x-scheme-handler/tel", "inode/directory"}) {
      mime << type << "=tavrel-test-opener.desktop\n";
    }
  }

  bool read_some() {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) return true;
    char buf[8192];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n == 0) return false;  // the host is gone
    if (n < 0) return true;
    pending_.append(buf, static_cast<std::size_t>(n));
    for (auto eol = pending_.find('\n'); eol != std::string::npos; eol = pending_.find('\n')) {
      const std::string line = pending_.substr(0, eol);
      pending_.erase(0, eol + 1);
      output += line + "\n";
      constexpr std::string_view kReport = "page-report ";
      if (line.starts_with(kReport)) {
        reports.push_back(json::parse(line.substr(kReport.size()), nullptr, false));
      }
    }
    return true;
  }

  fs::path dir_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
  std::size_t next_ = 0;
};

struct CommandResult {
  int code = -1;
  std::string out;
};

CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return result;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) result.out.append(buf, n);
  result.code = pclose(pipe);
  return result;
}

// The X id of the shown window with this exact title, waiting for it a while; empty when none
// shows.
std::string visible_window(const std::string& title) {
  std::string window;
  for (int i = 0; i < 300 && window.empty(); ++i) {
    std::istringstream ids(
        run_command("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null").out);
    ids >> window;
    if (window.empty()) std::this_thread::sleep_for(100ms);
  }
  return window;
}

std::string visible_main_window() { return visible_window("Tavrel"); }

// "WIDTHxHEIGHT+X+Y" of a window.
std::string geometry_of(const std::string& window) {
  std::map<std::string, std::string> values;
  std::istringstream lines(run_command("xdotool getwindowgeometry --shell " + window).out);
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
  ASSERT_TRUE(done) << host.output;
  const json& r = (*done)["done"];

  EXPECT_EQ(r["globals"], json({"object", "object"}));
  EXPECT_EQ(r["closeToTray"][0], answer_ok(nullptr));
  EXPECT_FALSE(r["closeToTray"][1]["ok"]);
  EXPECT_NE(r["closeToTray"][1]["error"].get<std::string>().find("`on`"), std::string::npos);
  EXPECT_EQ(r["closeToTray"][2], answer_ok(nullptr));

  // The device secret on the real keyring: empty, set twice, bad argument, clear twice.
  EXPECT_EQ(r["secret"],
            json({answer_ok(nullptr), answer_ok(nullptr), answer_ok(nullptr), answer_ok("s3cret-2"),
                  r["secret"][4], answer_ok(nullptr), answer_ok(nullptr), answer_ok(nullptr)}));
  EXPECT_FALSE(r["secret"][4]["ok"]);

  EXPECT_EQ(r["names"], json({answer_error("command Focus_main not found"),
                              answer_error("command focusMain not found")}));
  EXPECT_EQ(r["acl"],
            json({answer_error("Command plugin:window|close not allowed by ACL"),
                  answer_error("Command plugin:notification|get_active not allowed by ACL"),
                  answer_error("command plugin:menu|popup not found")}));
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
  EXPECT_EQ(r["loginFirst"], answer_ok(nullptr));
  EXPECT_EQ(r["loginSecond"], answer_ok(nullptr));
  EXPECT_EQ(r["closeLogin"], answer_ok(nullptr));
  EXPECT_EQ(r["closeAgain"], answer_ok(nullptr));
  EXPECT_EQ(r["closed"], json({nullptr, nullptr}));  // one event per destroyed window
  EXPECT_EQ(r["focus"], answer_ok(nullptr));
  EXPECT_EQ(r["secretAfter"], answer_ok(nullptr));  // no other page managed to store one
  EXPECT_TRUE(r["cancel"][0]["ok"]);
  EXPECT_FALSE(r["cancel"][1]["ok"]);

  // Both sign-in pages held the message channel and were refused everything.
  std::vector<std::string> intruders;
  for (const json& report : host.reports) {
    if (!report.contains("intruder")) continue;
    const json& seen = report["intruder"];
    intruders.push_back(seen["from"]);
    EXPECT_TRUE(seen["top"]) << seen.dump();
    EXPECT_EQ(seen["internals"], "undefined");
    ASSERT_EQ(seen["calls"].size(), 6u) << seen.dump();
    for (const json& call : seen["calls"]) {
      EXPECT_EQ(call["error"], "Command " + call["cmd"].get<std::string>() + " not allowed by ACL");
    }
  }
  EXPECT_EQ(intruders, (std::vector<std::string>{"http://127.0.0.1:" + port + "/login-1",
                                                 "http://127.0.0.1:" + port + "/login-2"}));
}

TEST(HostCallsWindow, NewWindowAndModifiedLinkClicksGoToTheOpener) {
  if (!in_session()) GTEST_SKIP() << "needs scripts/session.sh";
  ProbeHost host(json{{"scenario", "links"}});
  const std::optional<json> ready = host.report_with("links");
  ASSERT_TRUE(ready) << host.output;
  const json& links = (*ready)["links"];

  const std::string window = visible_main_window();
  ASSERT_FALSE(window.empty()) << "no visible main window";
  auto click = [&](const std::string& id, const std::string& modifier = "") {
    const std::string at =
        std::to_string(links[id][0].get<int>()) + " " + std::to_string(links[id][1].get<int>());
    std::string command = "xdotool mousemove --sync --window " + window + " " + at;
    command +=
        modifier.empty() ? " click 1" : " keydown " + modifier + " click 1 keyup " + modifier;
    EXPECT_EQ(run_command(command).code, 0) << command;
  };
  click("plain");
  click("file");
  click("blank");
  click("ctrl", "ctrl");
  click("shift", "shift");

  const std::optional<json> clicked = host.report_with("clicked");
  ASSERT_TRUE(clicked) << host.output;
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
  ASSERT_TRUE(set) << host.output;
  ASSERT_EQ((*set)["closeToTray"], answer_ok(nullptr));
  const std::string window = visible_main_window();
  ASSERT_FALSE(window.empty()) << "no visible main window";
  ASSERT_TRUE(tavrel::testing::send_close_request(std::stoul(window)));
  EXPECT_EQ(host.wait_exit(120s), 0) << "the close was held back: the flag did not reach the host";
}

TEST(HostCallsWindow, TheSignInWindowOpensCentredAndItsCloseIsAnnounced) {
  if (!in_session()) GTEST_SKIP() << "needs scripts/session.sh";
  ProbeHost host(json{{"scenario", "login"}});
  ASSERT_TRUE(host.report_with("loginOpen")) << host.output;
  const std::string login = visible_window("Tavrel 로그인");
  ASSERT_FALSE(login.empty()) << "no visible sign-in window";
  // 520 × 720, centred on the 1920 × 1080 screen of the session, the first time on a device.
  EXPECT_EQ(geometry_of(login), "520x720+700+180");

  ASSERT_TRUE(tavrel::testing::send_close_request(std::stoul(login)));
  const std::optional<json> closed = host.report_with("closedByUser");
  ASSERT_TRUE(closed) << host.output;
  EXPECT_EQ((*closed)["closedByUser"], json({nullptr}));
  EXPECT_FALSE(host.wait_exit(0s)) << "closing the sign-in window ended the host";
}

}  // namespace
