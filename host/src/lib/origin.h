#pragma once

// The origin of an address, which decides whether a page may call the host.

#include <span>
#include <string>
#include <string_view>

namespace tavrel {

// "scheme://host[:port]" of an address, lower-cased; empty for addresses without an origin of
// their own (data:, about:, javascript:, file:, malformed). A blob: address has its creator's.
std::string origin_of(std::string_view uri);

// True when the address belongs to one of the given origins.
bool has_origin(std::string_view uri, std::span<const std::string> origins);

}  // namespace tavrel
