/*
 * Serves a local sign-in service in the shape of a hosted auth API: it checks API keys and bearer
 * tokens, shows a development consent page in place of a Google or Apple sign-in, trades one-time
 * codes for sessions under PKCE, rotates refresh tokens and ends sessions on logout. A sign-in
 * runs through authorize_page (a GET that keeps a pending flow in memory, in flows_ and
 * flow_order_, and renders the form), then authorize_decision (the form's POST, which spends a
 * form token, creates or updates the user, stores a code and redirects with it), then token with
 * grant_type=pkce (which checks the code against its challenge, opens a session and answers a
 * signed access token plus a refresh token). Users, sessions, refresh tokens and codes live in the
 * database and are looked up by token_hash of the secret value. Access tokens stay valid only
 * while their session row is not ended, and sessions_ended_ is called, if set, whenever sessions
 * are ended.
 */
#include "auth.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "api_error.h"
#include "base64.h"
#include "browser_url.h"
#include "jwt.h"
#include "query.h"
#include "schema.h"
#include "timestamp.h"

namespace localcloud {

namespace {
// A code from the sign-in form can be traded for a session for this many seconds after it is made.
constexpr long long kCodeSeconds = 300;
// A pending sign-in flow lives this long; both forget_old_flows and authorize_decision compare its
// created_at against now minus this.
constexpr long long kFlowSeconds = 600;
// A rotated refresh token still works this long, so a retried refresh whose answer was lost
// does not end the session.
constexpr long long kReuseSeconds = 10;

// Wall-clock seconds; every created_at, rotation time and JWT check in this file reads this same
// clock.
long long now_seconds() { return static_cast<long long>(std::time(nullptr)); }

// The cast to unsigned char keeps tolower's argument in range for bytes above 0x7f, such as those
// of UTF-8 text.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Flow secrets, form tokens, codes and refresh tokens are stored and looked up only by this hash,
// never by their raw value.
std::string token_hash(const std::string& token) { return hex(sha256(token)); }

// Percent-encodes every byte outside the unreserved set with upper-case hex: a space (0x20)
// becomes %20, and a UTF-8 byte 0xEC becomes %EC, since 0xEC >> 4 is 14 ('E') and 0xEC & 15 is 12
// ('C').
std::string url_encode(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

std::string with_query(const std::string& url, const std::string& params) {
  const auto hash = url.find('#');
  const std::string base = url.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  return base + (base.find('?') == std::string::npos ? "?" : "&") + params + fragment;
}

// The error code is written under both "code" and "error_code", with the text under "msg".
HttpResponse auth_error(int status, const std::string& code, const std::string& message) {
  HttpResponse r = json_response(status, {{"code", code}, {"error_code", code}, {"msg", message}});
  return r;
}

// A null answer marks an unknown provider; authorize_page checks for it before any page is
// rendered, so page is only reached with a known id.
const char* provider_label(const std::string& id) {
  if (id == "google") return "Google";
  if (id == "apple") return "Apple";
  return nullptr;
}

// 303 makes the browser follow with a GET even though the form was posted.
HttpResponse redirect(const std::string& to) {
  HttpResponse r;
  r.status = 303;
  r.content_type = "text/plain; charset=utf-8";
  r.headers.emplace_back("Location", to);
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

// Every value from the request or the flow is passed through html_escape; the headers forbid
// framing, sending a referrer and any script, allowing only inline style.
HttpResponse page(int status, const std::string& provider, const std::string& flow,
                  const std::string& form_token, const std::string& email, const std::string& name,
                  const std::string& problem) {
  const std::string label = html_escape(provider_label(provider));
  std::string html = R"(<!doctype html>
<html lang="ko"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width">
<title>)" + label + R"( 로그인 (개발용)</title>
<style>body{font-family:sans-serif;max-width:26rem;margin:3rem auto;padding:0 1rem}
label{display:block;margin:.8rem 0 .2rem}input{width:100%;padding:.4rem;box-sizing:border-box}
.buttons{margin-top:1.2rem;display:flex;gap:.6rem}.problem{color:#b00020}</style></head>
<body><h1>)" + label +
                     R"( 로그인 (개발용)</h1>
<p>이 컴퓨터의 로컬 클라우드가 )" +
                     label + R"( 동의 화면을 대신합니다. 쓸 이메일과 이름을 넣으세요.</p>
)" + (problem.empty() ? "" : "<p class=\"problem\">" + html_escape(problem) + "</p>\n") +
                     R"(<form method="post" action="/auth/v1/authorize">
<input type="hidden" name="flow" value=")" +
                     html_escape(flow) + R"(">
<input type="hidden" name="form_token" value=")" +
                     html_escape(form_token) + R"(">
<label for="email">이메일</label><input id="email" name="email" type="email" value=")" +
                     html_escape(email) + R"(" autocomplete="email">
<label for="name">이름</label><input id="name" name="name" type="text" value=")" +
                     html_escape(name) + R"(" autocomplete="name">
<div class="buttons"><button type="submit" name="decision" value="allow">로그인</button>
<button type="submit" name="decision" value="deny">거부</button></div>
</form></body></html>
)";
  HttpResponse r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(html);
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("X-Frame-Options", "DENY");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  r.headers.emplace_back("Content-Security-Policy",
                         "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
  return r;
}

// The first pair with the key wins; a missing key and an empty value both give an empty string.
std::string param(const QueryParams& params, const std::string& key) {
  for (const auto& [k, v] : params)
    if (k == key) return v;
  return {};
}
}  // namespace

// The claims use fixed numbers rather than the clock, so the key does not depend on when the
// server starts; valid_api_key accepts any anon-role token signed with the same secret.
std::string anon_key_for(const std::string& secret) {
  return jwt_sign(
      {{"iss", "tavrel-localcloud"}, {"role", "anon"}, {"iat", 1767225600}, {"exp", 4102444800}},
      secret);
}

// Creates the tables if they are absent, and drops the auth_flows and auth_form_tokens tables at
// each start, since pending flows and form tokens are kept in memory instead.
Auth::Auth(Database& db, std::string secret, AuthConfig config)
    : db_(db), secret_(std::move(secret)), config_(std::move(config)) {
  db_.exec(R"(CREATE TABLE IF NOT EXISTS auth_users (
      id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, name TEXT NOT NULL, provider TEXT NOT NULL,
      created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, last_sign_in_at INTEGER);
    CREATE TABLE IF NOT EXISTS auth_sessions (
      id TEXT PRIMARY KEY, user_id TEXT NOT NULL, created_at INTEGER NOT NULL,
      ended INTEGER NOT NULL DEFAULT 0);
    CREATE TABLE IF NOT EXISTS auth_refresh_tokens (
      hash TEXT PRIMARY KEY, session_id TEXT NOT NULL, created_at INTEGER NOT NULL,
      rotated_at INTEGER);
    CREATE TABLE IF NOT EXISTS auth_codes (
      hash TEXT PRIMARY KEY, user_id TEXT NOT NULL, provider TEXT NOT NULL,
      challenge TEXT NOT NULL, created_at INTEGER NOT NULL, used INTEGER NOT NULL DEFAULT 0);
    DROP TABLE IF EXISTS auth_flows;
    DROP TABLE IF EXISTS auth_form_tokens)");
  anon_key_ = anon_key_for(secret_);
}

bool Auth::valid_api_key(const std::string& key) const {
  const auto r = jwt_verify(key, secret_, now_seconds());
  return r.problem == JwtProblem::None && r.claims.value("role", "") == "anon";
}

// Besides a good signature and the authenticated role, the sub must be a UUID and the session row
// must exist for that user with ended = 0, so logout or a detected token reuse cuts off an access
// token before its exp.
std::optional<Principal> Auth::user_of(const std::string& token) const {
  const auto r = jwt_verify(token, secret_, now_seconds());
  if (r.problem != JwtProblem::None || r.claims.value("role", "") != "authenticated")
    return std::nullopt;
  const auto sub = r.claims.value("sub", "");
  const auto sid = r.claims.value("session_id", "");
  if (!is_uuid(sub) || sid.empty()) return std::nullopt;
  auto st = db_.prepare("SELECT 1 FROM auth_sessions WHERE id = ? AND user_id = ? AND ended = 0");
  st.bind(1, sid);
  st.bind(2, sub);
  if (!st.step()) return std::nullopt;
  Principal p;
  p.signed_in = true;
  p.user_id = sub;
  p.session_id = sid;
  p.expires_at = r.claims.value("exp", 0LL);
  return p;
}

// An anon key gives an empty, signed-out Principal; an authenticated token also needs a live
// session. Failures use the table front's error codes, PGRST303 for expiry and PGRST301 for the
// rest.
Principal Auth::principal(const std::string& bearer) const {
  const auto r = jwt_verify(bearer, secret_, now_seconds());
  if (r.problem == JwtProblem::Expired) throw ApiError(401, "PGRST303", "JWT expired");
  if (r.problem != JwtProblem::None) throw ApiError(401, "PGRST301", "JWT could not be verified");
  const std::string role = r.claims.value("role", "");
  if (role == "anon") return Principal{};
  if (role != "authenticated") throw ApiError(401, "PGRST301", "JWT role is not known here");
  auto p = user_of(bearer);
  if (!p) throw ApiError(401, "PGRST301", "JWT session has ended");
  return *p;
}

// Routes on sub path and method; any ApiError thrown below becomes the auth error shape, and the
// version header is added to every answer, errors included. Other exceptions pass through.
HttpResponse Auth::handle(const HttpRequest& request, const std::string& sub_path) {
  HttpResponse r;
  try {
    if (sub_path == "/settings" && request.method == "GET")
      r = settings();
    else if (sub_path == "/authorize" && request.method == "GET")
      r = authorize_page(request);
    else if (sub_path == "/authorize" && request.method == "POST")
      r = authorize_decision(request);
    else if (sub_path == "/token" && request.method == "POST")
      r = token(request);
    else if (sub_path == "/user" && request.method == "GET")
      r = user(request);
    else if (sub_path == "/logout" && request.method == "POST")
      r = logout(request);
    else
      r = auth_error(404, "not_found", "This account operation is not supported here");
  } catch (const ApiError& e) {
    // e.message rather than e.what(), so text after a NUL byte is kept.
    r = auth_error(e.status, e.code, e.message);
  }
  r.headers.emplace_back("X-Supabase-Api-Version", "2024-01-01");
  return r;
}

// Each provider reads true only when listed in config_.providers; email and phone sign-in always
// read false.
HttpResponse Auth::settings() const {
  nlohmann::json external = {{"email", false}, {"phone", false}};
  for (const char* id : {"google", "apple"})
    external[id] = std::find(config_.providers.begin(), config_.providers.end(), id) !=
                   config_.providers.end();
  return json_response(200, {{"external", external},
                             {"disable_signup", false},
                             {"mailer_autoconfirm", false},
                             {"phone_autoconfirm", false},
                             {"sms_provider", ""},
                             {"saml_enabled", false}});
}

bool Auth::redirect_allowed(const std::string& url, const std::vector<std::string>& sites,
                            const std::string& own_url) {
  // Read as the browser that follows the redirect reads it: ports as numbers, hosts in every
  // spelling of the same address.
  const auto o = parse_browser_origin(url);
  // An origin that cannot be parsed is refused, as is one whose port reads as 0.
  if (!o) return false;
  if (o->port == 0) return false;
  // Never this server itself: on the machine, every loopback address (and 0.0.0.0) at its port
  // is this server, as is any address at its port when it listens on all of them.
  if (const auto own = parse_browser_origin(own_url)) {
    const bool local = o->loopback() || o->unspecified();
    const bool own_local = own->loopback() || own->unspecified();
    if (o->port == own->port && (own->unspecified() || o->same_host(*own) || (local && own_local)))
      return false;
  }
  // The development set-up: a page of this machine served over http on a port of its own.
  if (o->scheme == "http" && o->port_written && o->loopback() &&
      o->kind != BrowserOrigin::HostKind::Domain)
    return true;
  // localhost is a domain name, so it is admitted here by name, again only over http with a
  // written port.
  if (o->scheme == "http" && o->port_written && o->host == "localhost") return true;
  // Otherwise the scheme, host and port must match one configured site exactly; the path is not
  // compared.
  for (const auto& site : sites) {
    const auto s = parse_browser_origin(site);
    if (s && s->scheme == o->scheme && s->same_host(*o) && s->port == o->port) return true;
  }
  return false;
}

namespace {
// The sign-in page is served under this machine's own names only: an address, or localhost. A
// browser sends the name it reached the server by, and another name that reaches it is one its
// owner made lead here (DNS rebinding), so that a page of that name would read and post the
// sign-in page as its own origin. A program that names no host is not a browser.
void refuse_other_names(const HttpRequest& request) {
  // A request with no Host header passes, as the comment above allows.
  const std::string host = request.header("host");
  if (host.empty()) return;
  const auto named = parse_browser_origin("http://" + host);
  if (named && (named->kind != BrowserOrigin::HostKind::Domain || named->loopback())) return;
  throw ApiError(403, "validation_failed",
                 "The sign-in page is served only at an address of this machine or at "
                 "localhost, not at " +
                     host);
}
}  // namespace

bool Auth::same_origin_post(const HttpRequest& request) const {
  // A browser says where a form post comes from; other programs may say nothing. The page is
  // served with no referrer, so a browser names its origin "null" and only Sec-Fetch-Site tells.
  const std::string site = request.header("sec-fetch-site");
  // When the browser sends Sec-Fetch-Site, it alone decides: only "same-origin" passes.
  if (!site.empty()) return site == "same-origin";
  const std::string origin = request.header("origin");
  // A post with neither header is accepted.
  if (origin.empty()) return true;
  const auto from = parse_browser_origin(origin);
  const auto own = parse_browser_origin(config_.public_url);
  if (!from || !own || from->scheme != own->scheme || from->port != own->port) return false;
  return from->same_host(*own) || (from->loopback() && own->loopback());
}

HttpResponse Auth::sign_in_page(int status, const std::string& provider, const std::string& flow,
                                const std::string& email, const std::string& name,
                                const std::string& problem) {
  // Each render issues a fresh form token; only its hash is kept with the flow.
  const std::string form_token = base64url_encode(random_bytes(24));
  if (const auto it = flows_.find(token_hash(flow)); it != flows_.end()) {
    auto& tokens = it->second.form_tokens;
    tokens.push_back(token_hash(form_token));
    // Keeps at most kFormTokensPerFlow tokens, dropping the oldest, so a form from an early render
    // stops working after later ones. With an unknown flow nothing is recorded and the form cannot
    // be sent.
    if (tokens.size() > kFormTokensPerFlow) tokens.pop_front();
  }
  return page(status, provider, flow, form_token, email, name, problem);
}

// Walks flow_order_ from the oldest entry. An entry is dropped when its flow was already erased
// (authorize_decision removes flows from flows_ only), when it has expired, or while the list is
// at or above kMaxPendingFlows. The walk stops at the first live, unexpired entry once under the
// cap, so after the caller pushes one more hash the list holds at most kMaxPendingFlows.
void Auth::forget_old_flows() {
  const long long expired = now_seconds() - kFlowSeconds;
  while (!flow_order_.empty()) {
    const auto it = flows_.find(flow_order_.front());
    const bool gone = it == flows_.end();
    if (!gone && it->second.created_at >= expired && flow_order_.size() < kMaxPendingFlows) break;
    if (!gone) flows_.erase(it);
    flow_order_.pop_front();
  }
}

HttpResponse Auth::authorize_page(const HttpRequest& request) {
  // The checks run in this order: host name, known provider, enabled provider, redirect address,
  // then PKCE challenge; the first failure answers 400 or 403 and no flow is created.
  refuse_other_names(request);
  const auto params = parse_query_string(request.query);
  const std::string provider = param(params, "provider");
  if (!provider_label(provider))
    throw ApiError(400, "validation_failed",
                   "Unsupported provider: Provider " + provider + " could not be found");
  if (std::find(config_.providers.begin(), config_.providers.end(), provider) ==
      config_.providers.end())
    throw ApiError(400, "validation_failed", "Unsupported provider: provider is not enabled");
  const std::string redirect_to = param(params, "redirect_to");
  if (!redirect_allowed(redirect_to, config_.site_urls, config_.public_url))
    throw ApiError(400, "validation_failed", "redirect_to is not an allowed address");
  const std::string challenge = param(params, "code_challenge");
  // The method is compared case-insensitively, and the challenge must be 43 to 128 characters of
  // valid base64url.
  if (lower(param(params, "code_challenge_method")) != "s256" || challenge.size() < 43 ||
      challenge.size() > 128 || !base64url_decode(challenge))
    throw ApiError(400, "validation_failed", "A PKCE code challenge with method S256 is required");
  // A sign-in under way is kept in memory only, and only so many at once: showing the page
  // writes nothing to disk.
  forget_old_flows();
  // The flow secret goes out only in the page's hidden field; flows_ is keyed by its hash.
  const std::string flow = base64url_encode(random_bytes(24));
  const std::string hash = token_hash(flow);
  // The form token list starts empty and is filled by sign_in_page just below.
  flows_[hash] = PendingFlow{provider, redirect_to, challenge, now_seconds(), {}};
  flow_order_.push_back(hash);
  return sign_in_page(200, provider, flow, "", "", "");
}

HttpResponse Auth::authorize_decision(const HttpRequest& request) {
  refuse_other_names(request);
  // Checked before the form is read, so a post refused here spends no form token.
  if (!same_origin_post(request))
    throw ApiError(403, "validation_failed", "The sign-in form is sent only by its own page");
  const auto form = parse_query_string(request.body);
  const std::string flow = param(form, "flow");
  // The form token is single use, spent by any post, so a captured or replayed form fails.
  const auto found = flows_.find(token_hash(flow));
  auto* tokens = found == flows_.end() ? nullptr : &found->second.form_tokens;
  const auto token =
      tokens ? std::find(tokens->begin(), tokens->end(), token_hash(param(form, "form_token")))
             : std::deque<std::string>::iterator();
  if (!tokens || token == tokens->end())
    throw ApiError(400, "flow_state_expired", "This sign-in form was already sent; start again");
  // The token is spent before the expiry and input checks, so every post that gets this far uses
  // one up; a re-rendered page carries a new token.
  tokens->erase(token);
  // An expired flow is erased, so later posts for it fail on the lookup above.
  if (found->second.created_at < now_seconds() - kFlowSeconds) {
    flows_.erase(found);
    throw ApiError(400, "flow_state_expired", "This sign-in has expired; start it again");
  }
  const std::string provider = found->second.provider;
  const std::string redirect_to = found->second.redirect_to;
  const std::string challenge = found->second.challenge;
  const std::string decision = param(form, "decision");
  const std::string email = lower(param(form, "email"));
  std::string name = param(form, "name");
  // Trims spaces and tabs at both ends. For an all-blank name, find_first_not_of gives npos and
  // the first erase empties the string; find_last_not_of then gives npos, and npos + 1 wraps to 0,
  // so the second erase leaves it empty.
  name.erase(0, name.find_first_not_of(" \t"));
  name.erase(name.find_last_not_of(" \t") + 1);

  // Control bytes and invalid UTF-8 are refused for a deny as well as an allow; the page is shown
  // again with empty fields.
  const auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  if (!valid_utf8(email) || !valid_utf8(name) || std::any_of(name.begin(), name.end(), control) ||
      std::any_of(email.begin(), email.end(), control))
    return sign_in_page(400, provider, flow, "", "", "이메일과 이름은 올바른 글자로 넣으세요.");
  if (decision == "allow") {
    // A loose shape check: at most 254 bytes, one '@' that is neither first nor last, and no
    // whitespace, angle brackets or quotes. "a@b" passes.
    const auto at = email.find('@');
    if (email.size() > 254 || at == std::string::npos || at == 0 || at + 1 == email.size() ||
        email.find_first_of(" \t\r\n<>\"") != std::string::npos)
      return sign_in_page(400, provider, flow, email, name, "올바른 이메일을 넣으세요.");
    // The limit counts bytes, not characters.
    if (name.size() > 200)
      return sign_in_page(400, provider, flow, email, name, "이름이 너무 깁니다.");
  } else if (decision != "deny") {
    throw ApiError(400, "validation_failed", "Unknown decision");
  }

  // The flow is erased once its decision is accepted; its hash stays in flow_order_ until
  // forget_old_flows skips it.
  flows_.erase(found);
  if (decision == "deny") {
    // A denial leaves no trace in the database and hands the error back to the redirect address
    // with an encoded description.
    return redirect(
        with_query(redirect_to, "error=access_denied&error_code=access_denied&error_description=" +
                                    url_encode("사용자가 로그인을 거부했습니다.")));
  }
  const long long now = now_seconds();
  // The user upsert, the new code and the purge of old codes are committed together.
  Transaction tx(db_);
  std::string user_id;
  auto existing = db_.prepare("SELECT id FROM auth_users WHERE email = ?");
  existing.bind(1, email);
  // Users are matched by the lower-cased email, so differences in case sign in to one account.
  if (existing.step()) {
    user_id = existing.text(0);
    // An empty name keeps the stored name; an existing user also keeps the provider recorded at
    // first sign-in.
    if (!name.empty()) {
      auto upd = db_.prepare("UPDATE auth_users SET name = ?, updated_at = ? WHERE id = ?");
      upd.bind_all({name, std::int64_t{now}, user_id});
      upd.step();
    }
  } else {
    user_id = random_uuid();
    auto ins = db_.prepare(
        "INSERT INTO auth_users (id, email, name, provider, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?)");
    ins.bind_all({user_id, email, name, provider, std::int64_t{now}, std::int64_t{now}});
    ins.step();
  }
  // The raw code appears only in the redirect; the database keeps its hash next to the flow's
  // challenge.
  const std::string code = base64url_encode(random_bytes(32));
  auto ins = db_.prepare(
      "INSERT INTO auth_codes (hash, user_id, provider, challenge, created_at) VALUES (?, ?, ?, ?, "
      "?)");
  ins.bind_all({token_hash(code), user_id, provider, challenge, std::int64_t{now}});
  ins.step();
  // Codes older than kCodeSeconds, used or not, are deleted each time a new code is issued.
  db_.exec("DELETE FROM auth_codes WHERE created_at < " + std::to_string(now - kCodeSeconds));
  tx.commit();
  return redirect(with_query(redirect_to, "code=" + url_encode(code)));
}

// Runs inside the caller's transaction; the new row has a null rotated_at, so it is the session's
// current token.
std::string Auth::new_refresh_token(const std::string& session_id) {
  const std::string token = base64url_encode(random_bytes(32));
  auto st = db_.prepare(
      "INSERT INTO auth_refresh_tokens (hash, session_id, created_at) VALUES (?, ?, ?)");
  st.bind_all({token_hash(token), session_id, std::int64_t{now_seconds()}});
  st.step();
  return token;
}

// Times are stored as seconds and multiplied by 1,000,000 before format_timestamp: 1700000000
// becomes 1700000000000000. email_confirmed_at, confirmed_at and created_at all come from the
// created_at column.
nlohmann::json Auth::user_json(const std::string& user_id) {
  auto st = db_.prepare(
      "SELECT email, name, provider, created_at, updated_at, last_sign_in_at FROM auth_users "
      "WHERE id = ?");
  st.bind(1, user_id);
  if (!st.step()) throw ApiError(404, "user_not_found", "User not found");
  auto when = [&](int col) {
    return st.is_null(col) ? nlohmann::json(nullptr)
                           : nlohmann::json(format_timestamp(st.int64(col) * 1'000'000));
  };
  const std::string email = st.text(0);
  const std::string name = st.text(1);
  const std::string provider = st.text(2);
  nlohmann::json meta = {{"email", email}, {"email_verified", true}};
  if (!name.empty()) {
    meta["full_name"] = name;
    meta["name"] = name;
  }
  return {{"id", user_id},
          {"aud", "authenticated"},
          {"role", "authenticated"},
          {"email", email},
          {"email_confirmed_at", when(3)},
          {"phone", ""},
          {"confirmed_at", when(3)},
          {"last_sign_in_at", when(5)},
          {"app_metadata", {{"provider", provider}, {"providers", {provider}}}},
          {"user_metadata", meta},
          {"identities", nlohmann::json::array()},
          {"created_at", when(3)},
          {"updated_at", when(4)},
          {"is_anonymous", false}};
}

// The refresh token is inserted and the answer built before the commit, so if user_json throws,
// the commit is not reached.
HttpResponse Auth::issue_session(Transaction& tx, const std::string& user_id,
                                 const std::string& session_id) {
  HttpResponse answer = session_answer(user_id, session_id, new_refresh_token(session_id));
  tx.commit();
  return answer;
}

// The access token's exp is now plus access_token_seconds: with 3600 and now at 1000, exp and
// expires_at are 4600. Email and metadata in the claims are copied from user_json, so they match
// the user object in the same answer.
HttpResponse Auth::session_answer(const std::string& user_id, const std::string& session_id,
                                  const std::string& refresh_token) {
  const long long now = now_seconds();
  const long long exp = now + config_.access_token_seconds;
  nlohmann::json user = user_json(user_id);
  nlohmann::json claims = {{"iss", config_.public_url + "/auth/v1"},
                           {"sub", user_id},
                           {"aud", "authenticated"},
                           {"exp", exp},
                           {"iat", now},
                           {"email", user["email"]},
                           {"phone", ""},
                           {"app_metadata", user["app_metadata"]},
                           {"user_metadata", user["user_metadata"]},
                           {"role", "authenticated"},
                           {"aal", "aal1"},
                           {"amr", {{{"method", "oauth"}, {"timestamp", now}}}},
                           {"session_id", session_id},
                           {"is_anonymous", false}};
  return json_response(200, {{"access_token", jwt_sign(claims, secret_)},
                             {"token_type", "bearer"},
                             {"expires_in", config_.access_token_seconds},
                             {"expires_at", exp},
                             {"refresh_token", refresh_token},
                             {"user", user}});
}

HttpResponse Auth::token(const HttpRequest& request) {
  // The grant type is read from the query string, the credentials from the JSON body.
  const auto grant = param(parse_query_string(request.query), "grant_type");
  const auto body = parse_json_body(request.body);
  if (!body.is_object()) throw ApiError(400, "bad_json", "Could not parse request body as JSON");
  // A field of another type counts as missing.
  auto field = [&](const char* name) {
    const auto it = body.find(name);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const long long now = now_seconds();

  if (grant == "pkce") {
    const std::string code = field("auth_code");
    const std::string verifier = field("code_verifier");
    if (code.empty() || verifier.empty())
      throw ApiError(400, "validation_failed",
                     "invalid request: both auth code and code verifier should be non-empty");
    Transaction tx(db_);
    auto find = db_.prepare(
        "SELECT user_id, challenge, created_at FROM auth_codes WHERE hash = ? AND used = 0");
    find.bind(1, token_hash(code));
    // An unknown code and an already used one give the same 404.
    if (!find.step())
      throw ApiError(404, "flow_state_not_found", "invalid flow state, no valid flow state found");
    const std::string user_id = find.text(0);
    const std::string challenge = find.text(1);
    const long long created = find.int64(2);
    // Single use: spent by any attempt, right or wrong.
    auto spend = db_.prepare("UPDATE auth_codes SET used = 1 WHERE hash = ?");
    spend.bind(1, token_hash(code));
    spend.step();
    if (created < now - kCodeSeconds) {
      tx.commit();
      throw ApiError(400, "flow_state_expired", "invalid flow state, flow state has expired");
    }
    // S256: the base64url SHA-256 of the verifier must equal the stored challenge; the lengths are
    // compared first, then the bytes with CRYPTO_memcmp.
    const std::string computed = base64url_encode(sha256(verifier));
    if (computed.size() != challenge.size() ||
        CRYPTO_memcmp(computed.data(), challenge.data(), computed.size()) != 0) {
      tx.commit();
      throw ApiError(400, "bad_code_verifier",
                     "code challenge does not match previously saved code verifier");
    }
    // Each successful exchange opens a new session and records the sign-in time.
    const std::string session_id = random_uuid();
    auto ses = db_.prepare("INSERT INTO auth_sessions (id, user_id, created_at) VALUES (?, ?, ?)");
    ses.bind_all({session_id, user_id, std::int64_t{now}});
    ses.step();
    auto seen = db_.prepare("UPDATE auth_users SET last_sign_in_at = ? WHERE id = ?");
    seen.bind_all({std::int64_t{now}, user_id});
    seen.step();
    return issue_session(tx, user_id, session_id);
  }

  if (grant == "refresh_token") {
    const std::string refresh = field("refresh_token");
    if (refresh.empty()) throw ApiError(400, "validation_failed", "Refresh Token is required");
    Transaction tx(db_);
    auto find = db_.prepare(
        "SELECT t.session_id, t.rotated_at, s.user_id, s.ended FROM auth_refresh_tokens t "
        "JOIN auth_sessions s ON s.id = t.session_id WHERE t.hash = ?");
    find.bind(1, token_hash(refresh));
    // The join with the session makes a token of an ended session read as not found.
    if (!find.step() || find.int64(3) != 0)
      throw ApiError(400, "refresh_token_not_found",
                     "Invalid Refresh Token: Refresh Token Not Found");
    const std::string session_id = find.text(0);
    const std::string user_id = find.text(2);
    // A null rotated_at marks the current token. A token rotated within kReuseSeconds is still
    // honoured and gets a fresh token for the same session: rotated at 1000 and used at 1008, 1000
    // < 998 is false, so it passes; used at 1011, 1000 < 1001 is true, so the session ends.
    if (!find.is_null(1) && find.int64(1) < now - kReuseSeconds) {
      // A token used again long after its rotation has leaked: end the whole session.
      auto end = db_.prepare("UPDATE auth_sessions SET ended = 1 WHERE id = ?");
      end.bind(1, session_id);
      end.step();
      auto drop = db_.prepare("DELETE FROM auth_refresh_tokens WHERE session_id = ?");
      drop.bind(1, session_id);
      drop.step();
      // Committed before throwing, so the ending and the deleted tokens persist; the callback runs
      // only after the commit.
      tx.commit();
      if (sessions_ended_) sessions_ended_(user_id);
      throw ApiError(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
    }
    // Marks every not-yet-rotated token of the session, which includes the one just presented on a
    // first use; a token already in its grace time keeps its earlier rotated_at, so a retry does
    // not extend the grace.
    auto rotate = db_.prepare(
        "UPDATE auth_refresh_tokens SET rotated_at = ? WHERE session_id = ? AND rotated_at IS "
        "NULL");
    rotate.bind_all({std::int64_t{now}, session_id});
    rotate.step();
    return issue_session(tx, user_id, session_id);
  }
  // A missing or unknown grant_type ends here.
  throw ApiError(400, "validation_failed", "unsupported_grant_type");
}

// Unlike principal, this refuses anonymous keys and answers 401 only for a missing token, 403 for
// every other failure.
Principal Auth::require_user(const HttpRequest& request) const {
  const std::string token = bearer_token(request);
  if (token.empty())
    throw ApiError(401, "no_authorization", "This endpoint requires a Bearer token");
  const auto r = jwt_verify(token, secret_, now_seconds());
  if (r.problem == JwtProblem::Expired)
    throw ApiError(403, "bad_jwt",
                   "invalid JWT: unable to parse or verify signature, token has invalid claims: "
                   "token is expired");
  if (r.problem != JwtProblem::None || r.claims.value("role", "") != "authenticated")
    throw ApiError(403, "bad_jwt", "invalid JWT: unable to parse or verify signature");
  auto p = user_of(token);
  if (!p)
    throw ApiError(403, "session_not_found", "Session from session_id claim in JWT does not exist");
  return *p;
}

HttpResponse Auth::user(const HttpRequest& request) {
  const Principal p = require_user(request);
  return json_response(200, user_json(p.user_id));
}

HttpResponse Auth::logout(const HttpRequest& request) {
  const Principal p = require_user(request);
  const std::string scope = param(parse_query_string(request.query), "scope");
  std::string where;
  std::vector<SqlValue> params;
  // An empty scope means global, ending every session of the user; local ends only the token's
  // session, others every session but that one.
  if (scope.empty() || scope == "global") {
    where = "user_id = ?";
    params = {p.user_id};
  } else if (scope == "local") {
    where = "id = ?";
    params = {p.session_id};
  } else if (scope == "others") {
    where = "user_id = ? AND id <> ?";
    params = {p.user_id, p.session_id};
  } else {
    throw ApiError(400, "validation_failed", "Unsupported logout scope");
  }
  Transaction tx(db_);
  // The WHERE text is chosen only from the fixed strings above; the ids are bound as values.
  auto drop = db_.prepare(
      "DELETE FROM auth_refresh_tokens WHERE session_id IN (SELECT id FROM auth_sessions WHERE " +
      where + ")");
  drop.bind_all(params);
  drop.step();
  // Refresh tokens are deleted first, while the sessions still match the same condition, and both
  // steps commit together before the callback runs.
  auto end = db_.prepare("UPDATE auth_sessions SET ended = 1 WHERE " + where);
  end.bind_all(params);
  end.step();
  tx.commit();
  if (sessions_ended_) sessions_ended_(p.user_id);
  HttpResponse r;
  // A 204 answer with no body and no content type.
  r.status = 204;
  r.content_type.clear();
  return r;
}

}  // namespace localcloud
