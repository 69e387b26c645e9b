// Origins of addresses, for the page-call check.

#include "origin.h"

#include <algorithm>
#include <cctype>

namespace tavrel {

std::string origin_of(std::string_view uri) {
  if (uri.starts_with("blob:")) uri.remove_prefix(5);
  const auto colon = uri.find("://");
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme(uri.substr(0, colon));
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  const bool scheme_ok = std::isalpha(static_cast<unsigned char>(scheme.front())) &&
                         std::ranges::all_of(scheme, [](unsigned char c) {
                           return std::isalnum(c) || c == '+' || c == '-' || c == '.';
                         });
  // The scheme must start with a letter, and file: gets no origin of its own.
  if (!scheme_ok || scheme == "file") return {};
  std::string_view rest = uri.substr(colon + 3);
  // A backslash also ends the authority, just as /, ? and # do.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  // Credentials are not part of the origin, and an '@' must not smuggle in another host.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return {};
  std::string host(authority);
  std::ranges::transform(host, host.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme + "://" + host;
}

bool has_origin(std::string_view uri, std::span<const std::string> origins) {
  const std::string origin = origin_of(uri);
  // An empty origin never matches, even when origins holds an empty string.
  return !origin.empty() && std::ranges::find(origins, origin) != origins.end();
}

}  // namespace tavrel
