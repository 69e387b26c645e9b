#pragma once

// The shell services that pages reach, and the page channel's settings.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop_services.h"
#include "loopback_listener.h"
#include "shell.h"

namespace tavrel {

// The platform services behind the page's module commands, registered in run_host's order.
class OpenerService final : public shell::Service {
 public:
  std::string_view name() const override { return "opener"; }
};

class LoopbackListenerService final : public shell::Service {
 public:
  std::string_view name() const override { return "oauth"; }
  LoopbackListeners& listeners() { return listeners_; }
  // Where "oauth://url" and "oauth://invalid-url" go; set once the page channel exists.
  void set_emit(LoopbackListeners::Emit emit) { emit_ = std::move(emit); }

 private:
  LoopbackListeners::Emit emit_;
  LoopbackListeners listeners_{[this](const std::string& event, const nlohmann::json& payload) {
    if (emit_) emit_(event, payload);
  }};
};

class NotificationService final : public shell::Service {
 public:
  std::string_view name() const override { return "notification"; }
};

struct PageChannelSettings {
  AppIdentity identity;
  // Origins whose pages count as the app's own: the app scheme's, and in a development build
  // the development server's.
  std::vector<std::string> app_origins;
  std::function<void(shell::AppHandle&)> show_main_window;
  std::function<std::atomic<bool>&(shell::AppHandle&)> close_to_tray;
};

// Installs the page <-> host channel on every web view the shell creates: the seven own
// commands, the module commands of the registered services, and events.
void install_page_channel(shell::Builder& builder, PageChannelSettings settings);

// The settings of the sign-in window on an external address.
shell::WindowSettings login_window_settings(const std::string& url);

}  // namespace tavrel
