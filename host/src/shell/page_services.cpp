// The page channel installed in the shell, and the shell's side of the page commands.

#include "page_services.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>

#include "../lib/commands.h"
#include "../lib/origin.h"
#include "../lib/page_calls.h"
#include "autostart.h"
#include "credential_store.h"
#include "page_channel.h"

namespace tavrel {

namespace {

// A window that is closing is waited for this long before a new one takes its label.
constexpr auto kLabelWait = std::chrono::seconds(5);
constexpr guint kLabelPollMs = 20;

class AutostartControl final : public StartAtLogin {
 public:
  explicit AutostartControl(shell::Autostart& autostart) : autostart_(autostart) {}
  std::string enable() override { return autostart_.enable().error; }
  std::string disable() override { return autostart_.disable().error; }
  std::string is_enabled(bool& enabled) override {
    enabled = autostart_.is_enabled();
    return {};
  }

 private:
  shell::Autostart& autostart_;
};

// Runs a callable once on the main loop, owning it until then.
template <class F>
void on_main_loop(F task, guint delay_ms = 0) {
  auto* held = std::make_unique<F>(std::move(task)).release();
  auto run = [](gpointer data) -> gboolean {
    (*static_cast<F*>(data))();
    return G_SOURCE_REMOVE;
  };
  auto free = [](gpointer data) { std::unique_ptr<F>(static_cast<F*>(data)); };
  if (delay_ms == 0) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run, held, free);
  } else {
    g_timeout_add_full(G_PRIORITY_DEFAULT, delay_ms, run, held, free);
  }
}

// The shell as the own commands see it. Every task runs on the main loop, so window
// operations happen on the thread that owns the windows.
class HostCommandShell final : public CommandShell {
 public:
  HostCommandShell(shell::AppHandle& app, PageChannel& channel,
                   std::function<void(shell::AppHandle&)> show_main)
      : app_(app), channel_(channel), show_main_(std::move(show_main)) {}

  void spawn(std::function<void()> task) override { on_main_loop(std::move(task)); }

  void show_main_window() override {
    if (show_main_) show_main_(app_);
  }

  void request_main_attention() override {
    // Informational attention: the urgency hint, which the desktop clears once the window is
    // focused.
    if (WebKitWebView* view = channel_.view("main")) {
      GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
      if (GTK_IS_WINDOW(top) && !gtk_window_is_active(GTK_WINDOW(top))) {
        gtk_window_set_urgency_hint(GTK_WINDOW(top), TRUE);
      }
    }
  }

  void request_close(std::string_view label) override {
    if (shell::Window* window = app_.get_window(label)) window->request_close();
  }

  void build_login_window(const std::string& url, Built done) override {
    build_when_free(url, std::move(done), std::chrono::steady_clock::now() + kLabelWait);
  }

  bool is_app_address(std::string_view url) const override {
    return has_origin(url, channel_.app_origins());
  }

  DeviceSecretStore& device_secret_store() override { return tavrel::device_secret_store(); }

 private:
  void build_when_free(std::string url, Built done, std::chrono::steady_clock::time_point until) {
    if (app_.get_window(kLoginLabel) && std::chrono::steady_clock::now() < until) {
      on_main_loop([this, url = std::move(url), done = std::move(done),
                    until]() mutable { build_when_free(std::move(url), std::move(done), until); },
                   kLabelPollMs);
      return;
    }
    shell::Window* window = app_.create_window(login_window_settings(url));
    if (!window) return done("the sign-in window could not be built: the label \"login\" is taken");
    window->show();
    window->set_focus();
    done(std::nullopt);
  }

  shell::AppHandle& app_;
  PageChannel& channel_;
  std::function<void(shell::AppHandle&)> show_main_;
};

// Everything the channel needs, made when the first web view exists (the app handle is known
// then) and kept for the life of the application.
struct HostPage {
  HostPage(shell::AppHandle& app, const PageChannelSettings& settings)
      : channel_shell(app, channel, settings.show_main_window),
        calls(channel_shell, settings.close_to_tray(app)),
        channel(calls, settings.app_origins) {
    install_app_commands(calls, settings.identity);
    if (app.service<NotificationService>()) install_notification_commands(calls);
    if (app.service<OpenerService>()) install_opener_commands(calls);
    if (auto* oauth = app.service<LoopbackListenerService>()) {
      oauth->set_emit([this](const std::string& event, const nlohmann::json& payload) {
        channel.events().emit(event, payload);
      });
      install_oauth_commands(calls, oauth->listeners());
    }
    if (auto* autostart = app.service<shell::Autostart>()) {
      autostart_control = std::make_unique<AutostartControl>(*autostart);
      install_autostart_commands(calls, *autostart_control);
    }
  }

  // Declared in the order of construction: the shell refers to the channel by reference only.
  HostCommandShell channel_shell;
  PageCalls calls;
  PageChannel channel;
  std::unique_ptr<AutostartControl> autostart_control;
};

}  // namespace

shell::WindowSettings login_window_settings(const std::string& url) {
  shell::WindowSettings settings;
  settings.label = std::string(kLoginLabel);
  settings.url = url;
  settings.title = "Tavrel 로그인";
  settings.width = 520;
  settings.height = 720;
  settings.min_width = 380;
  settings.min_height = 520;
  settings.center = true;
  settings.visible = false;  // shown and focused once built
  settings.confine_to_app_origin = false;
  return settings;
}

void install_page_channel(shell::Builder& builder, PageChannelSettings settings) {
  auto page = std::make_shared<std::unique_ptr<HostPage>>();
  builder.on_web_view_created(
      [page, settings = std::move(settings)](shell::Window& window, WebKitWebView* view) {
        if (!*page) *page = std::make_unique<HostPage>(window.app(), settings);
        PageChannel& channel = (*page)->channel;
        if (window.label() != kLoginLabel) return channel.attach(view, window.label());
        // The sign-in window shows other sites' pages: it holds no channel at all. Each of its
        // destructions is announced once, to every page.
        g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                           static_cast<PageChannel*>(data)->events().emit("login-window-closed",
                                                                          nullptr);
                         }),
                         &channel);
      });
}

}  // namespace tavrel
