#pragma once

// The embedded local cloud. A front end built against it carries a mark with the cloud's port;
// the program then keeps a local cloud answering at 127.0.0.1 on that port: while nothing
// listens there it starts the one installed beside it, and it stops the one it started when it
// ends. A listener of another user is never taken for the local cloud, and never disturbed.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packed_assets.h"
#include "shell_interface.h"

namespace tavrel {

// The packed file that marks a front end built against the local cloud: {"port": N}.
inline constexpr std::string_view kLocalCloudMark = "/local-cloud.json";
// The local cloud's program, installed beside the desktop program.
inline constexpr std::string_view kLocalCloudProgram = "tavrel-localcloud";
// How often the program looks again while it is not running the local cloud itself.
inline constexpr std::chrono::seconds kLocalCloudLookInterval{5};

// The port of the mark's text; nothing for a malformed mark.
std::optional<std::uint16_t> local_cloud_port(std::string_view mark);

// Who listens where a connection to 127.0.0.1:port arrives.
enum class Listener { Nobody, ThisUser, OtherUser, Unknown };

// From the kernel's socket tables as /proc/net/tcp and /proc/net/tcp6 print them (a table that
// could not be read is nothing): the owners of the listening sockets on that port whose address
// takes connections to 127.0.0.1. Nothing to read at all is Unknown.
Listener listener_from_tables(std::uint16_t port, uid_t self, std::optional<std::string_view> tcp,
                              std::optional<std::string_view> tcp6);

// What the shell does for the local cloud.
class LocalCloudProcess {
 public:
  virtual ~LocalCloudProcess() = default;
  // Finds who listens at 127.0.0.1:port away from the main thread; `done` runs on it.
  virtual void find_listener(std::uint16_t port, std::function<void(Listener)> done) = 0;
  // Starts the local cloud beside this program with these arguments, its output in its log;
  // `ended` runs on the main thread when it exits. It never outlives this program.
  virtual shell::Status start(const std::vector<std::string>& args,
                              std::function<void()> ended) = 0;
  // Runs `then` on the main thread after `delay`.
  virtual void after(std::chrono::seconds delay, std::function<void()> then) = 0;
  // Stops the local cloud it started, and every pending step (the program is ending).
  virtual void stop() = 0;
  // Where the started local cloud's output goes.
  virtual std::string log_path() const = 0;
};

// Tells the user something they need to know to use the program (title, body).
using ReportFn = std::function<void(const std::string&, const std::string&)>;

inline constexpr std::string_view kLocalCloudReportTitle = "Tavrel 로컬 클라우드";

class LocalCloudService final : public shell::Service {
 public:
  LocalCloudService(std::uint16_t port, std::unique_ptr<LocalCloudProcess> process,
                    ReportFn report);

  std::string_view name() const override { return "local-cloud"; }
  std::optional<int> start(shell::AppHandle&) override;
  void exiting(shell::AppHandle&) override;

 private:
  void look();
  void seen(Listener listener);
  void look_later();
  // Tells the user, unless this is what they were told last.
  void tell(const std::string& body);

  std::uint16_t port_;
  std::unique_ptr<LocalCloudProcess> process_;
  ReportFn report_;
  std::string told_;
};

}  // namespace tavrel
