// The desktop sign-in in the real host under Xvfb against the local cloud: the probe page signs in
// through the page's own sign-in code, the sign-in window shows the local cloud's development
// page, which the test fills with the keyboard like a user, and the loopback listener catches the
// redirect. Also the browser place through the opener (a stand-in browser that fills the page in
// headless Chromium), the window closed by the user, and the time limit with a shortened clock.
// Runs inside scripts/session.sh: a display and a session bus.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "temp_dir.h"
#include "x11_client.h"

namespace {

using nlohmann::json;
using tavrel::testing::Process;
using tavrel::testing::run_command;
using tavrel::testing::wait_until;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kReport = "page-report ";
constexpr std::string_view kSignInTitle = "Tavrel 로그인";

bool in_session() { return std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS"); }

// The local cloud on a free port with a data folder of its own.
class LocalCloud {
 public:
  LocalCloud()
      : process_({TAVREL_LOCALCLOUD, "--data", (data_.path() / "cloud").string(), "--port", "0",
                  "--providers", "google"},
                 {}) {
    url_ = process_.wait_line("tavrel-localcloud listening on ", 30s).value_or("");
    anon_key_ = process_.wait_line("anon key: ", 30s).value_or("");
  }
  const std::string& url() const { return url_; }
  const std::string& anon_key() const { return anon_key_; }

 private:
  tavrel::testing::TempDir data_;
  Process process_;
  std::string url_;
  std::string anon_key_;
};

// The probe host in folders of its own, with a stand-in for the desktop's web browser.
class SignInHost {
 public:
  SignInHost(const LocalCloud& cloud, json page_env) {
    EXPECT_FALSE(cloud.url().empty() || cloud.anon_key().empty())
        << "the local cloud did not start";
    const fs::path dir = home_.path();
    for (const char* sub : {"run", "config", "data/applications", "cache"}) {
      fs::create_directories(dir / sub);
    }
    fs::permissions(dir / "run", fs::perms::owner_all);
    install_standin_browser();
    page_env["url"] = cloud.url();
    page_env["anonKey"] = cloud.anon_key();
    process_ = std::make_unique<Process>(
        std::vector<std::string>{TAVREL_SIGNIN_PROBE_HOST},
        tavrel::testing::Env{{"XDG_RUNTIME_DIR", (dir / "run").string()},
                             {"XDG_CONFIG_HOME", (dir / "config").string()},
                             {"XDG_DATA_HOME", (dir / "data").string()},
                             {"XDG_CACHE_HOME", (dir / "cache").string()},
                             {"NO_AT_BRIDGE", "1"},
                             {"TAVREL_TEST_PAGE_ENV", page_env.dump()}});
  }

  // The probe's final report: the signed-in user, or the error the dialog would show.
  std::optional<json> outcome(std::chrono::seconds limit = 120s) {
    std::optional<json> found;
    wait_until(
        [&] {
          for (const std::string& line : process_->lines()) {
            if (!line.starts_with(kReport)) continue;
            json report = json::parse(line.substr(kReport.size()), nullptr, false);
            if (report.contains("done")) found = report["done"];
            if (report.contains("failed")) found = report;
          }
          return found.has_value() || !process_->running();
        },
        limit);
    return found;
  }

  // Whether the sign-in window has finished loading a page.
  bool sign_in_page_loaded(std::chrono::milliseconds limit) {
    return process_->wait_line("load-finished login", limit).has_value();
  }

  std::string output() {
    std::string text;
    for (const std::string& line : process_->lines()) text += line + "\n";
    return text;
  }

  // The addresses the stand-in browser ended on, once it has written one.
  std::vector<std::string> browsed() const {
    std::vector<std::string> lines;
    wait_until(
        [&] {
          lines.clear();
          std::ifstream in(home_.path() / "browsed");
          for (std::string line; std::getline(in, line);) lines.push_back(line);
          return !lines.empty();
        },
        30s);
    return lines;
  }

 private:
  void install_standin_browser() {
    const fs::path dir = home_.path();
    const fs::path script = dir / "standin-browser";
    std::ofstream(script) << "#!/bin/sh\nexec '" << TAVREL_NODE << "' '" << TAVREL_STANDIN_BROWSER
                          << "' '" << TAVREL_PLAYWRIGHT_DIR << "' browser@example.com \"$1\" '"
                          << (dir / "browsed").string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    std::ofstream(dir / "data/applications/tavrel-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Browser stand-in\nNoDisplay=true\nExec="
        << script.string() << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::ofstream(dir / "config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=tavrel-test-browser.desktop\n"
           "x-scheme-handler/https=tavrel-test-browser.desktop\n";
  }

  tavrel::testing::TempDir home_;
  std::unique_ptr<Process> process_;
};

// The X id of the shown sign-in window; empty when none shows within `limit`.
std::string sign_in_window(std::chrono::milliseconds limit = 30s) {
  std::string window;
  wait_until(
      [&] {
        std::istringstream ids(run_command({"xdotool", "search", "--onlyvisible", "--name",
                                            "^" + std::string(kSignInTitle) + "$"})
                                   .out);
        return static_cast<bool>(ids >> window);
      },
      limit);
  return window;
}

bool sign_in_window_gone() {
  return wait_until([] { return sign_in_window(0ms).empty(); }, 30s);
}

// The X id of the sign-in window once it shows the development page; empty when it does not.
std::string loaded_sign_in_window(SignInHost& host) {
  return host.sign_in_page_loaded(60s) ? sign_in_window() : std::string();
}

// Fills the development sign-in page with the keyboard: the e-mail field first, Enter to send.
void type_into_sign_in_page(const std::string& window, const std::string& email) {
  ASSERT_EQ(run_command({"xdotool", "windowfocus", "--sync", window}).code, 0);
  ASSERT_EQ(run_command({"xdotool", "key", "--clearmodifiers", "Tab"}).code, 0);
  ASSERT_EQ(run_command({"xdotool", "type", "--delay", "20", email}).code, 0);
  ASSERT_EQ(run_command({"xdotool", "key", "Return"}).code, 0);
}

TEST(HostSignInWindow, TheWindowRoadSignsTheUserInAndClosesTheWindow) {
  if (!in_session()) GTEST_SKIP() << "needs scripts/session.sh";
  LocalCloud cloud;
  SignInHost host(cloud, json::object());
  const std::string window = loaded_sign_in_window(host);
  ASSERT_FALSE(window.empty()) << host.output();
  type_into_sign_in_page(window, "window@example.com");

  const std::optional<json> done = host.outcome();
  ASSERT_TRUE(done) << host.output();
  ASSERT_TRUE(done->contains("user")) << done->dump() << "\n" << host.output();
  EXPECT_EQ((*done)["user"]["email"], "window@example.com");
  EXPECT_EQ((*done)["stored"], true);
  EXPECT_TRUE(sign_in_window_gone());
}

TEST(HostSignInWindow, ClosingTheWindowEndsTheAttempt) {
  if (!in_session()) GTEST_SKIP() << "needs scripts/session.sh";
  LocalCloud cloud;
  SignInHost host(cloud, json::object());
  const std::string window = loaded_sign_in_window(host);
  ASSERT_FALSE(window.empty()) << host.output();
  ASSERT_TRUE(tavrel::testing::send_close_request(std::stoul(window)));

  const std::optional<json> done = host.outcome();
  ASSERT_TRUE(done) << host.output();
  EXPECT_EQ(*done, json({{"error", "로그인 창을 닫았습니다."}}));
}

TEST(HostSignInWindow, TheBrowserPlaceGoesThroughTheOpener) {
  if (!in_session()) GTEST_SKIP() << "needs scripts/session.sh";
  LocalCloud cloud;
  SignInHost host(cloud, json{{"browser", true}});
  const std::optional<json> done = host.outcome();
  ASSERT_TRUE(done) << host.output();
  ASSERT_TRUE(done->contains("user")) << done->dump() << "\n" << host.output();
  EXPECT_EQ((*done)["user"]["email"], "browser@example.com");
  const std::vector<std::string> browsed = host.browsed();
  ASSERT_EQ(browsed.size(), 1u);
  EXPECT_TRUE(browsed[0].starts_with("http://localhost:")) << browsed[0];
  EXPECT_FALSE(host.sign_in_page_loaded(0ms)) << "the sign-in window opened as well";
}

TEST(HostSignInWindow, TheTimeLimitEndsTheAttemptAndClosesTheWindow) {
  if (!in_session()) GTEST_SKIP() << "needs scripts/session.sh";
  LocalCloud cloud;
  SignInHost host(cloud, json{{"timeoutMs", 8000}});
  ASSERT_TRUE(host.sign_in_page_loaded(60s)) << host.output();
  const std::optional<json> done = host.outcome();
  ASSERT_TRUE(done) << host.output();
  EXPECT_EQ(*done, json({{"error", "로그인이 5분 안에 끝나지 않아 취소했습니다."}}));
  EXPECT_TRUE(sign_in_window_gone());
}

}  // namespace
