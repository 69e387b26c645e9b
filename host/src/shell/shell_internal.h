/*
 * Declares the GTK side of the shell. ShellApp implements AppHandle: it owns every GtkShellWindow
 * in a map keyed by label, and keeps the services, state store, setup step and callbacks that the
 * builder passed in. Each GtkShellWindow pairs a toolkit window and its web view with its settings
 * and a reference to its ShellApp. ShellApp's window_event, window_destroyed and
 * navigation_allowed all take such a window. Tray keeps the platform's tray icon behind a virtual
 * destructor, and make_tray builds it.
 */
#pragma once

// Shell classes shared by its GTK parts; nothing outside src/shell includes this.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../lib/shell_interface.h"
#include "gobject_ptr.h"
#include "shell.h"

namespace tavrel::shell {

class ShellApp;
class Tray;

class GtkShellWindow final : public Window {
 public:
  GtkShellWindow(ShellApp& app, WindowSettings settings, GtkWindow* window, WebKitWebView* view);
  ~GtkShellWindow() override;
  GtkShellWindow(const GtkShellWindow&) = delete;
  GtkShellWindow& operator=(const GtkShellWindow&) = delete;

  const std::string& label() const override { return settings_.label; }
  AppHandle& app() override;
  bool show() override;
  bool hide() override;
  bool unminimize() override;
  bool set_focus() override;
  bool is_visible() const override;
  void request_close() override;

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  const WindowSettings& settings() const { return settings_; }
  // The toolkit has destroyed the widget; nothing may touch it any more.
  void widget_destroyed() {
    // After this call, gtk_window() and web_view() return nullptr, so every caller must check them
    // before using them.
    window_ = nullptr;
    view_ = nullptr;
  }

 private:
  ShellApp& app_;
  WindowSettings settings_;
  GtkWindow* window_;
  WebKitWebView* view_;
};

class ShellApp final : public AppHandle {
 public:
  ShellApp(AppConfig config, std::vector<std::string> args,
           std::vector<std::unique_ptr<Service>> services, StateStore state, SetupFn setup,
           WindowEventFn window_event, std::vector<WebViewFn> web_view_created);
  ~ShellApp() override;

  Window* get_window(std::string_view label) override;
  std::vector<Window*> windows() override;
  const std::vector<std::string>& args() const override { return args_; }
  StateStore& state() override { return state_; }
  Status create_tray(TraySpec spec) override;
  Window* create_window(const WindowSettings& settings) override;
  Status save_window_state() override;
  void exit(int code) override;
  const std::vector<Service*>& services() const override { return service_view_; }

  // Returns an exit code when the start should end early, and nothing when the start carries on.
  std::optional<int> start_services();
  Status init_toolkit();
  int run();

  const AppConfig& config() const { return config_; }
  // The live window that shows this web view, or nullptr.
  GtkShellWindow* window_of_view(WebKitWebView* view);
  void window_event(GtkShellWindow& window, WindowEvent& event);
  void window_destroyed(GtkShellWindow& window);
  bool navigation_allowed(const GtkShellWindow& window, std::string_view uri) const;
  void serve(WebKitURISchemeRequest* request);

 private:
  WebKitWebContext* context_for(const WindowSettings& settings);
  void on_loop_ready();

  AppConfig config_;
  std::vector<std::string> args_;
  std::vector<std::unique_ptr<Service>> services_;
  // services() hands out this vector rather than services_, so its entries are plain pointers that
  // own nothing.
  std::vector<Service*> service_view_;
  StateStore state_;
  SetupFn setup_;
  WindowEventFn window_event_;
  std::vector<WebViewFn> web_view_created_;

  // There are two web contexts, a persistent one and an ephemeral one, and context_for chooses one
  // from each window's settings.
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitWebContext> ephemeral_context_;
  // The std::less<> comparator lets get_window look up a string_view label without building a
  // std::string.
  std::map<std::string, std::unique_ptr<GtkShellWindow>, std::less<>> windows_;
  std::unique_ptr<Tray> tray_;
  int exit_code_ = 0;
  bool exiting_ = false;
  bool loop_running_ = false;
};

// The tray icon; removed when destroyed.
class Tray {
 public:
  // Because the destructor is virtual, destroying the std::unique_ptr<Tray> from make_tray runs
  // the platform subclass's cleanup, which removes the icon.
  virtual ~Tray() = default;
};
// An XEmbed notification area owns the display's tray selection.
bool xembed_tray_running();
std::unique_ptr<Tray> make_tray(AppHandle& app, TraySpec spec, Status& status);

GObjectPtr<GdkPixbuf> pixbuf_from_rgba(const RgbaImage& image);

}  // namespace tavrel::shell
