// Event subscriptions of pages and their delivery, one per subscribed window label.

#include "events.h"

#include <algorithm>

#include "args.h"

namespace tavrel {

using nlohmann::json;

namespace {

// Subscription ids come from the page; any non-negative integer is accepted.
std::optional<std::uint64_t> read_id(const json& args, std::string_view command,
                                     std::string_view key, const Reply& reply) {
  // Negative integers, fractions and strings all fail is_number_unsigned and get the same
  // rejection text.
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_unsigned()) {
    reply->reject(invalid_args(command, key, "expected a non-negative integer"));
    return std::nullopt;
  }
  return it->get<std::uint64_t>();
}

std::optional<std::string> read_event(const json& args, std::string_view command,
                                      const Reply& reply) {
  auto event = read_arg<std::string>(args, command, "event", reply);
  // The name check runs only after read_arg has found a string, so each call is rejected at most
  // once.
  if (event && !EventHub::valid_name(*event)) {
    reply->reject(invalid_args(command, "event",
                               "event names may hold only letters, digits, '-', '/', ':' and '_'"));
    return std::nullopt;
  }
  return event;
}

json payload_of(const json& args) {
  auto it = args.find("payload");
  // A missing payload is delivered as JSON null.
  return it == args.end() ? json(nullptr) : *it;
}

}  // namespace

bool EventHub::valid_name(std::string_view event) {
  // A name holds between 1 and 256 characters, all from the ASCII set named in the rejection text.
  return !event.empty() && event.size() <= 256 && std::ranges::all_of(event, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

void EventHub::listen(const std::string& label, const std::string& event, std::uint64_t id) {
  // Subscriptions are a std::set, so listening twice with the same label, event and id keeps one
  // entry.
  subscriptions_.emplace(label, event, id);
}

void EventHub::unlisten(const std::string& label, const std::string& event, std::uint64_t id) {
  // Erasing a key that is not present does nothing, so unlisten of an unknown id still resolves.
  subscriptions_.erase(Key{label, event, id});
}

void EventHub::forget(std::string_view label) {
  // Every subscription of the label is removed, whatever its event or id.
  std::erase_if(subscriptions_, [&](const Key& key) { return std::get<0>(key) == label; });
}

void EventHub::emit(const std::string& event, const json& payload) {
  // Labels are gathered into a set, so a window with several handlers for this event gets one
  // delivery. deliver_ runs only after the scan of subscriptions_ has finished.
  std::set<std::string> labels;
  for (const auto& [label, name, id] : subscriptions_) {
    if (name == event) labels.insert(label);
  }
  for (const auto& label : labels) deliver_(label, event, payload);
}

void EventHub::emit_to(const std::string& label, const std::string& event, const json& payload) {
  // Without a matching subscription the event is dropped silently, and the caller still gets a
  // resolve.
  const bool subscribed = std::ranges::any_of(subscriptions_, [&](const Key& key) {
    return std::get<0>(key) == label && std::get<1>(key) == event;
  });
  if (subscribed) deliver_(label, event, payload);
}

void EventHub::install(PageCalls& calls) {
  calls.add_module_command("plugin:event|listen",
                           [this](const json& args, const Caller& caller, const Reply& reply) {
                             auto event = read_event(args, "listen", reply);
                             if (!event) return;
                             auto id = read_id(args, "listen", "handler", reply);
                             if (!id) return;
                             // The label comes from the caller, not from args, so a page
                             // subscribes only its own window. The handler id is sent back as the
                             // result.
                             listen(caller.window_label, *event, *id);
                             reply->resolve(*id);
                           });
  calls.add_module_command("plugin:event|unlisten",
                           [this](const json& args, const Caller& caller, const Reply& reply) {
                             auto event = read_event(args, "unlisten", reply);
                             if (!event) return;
                             auto id = read_id(args, "unlisten", "eventId", reply);
                             if (!id) return;
                             unlisten(caller.window_label, *event, *id);
                             reply->resolve(nullptr);
                           });
  calls.add_module_command("plugin:event|emit",
                           [this](const json& args, const Caller&, const Reply& reply) {
                             auto event = read_event(args, "emit", reply);
                             if (!event) return;
                             // emit ignores the caller, so any page may broadcast to every
                             // subscribed window.
                             emit(*event, payload_of(args));
                             reply->resolve(nullptr);
                           });
  calls.add_module_command("plugin:event|emit_to",
                           [this](const json& args, const Caller&, const Reply& reply) {
                             // target is read before event, so a missing target is the rejection a
                             // page sees first.
                             auto target = read_arg<std::string>(args, "emit_to", "target", reply);
                             if (!target) return;
                             auto event = read_event(args, "emit_to", reply);
                             if (!event) return;
                             emit_to(*target, *event, payload_of(args));
                             reply->resolve(nullptr);
                           });
}

}  // namespace tavrel
