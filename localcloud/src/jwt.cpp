/*
 * Signs and checks HS256 JSON Web Tokens. jwt_sign base64url-encodes a fixed header and the dumped
 * claims, joins them with a dot, and appends the HMAC-SHA256 of that joined text. jwt_verify
 * splits a token into exactly three parts, decodes and parses them, and recomputes the same HMAC
 * over the first two. Its result starts as Malformed and is moved to BadSignature, Expired or None
 * only as each later check is reached, so an early return reports the stage that failed.
 */
#include "jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "base64.h"

namespace localcloud {

namespace {
// Returns the raw MAC bytes, not text. len is set to 32 for SHA-256, so only that prefix of the
// larger buffer is kept.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}
}  // namespace

std::string jwt_sign(const nlohmann::json& claims, std::string_view secret) {
  const std::string header = base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
  const std::string payload = base64url_encode(claims.dump());
  const std::string signing_input = header + "." + payload;
  return signing_input + "." + base64url_encode(hmac_sha256(secret, signing_input));
}

JwtResult jwt_verify(std::string_view token, std::string_view secret, long long now) {
  JwtResult result;
  const auto first = token.find('.');
  if (first == std::string_view::npos) return result;
  const auto second = token.find('.', first + 1);
  // A token with a third dot, such as a.b.c.d, is refused, so the signature part never holds a
  // dot.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return result;
  const auto header_text = base64url_decode(token.substr(0, first));
  const auto payload_text = base64url_decode(token.substr(first + 1, second - first - 1));
  const auto signature = base64url_decode(token.substr(second + 1));
  if (!header_text || !payload_text || !signature) return result;
  const auto header = nlohmann::json::parse(*header_text, nullptr, false);
  auto claims = nlohmann::json::parse(*payload_text, nullptr, false);
  // Parsing without exceptions yields a discarded value for bad JSON, which is not an object and
  // so is refused here.
  if (!header.is_object() || !claims.is_object()) return result;
  // Only HS256: a token that names another algorithm is refused, never reinterpreted.
  if (!header.contains("alg") || header["alg"] != "HS256") return result;
  // The signed text is the header and payload exactly as sent, up to the second dot, not
  // re-encoded from the parsed values.
  const std::string expected = hmac_sha256(secret, token.substr(0, second));
  // Sizes are compared first because CRYPTO_memcmp reads expected.size() bytes from both buffers.
  if (signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    result.problem = JwtProblem::BadSignature;
    return result;
  }
  // Claims are filled in once the signature holds, so even an Expired result carries them.
  result.claims = std::move(claims);
  const auto exp = result.claims.find("exp");
  // A missing or non-numeric exp counts as expired, and exp equal to now is already expired: exp
  // 1000 at now 1000 fails.
  if (exp == result.claims.end() || !exp->is_number() ||
      exp->get<double>() <= static_cast<double>(now)) {
    result.problem = JwtProblem::Expired;
    return result;
  }
  result.problem = JwtProblem::None;
  return result;
}

}  // namespace localcloud
