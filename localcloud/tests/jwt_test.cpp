/*
 * Exercises jwt_sign and jwt_verify: a round trip with kClaims, then a table of forged, mis-keyed,
 * expired and malformed tokens, each expected to fail with a specific JwtProblem.
 */
#include "jwt.h"

#include <gtest/gtest.h>

#include "base64.h"

using namespace localcloud;

namespace {
const nlohmann::json kClaims = {{"sub", "u"}, {"role", "authenticated"}, {"exp", 2000}};
}

TEST(Jwt, SignedTokenVerifiesWithItsClaims) {
  const auto token = jwt_sign(kClaims, "secret");
  const auto r = jwt_verify(token, "secret", 1000);
  ASSERT_EQ(r.problem, JwtProblem::None);
  EXPECT_EQ(r.claims["sub"], "u");
}

TEST(Jwt, RefusesTamperedWrongSecretExpiredAndMalformed) {
  const auto token = jwt_sign(kClaims, "secret");
  const auto dot = token.find('.');
  const auto last = token.rfind('.');
  // A payload re-encoded with another subject keeps the old signature.
  auto forged_claims = kClaims;
  forged_claims["sub"] = "someone-else";
  // The header and signature sections come from the signed token; only the middle section is
  // replaced.
  const auto forged =
      token.substr(0, dot) + "." + base64url_encode(forged_claims.dump()) + token.substr(last);
  // "none" as the algorithm must not skip the signature check.
  const auto unsigned_token =
      base64url_encode(R"({"alg":"none"})") + "." + base64url_encode(kClaims.dump()) + ".";
  struct Case {
    const char* name;
    std::string token;
    std::string secret;
    long long now;
    JwtProblem expected;
  } cases[] = {
      {"tampered payload", forged, "secret", 1000, JwtProblem::BadSignature},
      {"wrong secret", token, "other", 1000, JwtProblem::BadSignature},
      {"expired", token, "secret", 2000, JwtProblem::Expired},
      {"alg none", unsigned_token, "secret", 1000, JwtProblem::Malformed},
      {"two parts", token.substr(0, last), "secret", 1000, JwtProblem::Malformed},
      {"not base64url", token + "*", "secret", 1000, JwtProblem::Malformed},
  };
  // A now equal to exp (2000) already counts as expired; dropping the signature section or
  // appending '*', outside the base64url alphabet, gives Malformed.
  for (const auto& c : cases)
    EXPECT_EQ(jwt_verify(c.token, c.secret, c.now).problem, c.expected) << c.name;
}

TEST(Jwt, TokenWithoutExpiryIsRefused) {
  const auto token = jwt_sign({{"sub", "u"}}, "secret");
  // Even at time 0, a token with no exp claim is reported as Expired rather than accepted.
  EXPECT_EQ(jwt_verify(token, "secret", 0).problem, JwtProblem::Expired);
}
