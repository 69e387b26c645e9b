#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace localcloud {

// HS256 tokens: the anonymous key and every session's access token.
std::string jwt_sign(const nlohmann::json& claims, std::string_view secret);

enum class JwtProblem { None, Malformed, BadSignature, Expired };

struct JwtResult {
  JwtProblem problem = JwtProblem::Malformed;
  nlohmann::json claims;
};

// Checks structure, algorithm, signature (constant time) and `exp` against `now` (seconds).
JwtResult jwt_verify(std::string_view token, std::string_view secret, long long now);

}  // namespace localcloud
