#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace localcloud {

// A request as the services see it, apart from the network library.
struct HttpRequest {
  std::string method;
  std::string path;                            // raw (still percent-encoded), without the query
  std::string query;                           // raw, after '?'
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

HttpResponse json_response(int status, const nlohmann::json& body);
// Parses request JSON; malformed text, invalid UTF-8 and nesting deeper than 512 levels give a
// discarded value, so that no later walk of the value can exhaust the stack.
nlohmann::json parse_json_body(std::string_view text);
std::string html_escape(std::string_view text);
// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view text);
// The token of an "Authorization: Bearer ..." header, or empty.
std::string bearer_token(const HttpRequest& request);

}  // namespace localcloud
