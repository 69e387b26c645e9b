// The main window's fixed permission set and the check of each call against it.

#include "permissions.h"

#include <algorithm>
#include <array>

namespace tavrel {
namespace {

using namespace std::string_view_literals;

// Sorted so that a lookup is a binary search.
constexpr auto kGranted = std::to_array<std::string_view>({
    "plugin:app|bundle_type"sv,
    "plugin:app|identifier"sv,
    "plugin:app|name"sv,
    "plugin:app|register_listener"sv,
    "plugin:app|remove_listener"sv,
    "plugin:app|shell_version"sv,
    "plugin:app|supports_multiple_windows"sv,
    "plugin:app|version"sv,
    "plugin:autostart|disable"sv,
    "plugin:autostart|enable"sv,
    "plugin:autostart|is_enabled"sv,
    "plugin:event|emit"sv,
    "plugin:event|emit_to"sv,
    "plugin:event|listen"sv,
    "plugin:event|unlisten"sv,
    "plugin:image|from_bytes"sv,
    "plugin:image|from_path"sv,
    "plugin:image|new"sv,
    "plugin:image|rgba"sv,
    "plugin:image|size"sv,
    "plugin:menu|append"sv,
    "plugin:menu|create_default"sv,
    "plugin:menu|get"sv,
    "plugin:menu|insert"sv,
    "plugin:menu|is_checked"sv,
    "plugin:menu|is_enabled"sv,
    "plugin:menu|items"sv,
    "plugin:menu|new"sv,
    "plugin:menu|popup"sv,
    "plugin:menu|prepend"sv,
    "plugin:menu|remove"sv,
    "plugin:menu|remove_at"sv,
    "plugin:menu|set_accelerator"sv,
    "plugin:menu|set_as_app_menu"sv,
    "plugin:menu|set_as_help_menu_for_nsapp"sv,
    "plugin:menu|set_as_window_menu"sv,
    "plugin:menu|set_as_windows_menu_for_nsapp"sv,
    "plugin:menu|set_checked"sv,
    "plugin:menu|set_enabled"sv,
    "plugin:menu|set_icon"sv,
    "plugin:menu|set_text"sv,
    "plugin:menu|text"sv,
    "plugin:notification|is_permission_granted"sv,
    "plugin:notification|notify"sv,
    "plugin:notification|request_permission"sv,
    "plugin:oauth|cancel"sv,
    "plugin:oauth|start"sv,
    "plugin:opener|open_url"sv,
    "plugin:opener|reveal_item_in_dir"sv,
    "plugin:path|basename"sv,
    "plugin:path|dirname"sv,
    "plugin:path|extname"sv,
    "plugin:path|is_absolute"sv,
    "plugin:path|join"sv,
    "plugin:path|normalize"sv,
    "plugin:path|resolve"sv,
    "plugin:path|resolve_directory"sv,
    "plugin:resources|close"sv,
    "plugin:tray|get_by_id"sv,
    "plugin:tray|new"sv,
    "plugin:tray|remove_by_id"sv,
    "plugin:tray|set_icon"sv,
    "plugin:tray|set_icon_as_template"sv,
    "plugin:tray|set_icon_with_as_template"sv,
    "plugin:tray|set_menu"sv,
    "plugin:tray|set_show_menu_on_left_click"sv,
    "plugin:tray|set_temp_dir_path"sv,
    "plugin:tray|set_title"sv,
    "plugin:tray|set_tooltip"sv,
    "plugin:tray|set_visible"sv,
    "plugin:webview|get_all_webviews"sv,
    "plugin:webview|internal_toggle_devtools"sv,
    "plugin:webview|webview_position"sv,
    "plugin:webview|webview_size"sv,
    "plugin:window|activity_name"sv,
    "plugin:window|available_monitors"sv,
    "plugin:window|current_monitor"sv,
    "plugin:window|cursor_position"sv,
    "plugin:window|get_all_windows"sv,
    "plugin:window|inner_position"sv,
    "plugin:window|inner_size"sv,
    "plugin:window|internal_toggle_maximize"sv,
    "plugin:window|is_always_on_top"sv,
    "plugin:window|is_closable"sv,
    "plugin:window|is_decorated"sv,
    "plugin:window|is_enabled"sv,
    "plugin:window|is_focused"sv,
    "plugin:window|is_fullscreen"sv,
    "plugin:window|is_maximizable"sv,
    "plugin:window|is_maximized"sv,
    "plugin:window|is_minimizable"sv,
    "plugin:window|is_minimized"sv,
    "plugin:window|is_resizable"sv,
    "plugin:window|is_visible"sv,
    "plugin:window|monitor_from_point"sv,
    "plugin:window|outer_position"sv,
    "plugin:window|outer_size"sv,
    "plugin:window|primary_monitor"sv,
    "plugin:window|scale_factor"sv,
    "plugin:window|scene_identifier"sv,
    "plugin:window|theme"sv,
    "plugin:window|title"sv,
});

// Checks that each adjacent pair is strictly increasing, which rules out duplicates as well as
// misordering.
constexpr bool sorted_unique() {
  for (std::size_t i = 1; i < kGranted.size(); ++i) {
    if (!(kGranted[i - 1] < kGranted[i])) return false;
  }
  return true;
}
// This runs at compile time, so adding a name out of order fails the build instead of silently
// breaking lookups.
static_assert(sorted_unique(), "the grant must stay sorted for binary search");

// Compared against caller.window_label; module commands are granted only to the window with this
// label.
constexpr std::string_view kMainWindow = "main";

}  // namespace

// A span over static storage, so it stays valid for the whole program.
std::span<const std::string_view> granted_commands() { return kGranted; }

// The prefix test is case-sensitive, so "Plugin:x" is treated as an app command.
bool is_module_command(std::string_view name) { return name.starts_with("plugin:"); }

// For example, "plugin:fs|read" gives "Command plugin:fs|read not allowed by ACL".
std::string acl_refusal(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

// App commands need only the app origin. Module commands need all three: a listed name, the "main"
// window and the app origin. So "plugin:window|title" from the "login" window is refused, and so
// is the unlisted "plugin:window|close" from any window.
std::optional<std::string> check_permission(std::string_view name, const Caller& caller) {
  if (!is_module_command(name)) {
    // Own commands pass from any window, but only for pages of the app's origin.
    if (caller.app_origin) return std::nullopt;
    // Both kinds of command are refused with the same ACL message.
    return acl_refusal(name);
  }
  // binary_search compares with string_view's operator<, the same order that sorted_unique checks,
  // and only an exact match is found.
  const bool listed = std::binary_search(kGranted.begin(), kGranted.end(), name);
  // The window label must be exactly "main"; any other label is refused even for a listed name.
  if (listed && caller.window_label == kMainWindow && caller.app_origin) return std::nullopt;
  return acl_refusal(name);
}

bool opener_allows(std::string_view url) {
  for (std::string_view prefix : {"mailto:"sv, "tel:"sv, "http://"sv, "https://"sv}) {
    if (url.starts_with(prefix)) return true;
  }
  return false;
}

// The refused URL is echoed in the message.
std::string opener_refusal(std::string_view url) {
  return "Not allowed to open url " + std::string(url);
}

}  // namespace tavrel
