#pragma once

// Keeps size, position and maximized state of every window in one file: restored when a window
// is created, written on request and at exit.

#include <filesystem>
#include <string>

#include "../lib/shell_interface.h"
#include "window_state.h"

typedef struct _GtkWindow GtkWindow;

namespace tavrel::shell {

class WindowStateService final : public Service {
 public:
  explicit WindowStateService(std::filesystem::path file);
  // ".window-state.json" in the user's configuration folder for `identifier`.
  static std::filesystem::path default_file(const std::string& identifier);

  std::string_view name() const override { return "window-state"; }
  std::optional<int> start(AppHandle& app) override;
  void window_created(Window& window) override;
  void exiting(AppHandle& app) override;

  Status save(AppHandle& app);
  // Takes the geometry of a window on screen now, so it is known after the window is hidden or
  // gone.
  void track(const std::string& label, GtkWindow* window);
  const WindowStates& states() const { return states_; }

 private:
  std::filesystem::path file_;
  WindowStates states_;
};

}  // namespace tavrel::shell
