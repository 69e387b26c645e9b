// Host calls during a storm of launches. The host runs a page that calls it one call after
// another; the benchmark alternates quiet spells with spells in which other processes hammer the
// running instance's socket: whole launches that wait for their acknowledgement, connections that
// close after one byte, and connections that send one byte and stay open. The figure is the
// host-call latency in a storm against the latency in the quiet spell beside it (the mean of each
// spell, so that a stall counts in full), the median ratio over the pairs.
// Run inside scripts/session.sh (it needs a display).

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "probe_host.h"
#include "shell/unique_fd.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tavrel::shell::UniqueFd;
using tavrel::testing::ProbeHost;
using WallClock = std::chrono::system_clock;

constexpr double kLimit = 2.0;
constexpr int kPairs = 8;
constexpr auto kSpell = 2500ms;
// Left out at the start of each spell: the storm's threads starting, or its backlog draining.
constexpr auto kSettle = 400ms;
constexpr int kLaunchers = 3;
constexpr std::size_t kHalfSent = 32;

double now_ms() {
  return std::chrono::duration<double, std::milli>(WallClock::now().time_since_epoch()).count();
}

UniqueFd connect_to(const std::filesystem::path& socket_path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  if (fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    fd.reset();
  }
  return fd;
}

// The storm's processes, as threads: they run until the storm object goes.
class Storm {
 public:
  explicit Storm(std::filesystem::path socket_path) : socket_(std::move(socket_path)) {
    for (int i = 0; i < kLaunchers; ++i) threads_.emplace_back([this] { launch(); });
    threads_.emplace_back([this] { one_byte(); });
    threads_.emplace_back([this] { half_sent(); });
  }
  ~Storm() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  Storm(const Storm&) = delete;
  Storm& operator=(const Storm&) = delete;

  static inline std::atomic<long> acknowledged{0};
  static inline std::atomic<long> sent{0};
  static inline std::atomic<long> connections{0};  // of every kind

 private:
  // A whole launch, as a second start of the program makes it, waiting for its answer.
  void launch() {
    static const std::string message = std::string("/tmp") + '\0' + "tavrel" + '\0' + "--minimized";
    const timeval limit{10, 0};
    while (!stop_) {
      UniqueFd fd = connect_to(socket_);
      if (!fd) continue;
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
      ++sent;
      ++connections;
      if (::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(message.size()) ||
          ::shutdown(fd.get(), SHUT_WR) != 0) {
        continue;
      }
      char answer = 0;
      if (::recv(fd.get(), &answer, 1, 0) == 1 && answer == 'A') ++acknowledged;
    }
  }
  void one_byte() {
    while (!stop_) {
      UniqueFd fd = connect_to(socket_);
      if (!fd) continue;
      ++connections;
      ::send(fd.get(), "x", 1, MSG_NOSIGNAL);
    }
  }
  void half_sent() {
    std::deque<UniqueFd> open;
    while (!stop_) {
      UniqueFd fd = connect_to(socket_);
      if (!fd) continue;
      ++connections;
      ::send(fd.get(), "x", 1, MSG_NOSIGNAL);
      open.push_back(std::move(fd));
      if (open.size() > kHalfSent) open.pop_front();
      std::this_thread::sleep_for(5ms);
    }
  }

  std::filesystem::path socket_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

struct Spell {
  bool storm;
  double begin_ms;
  double end_ms;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  if (!std::getenv("DISPLAY")) {
    std::printf("no display: the launch storm needs scripts/session.sh\n");
    return 0;
  }
  ProbeHost host(json{{"scenario", "latency"}});
  if (!host.report_with("latency", 240s)) {
    std::fprintf(stderr, "launch_storm_bench: the page never called the host\n%s",
                 host.output().c_str());
    return 1;
  }
  const auto socket_path = host.home() / "run" / "kr.brinsek.tavrel" / "instance.sock";

  // Pairs of spells, the side that goes first alternating, so a change in the machine's load
  // mostly hits both sides of a pair alike.
  std::vector<Spell> spells;
  for (int pair = 0; pair < kPairs; ++pair) {
    for (bool storm : {pair % 2 == 1, pair % 2 == 0}) {
      const double begin = now_ms();
      {
        std::optional<Storm> running;
        if (storm) running.emplace(socket_path);
        std::this_thread::sleep_for(kSpell);
      }
      spells.push_back({storm, begin, now_ms()});
    }
  }
  // The last calls of the last spell are reported with the next batch.
  std::this_thread::sleep_for(1s);
  if (!host.process().running()) {
    std::fprintf(stderr, "launch_storm_bench: the host ended\n%s", host.output().c_str());
    return 1;
  }

  std::vector<std::pair<double, double>> calls;  // start (ms on the clock), duration
  for (const json& report : host.reports()) {
    if (!report.contains("latency")) continue;
    for (const json& call : report["latency"]) calls.emplace_back(call[0], call[1]);
  }
  const auto mean_in = [&](const Spell& spell, long* count) {
    double total = 0;
    *count = 0;
    for (const auto& [start, duration] : calls) {
      if (start < spell.begin_ms + static_cast<double>(kSettle.count()) || start >= spell.end_ms) {
        continue;
      }
      total += duration;
      ++*count;
    }
    return *count == 0 ? 0.0 : total / static_cast<double>(*count);
  };
  std::vector<double> ratios, quiet_means, storm_means;
  long quiet_calls = 0, storm_calls = 0;
  for (std::size_t i = 0; i + 1 < spells.size(); i += 2) {
    const Spell& quiet = spells[i].storm ? spells[i + 1] : spells[i];
    const Spell& storm = spells[i].storm ? spells[i] : spells[i + 1];
    long quiet_count = 0, storm_count = 0;
    const double quiet_mean = mean_in(quiet, &quiet_count);
    const double storm_mean = mean_in(storm, &storm_count);
    quiet_calls += quiet_count;
    storm_calls += storm_count;
    if (quiet_count == 0) continue;
    // A storm spell in which no call came back at all is a stall as long as the spell.
    const double stormy = storm_count == 0 ? storm.end_ms - storm.begin_ms : storm_mean;
    quiet_means.push_back(quiet_mean);
    storm_means.push_back(stormy);
    ratios.push_back(stormy / quiet_mean);
  }
  if (ratios.empty()) {
    std::fprintf(stderr, "launch_storm_bench: no calls in the quiet spells\n");
    return 1;
  }
  const double storm_seconds =
      static_cast<double>(kPairs) * std::chrono::duration<double>(kSpell).count();
  std::printf("host calls during launch storms, %d pairs of %.1f s spells\n", kPairs,
              std::chrono::duration<double>(kSpell).count());
  std::printf("  %ld connections (%.0f a second), of them %ld whole launches, %ld acknowledged\n",
              Storm::connections.load(),
              static_cast<double>(Storm::connections.load()) / storm_seconds, Storm::sent.load(),
              Storm::acknowledged.load());
  std::printf("  %ld calls in quiet spells, %ld in storms\n", quiet_calls, storm_calls);
  const double ratio = median(ratios);
  std::printf("%-34s %9.3f ms  vs %9.3f ms  ratio %.3f (limit %.1f) %s\n",
              "host-call latency in a storm", median(storm_means), median(quiet_means), ratio,
              kLimit, ratio <= kLimit ? "ok" : "OVER");
  return 0;
}
