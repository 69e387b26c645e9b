#pragma once

// The app's own page commands (window, close to tray, sign-in window, device secret) and the
// part of the shell they act on.

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "reply.h"

namespace tavrel {

// What a credential store operation ended with. A missing entry is not a failure.
struct SecretOutcome {
  bool ok = true;
  std::optional<std::string> secret;  // get only: the stored text, when there is one
  std::string error;                  // the store's own text when !ok
};

// The OS credential store entry that holds the device secret.
class DeviceSecretStore {
 public:
  using Done = std::function<void(SecretOutcome)>;
  virtual ~DeviceSecretStore() = default;
  virtual void get(Done done) = 0;
  virtual void set(const std::string& value, Done done) = 0;
  virtual void clear(Done done) = 0;  // a missing entry counts as cleared
};

// The part of the desktop shell the commands act on. Window operations ignore a missing window.
class CommandShell {
 public:
  virtual ~CommandShell() = default;
  // Runs a task later, detached from the call, on the thread that owns the windows.
  virtual void spawn(std::function<void()> task) = 0;
  virtual void show_main_window() = 0;
  virtual void request_main_attention() = 0;
  // Asks the window with this label to close, as its close button would.
  virtual void request_close(std::string_view label) = 0;
  // Builds the sign-in window on an external address once no window holds its label (one that
  // is closing is waited for a little); `done` gets the error text when it cannot be built.
  using Built = std::function<void(std::optional<std::string> error)>;
  virtual void build_login_window(const std::string& url, Built done) = 0;
  // An address of the app's own origin (its scheme, or a development server).
  virtual bool is_app_address(std::string_view url) const = 0;
  // Made on first use, then the same store for the life of the process.
  virtual DeviceSecretStore& device_secret_store() = 0;
};

inline constexpr std::string_view kLoginLabel = "login";
inline constexpr std::string_view kBadLoginAddress = "로그인 주소가 올바르지 않습니다";

// An absolute URL in the sense of the web platform's URL parser (any scheme).
bool is_absolute_url(std::string_view text);

// An address the sign-in window may open: https anywhere, http only on this machine's loopback
// ("localhost", 127.x.x.x, [::1]). Never the app's own scheme, files or scripts.
bool is_sign_in_address(std::string_view text);

// Runs one of the app's own commands. Answers false, leaving the reply alone, for a name it does
// not know; otherwise the reply is answered now or by a spawned task.
bool dispatch_command(const std::string& name, const nlohmann::json& args, const Reply& reply,
                      CommandShell& shell, std::atomic<bool>& close_to_tray);

}  // namespace tavrel
