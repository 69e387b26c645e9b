// The shipped front end in the real host under Xvfb: its page runs under its content security
// policy without a refusal of its own, and no frame that could run beside it with its origin (a
// srcdoc frame, one sandboxed with allow-same-origin, a frame of the page's own address, a blob:
// frame, an about:blank frame the page writes into) runs a script there, so none reaches the
// host through the parent. Runs inside scripts/session.sh.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "host_home.h"
#include "process.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Env;
using testing::HostHome;
using testing::Process;
using testing::wait_until;

constexpr std::string_view kReport = "page-report ";

std::string read_file(const char* path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(AppFrames, ThePageRunsUnderItsPolicyAndNoFrameRunsBesideIt) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    GTEST_SKIP() << "needs scripts/session.sh";
  }
  HostHome home;
  Env env = home.env();
  env["TAVREL_TEST_PAGE_SCRIPT"] = read_file(TAVREL_ATTACK_SCRIPT);
  Process host({TAVREL_APP_PROBE_HOST, "--minimized"}, env);
  std::optional<json> seen;
  wait_until(
      [&] {
        for (const std::string& line : host.lines()) {
          if (!line.starts_with(kReport)) continue;
          json report = json::parse(line.substr(kReport.size()), nullptr, false);
          if (report.contains("appFrames")) seen = report["appFrames"];
        }
        return seen.has_value() || !host.running();
      },
      300s);
  ASSERT_TRUE(seen) << "no report from the page";
  const json& frames = *seen;

  EXPECT_TRUE(frames["shown"]) << "the first screen never showed under the policy";
  EXPECT_EQ(frames["violationsBefore"], json::array()) << "the page's policy refused its own";
  EXPECT_EQ(frames["ran"], json::object()) << "a frame ran a script beside the page";
  // Only the command-free mark of the host stays on the page's globals.
  EXPECT_EQ(frames["globals"], json({"object", "undefined"}));
  // Frames with an address of their own are refused before they load anything.
  std::string refused;
  for (const json& violation : frames["violations"]) refused += violation.get<std::string>() + "\n";
  EXPECT_NE(refused.find("frame-src tavrel://app/index.html"), std::string::npos) << refused;
  EXPECT_NE(refused.find("frame-src blob"), std::string::npos) << refused;
}

}  // namespace
}  // namespace tavrel
