#pragma once

// The host's reactions to the shell: start-up setup, tray, second launch and window events.
// Each runs on the shell's main thread.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell_interface.h"

namespace tavrel {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kLoginWindow = "login";
inline constexpr std::string_view kMinimizedArg = "--minimized";

inline constexpr std::string_view kTrayOpen = "open";
inline constexpr std::string_view kTrayQuit = "quit";
inline constexpr std::string_view kTrayOpenLabel = "Tavrel 열기";
inline constexpr std::string_view kTrayQuitLabel = "종료";
inline constexpr std::string_view kTrayTooltip = "Tavrel — 알림을 지켜보는 중";

// Hide the main window instead of closing it. Read by the window-event handler only, written by
// the page's command; no other memory is ordered by it.
struct CloseToTray {
  std::atomic<bool> value{true};
  bool get() const { return value.load(std::memory_order_relaxed); }
  void set(bool on) { value.store(on, std::memory_order_relaxed); }
};

// The default window icon for the tray, kept as shared state by run_host.
struct TrayImage {
  std::optional<shell::RgbaImage> icon;
};

void show_main_window(shell::AppHandle& app);
void on_second_instance(shell::AppHandle& app, const std::vector<std::string>& args,
                        const std::string& cwd);
shell::Status setup_host(shell::AppHandle& app);
void handle_tray_menu(shell::AppHandle& app, const shell::MenuEvent& event);
void handle_tray_click(shell::TrayIcon& tray, const shell::TrayEvent& event);
void handle_window_event(shell::Window& window, shell::WindowEvent& event);

}  // namespace tavrel
