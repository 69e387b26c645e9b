#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace localcloud {

// The origin of an absolute URL as a browser reads it (the WHATWG URL standard), for the
// addresses the sign-in may send a code to. Only plain forms are read: text the browser would
// rewrite first (spaces, tabs, backslashes, percent-escapes or user info before the host, a
// missing "//") gives nullopt, so that what is read here is what the browser reaches.
struct BrowserOrigin {
  enum class HostKind { Domain, Ipv4, Ipv6, Opaque };
  std::string scheme;  // lower case
  HostKind kind = HostKind::Domain;
  std::string host;  // a domain in lower case, or an opaque host as written
  std::uint32_t ipv4 = 0;
  std::array<unsigned char, 16> ipv6{};
  // The port as a number (leading zeros read away), when one was written; the scheme's own
  // default otherwise (80 for http, 443 for https), or none for a scheme without one.
  std::optional<int> port;
  bool port_written = false;  // digits were written after the host

  bool special() const;
  // 127.0.0.0/8, ::1 (and ::ffff:127.x.y.z), "localhost" and names under it.
  bool loopback() const;
  // 0.0.0.0 or ::, which reach this machine's own servers too.
  bool unspecified() const;
  bool same_host(const BrowserOrigin& other) const;
};

std::optional<BrowserOrigin> parse_browser_origin(std::string_view url);

}  // namespace localcloud
