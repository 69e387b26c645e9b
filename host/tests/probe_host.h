#pragma once

// The calls probe host (run_host with the page channel and a probe page that calls through the
// real page bindings) in folders of its own, with its page's reports.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host_home.h"
#include "process.h"

namespace tavrel::testing {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kReport = "page-report ";

// The probe host in folders of its own (so no other running host counts as its first instance),
// with a stand-in default handler for web, mail and folder addresses that records what the opener
// hands it.
class ProbeHost {
 public:
  explicit ProbeHost(const json& page_env, const Env& extra_env = {}) {
    install_recorder();
    Env env = home_.env();
    env["TAVREL_TEST_PAGE_ENV"] = page_env.dump();
    for (const auto& [name, value] : extra_env) env[name] = value;
    process_ = std::make_unique<Process>(std::vector<std::string>{TAVREL_CALLS_HOST}, env);
  }

  Process& process() { return *process_; }
  // The host's own folders (its user folders live under it).
  const fs::path& home() const { return home_.path(); }

  // Every page report so far, in order.
  std::vector<json> reports() {
    std::vector<json> found;
    for (const std::string& line : process_->lines()) {
      if (line.starts_with(kReport)) {
        found.push_back(json::parse(line.substr(kReport.size()), nullptr, false));
      }
    }
    return found;
  }

  // The first page report that holds `key`; nothing once the page reported a failure, or when
  // none comes in time.
  std::optional<json> report_with(const std::string& key, std::chrono::seconds limit = 240s) {
    std::optional<json> found;
    wait_until(
        [&] {
          for (json& report : reports()) {
            if (report.contains(key)) found = std::move(report);
            if (found || report.contains("failed")) return true;
          }
          return !process_->running();
        },
        limit);
    return found;
  }

  std::string output() {
    std::string text;
    for (const std::string& line : process_->lines()) text += line + "\n";
    return text;
  }

  // The addresses the desktop's handler was asked to open, once there are `count` of them.
  std::vector<std::string> opened(std::size_t count, std::chrono::seconds limit = 60s) const {
    std::vector<std::string> lines;
    wait_until(
        [&] {
          lines.clear();
          std::ifstream in(home_.path() / "opened");
          for (std::string line; std::getline(in, line);) lines.push_back(line);
          return lines.size() >= count;
        },
        limit);
    std::ranges::sort(lines);
    return lines;
  }

 private:
  void install_recorder() {
    const fs::path dir = home_.path();
    const fs::path script = dir / "record-opened";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (dir / "opened").string()
                          << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    std::ofstream(dir / "data/applications/tavrel-test-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Opener probe\nNoDisplay=true\nExec="
        << script.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
           "x-scheme-handler/tel;inode/directory;\n";
    std::ofstream mime(dir / "config/mimeapps.list");
    mime << "[Default Applications]\n";
    for (const char* type :
         {"x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto",
          "x-scheme-handler/tel", "inode/directory"}) {
      mime << type << "=tavrel-test-opener.desktop\n";
    }
  }

  HostHome home_;
  std::unique_ptr<Process> process_;
};

}  // namespace tavrel::testing
