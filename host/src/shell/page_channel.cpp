// The page <-> host channel on WebKit's script message handlers, events to pages, and links
// meant for a new window handed to the opener.

#include "page_channel.h"

#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "../lib/origin.h"
#include "desktop_services.h"
#include "gobject_ptr.h"

namespace tavrel {

using shell::GBytesPtr;
using shell::GCharPtr;
using shell::GObjectPtr;

using nlohmann::json;

namespace {

// The page interface that the top-level document of the app's origin gets before its own
// scripts: the global that marks it as hosted (`__TAVREL_INTERNALS__`), through which the page's
// bindings claim the command call and event subscription once, and event delivery. A frame of
// the app's origin can read the parent's globals, so the global holds no capability itself: the
// interface goes to the first claim only (the page's own, at start), and delivery needs the
// view's key. The message handler itself is visible to every frame of the view, so each call
// carries that key, which only this script (never a frame) holds.
//
// Such a frame can also replace the page's built-ins (String, Function.prototype.call, the
// prototypes of Object, Array, Map and Promise) before the page's next call. So the script takes
// every built-in it uses here, before the page's own scripts run, and calls each as a bound
// function, never looked up on a value at the time of a call: arguments are copied into objects
// without a prototype before they are written as JSON (no toJSON or index getter of the realm is
// asked), the host's promise loses its prototype before the captured `then` reads its
// constructor, answers arrive as text, object answers come without a prototype (no `then` of the
// realm is asked when they resolve), and listeners live in an object without one.
constexpr std::string_view kKeyPlaceholder = "@FRAME_KEY@";
// Where a view keeps its slot.
constexpr char kSlotKey[] = "tavrel-page-channel";
constexpr std::string_view kScript = R"js((() => {
  "use strict";
  if (window.__TAVREL_INTERNALS__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tavrel;
  if (!channel) return;
  const key = "@FRAME_KEY@";
  // f(self, ...args) for a method f, without Function.prototype.call at the time of the call.
  const uncurry = Function.prototype.bind.bind(Function.prototype.call);
  const post = channel.postMessage.bind(channel);
  const logError = console.error.bind(console);
  const promiseThen = uncurry(Promise.prototype.then);
  const sliceText = uncurry(String.prototype.slice);
  const NativePromise = Promise;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const isArray = Array.isArray;
  const objectPrototype = Object.prototype;
  const freeze = Object.freeze;
  const keys = Object.keys;
  const hasOwn = Object.hasOwn;
  const getPrototypeOf = Object.getPrototypeOf;
  const setPrototypeOf = Object.setPrototypeOf;
  const defineProperty = Object.defineProperty;
  const listeners = { __proto__: null };
  let nextId = 1;

  const rejected = (text) => new NativePromise((_, reject) => reject(text));
  const messageOf = (error) => {
    if (typeof error === "string") return error;
    if (error !== null && typeof error === "object" && hasOwn(error, "message")) {
      const message = error.message;
      if (typeof message === "string") return message;
    }
    return "the host call failed";
  };

  // The arguments as plain JSON in objects and arrays with no prototype: own enumerable data
  // only, as JSON.stringify would take it, but without asking the realm for anything.
  function bare(value, ancestors) {
    if (typeof value === "bigint") throw "a BigInt cannot be sent as JSON";
    if (typeof value === "function" || typeof value === "symbol") return undefined;
    if (value === null || typeof value !== "object") return value;
    for (let i = 0; i < ancestors.length; i++) {
      if (ancestors[i] === value) throw "the arguments refer to themselves";
    }
    ancestors[ancestors.length] = value;
    let copy;
    if (isArray(value)) {
      copy = setPrototypeOf([], null);
      const length = value.length;
      for (let i = 0; i < length; i++) {
        copy[i] = hasOwn(value, i) ? bare(value[i], ancestors) : undefined;
      }
    } else {
      const prototype = getPrototypeOf(value);
      if (prototype !== objectPrototype && prototype !== null) {
        throw "only plain objects and arrays can be sent as JSON";
      }
      copy = { __proto__: null };
      const names = keys(value);
      for (let i = 0; i < names.length; i++) copy[names[i]] = bare(value[names[i]], ancestors);
    }
    ancestors.length -= 1;
    return copy;
  }

  // One answer per call: the command's JSON value, or a rejection with the host's text. The
  // host answers with one text either way (see the reply below).
  function onAnswer(answer) {
    const kind = typeof answer === "string" ? answer[0] : undefined;
    if (kind === "=") {
      const value = parse(sliceText(answer, 1));
      if (value !== null && typeof value === "object") setPrototypeOf(value, null);
      return value;
    }
    throw kind === "!" ? sliceText(answer, 1) : "the host's answer is malformed";
  }
  const onFailure = (error) => {
    throw messageOf(error);
  };

  function invoke(cmd, args) {
    if (typeof cmd !== "string") return rejected("a command name must be a text");
    let sent;
    try {
      const call = stringify({
        __proto__: null,
        cmd,
        args: args === undefined ? { __proto__: null } : bare(args, setPrototypeOf([], null)),
      });
      sent = post({ __proto__: null, key, call });
    } catch (error) {
      return rejected(messageOf(error));
    }
    // Without a prototype, `then` finds no constructor on it and makes its result a native
    // promise, whatever the realm's Promise holds by then.
    setPrototypeOf(sent, null);
    return promiseThen(sent, onAnswer, onFailure);
  }
  function addListener(event, handler) {
    const id = nextId++;
    listeners[id] = { __proto__: null, id, event, handler };
    return id;
  }
  function removeListener(id) {
    delete listeners[id];
  }
  function deliver(token, event, payload) {
    if (token !== key) return;
    const ids = keys(listeners);
    for (let i = 0; i < ids.length; i++) {
      // A handler may remove others while this event is delivered: they hear no more of it.
      const entry = listeners[ids[i]];
      if (entry === undefined || entry.event !== event) continue;
      try {
        entry.handler({ event, id: entry.id, payload });
      } catch (error) {
        logError(error);
      }
    }
  }
  const internals = freeze({ __proto__: null, invoke, addListener, removeListener });
  let claimed = false;
  function claim() {
    if (claimed) return null;
    claimed = true;
    return internals;
  }
  defineProperty(window, "__TAVREL_INTERNALS__", {
    __proto__: null,
    value: freeze({ __proto__: null, claim, deliver }),
  });
})();)js";

// Keeps a page call's reply (and the script context its answer is made in) until answered.
struct PendingAnswer {
  PendingAnswer(WebKitScriptMessageReply* raw, JSCContext* context)
      : reply(webkit_script_message_reply_ref(raw)), js(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingAnswer() { webkit_script_message_reply_unref(reply); }
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;
  WebKitScriptMessageReply* reply;
  GObjectPtr<JSCContext> js;
};

gboolean on_show_notification(WebKitWebView* view, WebKitNotification* note, gpointer data) {
  auto* channel = static_cast<PageChannel*>(data);
  if (!channel->shows_app_page(view)) return FALSE;
  const char* title = webkit_notification_get_title(note);
  const char* body = webkit_notification_get_body(note);
  show_desktop_notification(title ? title : "", body ? body : "");
  return TRUE;
}

// The permissions interface agrees with the pre-granted notification permission.
gboolean on_query_permission_state(WebKitWebView* view, WebKitPermissionStateQuery* query,
                                   gpointer data) {
  auto* channel = static_cast<PageChannel*>(data);
  if (std::string_view(webkit_permission_state_query_get_name(query)) != "notifications" ||
      !channel->shows_app_page(view)) {
    return FALSE;
  }
  webkit_permission_state_query_finish(query, WEBKIT_PERMISSION_STATE_GRANTED);
  return TRUE;
}

void on_initialize_notification_permissions(WebKitWebContext* context, gpointer data) {
  // Pages of the app may notify from the first moment: there is no one to ask.
  auto* channel = static_cast<PageChannel*>(data);
  GList* allowed = nullptr;
  for (const std::string& origin : channel->app_origins()) {
    const std::string uri = origin + "/";
    allowed = g_list_prepend(allowed, webkit_security_origin_new_for_uri(uri.c_str()));
  }
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  g_list_free_full(allowed, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
}

// A fresh key for each view: 32 random bytes as hex.
std::string new_frame_key() {
  unsigned char bytes[32];
  for (std::size_t done = 0; done < sizeof bytes;) {
    const ssize_t n = getrandom(bytes + done, sizeof bytes - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Without a key no page could be told from a frame: better not to run at all.
      std::fputs("no random bytes for the page channel's key\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 15]);
  }
  return key;
}

bool carries_key(JSCValue* message, const std::string& key) {
  if (!jsc_value_is_object(message)) return false;
  GObjectPtr<JSCValue> given(jsc_value_object_get_property(message, "key"));
  if (!jsc_value_is_string(given.get())) return false;
  GCharPtr text(jsc_value_to_string(given.get()));
  const std::string_view candidate(text ? text.get() : "");
  if (candidate.size() != key.size()) return false;
  unsigned char differ = 0;  // the same time whatever matches
  for (std::size_t i = 0; i < key.size(); ++i) {
    differ |= static_cast<unsigned char>(candidate[i] ^ key[i]);
  }
  return differ == 0;
}

std::string page_script(const std::string& key) {
  std::string script(kScript);
  script.replace(script.find(kKeyPlaceholder), kKeyPlaceholder.size(), key);
  return script;
}

}  // namespace

struct PageChannel::Slot {
  PageChannel* channel;
  WebKitWebView* view;  // the view that owns this slot
  std::string label;
  std::string key;  // held by the script of the view's top-level app document only
};

PageChannel::PageChannel(PageCalls& calls, std::vector<std::string> app_origins)
    : calls_(calls),
      app_origins_(std::move(app_origins)),
      events_([this](const std::string& label, const std::string& event, const json& payload) {
        deliver(label, event, payload);
      }) {
  events_.install(calls_);
}

WebKitWebView* PageChannel::view(std::string_view label) const {
  auto it = views_.find(label);
  return it == views_.end() ? nullptr : it->second;
}

bool PageChannel::shows_app_page(WebKitWebView* view) const {
  // A blob: document is one the page made itself (an attachment, pasted HTML), never the app.
  const char* uri = webkit_web_view_get_uri(view);
  return uri && !std::string_view(uri).starts_with("blob:") && has_origin(uri, app_origins_);
}

void PageChannel::on_destroy(void* view, void* data) {
  auto* slot = static_cast<Slot*>(data);
  PageChannel& channel = *slot->channel;
  auto it = channel.views_.find(slot->label);
  // The content manager may outlive the view; no call may reach a slot that is gone.
  auto* web_view = static_cast<WebKitWebView*>(view);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(web_view), slot);
  if (it != channel.views_.end() && it->second == web_view) {
    channel.views_.erase(it);
    channel.events_.forget(slot->label);
  }
}

gboolean PageChannel::on_page_call(WebKitUserContentManager*, JSCValue* message,
                                   WebKitScriptMessageReply* raw, gpointer data) {
  auto* slot = static_cast<Slot*>(data);
  PageChannel& channel = *slot->channel;
  const Caller caller{slot->label, channel.shows_app_page(slot->view)};
  // Any frame may post here; only the top-level app document knows the key. Whatever else
  // posts gets a plain rejection: it is not the page script that reads answers as { error }.
  if (!caller.app_origin || !carries_key(message, slot->key)) {
    webkit_script_message_reply_return_error_message(raw, std::string(kForeignFrame).c_str());
    return TRUE;
  }
  auto pending = std::make_shared<PendingAnswer>(raw, jsc_value_get_context(message));
  Reply reply = make_reply([pending](bool ok, const std::string& text) {
    // Always one text: "=" and the JSON value, or "!" and the refusal. A refusal as a rejection
    // would end at the first NUL of its text, and as an object its resolution would ask the
    // page's realm for a `then`. Made from the bytes with their length, so it arrives whole.
    const std::string answer = (ok ? "=" : "!") + text;
    GBytesPtr bytes(g_bytes_new(answer.data(), answer.size()));
    GObjectPtr<JSCValue> value(jsc_value_new_string_from_bytes(pending->js.get(), bytes.get()));
    webkit_script_message_reply_return_value(pending->reply, value.get());
  });
  GObjectPtr<JSCValue> call(jsc_value_object_get_property(message, "call"));
  if (!jsc_value_is_string(call.get())) {
    reply->reject("malformed page call");
    return TRUE;
  }
  GCharPtr text(jsc_value_to_string(call.get()));
  try {
    channel.calls_.handle(text.get(), caller, reply);
  } catch (const std::exception& e) {
    // Nothing may cross the toolkit's C frames; the page still gets its one answer.
    reply->reject(std::string("the host failed: ") + e.what());
  }
  return TRUE;
}

void PageChannel::attach(WebKitWebView* view, const std::string& label) {
  // Freed with the view.
  Slot* slot = std::make_unique<Slot>(Slot{this, view, label, new_frame_key()}).release();
  g_object_set_data_full(G_OBJECT(view), kSlotKey, slot,
                         [](gpointer p) { std::unique_ptr<Slot>(static_cast<Slot*>(p)); });
  views_.insert_or_assign(label, view);
  g_signal_connect(
      view, "destroy",
      G_CALLBACK(+[](GtkWidget* w, gpointer data) { PageChannel::on_destroy(w, data); }), slot);

  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  // The page interface only for the top-level page of the app's origin. The handler itself is
  // reachable from every frame, which is why a call must carry the key that only this script
  // holds, and why the view must show an app page when the call arrives.
  std::vector<std::string> patterns;
  for (const auto& origin : app_origins_) patterns.push_back(origin + "/*");
  std::vector<const char*> allow;
  for (const auto& p : patterns) allow.push_back(p.c_str());
  allow.push_back(nullptr);
  WebKitUserScript* script =
      webkit_user_script_new(page_script(slot->key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  const std::string handler(kPageCallHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         nullptr);
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_page_call), slot);

  // A new page has no subscriptions yet.
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* slot = static_cast<Slot*>(data);
                     if (event == WEBKIT_LOAD_COMMITTED) slot->channel->events_.forget(slot->label);
                   }),
                   slot);
  g_signal_connect(view, "show-notification", G_CALLBACK(on_show_notification), this);
  g_signal_connect(view, "query-permission-state", G_CALLBACK(on_query_permission_state), this);

  WebKitWebContext* context = webkit_web_view_get_context(view);
  if (!g_object_get_data(G_OBJECT(context), "tavrel-notifications")) {
    g_object_set_data(G_OBJECT(context), "tavrel-notifications", this);
    g_signal_connect(context, "initialize-notification-permissions",
                     G_CALLBACK(on_initialize_notification_permissions), this);
  }
}

void PageChannel::deliver(const std::string& label, const std::string& event, const json& payload) {
  WebKitWebView* target = view(label);
  if (!target || !shows_app_page(target)) return;
  const auto* slot = static_cast<const Slot*>(g_object_get_data(G_OBJECT(target), kSlotKey));
  if (!slot) return;
  const std::string script = "window.__TAVREL_INTERNALS__&&window.__TAVREL_INTERNALS__.deliver(\"" +
                             slot->key + "\"," +
                             json(event).dump(-1, ' ', true, json::error_handler_t::replace) + "," +
                             payload.dump(-1, ' ', true, json::error_handler_t::replace) + ");";
  webkit_web_view_evaluate_javascript(target, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool open_link_externally(WebKitPolicyDecision* decision, int decision_type) {
  const auto type = static_cast<WebKitPolicyDecisionType>(decision_type);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return false;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
      webkit_navigation_action_get_mouse_button(action) != 1) {
    return false;
  }
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                          (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!new_window || !uri || !opener_allows(uri)) return false;
  open_with_default_handler(uri, make_reply([](bool, const std::string&) {}));
  webkit_policy_decision_ignore(decision);
  return true;
}

}  // namespace tavrel
