#pragma once

// Answers the web view's requests for addresses under the application's own origin from the
// packed front end. Stateless: any request may be answered on any thread.

#include <optional>
#include <string>
#include <string_view>

#include "packed_assets.h"
#include "shell_interface.h"

namespace tavrel {

struct ResolvedAsset {
  std::string key;
  std::string bytes;
  // The requested path as resolution left it (decoded, without its leading "/"); the content
  // type is chosen from it.
  std::string path;
};

shell::Response serve_app_request(const PackedAssets& assets, std::string_view origin,
                                  std::string_view uri);
std::optional<ResolvedAsset> resolve_asset(const PackedAssets& assets, std::string_view path);
std::string asset_key(std::string_view path);
std::string content_type_for(std::string_view bytes, std::string_view path);

// "%XX" escapes turned into bytes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);
// Invalid UTF-8 sequences replaced by U+FFFD, each maximal invalid part once.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tavrel
