/*
 * Reads the origin of a URL the way a browser does. The scheme is lowered, the authority is split
 * into host and port, and the scheme's default port is filled in. The host is classed as an IPv6
 * literal, an IPv4 address (shorthand, hex and octal parts included), an opaque name for
 * non-special schemes, or lower-case text. Any URL that is not fully understood gives nullopt. The
 * BrowserOrigin methods then answer loopback, unspecified and same-host questions on these parsed
 * values.
 */
#include "browser_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace localcloud {

namespace {
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// file has no default port, so special() tests for it separately.
std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Always returns at least one part, so back() is safe: "" gives [""] and "a.b." gives ["a", "b",
// ""].
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? text.npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// One part of an IPv4 address: decimal, 0x hexadecimal or 0-led octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // After "0x" the rest may be empty, which reads as 0. "08" fails, because 8 is not an octal
  // digit.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (radix == 16 && std::isxdigit(static_cast<unsigned char>(c)))
      digit = lower(c) - 'a' + 10;
    else
      return std::nullopt;
    if (digit >= radix) return std::nullopt;
    value = value * radix + digit;
    // Anything this large fails the range check below; stop before it overflows.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;
  }
  return value;
}

// The standard's "ends in a number": such a host is read as IPv4 or not at all.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  // One trailing dot is ignored, so "a.1." ends in 1; a host that is only "." is not a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() &&
      std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  // Besides plain digits, a last part such as 0x1f or 017 counts too. So "foo.0x1f" must parse as
  // IPv4, or the whole URL is refused.
  return ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last part fills all remaining bytes: below 2^32 with one part, 2^24 with two and 2^8 with
  // four. For example, "127.1" gives (127 << 24) + 1, which is 127.0.0.1.
  const std::uint64_t last_limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

bool domain_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}
}  // namespace

bool BrowserOrigin::special() const { return default_port(scheme).has_value() || scheme == "file"; }

bool BrowserOrigin::loopback() const {
  switch (kind) {
    case HostKind::Ipv4:
      return (ipv4 >> 24) == 127;
    case HostKind::Ipv6: {
      static constexpr std::array<unsigned char, 16> kOne{0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
      // An IPv4-mapped address (ten zero bytes, then two 0xff bytes) counts when its IPv4 part
      // starts with 127.
      const bool mapped =
          std::all_of(ipv6.begin(), ipv6.begin() + 10, [](auto b) { return b == 0; }) &&
          ipv6[10] == 0xff && ipv6[11] == 0xff;
      return ipv6 == kOne || (mapped && ipv6[12] == 127);
    }
    case HostKind::Domain: {
      std::string_view h = host;
      if (!h.empty() && h.back() == '.') h.remove_suffix(1);
      // The size check needs a label before ".localhost", so "app.localhost" matches and
      // ".localhost" alone does not.
      return h == "localhost" || (h.size() > 10 && h.substr(h.size() - 10) == ".localhost");
    }
    case HostKind::Opaque:
      return false;
  }
  return false;
}

bool BrowserOrigin::unspecified() const {
  if (kind == HostKind::Ipv4) return ipv4 == 0;
  if (kind == HostKind::Ipv6)
    return std::all_of(ipv6.begin(), ipv6.end(), [](auto b) { return b == 0; });
  return false;
}

bool BrowserOrigin::same_host(const BrowserOrigin& other) const {
  if (kind != other.kind) return false;
  if (kind == HostKind::Ipv4) return ipv4 == other.ipv4;
  if (kind == HostKind::Ipv6) return ipv6 == other.ipv6;
  return host == other.host;
}

std::optional<BrowserOrigin> parse_browser_origin(std::string_view url) {
  // What a browser strips or rewrites before reading (white space, controls, backslashes)
  // and anything past ASCII are not read here.
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7f || c == '\\') return std::nullopt;
  BrowserOrigin o;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(url[0])))
    return std::nullopt;
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
    o.scheme += lower(c);
  }
  // Only URLs with an authority are read; "mailto:x" has none and is refused.
  if (url.substr(colon + 1, 2) != "//") return std::nullopt;
  const std::size_t start = colon + 3;
  const auto end = url.find_first_of("/?#", start);
  const std::string_view authority =
      url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  // User info before '@' is refused outright instead of being split off.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host = authority, port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay on the host so the step below knows it is an IPv6 literal. After ']' only
    // ":port" may follow.
    host = authority.substr(0, close + 1);
    const auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const auto c = authority.find(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return std::nullopt;

  // An empty port ("localhost:") is the scheme's default, as if none were written.
  if (!port.empty()) {
    o.port_written = true;
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    long value = 0;
    for (char c : port) {
      value = value * 10 + (c - '0');
      if (value > 65535) return std::nullopt;  // the browser refuses the address
    }
    o.port = static_cast<int>(value);
  }
  const auto fallback = default_port(o.scheme);
  // Schemes with no default, file among them, keep no port unless one is written.
  if (!o.port) o.port = fallback;

  if (host.front() == '[') {
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr address{};
    // "[]" and other bad literals fail here. IPv6 hosts never reach the domain character check.
    if (::inet_pton(AF_INET6, inner.c_str(), &address) != 1) return std::nullopt;
    o.kind = BrowserOrigin::HostKind::Ipv6;
    std::copy(std::begin(address.s6_addr), std::end(address.s6_addr), o.ipv6.begin());
    return o;
  }
  if (!std::all_of(host.begin(), host.end(), domain_char)) return std::nullopt;
  if (!o.special()) {
    // A scheme of its own (tavrel://app): the host is compared as written.
    o.kind = BrowserOrigin::HostKind::Opaque;
    o.host = std::string(host);
    return o;
  }
  // Only special schemes get a lowered host. An IPv4 host keeps this lowered text alongside its
  // number.
  for (char c : host) o.host += lower(c);
  if (ends_in_number(o.host)) {
    const auto address = parse_ipv4(o.host);
    if (!address) return std::nullopt;
    o.kind = BrowserOrigin::HostKind::Ipv4;
    o.ipv4 = *address;
  }
  return o;
}

}  // namespace localcloud
