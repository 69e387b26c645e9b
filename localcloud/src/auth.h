#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db.h"
#include "http_util.h"

namespace localcloud {

struct AuthConfig {
  std::string public_url;              // this server's address, as clients reach it
  std::vector<std::string> site_urls;  // allowed sign-in redirects besides http://localhost:<port>
  std::vector<std::string> providers;  // switched-on sign-in providers
  long long access_token_seconds = 3600;
};

// Who a request acts as: the anonymous key alone, or a signed-in user's live session.
struct Principal {
  bool signed_in = false;
  std::string user_id;
  std::string session_id;
  long long expires_at = 0;  // the access token's `exp`, for a signed-in user
};

// The anonymous key for a signing secret: fixed claims, so it stays the same for as long as the
// data folder's secret does.
std::string anon_key_for(const std::string& secret);

class Auth {
 public:
  Auth(Database& db, std::string secret, AuthConfig config);

  const std::string& anon_key() const { return anon_key_; }
  // True for a key this server signed (the anonymous key).
  bool valid_api_key(const std::string& key) const;
  // The request's principal from its bearer token (the anonymous key when none is a user's).
  // Throws ApiError 401 for a token that is malformed, tampered, expired or of an ended session.
  Principal principal(const std::string& bearer) const;
  // Like principal() but never throws; nullopt for anything that is not a live user session.
  std::optional<Principal> user_of(const std::string& token) const;

  // Called with a user's id after sessions of that user were ended.
  void on_sessions_ended(std::function<void(const std::string&)> listener) {
    sessions_ended_ = std::move(listener);
  }

  // Everything under /auth/v1; `sub_path` is the rest of the path.
  HttpResponse handle(const HttpRequest& request, const std::string& sub_path);

  // True when `url` is an allowed sign-in redirect. Never this server itself (`own_url`), so that
  // a code cannot be sent to a page the server serves.
  static bool redirect_allowed(const std::string& url, const std::vector<std::string>& sites,
                               const std::string& own_url);

 private:
  HttpResponse settings() const;
  HttpResponse authorize_page(const HttpRequest& request);
  HttpResponse authorize_decision(const HttpRequest& request);
  // The sign-in page with a fresh one-time form token for `flow`.
  HttpResponse sign_in_page(int status, const std::string& provider, const std::string& flow,
                            const std::string& email, const std::string& name,
                            const std::string& problem);
  // True when the form post comes from a page of this server (or names no origin at all).
  bool same_origin_post(const HttpRequest& request) const;
  HttpResponse token(const HttpRequest& request);
  HttpResponse user(const HttpRequest& request);
  HttpResponse logout(const HttpRequest& request);
  // A new refresh token and access token for the session, committed with `tx`.
  HttpResponse issue_session(Transaction& tx, const std::string& user_id,
                             const std::string& session_id);
  HttpResponse session_answer(const std::string& user_id, const std::string& session_id,
                              const std::string& refresh_token);
  nlohmann::json user_json(const std::string& user_id);
  Principal require_user(const HttpRequest& request) const;
  std::string new_refresh_token(const std::string& session_id);

  // Drops expired sign-ins, and the oldest when too many are under way.
  void forget_old_flows();

  // A sign-in under way: its page was shown, its form not yet sent.
  struct PendingFlow {
    std::string provider, redirect_to, challenge;
    long long created_at = 0;
    std::deque<std::string> form_tokens;  // hashes of the pages' one-time tokens
  };
  static constexpr std::size_t kMaxPendingFlows = 256;
  static constexpr std::size_t kFormTokensPerFlow = 4;

  Database& db_;
  std::map<std::string, PendingFlow> flows_;  // by the hash of the flow's id
  std::deque<std::string> flow_order_;        // flow hashes, oldest first
  std::string secret_;
  AuthConfig config_;
  std::string anon_key_;
  std::function<void(const std::string&)> sessions_ended_;
};

}  // namespace localcloud
