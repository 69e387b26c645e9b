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

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

struct HostRun {
  std::vector<json> reports;
  std::string output;
  bool finished = false;
};

// Starts the host in folders of its own (so no other running host counts as its first
// instance), collects its page reports until the probe is done, then stops it.
HostRun run_host(std::chrono::seconds limit) {
  HostRun run;
  char dir_template[] = "/tmp/tavrel-calls.XXXXXX";
  const fs::path dir = mkdtemp(dir_template);
  for (const char* sub : {"run", "config", "data", "cache"}) fs::create_directories(dir / sub);
  chmod((dir / "run").c_str(), 0700);

  int out[2];
  if (pipe(out) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    execl(TAVREL_CALLS_HOST, TAVREL_CALLS_HOST, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  fcntl(out[0], F_SETFL, O_NONBLOCK);

  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string pending;
  bool open = true;
  while (open && !run.finished && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[8192];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) {
      open = n < 0;
      continue;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n')) {
      const std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      run.output += line + "\n";
      constexpr std::string_view kReport = "page-report ";
      if (!line.starts_with(kReport)) continue;
      json report = json::parse(line.substr(kReport.size()), nullptr, false);
      run.reports.push_back(report);
      if (report.contains("done") || report.contains("failed")) run.finished = true;
    }
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out[0]);
  fs::remove_all(dir);
  return run;
}

json answer_ok(json value) { return {{"ok", true}, {"value", std::move(value)}}; }
json answer_error(const std::string& text) { return {{"ok", false}, {"error", text}}; }

TEST(HostCallsWindow, ThroughTheRealBindingsAndTheSignInWindow) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    GTEST_SKIP() << "needs scripts/session.sh";
  }
  HostRun run = run_host(std::chrono::seconds(240));
  ASSERT_TRUE(run.finished) << run.output;
  const json& last = run.reports.back();
  ASSERT_TRUE(last.contains("done")) << last.dump(2);
  const json& r = last["done"];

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
  EXPECT_EQ(r["autostart"],
            json({answer_ok(nullptr), answer_ok(true), answer_ok(nullptr), answer_ok(false)}));
  EXPECT_EQ(r["opener"], json({answer_error("Not allowed to open url file:///etc/passwd"),
                               answer_error("Not allowed to open url javascript:alert(1)"),
                               answer_error("Not allowed to open url /etc/passwd")}));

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
  for (const json& report : run.reports) {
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

}  // namespace
