// The probe build's test channel: page reports and finished loads printed as lines.

#include "test_hooks.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell_internal.h"

namespace tavrel::shell {
namespace {

// Flushes after every line, so a test reading this process's stdout through a pipe sees each
// report as soon as it is printed rather than when the buffer fills.
void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Turns whatever value the page posted into its string form; if that conversion yields no string,
// the line is just "page-report " with nothing after it.
void on_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  GCharPtr text(jsc_value_to_string(value));
  print_line(std::string("page-report ") + (text ? text.get() : ""));
}

// Only the finished load prints. The window pointer comes from the connection below, so the window
// has to outlive its view's signal.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer window) {
  if (event == WEBKIT_LOAD_FINISHED) {
    print_line("load-finished " + static_cast<Window*>(window)->label());
  }
}

}  // namespace

void install_test_hooks(Builder& builder) {
  builder.on_web_view_created([](Window& window, WebKitWebView* view) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    if (const char* env = std::getenv("TAVREL_TEST_PAGE_ENV")) {
      // The variable's text is pasted in as JavaScript source unchanged, so it has to be a valid
      // expression. Injected at document start, it is in place before any of the page's own
      // scripts run.
      const std::string source = std::string("window.__tavrelTest = ") + env + ";";
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      // The content manager keeps its own reference to the script, so this one can be dropped
      // right away.
      webkit_user_script_unref(script);
    }
    // A test's own script in the page, once the page's document has been parsed.
    if (const char* source = std::getenv("TAVREL_TEST_PAGE_SCRIPT")) {
      WebKitUserScript* script =
          webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    // Registering the name is what lets the page post to this channel; the detailed signal name
    // below must use the same name.
    webkit_user_content_manager_register_script_message_handler(content, "tavrelTest");
    g_signal_connect(content, "script-message-received::tavrelTest", G_CALLBACK(on_report),
                     nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &window);
  });
}

}  // namespace tavrel::shell
