// The app's own page commands, and the checks on the sign-in window's address.

#include "commands.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "args.h"

namespace tavrel {
namespace {

using nlohmann::json;

// Only ASCII letters count; unlike std::isalpha, the result never depends on the locale.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower(std::string_view s) {
  std::string out(s);
  // Each char goes through unsigned char before std::tolower, because passing a negative char
  // value to it is undefined; non-ASCII bytes pass through unchanged.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The host of a special-scheme URL (the text after "scheme:"), lower-cased, as the web parser
// reads it: slashes skipped, user info and port dropped. Nothing when the authority is unusable:
// an empty host, forbidden characters, a port that is not a number up to 65535.
std::optional<std::string> authority_host(std::string_view rest) {
  // Any run of '/' or '\' is skipped, so "//host", "\\host" and a bare "host" all reach the same
  // authority. Text made only of slashes, or empty text, has no host.
  const auto start = rest.find_first_not_of("/\\");
  if (start == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(start);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  // The last '@' is used, so an '@' inside a password stays in the user info: "a@b@host" leaves
  // "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 host keeps its brackets: "[::1]:80" gives host "[::1]" and port "80". "[]"
  // (close == 1) and a missing ']' are rejected, as is text after ']' that does not start with
  // ':'.
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && !port.starts_with(':')) return std::nullopt;
    if (!port.empty()) port.remove_prefix(1);
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  // The forbidden-character check is skipped for bracketed hosts.
  if (host.find_first_of(" <>^|%\"`{}") != std::string_view::npos && !host.starts_with('[')) {
    return std::nullopt;
  }
  // An empty port, as in "host:", passes, because all_of over nothing is true. Five digits at most
  // keeps stoul within range before the 65535 check; "99999" is refused there.
  if (port.size() > 5 || !std::ranges::all_of(port, is_digit)) return std::nullopt;
  if (!port.empty() && std::stoul(std::string(port)) > 65535) return std::nullopt;
  return lower(host);
}

// The text with the leading and trailing controls and spaces that the URL parser ignores removed.
std::string_view trim_url(std::string_view text) {
  // Every byte up to and including 0x20 (controls and space) is skipped from the front, and then
  // the same set is trimmed from the back.
  const auto first = std::ranges::find_if(text, [](unsigned char c) { return c > 0x20; });
  text.remove_prefix(static_cast<std::size_t>(first - text.begin()));
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  return text;
}

// "127.d.d.d" written plainly: four decimal parts without leading zeros, each up to 255.
bool is_ipv4_loopback(std::string_view host) {
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  while (true) {
    const auto dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    if (part.empty() || part.size() > 3 || !std::ranges::all_of(part, is_digit) ||
        (part.size() > 1 && part.front() == '0') || std::stoi(std::string(part)) > 255) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

void device_secret_get(const Reply& reply, CommandShell& shell) {
  // The store answers through a callback that keeps its own Reply, so the page is answered after
  // this function has returned.
  shell.device_secret_store().get([reply](SecretOutcome outcome) {
    if (!outcome.ok) return reply->reject(outcome.error);
    // An empty stored text is no secret at all.
    if (!outcome.secret || outcome.secret->empty()) return reply->resolve(nullptr);
    reply->resolve(*outcome.secret);
  });
}

void answer_null_or_error(const Reply& reply, const SecretOutcome& outcome) {
  if (!outcome.ok) return reply->reject(outcome.error);
  reply->resolve(nullptr);
}

}  // namespace

// Checked on the trimmed text. A scheme must start with a letter and contain only letters, digits,
// '+', '-' and '.'. "mailto:x" passes. "http:" fails because authority_host finds no host after
// the colon.
bool is_absolute_url(std::string_view text) {
  text = trim_url(text);
  if (text.empty() || !is_alpha(text.front())) return false;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = text.substr(0, colon);
  const bool scheme_ok = std::ranges::all_of(scheme, [](char c) {
    return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
  });
  if (!scheme_ok) return false;
  static constexpr std::array<std::string_view, 5> kNeedHost = {"http", "https", "ws", "wss",
                                                                "ftp"};
  // The scheme is lower-cased first, so "HTTPS:" needs a host as well. Schemes outside this list
  // need nothing after the colon.
  if (std::ranges::find(kNeedHost, lower(scheme)) != kNeedHost.end()) {
    return authority_host(text.substr(colon + 1)).has_value();
  }
  return true;
}

bool is_sign_in_address(std::string_view text) {
  if (!is_absolute_url(text)) return false;
  // The text is trimmed again because is_absolute_url worked on its own copy. The colon is known
  // to exist because that check passed.
  text = trim_url(text);
  const auto colon = text.find(':');
  const std::string scheme = lower(text.substr(0, colon));
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  const std::optional<std::string> host = authority_host(text.substr(colon + 1));
  return host && (*host == "localhost" || *host == "[::1]" || is_ipv4_loopback(*host));
}

bool dispatch_command(const std::string& name, const json& args, const Reply& reply,
                      CommandShell& shell, std::atomic<bool>& close_to_tray) {
  if (name == "set_close_to_tray") {
    if (auto on = read_arg<bool>(args, name, "on", reply)) {
      // Relaxed ordering: only the flag itself is published, with no other data ordered around it.
      close_to_tray.store(*on, std::memory_order_relaxed);
      reply->resolve(nullptr);
    }
  } else if (name == "device_secret_get") {
    device_secret_get(reply, shell);
  } else if (name == "device_secret_set") {
    // A missing key or wrong type has already been rejected by read_arg, so both branches below do
    // nothing when value is empty.
    auto value = read_arg<std::string>(args, name, "value", reply);
    // The credential store keeps C strings: a NUL would cut the secret short, unnoticed.
    if (value && value->find('\0') != std::string::npos) {
      reply->reject(invalid_args(name, "value", "contains a NUL character"));
    } else if (value) {
      shell.device_secret_store().set(
          *value, [reply](SecretOutcome outcome) { answer_null_or_error(reply, outcome); });
    }
  } else if (name == "device_secret_clear") {
    shell.device_secret_store().clear(
        [reply](SecretOutcome outcome) { answer_null_or_error(reply, outcome); });
  } else if (name == "focus_main") {
    // Window calls run on the window thread through spawn, and the reply is answered from there.
    // The shell is captured by reference, so it must outlive the task.
    shell.spawn([reply, &shell] {
      shell.show_main_window();
      shell.request_main_attention();
      reply->resolve(nullptr);
    });
  } else if (name == "open_login_window") {
    // args and name are copied in because the task runs after dispatch_command returns. Argument
    // rejection therefore also happens inside the task.
    shell.spawn([reply, args, name, &shell] {
      auto url = read_arg<std::string>(args, name, "url", reply);
      if (!url) return;
      // The sign-in window shows other sites: never the app itself.
      if (!is_sign_in_address(*url) || shell.is_app_address(*url)) {
        return reply->reject(kBadLoginAddress);
      }
      // Any existing sign-in window is asked to close first; build_login_window then waits briefly
      // for the label to become free.
      shell.request_close(kLoginLabel);
      shell.build_login_window(*url, [reply](std::optional<std::string> error) {
        if (error) return reply->reject(*error);
        reply->resolve(nullptr);
      });
    });
  } else if (name == "close_login_window") {
    shell.spawn([reply, &shell] {
      shell.request_close(kLoginLabel);
      reply->resolve(nullptr);
    });
  } else {
    // The reply is left unanswered so the caller can try other handlers for this name.
    return false;
  }
  return true;
}

}  // namespace tavrel
