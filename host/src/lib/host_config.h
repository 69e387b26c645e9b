#pragma once

// Everything the host knows about itself, fixed when the program is built.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "packed_assets.h"
#include "shell_interface.h"

namespace tavrel {

inline constexpr std::string_view kProductName = "Tavrel";
inline constexpr std::string_view kIdentifier = "kr.brinsek.tavrel";
// The page's stored data belongs to this origin: it must never change between versions.
inline constexpr std::string_view kAppScheme = "tavrel";
inline constexpr std::string_view kAppOrigin = "tavrel://app";
inline constexpr std::string_view kDevServerUrl = "http://localhost:5173/";

struct Version {
  int major = 0;
  int minor = 0;
  int patch = 0;
};

struct Identity {
  std::string product_name;
  std::string version;
  Version version_numbers;
  std::string identifier;
  std::string package_name;
  std::string description;
};

// The main window as configured; the shell gets the part it acts on through window_settings().
struct MainWindowConfig {
  std::string label;
  std::string url;  // relative to the application origin
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool create_at_start = true;
  bool center = true;
  bool visible = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool focus = true;
  bool focusable = true;
  bool shell_file_drop = false;  // drops are left to the page
  bool zoom_hotkeys = false;
  bool incognito = false;
  bool autofill = true;
};

struct HostConfig {
  Identity identity;
  MainWindowConfig main_window;
  std::string app_scheme;
  std::string app_origin;
  // Set in a development build: the main window loads the front end from this server.
  std::optional<std::string> dev_url;
  PackedAssets assets;
  std::optional<shell::RgbaImage> default_window_icon;
  // Set when the packed front end is built against the embedded local cloud: its port on
  // 127.0.0.1, where the program keeps a local cloud answering.
  std::optional<std::uint16_t> local_cloud_port;
};

// Parses "major.minor.patch"; nothing for anything else.
std::optional<Version> parse_version(std::string_view text);

HostConfig build_host_config();

// The PNG icon compiled into the executable, as RGBA; nothing when there is none or it does not
// decode.
std::optional<shell::RgbaImage> load_default_window_icon();

// What the shell is built from: the main window, the app scheme served from the pack.
shell::AppConfig shell_config(const HostConfig& config);

}  // namespace tavrel
