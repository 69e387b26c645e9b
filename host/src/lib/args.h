#pragma once

// Reading a page call's arguments by key and type, with the rejection text when they do not fit.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "reply.h"

namespace tavrel {

// The text of a call rejected for its arguments: names the key, the command and the reason.
inline std::string invalid_args(std::string_view command, std::string_view key,
                                std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

namespace detail {
template <class T>
struct ArgKind;
template <>
struct ArgKind<bool> {
  static constexpr std::string_view name = "a boolean";
  static bool fits(const nlohmann::json& v) { return v.is_boolean(); }
};
template <>
struct ArgKind<std::string> {
  static constexpr std::string_view name = "a string";
  static bool fits(const nlohmann::json& v) { return v.is_string(); }
};
template <>
struct ArgKind<std::uint16_t> {
  static constexpr std::string_view name = "a port number";
  static bool fits(const nlohmann::json& v) {
    return v.is_number_unsigned() && v.get<std::uint64_t>() <= 65535;
  }
};
template <>
struct ArgKind<nlohmann::json> {
  static constexpr std::string_view name = "an object";
  static bool fits(const nlohmann::json& v) { return v.is_object(); }
};
}  // namespace detail

// Reads one required argument; on a missing key or a wrong type the call is rejected and
// nothing is answered.
template <class T>
std::optional<T> read_arg(const nlohmann::json& args, std::string_view command,
                          std::string_view key, const Reply& reply) {
  auto it = args.find(key);
  if (it == args.end()) {
    reply->reject(invalid_args(
        command, key,
        "command " + std::string(command) + " missing required key " + std::string(key)));
    return std::nullopt;
  }
  if (!detail::ArgKind<T>::fits(*it)) {
    reply->reject(invalid_args(command, key,
                               "expected " + std::string(detail::ArgKind<T>::name) + ", got " +
                                   std::string(it->type_name())));
    return std::nullopt;
  }
  return it->template get<T>();
}

}  // namespace tavrel
