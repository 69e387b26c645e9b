// Serving the app's own scheme from the pack: path resolution, content types, UTF-8 repair.

#include "app_protocol.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace tavrel {
namespace {

// -1 marks a character that is not a hex digit. percent_decode checks for it before using the
// value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  // The length check comes first so that std::equal never reads past the end of `text`.
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

struct Signature {
  std::string_view magic;
  std::string_view type;
};

using namespace std::string_view_literals;

// What an address that matches no file gets.
constexpr std::string_view kShellDocument = "/index.html";

// The first match wins. The wasm literal is split in two because "\x00asm" would make the 'a' part
// of the hex escape.
constexpr std::array kSignatures{
    Signature{"\x89PNG\r\n\x1a\n"sv, "image/png"sv},
    Signature{"GIF87a"sv, "image/gif"sv},
    Signature{"GIF89a"sv, "image/gif"sv},
    Signature{"\xFF\xD8\xFF"sv, "image/jpeg"sv},
    Signature{"\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"sv},
    Signature{"wOFF"sv, "application/font-woff"sv},
    Signature{"wOF2"sv, "application/font-woff"sv},
    Signature{"\x00\x01\x00\x00"sv, "application/font-sfnt"sv},
    Signature{"OTTO"sv, "application/font-sfnt"sv},
    Signature{"%PDF-"sv, "application/pdf"sv},
    Signature{"PK\x03\x04"sv, "application/zip"sv},
    Signature{"\x00"
              "asm"sv,
              "application/wasm"sv},
};

// Markup is recognised after leading white space, in any letter case.
constexpr std::array kHtmlStarts{"<!doctype html"sv, "<html"sv,   "<head"sv,
                                 "<body"sv,          "<script"sv, "<title"sv};

std::optional<std::string_view> sniff(std::string_view bytes) {
  // "RIFF" alone does not mean an image. The format name sits at bytes 8 to 11, so at least 12
  // bytes are needed.
  if (bytes.starts_with("RIFF") && bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  for (const auto& signature : kSignatures) {
    if (bytes.starts_with(signature.magic)) return signature.type;
  }
  std::string_view text = bytes;
  // A UTF-8 byte order mark and leading white space are skipped. All-white input leaves an empty
  // view, which matches nothing and yields nullopt.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto first = text.find_first_not_of(" \t\r\n\f");
  text.remove_prefix(first == std::string_view::npos ? text.size() : first);
  for (auto start : kHtmlStarts) {
    if (starts_with_ci(text, start)) return "text/html";
  }
  // Unlike the markup starts, this prefix is matched in exact case.
  if (text.starts_with("<?xml")) return "text/xml";
  return std::nullopt;
}

struct Extension {
  std::string_view ext;
  std::string_view type;
};

// Extensions are matched exactly and are case-sensitive, so "CSS" finds nothing here.
constexpr std::array kExtensions{
    Extension{"bin"sv, "application/octet-stream"sv},
    Extension{"css"sv, "text/css"sv},
    Extension{"less"sv, "text/css"sv},
    Extension{"sass"sv, "text/css"sv},
    Extension{"styl"sv, "text/css"sv},
    Extension{"csv"sv, "text/csv"sv},
    Extension{"html"sv, "text/html"sv},
    Extension{"ico"sv, "image/vnd.microsoft.icon"sv},
    Extension{"js"sv, "text/javascript"sv},
    Extension{"mjs"sv, "text/javascript"sv},
    Extension{"json"sv, "application/json"sv},
    Extension{"jsonld"sv, "application/ld+json"sv},
    Extension{"mp4"sv, "video/mp4"sv},
    Extension{"rtf"sv, "application/rtf"sv},
    Extension{"svg"sv, "image/svg+xml"sv},
    Extension{"txt"sv, "text/plain"sv},
};

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a '%' followed by two hex digits is decoded; "%zz" or a '%' near the end is copied as
    // it stands. Decoding runs once, so "%252F" becomes "%2F", while "a%2Fb" becomes "a/b" and
    // later splits into two components.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

namespace {

// At `i`: the length of a valid UTF-8 sequence (`valid` set), or of the maximal invalid part
// that one U+FFFD replaces.
std::size_t utf8_step(std::string_view bytes, std::size_t i, bool& valid) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char lead = p[i];
  valid = true;
  // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF cannot begin a sequence, so each is invalid on its own.
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  }
  if (length == 0) {
    valid = false;
    return 1;
  }
  std::size_t good = 1;
  // A sequence cut short by a bad byte or by the end counts the good bytes only. "F0 9F 98" at the
  // end takes one U+FFFD for three bytes. "E0 80" fails at the second byte, so E0 and 80 each get
  // one.
  while (good < length && i + good < bytes.size()) {
    const unsigned char c = p[i + good];
    const bool ok = good == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
    if (!ok) break;
    ++good;
  }
  valid = good == length;
  return good;
}

bool is_utf8(std::string_view bytes) {
  bool valid = true;
  // Stops at the first invalid step; the empty string counts as valid.
  for (std::size_t i = 0; i < bytes.size() && valid; i += utf8_step(bytes, i, valid)) {
  }
  return valid;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  bool valid = true;
  for (std::size_t i = 0, step = 0; i < bytes.size(); i += step) {
    step = utf8_step(bytes, i, valid);
    if (valid) {
      out.append(bytes.substr(i, step));
    } else {
      out += kReplacement;
    }
  }
  return out;
}

std::string asset_key(std::string_view path) {
  std::string key;
  std::size_t begin = 0;
  // Using <= lets the last component after the final separator be taken. After it, begin becomes
  // size + 1 and the loop ends. "a//./b\\c" gives "/a/b/c", and the empty path gives "/". ".." is
  // kept as a component.
  while (begin <= path.size()) {
    std::size_t end = path.find_first_of("/\\", begin);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(begin, end - begin);
    if (!component.empty() && component != ".") {
      key.push_back('/');
      key.append(component);
    }
    begin = end + 1;
  }
  return key.empty() ? "/" : key;
}

std::optional<ResolvedAsset> resolve_asset(const PackedAssets& assets, std::string_view raw) {
  std::string_view trimmed = raw;
  // Only one trailing slash is removed; any further empty components are dropped later by
  // asset_key.
  if (trimmed.ends_with("/")) trimmed.remove_suffix(1);
  std::string path = utf8_lossy(percent_decode(trimmed));
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // Each fallback key is made only once the one before it has missed: nearly every request
  // hits the first, and with thousands of small files the unused keys showed in the serving
  // benchmark.
  for (std::string_view suffix : {""sv, ".html"sv, "/index.html"sv}) {
    // Tried in order. "docs/" tries "/docs", then "/docs.html", then "/docs/index.html", before
    // falling back to the shell document.
    std::string candidate = asset_key(suffix.empty() ? path : path + std::string(suffix));
    if (auto bytes = assets.get(candidate)) {
      // The key is the file that matched, while `path` stays the decoded request. content_type_for
      // uses the request path.
      return ResolvedAsset{std::move(candidate), std::move(*bytes), path};
    }
  }
  if (auto bytes = assets.get(kShellDocument)) {
    return ResolvedAsset{std::string(kShellDocument), std::move(*bytes), path};
  }
  return std::nullopt;
}

std::string content_type_for(std::string_view bytes, std::string_view path) {
  // An SVG may begin with "<?xml", which sniff would call text/xml, so SVGs take their type from
  // the extension.
  if (!path.ends_with(".svg")) {
    if (auto type = sniff(bytes); type && *type != "text/plain") return std::string(*type);
  }
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  for (const auto& entry : kExtensions) {
    if (entry.ext == ext) return std::string(entry.type);
  }
  // Anything unrecognised is served as markup. A request for "/docs" resolved to "/docs.html" has
  // extension "docs" here, so it gets text/html unless sniffing decided first.
  return "text/html";
}

shell::Response serve_app_request(const PackedAssets& assets, std::string_view origin,
                                  std::string_view uri) {
  // The query and fragment are dropped. A URI outside `origin` gets an empty path, which resolves
  // to the index.
  std::string_view address = uri.substr(0, uri.find_first_of("?#"));
  std::string_view path = address.starts_with(origin) ? address.substr(origin.size()) : "";

  shell::Response response;
  if (auto found = resolve_asset(assets, path)) {
    response.status = 200;
    response.headers = {{"Access-Control-Allow-Origin", std::string(origin)},
                        {"Content-Type", content_type_for(found->bytes, found->path)}};
    // Only files matched under an .html key are repaired. Checking first lets valid bodies be
    // moved rather than rebuilt.
    const bool needs_repair = found->key.ends_with(".html") && !is_utf8(found->bytes);
    response.body = needs_repair ? utf8_lossy(found->bytes) : std::move(found->bytes);
    return response;
  }
  // Reached only when even the shell document is missing from the pack.
  response.status = 500;
  response.headers = {{"Access-Control-Allow-Origin", std::string(origin)},
                      {"Content-Type", "text/plain"}};
  response.body = "asset not found: " + std::string(path);
  return response;
}

}  // namespace tavrel
