#pragma once

// The property of asset resolution shared by the unit tests and the fuzz target.

#include <string_view>

#include "lib/app_protocol.h"

namespace tavrel {

// What must hold for any requested path: the answer is one of the pack's own entries, with
// exactly that entry's bytes.
inline bool check_resolve_asset(const PackedAssets& assets, std::string_view path) {
  auto found = resolve_asset(assets, path);
  if (!found) return assets.find("/index.html") == nullptr;
  const PackedEntry* entry = assets.find(found->key);
  return entry && entry->key == found->key && assets.get(found->key) == found->bytes;
}

}  // namespace tavrel
