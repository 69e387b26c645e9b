// Routing of page calls: parse, permission check, handler, exactly one answer.

#include "page_calls.h"

namespace tavrel {

using nlohmann::json;

namespace {

// Copying and printing JSON recurse once per level, so a deep message could exhaust the stack.
constexpr int kMaxNesting = 128;

// Counts brackets outside string literals, skipping each escaped character, and stops at the first
// level past kMaxNesting; 129 opening brackets in a row give true. It runs before parsing, so the
// parser never meets such depth.
bool nested_too_deeply(std::string_view text) {
  int depth = 0;
  bool in_text = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_text) {
      if (c == '\\') {
        ++i;  // the escaped character
      } else if (c == '"') {
        in_text = false;
      }
    } else if (c == '"') {
      in_text = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::string command_not_found(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

void PageCalls::add_module_command(std::string name, ModuleHandler handler) {
  // A second registration under the same name replaces the first.
  modules_.insert_or_assign(std::move(name), std::move(handler));
}

void PageCalls::handle(std::string_view message, const Caller& caller, const Reply& reply) {
  // Each early exit returns the reject call, so every path gives exactly one answer.
  if (message.size() > kMaxMessageBytes) return reply->reject("page call too large");
  if (nested_too_deeply(message)) return reply->reject("malformed page call: nested too deeply");
  json call = json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (call.is_discarded() || !call.is_object()) return reply->reject("malformed page call");
  auto name_it = call.find("cmd");
  if (name_it == call.end() || !name_it->is_string()) {
    return reply->reject("malformed page call: no command name");
  }
  const std::string name = name_it->get<std::string>();
  json args = json::object();
  // Missing or null args become an empty object; any other value that is not an object is refused.
  if (auto args_it = call.find("args"); args_it != call.end() && !args_it->is_null()) {
    if (!args_it->is_object())
      return reply->reject("malformed page call: arguments must be an object");
    args = std::move(*args_it);
  }

  // The permission check comes before lookup, so an unlisted module name gets the ACL refusal, not
  // "not found".
  if (auto refusal = check_permission(name, caller)) return reply->reject(*refusal);
  if (is_module_command(name)) {
    auto it = modules_.find(name);
    // A granted name with no registered handler is answered as not found.
    if (it == modules_.end()) return reply->reject(command_not_found(name));
    return it->second(args, caller, reply);
  }
  // A false return from dispatch_command means no own command has this name.
  if (!dispatch_command(name, args, reply, shell_, close_to_tray_)) {
    reply->reject(command_not_found(name));
  }
}

}  // namespace tavrel
