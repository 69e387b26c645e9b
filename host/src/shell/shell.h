#pragma once

// The desktop application shell on GTK 3 and WebKitGTK: builds the application from its
// configuration and platform services, owns the windows (each with one web view), serves the
// application's own scheme, and runs the event loop.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../lib/shell_interface.h"

typedef struct _WebKitWebView WebKitWebView;

namespace tavrel::shell {

class ShellApp;

// Called on the main thread for every web view the shell creates, before it loads its first
// page: the place to attach page channels (script message handlers, user scripts).
using WebViewFn = std::function<void(Window&, WebKitWebView*)>;

class App {
 public:
  explicit App(std::unique_ptr<ShellApp> impl);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  AppHandle& handle();
  // Runs the event loop: creates the configured windows, calls the setup step, and returns the
  // exit code once the loop has ended and the exit-time work is done.
  int run();

 private:
  std::unique_ptr<ShellApp> impl_;
};

struct BuildResult {
  std::unique_ptr<App> app;       // set on success
  std::optional<int> early_exit;  // a service ended the start (a second instance)
  std::string error;              // set when building failed
};

class Builder {
 public:
  Builder();
  ~Builder();

  Builder& service(std::unique_ptr<Service> service);
  template <class T, class... Args>
  Builder& manage(Args&&... args) {
    state_.emplace<T>(std::forward<Args>(args)...);
    return *this;
  }
  Builder& setup(SetupFn fn);
  Builder& on_window_event(WindowEventFn fn);
  Builder& on_web_view_created(WebViewFn fn);

  // Starts the services in registration order, then the toolkit.
  BuildResult build(AppConfig config, std::vector<std::string> args);

 private:
  std::vector<std::unique_ptr<Service>> services_;
  StateStore state_;
  SetupFn setup_;
  WindowEventFn window_event_;
  std::vector<WebViewFn> web_view_created_;
};

}  // namespace tavrel::shell
