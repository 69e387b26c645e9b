// Where the host is put together: the GTK shell, its platform services in their fixed order,
// the page channel and the host's own logic.

#include "run_host.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "lib/host_config.h"
#include "lib/host_handlers.h"
#include "lib/local_cloud.h"
#include "shell/autostart.h"
#include "shell/desktop_services.h"
#include "shell/local_cloud_process.h"
#include "shell/page_services.h"
#include "shell/shell.h"
#include "shell/single_instance.h"
#include "shell/window_state_service.h"

namespace tavrel {
namespace {

constexpr std::size_t kConfigStackSize = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& text) {
  std::fputs((text + "\n").c_str(), stderr);
  std::fflush(stderr);
  std::abort();
}

// On a thread of its own with a fixed stack, so building never depends on the main thread's
// stack limit.
HostConfig build_config_on_large_stack() {
  std::optional<HostConfig> config;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStackSize);
  pthread_t thread;
  auto body = [](void* out) -> void* {
    static_cast<std::optional<HostConfig>*>(out)->emplace(build_host_config());
    return nullptr;
  };
  const int created = pthread_create(&thread, &attr, body, &config);
  pthread_attr_destroy(&attr);
  if (created != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return std::move(*config);
}

// The page's commands and the services behind them; pages of the app's origin (and of the
// development server in a development build) count as the app's own.
PageChannelSettings page_channel_settings(const HostConfig& config,
                                          const shell::AppConfig& app_config) {
  std::vector<std::string> origins{app_config.app_scheme.origin};
  origins.insert(origins.end(), app_config.allowed_origins.begin(),
                 app_config.allowed_origins.end());
  return {
      .identity = {.name = config.identity.product_name,
                   .identifier = config.identity.identifier,
                   .version = config.identity.version},
      .app_origins = std::move(origins),
      .show_main_window = show_main_window,
      .close_to_tray = [](shell::AppHandle& app) -> std::atomic<bool>& {
        return app.state().get<CloseToTray>()->value;
      },
  };
}

// What the user must hear from the running program: on the terminal and on the desktop. The
// desktop's notification service answers over the session bus, so it is asked from a thread of
// its own, never holding up the main loop.
void report_while_running(const std::string& title, const std::string& body) {
  std::fputs((title + ": " + body + "\n").c_str(), stderr);
  std::thread([title, body] { show_desktop_notification(title, body); }).detach();
}

// A second launch whose running instance never acknowledged it: the window it meant to bring
// forward may not have come, so the user hears why, on the terminal and on the desktop.
void report_unreachable_instance() {
  constexpr char kTitle[] = "Tavrel 를 열지 못했습니다";
  constexpr char kBody[] =
      "이미 실행 중인 Tavrel 가 응답하지 않습니다. 잠시 뒤 다시 실행해 주세요.";
  std::fputs((std::string(kTitle) + ": " + kBody + "\n").c_str(), stderr);
  show_desktop_notification(kTitle, kBody);
}

}  // namespace

int run_host(int argc, char** argv, const BuilderExtension& extend) {
  const std::string identifier(kIdentifier);
  shell::Builder builder;
  builder.service(
      std::make_unique<shell::SingleInstance>(shell::SingleInstance::default_dir(identifier),
                                              on_second_instance, report_unreachable_instance));
  builder.service(std::make_unique<shell::WindowStateService>(
      shell::WindowStateService::default_file(identifier)));
  builder.service(std::make_unique<OpenerService>());
  builder.service(std::make_unique<LoopbackListenerService>());
  builder.service(std::make_unique<NotificationService>());
  builder.service(std::make_unique<shell::Autostart>(shell::Autostart::for_current_program(
      identifier, std::string(kProductName), {std::string(kMinimizedArg)})));

  builder.manage<CloseToTray>();
  builder.setup(setup_host);
  builder.on_window_event(handle_window_event);
  if (extend) extend(builder);

  HostConfig config = build_config_on_large_stack();
  if (config.local_cloud_port) {
    builder.service(std::make_unique<LocalCloudService>(
        *config.local_cloud_port, std::make_unique<shell::SystemLocalCloudProcess>(identifier),
        report_while_running));
  }
  builder.manage<TrayImage>(TrayImage{config.default_window_icon});
  shell::AppConfig app_config = shell_config(config);
  install_page_channel(builder, page_channel_settings(config, app_config));

  shell::BuildResult built =
      builder.build(std::move(app_config), std::vector<std::string>(argv, argv + argc));
  if (built.early_exit) return *built.early_exit;
  if (!built.app) fatal("Tavrel 를 시작하지 못했습니다: " + built.error);
  return built.app->run();
}

}  // namespace tavrel
