#pragma once

// The loopback sign-in listener's HTTP, without sockets: the request head read, the answers
// written.

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel {

inline constexpr std::size_t kMaxRedirectRequestBytes = 16 * 1024;

// What the loopback sign-in listener made of one request head (up to and including the blank
// line): the address the listener bound ("http://127.0.0.1:PORT", the listener's own) with the
// request's path and query, or why it could not be read.
struct RedirectRequest {
  bool ok = false;
  std::string url;    // when ok
  std::string error;  // when not
};

RedirectRequest read_redirect_request(std::string_view head, std::string_view listener_address);

// The HTTP answers of the listener; the connection closes after each.
std::string redirect_page_response(std::string_view html);
std::string bad_request_response(std::string_view why);

}  // namespace tavrel
