#pragma once

// One running instance per user, keyed on the application identifier: the first process holds
// an advisory lock and listens on a Unix socket beside it; a later launch connects, hands over
// its arguments and working directory, waits for the running instance to acknowledge them, and
// ends. A launch that gets no acknowledgement tries again for a few seconds and then says that
// it could not reach the running instance. The kernel drops the lock with its holder, so a
// crashed instance never blocks the next start. The running instance reads each launch's message
// without blocking, within a total deadline and a size cap, so a peer that trickles or floods
// never holds up the windows; when too many peers are open at once, the one that has been silent
// longest makes room, so silent connections never crowd a launch out.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../lib/shell_interface.h"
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
  void accept_one();
  void read_from(Peer& peer);
  void forget(Peer& peer);

  void make_room();

  std::filesystem::path dir_;
  Callback callback_;
  Unreachable unreachable_;
  AppHandle* app_ = nullptr;
  UniqueFd lock_fd_;
  UniqueFd listen_fd_;
  unsigned watch_id_ = 0;
  std::vector<std::unique_ptr<Peer>> peers_;
};

}  // namespace tavrel::shell
