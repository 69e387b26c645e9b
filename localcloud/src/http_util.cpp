#include "http_util.h"

#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace localcloud {

std::string HttpRequest::header(std::string_view name) const {
  std::string key(name);
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto it = headers.find(key);
  return it == headers.end() ? std::string() : it->second;
}

HttpResponse json_response(int status, const nlohmann::json& body) {
  HttpResponse r;
  r.status = status;
  r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

namespace {
constexpr std::size_t kMaxDepth = 512;
// The parser keeps its buffers for the next request; a body past this gets a parser of its own,
// so that one large body does not leave its buffers held.
constexpr std::size_t kKeptParserBytes = 1u << 20;

nlohmann::json tree_of(simdjson::dom::element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::OBJECT: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto field : simdjson::dom::object(e))
        out[std::string(field.key)] = tree_of(field.value);
      return out;
    }
    case simdjson::dom::element_type::ARRAY: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto item : simdjson::dom::array(e)) out.push_back(tree_of(item));
      return out;
    }
    case simdjson::dom::element_type::STRING:
      return std::string(std::string_view(e));
    case simdjson::dom::element_type::INT64:
      return std::int64_t(e);
    case simdjson::dom::element_type::UINT64:
      return std::uint64_t(e);
    case simdjson::dom::element_type::DOUBLE:
      return double(e);
    case simdjson::dom::element_type::BOOL:
      return bool(e);
    case simdjson::dom::element_type::NULL_VALUE:
      return nullptr;
  }
  return nlohmann::json(nlohmann::json::value_t::discarded);
}

// The deepest nesting of arrays and objects in `text`, counting no further than `limit` + 1.
std::size_t nesting(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size() && deepest <= limit; ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

nlohmann::json parse_with(simdjson::dom::parser& parser, std::string_view text) {
  simdjson::dom::element root;
  const auto error = parser.parse(text.data(), text.size()).get(root);
  if (error == simdjson::NUMBER_ERROR && nesting(text, kMaxDepth) <= kMaxDepth) {
    // simdjson takes no integer past 64 bits; the hosted database reads one (and then finds
    // it out of range for its column), so such a body is read again, numbers past 64 bits
    // becoming floating point.
    return nlohmann::json::parse(text, nullptr, false);
  }
  if (error != simdjson::SUCCESS) return nlohmann::json(nlohmann::json::value_t::discarded);
  return tree_of(root);
}
}  // namespace

nlohmann::json parse_json_body(std::string_view text) {
  // simdjson for its speed: bodies of thousands of rows are parsed on every sync.
  if (text.size() > kKeptParserBytes) {
    simdjson::dom::parser parser;
    if (parser.allocate(text.size(), kMaxDepth) != simdjson::SUCCESS)
      return nlohmann::json(nlohmann::json::value_t::discarded);
    return parse_with(parser, text);
  }
  static simdjson::dom::parser kept;
  static const bool ready = kept.allocate(kKeptParserBytes, kMaxDepth) == simdjson::SUCCESS;
  if (!ready) return nlohmann::json(nlohmann::json::value_t::discarded);
  return parse_with(kept, text);
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      if (i + k >= s.size()) return false;
      const auto next = static_cast<unsigned char>(s[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not text.
    static constexpr std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[extra] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
      return false;
    i += extra + 1;
  }
  return true;
}

std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string bearer_token(const HttpRequest& request) {
  const std::string value = request.header("authorization");
  if (value.size() > 7) {
    std::string scheme = value.substr(0, 7);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme == "bearer ") return value.substr(7);
  }
  return {};
}

}  // namespace localcloud
