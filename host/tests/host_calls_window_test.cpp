// The real host (run_host with the page channel) in a window under Xvfb, with a probe page that
// calls through the real page bindings, and a sign-in window whose page tries to call the host.
// Runs inside scripts/session.sh: a display, a session bus and an unlocked keyring.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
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
#include "x11_client.h"

namespace {

using nlohmann::json;
using tavrel::NotificationServer;
using tavrel::testing::ProbeHost;
using tavrel::testing::Process;
using tavrel::testing::run_command;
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

  EXPECT_EQ(r["globals"], json({"object", "object"}));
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
        return frames.size() == 4;
      },
      120s);
  ASSERT_EQ(frames.size(), 4u) << host.output();
  for (const char* name : {"srcdoc-sandboxed", "blob", "same-origin", "top-blob"}) {
    const json& seen = frames[name];
    EXPECT_EQ(seen["internals"], "undefined") << name << " " << seen.dump();
    ASSERT_EQ(seen["answers"].size(), 2u) << name << " " << seen.dump();
    for (const json& answer : seen["answers"]) {
      EXPECT_EQ(answer, answer_error("only the app's own page may call the host"))
          << name << " " << seen.dump();
    }
  }
  EXPECT_TRUE(frames["top-blob"]["at"].get<std::string>().starts_with("blob:tavrel://app/"));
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

}  // namespace
