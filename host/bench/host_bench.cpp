// The host's benchmark. Each figure is a ratio to a baseline measured in the same run:
// - cold start to the page's load-finished, and peak memory of the whole process tree (host and
//   web processes), against a bare WebKitGTK window loading the same front end from files;
// - serving every packed file through serve_app_request, against bare brotli decompression of
//   the same streams: once for the linked front end, once for a synthetic one of the shipped
//   size (2,499 files, about 20 MiB) made in memory at start.
// Run inside scripts/session.sh (it needs a display).

#include <brotli/decode.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host_home.h"
#include "lib/app_protocol.h"
#include "process.h"
#include "synthetic_front_end.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavrel::testing::Env;
using tavrel::testing::HostHome;
using tavrel::testing::Process;
using tavrel::testing::TempDir;

constexpr double kLimit = 1.1;
constexpr int kStartRuns = 11;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Resident memory (KiB) of `root` and every process below it.
long tree_rss_kib(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, long> rss;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = std::atoi(name.c_str());
    if (pid <= 0) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) parent[pid] = std::atoi(line.c_str() + 5);
      if (line.rfind("VmRSS:", 0) == 0) rss[pid] = std::atol(line.c_str() + 6);
    }
  }
  long total = 0;
  for (const auto& [pid, kib] : rss) {
    for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == root) {
        total += kib;
        break;
      }
    }
  }
  return total;
}

struct StartFigures {
  double start_ms;
  double peak_mib;
};

// One cold start in fresh user folders: time to "load-finished", and the tree's peak memory up
// to a short settle after it.
std::optional<StartFigures> measure_start(const std::vector<std::string>& argv) {
  const HostHome home;
  Env env = home.env();
  env["TAVREL_TEST_PAGE_ENV"] = "{}";

  const auto begin = Clock::now();
  Process process(argv, env);
  long peak = 0;
  std::optional<Clock::time_point> loaded;
  while (Clock::now() - begin < 120s) {
    peak = std::max(peak, tree_rss_kib(process.pid()));
    if (!loaded && process.wait_line("load-finished main", 5ms)) loaded = Clock::now();
    if (loaded && Clock::now() - *loaded > 500ms) break;
  }
  if (!loaded) return std::nullopt;
  process.terminate(30s);
  return StartFigures{std::chrono::duration<double, std::milli>(*loaded - begin).count(),
                      peak / 1024.0};
}

// The built front end as files a window can open: absolute "/assets/..." references become
// relative, as nothing serves the origin's root there.
std::filesystem::path copy_front_end(const std::filesystem::path& dist,
                                     const std::filesystem::path& target) {
  std::filesystem::copy(dist, target, std::filesystem::copy_options::recursive);
  auto index = target / "index.html";
  std::ifstream in(index);
  std::string html((std::istreambuf_iterator<char>(in)), {});
  html = std::regex_replace(html, std::regex(R"((src|href)="/)"), R"($1="./)");
  std::ofstream(index, std::ios::trunc) << html;
  return index;
}

// `ratio` when it was measured apart from the two medians; else theirs.
void report(const char* what, double value, double baseline, const char* unit,
            std::optional<double> measured_ratio = std::nullopt) {
  const double ratio = measured_ratio.value_or(value / baseline);
  std::printf("%-34s %9.1f %s vs %9.1f %s  ratio %.3f (limit %.1f) %s\n", what, value, unit,
              baseline, unit, ratio, kLimit, ratio <= kLimit ? "ok" : "OVER");
}

bool bench_start(const std::string& dist) {
  TempDir pages;
  const auto index = copy_front_end(dist, pages.path() / "dist");
  std::vector<double> host_ms, bare_ms, host_mib, bare_mib;
  // Alternating, so a change in the machine's load hits both alike.
  for (int run = 0; run < kStartRuns; ++run) {
    auto host = measure_start({TAVREL_BENCH_HOST});
    auto bare = measure_start({BARE_WEB_WINDOW, index.string()});
    if (!host || !bare) {
      std::fprintf(stderr, "host_bench: a window never finished loading\n");
      return false;
    }
    host_ms.push_back(host->start_ms);
    bare_ms.push_back(bare->start_ms);
    host_mib.push_back(host->peak_mib);
    bare_mib.push_back(bare->peak_mib);
  }
  std::printf("cold start and memory, median of %d runs each\n", kStartRuns);
  report("start to load-finished", median(host_ms), median(bare_ms), "ms ");
  report("peak memory of the process tree", median(host_mib), median(bare_mib), "MiB");
  return true;
}

// Serving every file of the pack through serve_app_request, against the decoder alone on the
// same streams.
void bench_serving(const tavrel::PackedAssets& assets, const char* what) {
  std::vector<std::string> uris;
  std::size_t total = 0;
  std::size_t compressed = 0;
  for (const auto& entry : assets.entries()) {
    uris.push_back("tavrel://app" + std::string(entry.key));
    total += entry.original_size;
    compressed += entry.size;
  }
  // About 50 MB decompressed per side of a pair.
  const int rounds =
      std::max<int>(1, static_cast<int>(50'000'000 / std::max<std::size_t>(total, 1)));
  std::size_t sink = 0;
  auto serve_all = [&] {
    for (const auto& uri : uris) {
      sink += serve_app_request(assets, "tavrel://app", uri).body.size();
    }
  };
  // The same decoder call on each stream, into a buffer of its own, and nothing else: what
  // serving adds is the path resolution, lookup, content type and response.
  auto decompress_all = [&] {
    for (const auto& entry : assets.entries()) {
      sink += tavrel::brotli_decompress(entry.data, entry.size, entry.original_size)->size();
    }
  };
  auto time = [&](auto&& body) {
    const auto begin = Clock::now();
    for (int r = 0; r < rounds; ++r) body();
    return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  };
  // Short pairs, the ratio taken within each and the side that goes first alternating: a change
  // in the machine's load mostly lasts longer than a pair, so it hits both sides alike.
  constexpr int kPairs = 31;
  std::vector<double> served_ms, bare_ms, ratios;
  for (int pair = 0; pair < kPairs; ++pair) {
    double served = 0;
    double bare = 0;
    if (pair % 2 == 0) {
      served = time(serve_all);
      bare = time(decompress_all);
    } else {
      bare = time(decompress_all);
      served = time(serve_all);
    }
    served_ms.push_back(served);
    bare_ms.push_back(bare);
    ratios.push_back(served / bare);
  }
  std::printf("serving %zu %s (%.1f MiB, %.1f MiB packed), %d rounds a side, median of %d pairs\n",
              uris.size(), what, total / 1048576.0, compressed / 1048576.0, rounds, kPairs);
  report("serve_app_request vs decompression", median(served_ms), median(bare_ms), "ms ",
         median(ratios));

  if (sink == 0) std::printf("(nothing served)\n");
}

}  // namespace

int main() {
  bench_serving(tavrel::PackedAssets(tavrel::packed_table()), "files of the built front end");
  {
    // Made here, not at build time: packing 20 MiB at the packer's quality takes a while.
    const tavrel::testing::OwnedPack full_size(tavrel::bench::synthetic_front_end());
    bench_serving(full_size.assets(), "files of a synthetic front end of the shipped size");
  }
  if (!std::getenv("DISPLAY")) {
    std::printf("no display: the start and memory figures need scripts/session.sh\n");
    return 0;
  }
  return bench_start(TAVREL_DIST_DIR) ? 0 : 1;
}
