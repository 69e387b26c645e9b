#include "loopback_request.h"

#include <algorithm>
#include <cctype>

namespace tavrel {
namespace {

RedirectRequest invalid(std::string why) {
  return {.ok = false, .url = {}, .error = std::move(why)};
}

bool visible_ascii(std::string_view s) {
  return std::ranges::all_of(s, [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

bool host_char(unsigned char c) {
  return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string http_response(std::string_view status, std::string_view type, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: ";
  out += type;
  out += "\r\nContent-Length: " + std::to_string(body.size());
  out += "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace

RedirectRequest read_redirect_request(std::string_view head, std::uint16_t port) {
  if (head.size() > kMaxRedirectRequestBytes) return invalid("the request head is too large");
  const auto end = head.find("\r\n\r\n");
  if (end == std::string_view::npos) return invalid("the request ended before its head did");
  head = head.substr(0, end + 2);

  const auto line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2) return invalid("malformed request line");
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (method.empty() ||
      !std::ranges::all_of(method, [](unsigned char c) { return std::isupper(c); })) {
    return invalid("malformed request method");
  }
  if (!version.starts_with("HTTP/1.")) return invalid("unsupported HTTP version");
  if (target.empty() || !visible_ascii(target)) return invalid("malformed request target");

  // A proxy-style absolute target already names scheme and host.
  if (target.starts_with("http://")) return {.ok = true, .url = std::string(target), .error = {}};
  if (!target.starts_with('/')) return invalid("malformed request target");

  std::string host = "localhost:" + std::to_string(port);
  std::string_view rest = head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto eol = rest.find("\r\n");
    const std::string_view field = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) return invalid("malformed header line");
    if (iequals(field.substr(0, colon), "host")) {
      const std::string_view value = trim(field.substr(colon + 1));
      if (value.empty() || !std::ranges::all_of(value, host_char)) {
        return invalid("malformed Host header");
      }
      host = std::string(value);
    }
  }
  return {.ok = true, .url = "http://" + host + std::string(target), .error = {}};
}

std::string redirect_page_response(std::string_view html) {
  return http_response("200 OK", "text/html; charset=utf-8", html);
}

std::string bad_request_response(std::string_view why) {
  return http_response("400 Bad Request", "text/plain; charset=utf-8", why);
}

}  // namespace tavrel
