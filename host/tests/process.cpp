// Child processes of the window tests.

#include "process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

// Declared here so merged_environment can walk the current process environment entry by entry.
extern char** environ;

namespace tavrel::testing {
namespace {

// Builds the child's environment from this process's own plus `extra`, where a name in `extra`
// replaces the inherited value. For example, inherited PATH=/bin with extra {PATH: /x} yields
// "PATH=/x". Entries without '=' are dropped, and the std::map leaves the result sorted by name.
std::vector<std::string> merged_environment(const Env& extra) {
  Env all;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// Forks and execs with stdout (and stderr when `merge_stderr`) into a pipe; answers the pid and
// the read end.
std::pair<pid_t, int> spawn(const std::vector<std::string>& argv, const Env& env,
                            bool merge_stderr) {
  int fds[2];
  // O_CLOEXEC keeps the pipe ends out of any other exec'd program. In the child, dup2 gives stdout
  // an inheritable copy anyway. On failure both results are -1, which callers test.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, -1};
  auto environment = merged_environment(env);
  // The argument and environment arrays are built before fork, so the child only has to dup2, exec
  // or _exit. Their char pointers borrow strings that live until spawn returns.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    // If execvpe fails, the child exits with 127 through _exit, which skips the parent's copied
    // atexit and stream cleanup.
    if (merge_stderr) ::dup2(fds[1], STDERR_FILENO);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent has closed its write end, so reading the returned fd reaches EOF once every holder
  // of the child's stdout has exited.
  return {pid, fds[0]};
}

// A child ended by a signal maps to -1, so callers cannot tell it from the default CommandResult
// code.
int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

// Reads all output to EOF before waiting. This keeps a child that fills the pipe buffer from
// blocking forever.
CommandResult run_command(const std::vector<std::string>& argv, const Env& env) {
  auto [pid, fd] = spawn(argv, env, false);
  CommandResult result;
  if (pid < 0) return result;
  char buffer[4096];
  ssize_t n;
  // The loop goes on after EINTR and stops at EOF or any other read error.
  while ((n = ::read(fd, buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) result.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.code = decode_status(status);
  return result;
}

Process::Process(const std::vector<std::string>& argv, const Env& env, bool with_stderr) {
  auto [pid, fd] = spawn(argv, env, with_stderr);
  pid_ = pid;
  // The reader thread owns `fd` and closes it when the output ends.
  if (fd >= 0) reader_ = std::thread([this, fd] { read_output(fd); });
}

// Tries SIGTERM with 15s to exit, then SIGKILL. The reader is joined last, because it only returns
// at EOF.
Process::~Process() {
  if (running()) {
    if (!terminate(15s)) {
      ::kill(pid_, SIGKILL);
      wait_exit(10s);
    }
  }
  if (reader_.joinable()) reader_.join();
}

// Splits the stream into lines and wakes wait_line on each one. A final fragment with no newline
// is discarded at EOF.
void Process::read_output(int fd) {
  std::string pending;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::lock_guard lock(mutex_);
      lines_.push_back(pending.substr(0, newline));
      pending.erase(0, newline + 1);
      changed_.notify_all();
    }
  }
  ::close(fd);
}

// Scans every line kept so far, so a line that arrived before the call still counts. If nothing
// matches within `timeout`, the result is nullopt.
std::optional<std::string> Process::wait_line(const std::string& prefix,
                                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& line : lines_) {
      if (line.rfind(prefix, 0) == 0) {
        found = line.substr(prefix.size());
        return true;
      }
    }
    return false;
  });
  return found;
}

// Returns a copy, so callers iterate without holding the lock while the reader keeps appending.
std::vector<std::string> Process::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool Process::running() {
  // A child can be reaped only once, so after that the cached exit_code_ is the answer. A waitpid
  // error (r == -1) also reads as not running.
  if (exit_code_ || pid_ < 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exit_code_ = decode_status(status);
    return false;
  }
  return r == 0;
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
  wait_until([&] { return !running(); }, timeout);
  return exit_code_;
}

std::optional<int> Process::terminate(std::chrono::milliseconds timeout) {
  if (running()) ::kill(pid_, SIGTERM);
  return wait_exit(timeout);
}

}  // namespace tavrel::testing
