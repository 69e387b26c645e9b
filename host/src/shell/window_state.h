#pragma once

// The saved geometry of windows, by label, and the file that keeps it between runs.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::shell {

struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;

  bool operator==(const WindowGeometry&) const = default;
};

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

using WindowStates = std::map<std::string, WindowGeometry, std::less<>>;

// Reads the states from JSON text; anything unreadable gives no states, a single unreadable
// window is left out.
WindowStates parse_window_states(std::string_view json);
std::string serialize_window_states(const WindowStates& states);

// Empty when the file is missing or corrupt.
WindowStates load_window_states(const std::filesystem::path& file);
// Writes through a temporary file and a rename, so a crash never leaves a half-written file.
bool save_window_states(const std::filesystem::path& file, const WindowStates& states);

// True when enough of the window's top edge lies on one of the screens that the user can
// grab it; a position saved on a monitor that is gone fails this.
bool position_on_screen(const WindowGeometry& geometry, const std::vector<ScreenRect>& screens);

}  // namespace tavrel::shell
