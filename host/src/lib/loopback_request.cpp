// Reading the sign-in redirect that reaches the loopback listener, and its answers.

#include "loopback_request.h"

#include <algorithm>
#include <cctype>

namespace tavrel {
namespace {

// Builds a failed result that carries only the reason.
RedirectRequest invalid(std::string why) {
  return {.ok = false, .url = {}, .error = std::move(why)};
}

// Only bytes 0x21 to 0x7E pass, so spaces, control bytes and non-ASCII bytes fail.
bool visible_ascii(std::string_view s) {
  return std::ranges::all_of(s, [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

// ASCII case-insensitive comparison; each byte goes through unsigned char before tolower.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Content-Length is the body's byte count, and Connection: close matches closing the connection
// after each answer.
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

RedirectRequest read_redirect_request(std::string_view head, std::string_view listener_address) {
  // The size cap is checked before any search is made.
  if (head.size() > kMaxRedirectRequestBytes) return invalid("the request head is too large");
  const auto end = head.find("\r\n\r\n");
  if (end == std::string_view::npos) return invalid("the request ended before its head did");
  // Keeps the CRLF of the last header line, so every line left in head ends with one; the header
  // loop below depends on that.
  head = head.substr(0, end + 2);

  const auto line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  // The request line needs at least two spaces, and the target is whatever lies between the first
  // and the last.
  if (sp1 == std::string_view::npos || sp1 == sp2) return invalid("malformed request line");
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (method.empty() ||
      !std::ranges::all_of(method, [](unsigned char c) { return std::isupper(c); })) {
    return invalid("malformed request method");
  }
  if (!version.starts_with("HTTP/1.")) return invalid("unsupported HTTP version");
  if (target.empty() || !visible_ascii(target)) return invalid("malformed request target");

  // Only the path and query are the client's to say; the address is the one the listener bound,
  // whatever host an absolute target or the Host header names.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && iequals(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      const auto path = target.find_first_of("/?");
      target = path == std::string_view::npos ? std::string_view() : target.substr(path);
      break;
    }
  }
  // Any other target form, such as "*" or "cb", is refused.
  if (!target.empty() && !target.starts_with('/') && !target.starts_with('?')) {
    return invalid("malformed request target");
  }
  target = target.substr(0, target.find('#'));

  // Starts after the request line's CRLF; with no header lines this is empty.
  std::string_view rest = head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto eol = rest.find("\r\n");
    const std::string_view field = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    // A header line needs only a colon; the values, Host included, are never used.
    if (field.find(':') == std::string_view::npos) return invalid("malformed header line");
  }
  std::string url(listener_address);
  if (!target.starts_with('/')) url += '/';
  url += target;
  return {.ok = true, .url = std::move(url), .error = {}};
}

std::string redirect_page_response(std::string_view html) {
  return http_response("200 OK", "text/html; charset=utf-8", html);
}

std::string bad_request_response(std::string_view why) {
  return http_response("400 Bad Request", "text/plain; charset=utf-8", why);
}

}  // namespace tavrel
