#pragma once

// Everything a page call goes through before it runs: the message, the permission check, and
// the command or module handler that answers it.

#include <atomic>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "commands.h"
#include "permissions.h"
#include "reply.h"

namespace tavrel {

// A module command of a platform service: "plugin:<module>|<command>".
using ModuleHandler =
    std::function<void(const nlohmann::json& args, const Caller& caller, const Reply& reply)>;

std::string command_not_found(std::string_view name);

// Routes every call that a page sends: parse, permission check, then a module handler or the
// app's own commands. Each call is answered exactly once.
class PageCalls {
 public:
  static constexpr std::size_t kMaxMessageBytes = 1 << 20;

  PageCalls(CommandShell& shell, std::atomic<bool>& close_to_tray)
      : shell_(shell), close_to_tray_(close_to_tray) {}

  void add_module_command(std::string name, ModuleHandler handler);

  // `message` is the page's JSON text {"cmd": name, "args": {...}}; `caller` comes from the host.
  void handle(std::string_view message, const Caller& caller, const Reply& reply);

 private:
  CommandShell& shell_;
  std::atomic<bool>& close_to_tray_;
  std::map<std::string, ModuleHandler, std::less<>> modules_;
};

}  // namespace tavrel
