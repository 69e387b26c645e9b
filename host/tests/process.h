#pragma once

// Child processes for the window tests: the host with its output read line by line, and short
// commands (xdotool) with their output.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::testing {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

struct CommandResult {
  int code = -1;
  std::string out;
};

// Runs a command to its end; `env` is added to this process's environment.
CommandResult run_command(const std::vector<std::string>& argv, const Env& env = {});

class Process {
 public:
  // Its output lines are those of stdout, and of stderr too when `with_stderr`.
  Process(const std::vector<std::string>& argv, const Env& env, bool with_stderr = false);
  ~Process();  // ends the process if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The first output line that starts with `prefix` (its rest), waiting up to `timeout`.
  std::optional<std::string> wait_line(const std::string& prefix,
                                       std::chrono::milliseconds timeout);
  std::vector<std::string> lines();
  // The exit code once the process has ended within `timeout` (-1 for a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();
  // SIGTERM, then the exit code.
  std::optional<int> terminate(std::chrono::milliseconds timeout);

 private:
  void read_output(int fd);

  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Polls `condition` until it holds or `timeout` has passed; answers whether it held.
template <class F>
bool wait_until(F condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace tavrel::testing
