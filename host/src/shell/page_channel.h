#pragma once

// The page <-> host channel of the web views.

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "../lib/events.h"
#include "../lib/page_calls.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitPolicyDecision WebKitPolicyDecision;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCValue JSCValue;

namespace tavrel {

// The name of the script message handler the page posts its calls to.
inline constexpr std::string_view kPageCallHandler = "tavrel";
// The answer to a call from anything but the top-level document of the app's origin.
inline constexpr std::string_view kForeignFrame = "only the app's own page may call the host";

// The page <-> host channel of every web view: calls go through PageCalls with the window label
// and the page origin as the host knows them; events come back through evaluated script.
class PageChannel {
 public:
  PageChannel(PageCalls& calls, std::vector<std::string> app_origins);
  PageChannel(const PageChannel&) = delete;
  PageChannel& operator=(const PageChannel&) = delete;

  // Call before the view loads its first page.
  void attach(WebKitWebView* view, const std::string& label);

  EventHub& events() { return events_; }
  const std::vector<std::string>& app_origins() const { return app_origins_; }
  // The live view with this label, or nullptr.
  WebKitWebView* view(std::string_view label) const;
  // The view's top-level document is an app page (not one the page made from a blob).
  bool shows_app_page(WebKitWebView* view) const;

 private:
  struct Slot;
  static void on_destroy(void* view, void* slot);
  static int on_page_call(WebKitUserContentManager* content, JSCValue* message,
                          WebKitScriptMessageReply* reply, void* slot);
  void deliver(const std::string& label, const std::string& event, const nlohmann::json& payload);

  PageCalls& calls_;
  std::vector<std::string> app_origins_;
  EventHub events_;
  std::map<std::string, WebKitWebView*, std::less<>> views_;
};

// In a window kept to the app's origin: a primary-button click on an http, https, mailto or tel
// link that targets a new window, or is made with Ctrl or Shift held, opens in the desktop's
// handler instead. Answers true when it took the navigation over (and ignored it).
bool open_link_externally(WebKitPolicyDecision* decision, int decision_type);

}  // namespace tavrel
