// Reading and writing the saved window geometry file.

#include "window_state.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

namespace tavrel::shell {
namespace {

using nlohmann::json;

// Larger than any screen; guards against absurd values in a hand-edited file.
constexpr int kMaxExtent = 100000;

// Reads the value as long long so it is range-checked before narrowing. Missing keys, floats and
// strings all fail; for example, a width of 0 or 200000 rejects the whole window.
bool read_int(const json& object, const char* key, int& out, int min, int max) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return false;
  auto value = it->get<long long>();
  if (value < min || value > max) return false;
  out = static_cast<int>(value);
  return true;
}

}  // namespace

WindowStates parse_window_states(std::string_view text) {
  WindowStates states;
  // With exceptions off, malformed text yields a discarded value, which is not an object, so the
  // result is empty.
  json root = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return states;
  for (const auto& [label, value] : root.items()) {
    if (!value.is_object()) continue;
    WindowGeometry g;
    // All four numbers are required; a window missing any of them is skipped, and the others are
    // kept.
    if (!read_int(value, "width", g.width, 1, kMaxExtent) ||
        !read_int(value, "height", g.height, 1, kMaxExtent) ||
        !read_int(value, "x", g.x, -kMaxExtent, kMaxExtent) ||
        !read_int(value, "y", g.y, -kMaxExtent, kMaxExtent)) {
      continue;
    }
    auto maximized = value.find("maximized");
    // Maximized is false when the key is absent or is not a boolean.
    g.maximized = maximized != value.end() && maximized->is_boolean() && maximized->get<bool>();
    states.emplace(label, g);
  }
  return states;
}

std::string serialize_window_states(const WindowStates& states) {
  json root = json::object();
  for (const auto& [label, g] : states) {
    root[label] = {{"x", g.x},
                   {"y", g.y},
                   {"width", g.width},
                   {"height", g.height},
                   {"maximized", g.maximized}};
  }
  return root.dump(2) + "\n";
}

WindowStates load_window_states(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A missing or unreadable file gives no states.
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parse_window_states(text.str());
}

bool save_window_states(const std::filesystem::path& file, const WindowStates& states) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return false;
  auto temp = file;
  // The process id in the temporary name keeps two running processes from writing the same
  // temporary file.
  temp += ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << serialize_window_states(states);
    out.flush();
    if (!out) {
      // On a failed write the temporary file is removed and the existing file is left as it was.
      std::filesystem::remove(temp, ec);
      return false;
    }
  }
  // On one filesystem the rename replaces the target in a single step, so readers see either the
  // old file or the new one.
  std::filesystem::rename(temp, file, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return false;
  }
  return true;
}

// Example: a window at x=1900, width 800, on a screen spanning 0 to 1920 gives left=1900 and
// right=1920. That overlap of 20 is below the strip width of 100, so it fails; the 30-pixel strip
// must also lie fully within the screen vertically.
bool position_on_screen(const WindowGeometry& g, const std::vector<ScreenRect>& screens) {
  // The strip along the top edge, where a title bar would be.
  const int strip_width = std::min(g.width, 100);
  const int strip_height = std::min(g.height, 30);
  return std::any_of(screens.begin(), screens.end(), [&](const ScreenRect& s) {
    const int left = std::max(g.x, s.x);
    const int right = std::min(g.x + g.width, s.x + s.width);
    const bool top_inside = g.y >= s.y && g.y + strip_height <= s.y + s.height;
    return top_inside && right - left >= strip_width;
  });
}

}  // namespace tavrel::shell
