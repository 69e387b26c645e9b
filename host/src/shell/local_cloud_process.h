#pragma once

// The local cloud as a child of this program: found through the kernel's socket tables, started
// from beside this executable with its output in the user's state folder, and ended with it.

#include <gio/gio.h>

#include <memory>
#include <string>

#include "../lib/local_cloud.h"
#include "gobject_ptr.h"

namespace tavrel::shell {

class SystemLocalCloudProcess final : public LocalCloudProcess {
 public:
  // The log goes to $XDG_STATE_HOME/<identifier>/localcloud.log.
  explicit SystemLocalCloudProcess(const std::string& identifier);
  ~SystemLocalCloudProcess() override;
  SystemLocalCloudProcess(const SystemLocalCloudProcess&) = delete;
  SystemLocalCloudProcess& operator=(const SystemLocalCloudProcess&) = delete;

  void find_listener(std::uint16_t port, std::function<void(Listener)> done) override;
  Status start(const std::vector<std::string>& args, std::function<void()> ended) override;
  void after(std::chrono::seconds delay, std::function<void()> then) override;
  void stop() override;
  std::string log_path() const override { return log_path_; }

 private:
  std::string log_path_;
  GObjectPtr<GCancellable> stopped_;
  GObjectPtr<GSubprocess> child_;
};

}  // namespace tavrel::shell
