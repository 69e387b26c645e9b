#pragma once

// One running instance per user, keyed on the application identifier: the first process holds
// an advisory lock and listens on a Unix socket beside it; a later launch connects, hands over
// its arguments and working directory, waits for the running instance to acknowledge them, and
// ends. A launch that gets no acknowledgement tries again for a few seconds and then says that
// it could not reach the running instance. The kernel drops the lock with its holder, so a
// crashed instance never blocks the next start.
//
// The running instance takes launches on a thread of its own, so no peer, however many, slow or
// half-sent, ever holds up the windows or the page's calls: it reads each launch's message without
// blocking, within a total deadline and a size cap, and acknowledges it; when too many peers are
// open at once, the one that has been silent longest makes room, so silent connections never
// crowd a launch out. Launches that arrive together reach the callback once, on the main loop's
// thread, after everything the windows and the page need: at most once a turn of the main loop,
// with the latest of them.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../lib/shell_interface.h"
#include "gobject_ptr.h"
#include "unique_fd.h"

namespace tavrel::shell {

class SingleInstance final : public Service {
 public:
  using Callback =
      std::function<void(AppHandle&, const std::vector<std::string>& args, const std::string& cwd)>;
  // In a second launch: the running instance could not be reached.
  using Unreachable = std::function<void()>;

  // `dir` holds the lock and the socket; it is created (mode 0700) when missing.
  SingleInstance(std::filesystem::path dir, Callback callback, Unreachable unreachable = nullptr);
  ~SingleInstance() override;

  std::string_view name() const override { return "single-instance"; }
  std::optional<int> start(AppHandle& app) override;

  // The folder for `identifier` in the user's runtime directory.
  static std::filesystem::path default_dir(const std::string& identifier);

 private:
  struct Peer;  // a launch whose message is being read
  struct Launch {
    std::vector<std::string> args;
    std::string cwd;
  };
  enum class Progress { More, Done, Dropped };

  // On the launches' thread.
  void take_launches();
  void accept_pending();
  // Reads what the peer has sent; a whole message is acknowledged and handed to `launched`.
  Progress read_from(Peer& peer);
  void watch(Peer& peer);
  void forget(Peer& peer);
  void make_room();
  void launched(Launch launch);
  // On the main loop's thread.
  void deliver();

  std::filesystem::path dir_;
  Callback callback_;
  Unreachable unreachable_;
  AppHandle* app_ = nullptr;
  UniqueFd lock_fd_;
  UniqueFd listen_fd_;
  std::vector<std::unique_ptr<Peer>> peers_;  // the launches' thread's alone

  GMainContextPtr context_;       // the launches' thread's
  GMainContextPtr main_context_;  // where the callback runs
  std::atomic<bool> stopping_{false};
  std::thread thread_;

  std::mutex mutex_;              // guards the two below
  std::optional<Launch> latest_;  // the launch the callback has yet to hear of
  GSourcePtr delivery_;           // the pending turn of the main loop that tells it
};

}  // namespace tavrel::shell
