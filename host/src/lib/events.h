#pragma once

// Events from the host to its pages, by name, and the page calls that subscribe to them.

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "page_calls.h"

namespace tavrel {

// Events between the host and its pages. Pages subscribe by name; the host delivers an event
// once to every window label that has a subscriber, and the page runs its own handlers.
class EventHub {
 public:
  using Deliver = std::function<void(const std::string& label, const std::string& event,
                                     const nlohmann::json& payload)>;

  explicit EventHub(Deliver deliver) : deliver_(std::move(deliver)) {}

  static bool valid_name(std::string_view event);

  void listen(const std::string& label, const std::string& event, std::uint64_t id);
  void unlisten(const std::string& label, const std::string& event, std::uint64_t id);
  // A page went away or reloaded: its subscriptions went with it.
  void forget(std::string_view label);

  void emit(const std::string& event, const nlohmann::json& payload);
  void emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload);

  // Registers "plugin:event|listen", "unlisten", "emit" and "emit_to".
  void install(PageCalls& calls);

 private:
  using Key = std::tuple<std::string, std::string, std::uint64_t>;  // label, event, id
  Deliver deliver_;
  std::set<Key> subscriptions_;
};

}  // namespace tavrel
