#pragma once

// The desktop's platform services that pages reach through module commands: notifications,
// the opener, start at login and the loopback sign-in listener.

#include <optional>
#include <string>

#include "../lib/page_calls.h"
#include "loopback_listener.h"

namespace tavrel {

// Start at login, as the shell keeps it. Each operation answers an error text, empty on success.
class StartAtLogin {
 public:
  virtual ~StartAtLogin() = default;
  virtual std::string enable() = 0;
  virtual std::string disable() = 0;
  virtual std::string is_enabled(bool& enabled) = 0;
};

struct AppIdentity {
  std::string name;
  std::string identifier;
  std::string version;
};

// A freedesktop notification with a title and a body; the error text, empty on success.
std::string show_desktop_notification(const std::string& title, const std::string& body);

// Opens an address with the desktop's default handler, after the opener's scope check.
void open_with_default_handler(const std::string& url, const Reply& reply);

// Registers the module commands the host implements.
void install_notification_commands(PageCalls& calls);
void install_opener_commands(PageCalls& calls);
void install_oauth_commands(PageCalls& calls, LoopbackListeners& listeners);
void install_autostart_commands(PageCalls& calls, StartAtLogin& autostart);
void install_app_commands(PageCalls& calls, const AppIdentity& identity);

// The versions of the web view and toolkit this process runs on, as the libraries report them
// at run time: "WebKitGTK 2.50.6 (GTK 3.24.38)".
std::string shell_version();

}  // namespace tavrel
