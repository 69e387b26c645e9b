#pragma once

// The fixed permission set: which window and origin may run which command.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavrel {

// Who sent a page call, as the host itself knows it (never read from the message).
struct Caller {
  std::string window_label;
  bool app_origin = false;  // the sending view shows a page of the app's own origin
};

// The module commands granted to the main window, each "plugin:<module>|<command>", sorted.
std::span<const std::string_view> granted_commands();

// True for a "plugin:<module>|<command>" name; everything else is one of the app's own commands.
bool is_module_command(std::string_view name);

// The refusal text for a call that the permission set does not allow.
std::string acl_refusal(std::string_view name);

// Checks one call: nullopt when it may run, otherwise the refusal text.
std::optional<std::string> check_permission(std::string_view name, const Caller& caller);

// The opener's address scope: only mailto:, tel:, http:// and https:// addresses may be opened.
bool opener_allows(std::string_view url);
std::string opener_refusal(std::string_view url);

}  // namespace tavrel
