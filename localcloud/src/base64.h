#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace localcloud {

std::string base64url_encode(std::string_view bytes);
// Unpadded base64url only; anything else is nullopt.
std::optional<std::string> base64url_decode(std::string_view text);
std::string sha256(std::string_view bytes);
std::string random_bytes(std::size_t n);
std::string hex(std::string_view bytes);
// A random version-4 UUID in lower case.
std::string random_uuid();

}  // namespace localcloud
