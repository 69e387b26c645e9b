// The host's reactions to tray, window and second-launch events.

#include "host_handlers.h"

#include <algorithm>

namespace tavrel {

void show_main_window(shell::AppHandle& app) {
  // With no main window there is nothing to show, so the call does nothing.
  shell::Window* window = app.get_window(kMainWindow);
  if (!window) return;
  // Each step is tried even when the one before failed.
  window->show();
  window->unminimize();
  window->set_focus();
}

// Arguments and working directory of the second launch are ignored; the running instance just
// brings its window forward.
void on_second_instance(shell::AppHandle& app, const std::vector<std::string>&,
                        const std::string&) {
  show_main_window(app);
}

shell::Status setup_host(shell::AppHandle& app) {
  shell::TraySpec tray{
      .menu = {{std::string(kTrayOpen), std::string(kTrayOpenLabel)},
               {std::string(kTrayQuit), std::string(kTrayQuitLabel)}},
      .tooltip = std::string(kTrayTooltip),
      .icon = std::nullopt,
      .menu_on_left_click = false,
      .on_menu = handle_tray_menu,
      .on_click = handle_tray_click,
  };
  // The tray gets an icon only when a TrayImage was placed in app state.
  if (const auto* image = app.state().get<TrayImage>()) tray.icon = image->icon;
  // A tray that cannot be created ends setup with its status, so the main window is not shown.
  if (shell::Status status = app.create_tray(std::move(tray)); !status.ok()) return status;

  const auto& args = app.args();
  // The main window is configured hidden, so with this argument the app starts in the tray only.
  if (std::find(args.begin(), args.end(), kMinimizedArg) != args.end()) {
    return shell::Status::success();
  }
  if (shell::Window* main = app.get_window(kMainWindow)) main->show();
  return shell::Status::success();
}

void handle_tray_menu(shell::AppHandle& app, const shell::MenuEvent& event) {
  if (event.id == kTrayOpen) {
    show_main_window(app);
  } else if (event.id == kTrayQuit) {
    app.exit(0);
  }
}

void handle_tray_click(shell::TrayIcon& tray, const shell::TrayEvent& event) {
  // Only a left-button release opens the window; presses and other buttons are ignored.
  if (event.kind == shell::TrayEventKind::Click && event.button == shell::MouseButton::Left &&
      event.state == shell::ButtonState::Up) {
    show_main_window(tray.app());
  }
}

void handle_window_event(shell::Window& window, shell::WindowEvent& event) {
  if (event.kind() != shell::WindowEventKind::CloseRequested) return;
  // The sign-in window always closes normally.
  if (window.label() == kLoginWindow) return;
  const auto* close_to_tray = window.app().state().get<CloseToTray>();
  // With no CloseToTray state, or the flag off, the close goes ahead.
  if (!close_to_tray || !close_to_tray->get()) return;
  event.prevent_close();
  window.hide();
  // The window state is saved after hiding, because a cancelled close does not go through the
  // normal close path.
  window.app().save_window_state();
}

}  // namespace tavrel
