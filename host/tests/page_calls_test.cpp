// Page calls without a window: routing, the permission check, the answer given once, address
// checks, events and the loopback listener's request reading.

#include "lib/page_calls.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>

#include "lib/events.h"
#include "lib/loopback_request.h"
#include "lib/origin.h"
#include "lib/permissions.h"

namespace tavrel {
namespace {

using nlohmann::json;

// The result of one call. done records whether the reply fired at all, so a command that never
// answers can be told apart from one that failed.
struct Answer {
  bool done = false;
  bool ok = false;
  std::string text;  // JSON text when ok, rejection text otherwise
};

// The Reply writes into answer by reference, so answer must outlive every task that may answer. A
// second firing is a test failure.
Reply capture(Answer& answer) {
  return make_reply([&answer](bool ok, const std::string& text) {
    EXPECT_FALSE(answer.done) << "answered twice";
    answer = {true, ok, text};
  });
}

// Answers synchronously. A non-empty failing makes every operation fail with that text and leave
// stored untouched.
class FakeSecrets : public DeviceSecretStore {
 public:
  std::optional<std::string> stored;
  std::string failing;  // the store's error text when set
  void get(Done done) override {
    if (!failing.empty()) return done({false, {}, failing});
    done({true, stored, {}});
  }
  void set(const std::string& value, Done done) override {
    if (!failing.empty()) return done({false, {}, failing});
    stored = value;
    done({});
  }
  void clear(Done done) override {
    if (!failing.empty()) return done({false, {}, failing});
    stored.reset();
    done({});
  }
};

// spawn only queues the task, so a test can see that a command has not answered until run_tasks
// drains the queue in order.
class FakeShell : public CommandShell {
 public:
  std::deque<std::function<void()>> tasks;
  std::vector<std::string> log;
  std::set<std::string> windows{"main"};
  std::optional<std::string> build_error;
  FakeSecrets secrets;

  void spawn(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  // The loop re-checks after each task, so tasks queued by other tasks also run before it returns.
  void run_tasks() {
    while (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      task();
    }
  }
  // A "-" records a focus step that found no main window.
  void show_main_window() override { log.push_back(windows.contains("main") ? "show" : "-"); }
  void request_main_attention() override {
    log.push_back(windows.contains("main") ? "attention" : "-");
  }
  void request_close(std::string_view label) override {
    // Only the removal of an existing window is logged, so a second close of the same label logs
    // nothing.
    if (windows.erase(std::string(label))) log.push_back("close " + std::string(label));
  }
  void build_login_window(const std::string& url, Built done) override {
    // When build_error is set, the build fails before any window or log entry is added.
    if (build_error) return done(build_error);
    windows.insert("login");
    log.push_back("build " + url);
    done(std::nullopt);
  }
  // Only the dev-server origin counts as the app's own address here; open_login_window refuses it.
  bool is_app_address(std::string_view url) const override {
    return url.starts_with("http://localhost:5173");
  }
  DeviceSecretStore& device_secret_store() override { return secrets; }
};

// A caller labelled "main" with this flag false is refused in the permission table, so the flag is
// what grants the app's rights.
const Caller kMainApp{"main", true};

class PageCallsTest : public ::testing::Test {
 protected:
  FakeShell shell;
  std::atomic<bool> close_to_tray{true};
  PageCalls calls{shell, close_to_tray};

  // A JSON message is dumped and sent down the text path, so every call also goes through parsing.
  Answer call(const json& message, const Caller& caller = kMainApp) {
    return call_text(message.dump(), caller);
  }
  Answer call_text(std::string_view text, const Caller& caller = kMainApp) {
    Answer answer;
    calls.handle(text, caller, capture(answer));
    // Spawned tasks run before the check, so commands that answer from a task have answered by
    // then.
    shell.run_tasks();
    EXPECT_TRUE(answer.done) << text;
    return answer;
  }
};

// Only a real boolean "on" changes the flag; such a call answers "null" and extra keys are
// ignored. A string, null, 0 or an empty object is refused and leaves the flag at its last value.
// For example, after {"on": false} succeeds, the next three refusals keep it false, and after
// true, the string "true" keeps it true.
TEST_F(PageCallsTest, SetCloseToTrayTakesOnlyABooleanAndKeepsTheFlagOtherwise) {
  struct Case {
    json args;
    bool ok;
    bool flag_after;
  };
  const Case cases[] = {
      {{{"on", false}}, true, false},    {{{"on", "false"}}, false, false},
      {{{"on", nullptr}}, false, false}, {json::object(), false, false},
      {{{"on", 0}}, false, false},       {{{"on", true}, {"extra", "ignored"}}, true, true},
      {{{"on", "true"}}, false, true},
  };
  for (const auto& c : cases) {
    Answer a = call({{"cmd", "set_close_to_tray"}, {"args", c.args}});
    EXPECT_EQ(a.ok, c.ok) << c.args << " " << a.text;
    if (a.ok) {
      EXPECT_EQ(a.text, "null");
    }
    EXPECT_EQ(close_to_tray.load(), c.flag_after) << c.args;
  }
  // Without "args" at all, the error text names both the missing key and the command.
  Answer missing = call({{"cmd", "set_close_to_tray"}});
  EXPECT_NE(missing.text.find("missing required key on"), std::string::npos) << missing.text;
  EXPECT_NE(missing.text.find("set_close_to_tray"), std::string::npos);
}

// Any change of case, separator or trailing space, the camel-case name and the empty name all fail
// lookup with the same not-found text, and the shell is never touched.
TEST_F(PageCallsTest, NamesAreComparedExactly) {
  for (const char* name : {"Focus_main", "focusMain", "focus-main", "FOCUS_MAIN", "focus_main ",
                           "deviceSecretGet", "set_close_to_Tray", ""}) {
    Answer a = call({{"cmd", name}});
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.text, "command " + std::string(name) + " not found");
  }
  EXPECT_TRUE(shell.log.empty());
}

TEST_F(PageCallsTest, FocusMainRunsAsATaskAndAnswersNullWithOrWithoutAWindow) {
  Answer answer;
  calls.handle(R"({"cmd":"focus_main","args":{"ignored":1}})", kMainApp, capture(answer));
  EXPECT_FALSE(answer.done);  // detached: nothing happened yet
  shell.run_tasks();
  EXPECT_EQ(answer.text, "null");
  // The arguments are ignored. The window is shown first and attention is requested second.
  EXPECT_EQ(shell.log, (std::vector<std::string>{"show", "attention"}));

  shell.windows.clear();
  shell.log.clear();
  EXPECT_EQ(call({{"cmd", "focus_main"}}).text, "null");
  // With no main window focus_main still answers null; the fake logs "-" for each of the two
  // steps.
  EXPECT_EQ(shell.log, (std::vector<std::string>{"-", "-"}));
}

TEST_F(PageCallsTest, DeviceSecretCommands) {
  EXPECT_EQ(call({{"cmd", "device_secret_get"}}).text, "null");
  EXPECT_EQ(call({{"cmd", "device_secret_clear"}}).text, "null");  // nothing stored: still null

  // The value must be a string without NUL. The 12-byte text with an embedded NUL is refused like
  // a number or null, and every error names `value`. Nothing is stored by any of them.
  for (const json& bad : {json::object(), json{{"value", 5}}, json{{"value", nullptr}},
                          json{{"value", std::string("before\0after", 12)}}}) {
    Answer a = call({{"cmd", "device_secret_set"}, {"args", bad}});
    EXPECT_FALSE(a.ok) << bad;
    EXPECT_NE(a.text.find("`value`"), std::string::npos) << a.text;
  }
  EXPECT_FALSE(shell.secrets.stored);

  EXPECT_EQ(call({{"cmd", "device_secret_set"}, {"args", {{"value", "s3cret"}}}}).text, "null");
  // The secret comes back as JSON text, with its quotes.
  EXPECT_EQ(call({{"cmd", "device_secret_get"}}).text, R"("s3cret")");

  shell.secrets.stored = "";  // an empty stored text is no secret
  EXPECT_EQ(call({{"cmd", "device_secret_get"}}).text, "null");

  // The store's error text becomes the rejection word for word, for all three commands.
  shell.secrets.failing = "Cannot create an item in a locked collection";
  for (const char* name : {"device_secret_get", "device_secret_set", "device_secret_clear"}) {
    Answer a = call({{"cmd", name}, {"args", {{"value", "x"}}}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, shell.secrets.failing) << name;
  }
}

TEST_F(PageCallsTest, OpenLoginWindow) {
  Answer bad_type = call({{"cmd", "open_login_window"}, {"args", {{"url", 42}}}});
  EXPECT_NE(bad_type.text.find("`url`"), std::string::npos) << bad_type.text;
  Answer missing = call({{"cmd", "open_login_window"}});
  EXPECT_NE(missing.text.find("missing required key url"), std::string::npos);

  // A valid https address builds the login window and answers null.
  EXPECT_EQ(call({{"cmd", "open_login_window"}, {"args", {{"url", "https://id.example/a"}}}}).text,
            "null");
  // A second window replaces the first; an unusable address touches no window.
  for (const char* refused : {"/auth/start", "tavrel://app/index.html", "http://example.com/a",
                              "http://localhost:5173/index.html"}) {
    // Refused here: a relative path, the app's own scheme, plain http to a non-loopback host, and
    // the app's dev-server address. Each gets the same fixed refusal text.
    EXPECT_EQ(call({{"cmd", "open_login_window"}, {"args", {{"url", refused}}}}).text,
              "로그인 주소가 올바르지 않습니다")
        << refused;
  }
  EXPECT_EQ(call({{"cmd", "open_login_window"}, {"args", {{"url", "https://id.example/b"}}}}).text,
            "null");
  // The second valid address first closes the existing login window and then builds the new one.
  EXPECT_EQ(shell.log, (std::vector<std::string>{"build https://id.example/a", "close login",
                                                 "build https://id.example/b"}));

  shell.build_error = "a window labelled login already exists";
  Answer failed = call({{"cmd", "open_login_window"}, {"args", {{"url", "https://id.example/c"}}}});
  // The shell's build error reaches the page unchanged.
  EXPECT_EQ(failed.text, *shell.build_error);

  shell.log.clear();
  // The failed open had already closed the login window from the previous open before building, so
  // neither close finds a window and the log stays empty.
  EXPECT_EQ(call({{"cmd", "close_login_window"}}).text, "null");
  EXPECT_EQ(call({{"cmd", "close_login_window"}}).text, "null");  // none left: still null
  EXPECT_TRUE(shell.log.empty());
}

// An absolute address needs a scheme that starts with a letter, followed by a colon. Surrounding
// spaces are trimmed. For http and https, an empty host, a space in the host, or a port over 65535
// or with a letter in it is refused.
TEST(AbsoluteUrl, FollowsTheWebParser) {
  const std::pair<const char*, bool> cases[] = {
      {"https://accounts.example.com/o/oauth2/auth?x=1", true},
      {"http://localhost:8080", true},
      {"http://[::1]:9/", true},
      {"  https://example.com  ", true},
      {"tavrel://app/index.html", true},
      {"about:blank", true},
      {"mailto:a@b.c", true},
      {"x-custom+1.2:anything", true},
      {"http:example.com", true},  // the web parser supplies the slashes
      {"", false},
      {"signin", false},
      {"/auth/start", false},
      {"//example.com/a", false},
      {"1http://x", false},
      {"ht tp://x", false},
      {"http://", false},
      {"https:///path", true},  // slashes are skipped: the host is "path"
      {"http://?x", false},
      {"http://exa mple.com/", false},
      {"http://example.com:99999/", false},
      {"http://example.com:8a/", false},
  };
  for (const auto& [text, absolute] : cases) EXPECT_EQ(is_absolute_url(text), absolute) << text;
}

// https is allowed for any host. Plain http is allowed only when the host really is localhost,
// [::1] or a dotted-decimal 127.x.x.x address such as 127.10.0.1. Userinfo or fragment tricks,
// shortened, hex or zero-padded forms, an octet over 255, and every other scheme are refused.
TEST(SignInAddress, HttpsOrLoopbackHttpOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"https://accounts.example.com/o/oauth2/auth?x=1", true},
      {"  HTTPS://id.example  ", true},
      {"http://127.0.0.1:54321/auth/v1/authorize", true},
      {"http://localhost:8080/x", true},
      {"HTTP://LOCALHOST/", true},
      {"http://[::1]:9/", true},
      {"http://127.10.0.1/", true},
      {"tavrel://app/index.html", false},
      {"http://example.com/auth", false},
      {"http://localhost.evil.example/", false},
      {"http://127.0.0.1@evil.example/", false},
      {"http://evil.example#@127.0.0.1/", false},
      {"http://evil.example\\@localhost/", false},
      {"http://127.1/", false},
      {"http://0x7f.0.0.1/", false},
      {"http://127.0.0.256/", false},
      {"http://127.00.0.1/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<b>x</b>", false},
      {"blob:tavrel://app/1234", false},
      {"about:blank", false},
      {"/auth/start", false},
  };
  for (const auto& [text, allowed] : cases) {
    EXPECT_EQ(is_sign_in_address(text), allowed) << text;
  }
}

TEST_F(PageCallsTest, MalformedMessagesAreRejectedWithoutEffect) {
  // Its size is kMaxMessageBytes plus the surrounding JSON, so it is over the cap by the length of
  // the prefix and suffix.
  const std::string huge = R"({"cmd":"set_close_to_tray","args":{"on":false,"pad":")" +
                           std::string(PageCalls::kMaxMessageBytes, 'x') + "\"}}";
  // Small enough to pass the size cap, deep enough to exhaust the stack of anything recursive.
  const std::string deep = R"({"cmd":"set_close_to_tray","args":{"on":false,"pad":)" +
                           std::string(100000, '[') + std::string(100000, ']') + "}}";
  for (std::string_view text :
       {std::string_view("not json"), std::string_view("[1,2]"), std::string_view(R"({"args":{}})"),
        std::string_view(R"({"cmd":7})"),
        std::string_view(R"({"cmd":"set_close_to_tray","args":[false]})"),
        std::string_view(R"({"cmd":"set_close_to_tray","args":{"on":fa)"), std::string_view(huge),
        std::string_view(deep)}) {
    Answer a = call_text(text);
    EXPECT_FALSE(a.ok) << text.substr(0, 60);
  }
  // The flag is still true: none of the refused messages changed it, even the ones carrying "on":
  // false.
  EXPECT_TRUE(close_to_tray.load());

  // Brackets inside a text are no nesting.
  const std::string brackets = R"({"cmd":"set_close_to_tray","args":{"on":false,"pad":"\")" +
                               std::string(100000, '[') + "\"}}";
  // The run of brackets sits inside a string, so the depth check must count only structural
  // brackets; the call succeeds and the flag turns false.
  EXPECT_TRUE(call_text(brackets).ok);
  EXPECT_FALSE(close_to_tray.load());
}

// Granted commands pass only for kMainApp. A login window, another label with the flag, or "main"
// without it gets acl_refusal for that command.
TEST_F(PageCallsTest, PermissionTable) {
  calls.add_module_command("plugin:window|title", [](const json&, const Caller&, const Reply& r) {
    r->resolve("Tavrel");
  });
  const Caller login{"login", false};
  const Caller other_window{"settings", true};
  const Caller foreign_in_main{"main", false};

  for (std::string_view granted : granted_commands()) {
    for (const Caller& caller : {login, other_window, foreign_in_main}) {
      EXPECT_EQ(check_permission(granted, caller), acl_refusal(granted))
          << granted << " from " << caller.window_label;
    }
    EXPECT_EQ(check_permission(granted, kMainApp), std::nullopt) << granted;
  }
  // The exact size of the grant list is pinned, so any change to the list has to be reflected
  // here.
  EXPECT_EQ(granted_commands().size(), 102u);

  // A granted name that this host does not implement is not found; one outside the grant is
  // refused before anyone looks.
  EXPECT_EQ(call({{"cmd", "plugin:window|title"}}).text, R"("Tavrel")");
  // A granted name with no handler is "not found". A name outside the grant, including one
  // differing only in case, gets the ACL text before any lookup.
  EXPECT_EQ(call({{"cmd", "plugin:menu|popup"}}).text, "command plugin:menu|popup not found");
  for (const char* outside :
       {"plugin:window|close", "plugin:window|set_size", "plugin:window|set_position",
        "plugin:window|create", "plugin:webview|create_webview",
        "plugin:window-state|save_window_state", "plugin:notification|get_active",
        "plugin:notification|list_channels", "plugin:shell|execute", "plugin:opener|open_path",
        "plugin:Event|listen"}) {
    EXPECT_EQ(call({{"cmd", outside}}).text,
              std::string("Command ") + outside + " not allowed by ACL");
  }

  // Own commands: any window of the app's origin, never another origin.
  EXPECT_EQ(call({{"cmd", "device_secret_get"}}, other_window).text, "null");
  for (const Caller& caller : {login, foreign_in_main}) {
    // Even an unknown name gets the ACL text for these callers, because the permission check comes
    // before lookup.
    for (const char* own : {"device_secret_get", "set_close_to_tray", "focus_main",
                            "open_login_window", "no_such_command"}) {
      Answer a = call({{"cmd", own}, {"args", {{"on", false}}}}, caller);
      EXPECT_EQ(a.text, std::string("Command ") + own + " not allowed by ACL");
    }
  }
  // None of the refused calls changed the flag or reached the shell.
  EXPECT_TRUE(close_to_tray.load());
  EXPECT_TRUE(shell.log.empty());
}

// Scheme and host are compared without regard to case, and a blob: address is judged by the origin
// inside it. A different port or scheme, a longer host, userinfo, or the origin appearing only
// later in the text does not count.
TEST(AppOrigin, OnlyPagesOfTheGivenOriginsCount) {
  const std::vector<std::string> origins{"tavrel://app", "http://localhost:5173"};
  const std::pair<const char*, bool> cases[] = {
      {"tavrel://app/index.html", true},
      {"tavrel://app", true},
      {"TAVREL://APP/settings?x#y", true},
      {"blob:tavrel://app/4f1c", true},
      {"http://localhost:5173/", true},
      {"http://localhost:5174/", false},
      {"https://localhost:5173/", false},
      {"tavrel://application/", false},
      {"tavrel://app.evil.example/", false},
      {"tavrel://app@evil.example/", false},
      {"https://evil.example/tavrel://app/", false},
      {"tavrel://note/123", false},
      {"data:text/html,<p>tavrel://app</p>", false},
      {"about:blank", false},
      {"file:///tavrel://app", false},
      {"", false},
  };
  for (const auto& [uri, own] : cases) EXPECT_EQ(has_origin(uri, origins), own) << uri;
}

// Only http, https, mailto and tel are allowed. There is no trimming, so a leading space fails,
// and "https:" followed by a single slash is refused.
TEST(OpenerScope, OnlyMailTelAndWebAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/x", true},
      {"http://localhost:3000", true},
      {"mailto:me@example.com", true},
      {"tel:+8210", true},
      {"file:///etc/passwd", false},
      {"/etc/passwd", false},
      {"javascript:alert(1)", false},
      {"tavrel://app/index.html", false},
      {"ftp://example.com", false},
      {"data:text/html,x", false},
      {" https://example.com", false},
      {"https:/example.com", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) {
    EXPECT_EQ(opener_allows(url), allowed) << url;
    if (!allowed) {
      // The refusal is a fixed prefix followed by the address exactly as given.
      EXPECT_EQ(opener_refusal(url), std::string("Not allowed to open url ") + url);
    }
  }
}

// install puts the listen, unlisten and emit_to commands on the calls object. A listen needs a
// name without spaces and a non-negative handler id, and answers that id.
TEST_F(PageCallsTest, EventsReachEachSubscribedWindowOnce) {
  std::vector<std::string> delivered;
  EventHub hub([&](const std::string& label, const std::string& event, const json& payload) {
    delivered.push_back(label + " " + event + " " + payload.dump());
  });
  hub.install(calls);

  EXPECT_EQ(
      call({{"cmd", "plugin:event|listen"}, {"args", {{"event", "oauth://url"}, {"handler", 1}}}})
          .text,
      "1");
  EXPECT_EQ(
      call({{"cmd", "plugin:event|listen"}, {"args", {{"event", "oauth://url"}, {"handler", 2}}}})
          .text,
      "2");
  // listen on the hub registers a window directly, without a page call.
  hub.listen("other", "login-window-closed", 9);
  for (const json& bad : {json{{"event", "bad name"}, {"handler", 3}}, json{{"event", "x"}},
                          json{{"event", "x"}, {"handler", -1}}}) {
    EXPECT_FALSE(call({{"cmd", "plugin:event|listen"}, {"args", bad}}).ok) << bad;
  }

  // main holds two handlers for this event yet receives it once, since delivery is per window.
  hub.emit("oauth://url", "http://localhost:1/?code=a");
  hub.emit("login-window-closed", nullptr);
  hub.emit("unheard", 1);
  EXPECT_EQ(
      call({{"cmd", "plugin:event|emit_to"},
            {"args", {{"target", "other"}, {"event", "login-window-closed"}, {"payload", 5}}}})
          .text,
      "null");
  // A targeted emit reaches nothing when the target does not listen to that event.
  hub.emit_to("main", "login-window-closed", 6);  // main does not listen to it
  EXPECT_EQ(delivered, (std::vector<std::string>{R"(main oauth://url "http://localhost:1/?code=a")",
                                                 "other login-window-closed null",
                                                 "other login-window-closed 5"}));

  delivered.clear();
  // After handler 1 is removed, main still receives through handler 2. After handler 2 goes too,
  // main receives nothing. forget drops every subscription of "other".
  call({{"cmd", "plugin:event|unlisten"}, {"args", {{"event", "oauth://url"}, {"eventId", 1}}}});
  hub.emit("oauth://url", 1);
  call({{"cmd", "plugin:event|unlisten"}, {"args", {{"event", "oauth://url"}, {"eventId", 2}}}});
  hub.emit("oauth://url", 2);
  hub.forget("other");
  hub.emit("login-window-closed", nullptr);
  EXPECT_EQ(delivered, (std::vector<std::string>{"main oauth://url 1"}));
}

// The URL is the listener's own base plus the request's path and query. The Host header and any
// host in an absolute-form target are ignored, the fragment is dropped, and "//evil.example/cb"
// stays a path. A head without a blank line, a target that is neither a path nor http(s), spaces
// or control bytes in the target, non-HTTP bytes, another protocol, a header line without a colon,
// or an oversized head all fail.
TEST(RedirectRequest, ReadsTheFullAddressOrSaysWhyNot) {
  struct Case {
    std::string head;
    std::string url;  // empty: unreadable
  };
  const Case cases[] = {
      {"GET /?code=abc&state=x HTTP/1.1\r\nHost: localhost:4711\r\n\r\n",
       "http://127.0.0.1:4711/?code=abc&state=x"},
      {"GET /cb?error_description=denied%20by%20user HTTP/1.1\r\nhost:  127.0.0.1:4711 \r\nAccept: "
       "*/*\r\n\r\n",
       "http://127.0.0.1:4711/cb?error_description=denied%20by%20user"},
      {"GET /x HTTP/1.0\r\n\r\n", "http://127.0.0.1:4711/x"},
      // Whatever host the client names, the address is the listener's own.
      {"GET /x HTTP/1.1\r\nHost: evil.example\r\n\r\n", "http://127.0.0.1:4711/x"},
      {"GET http://evil.example/cb?code=2 HTTP/1.1\r\n\r\n", "http://127.0.0.1:4711/cb?code=2"},
      {"GET HTTPS://evil.example?code=3 HTTP/1.1\r\n\r\n", "http://127.0.0.1:4711/?code=3"},
      {"GET http://evil.example HTTP/1.1\r\n\r\n", "http://127.0.0.1:4711/"},
      {"GET //evil.example/cb HTTP/1.1\r\n\r\n", "http://127.0.0.1:4711//evil.example/cb"},
      {"GET /cb?code=4#frag HTTP/1.1\r\n\r\n", "http://127.0.0.1:4711/cb?code=4"},
      {"GET /x HTTP/1.1\r\nHost: localhost\r\n", ""},  // head never ended
      {"GET x HTTP/1.1\r\n\r\n", ""},
      {"GET ftp://evil.example/x HTTP/1.1\r\n\r\n", ""},
      {"GET /a b HTTP/1.1\r\n\r\n", ""},
      {"GET /\x01 HTTP/1.1\r\n\r\n", ""},
      {"\x16\x03\x01\x02\x00 garbage\r\n\r\n", ""},
      {"GET / SPDY/3\r\n\r\n", ""},
      {"GET /x HTTP/1.1\r\nno colon here\r\n\r\n", ""},
      {"GET /" + std::string(kMaxRedirectRequestBytes, 'a') + " HTTP/1.1\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    // The base is passed in, and every successful URL starts with it.
    RedirectRequest r = read_redirect_request(c.head, "http://127.0.0.1:4711");
    EXPECT_EQ(r.ok, !c.url.empty()) << c.head.substr(0, 80) << " " << r.error;
    if (r.ok) {
      EXPECT_EQ(r.url, c.url);
    }
    if (!r.ok) {
      // Every failure must carry a reason text.
      EXPECT_FALSE(r.error.empty());
    }
  }
}

// The first answer wins, and a later resolve or reject is ignored. A reply dropped without
// answering rejects once on its own.
TEST(CallReply, AnswersExactlyOnceEvenWhenDropped) {
  std::vector<std::string> answers;
  {
    Reply reply =
        make_reply([&](bool ok, const std::string& t) { answers.push_back((ok ? "+" : "-") + t); });
    reply->resolve(1);
    reply->reject("late");
    reply->resolve(2);
  }
  {
    Reply dropped =
        make_reply([&](bool ok, const std::string& t) { answers.push_back((ok ? "+" : "-") + t); });
  }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], "+1");
  // Only the sign of the dropped reply's answer is checked, not its text.
  EXPECT_EQ(answers[1].front(), '-');
}

}  // namespace
}  // namespace tavrel
