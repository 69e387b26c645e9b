// The shell on GTK 3 and WebKitGTK: the application, its windows and web views, the app's
// own scheme and the event loop.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib-unix.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "downloads.h"
#include "page_channel.h"
#include "shell_internal.h"
#include "window_state_service.h"

namespace tavrel::shell {
namespace {

// Writes the text, flushes it so it is not lost, then aborts without running destructors or
// returning to the toolkit.
[[noreturn]] void fatal(const std::string& text) {
  std::fputs((text + "\n").c_str(), stderr);
  std::fflush(stderr);
  std::abort();
}

// `uri` lies under `origin` ("scheme://host[:port]"): the origin itself or a path below it.
bool under_origin(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  if (uri.size() == origin.size()) return true;
  char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

void enable_feature(WebKitSettings* settings, std::string_view identifier) {
  // Scans every feature WebKit knows and enables each one with that identifier; an identifier it
  // does not know changes nothing and reports nothing.
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0, n = webkit_feature_list_get_length(features); i < n; ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (identifier == webkit_feature_get_identifier(feature)) {
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
  }
  webkit_feature_list_unref(features);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<GtkShellWindow*>(data);
  WindowEvent event(WindowEventKind::CloseRequested);
  // The window event handler may prevent the close on `event`; returning TRUE then stops GTK from
  // destroying the window.
  static_cast<ShellApp&>(window->app()).window_event(*window, event);
  return event.close_prevented() ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<GtkShellWindow*>(data);
  // The window is told before the app, so whatever it drops when its widget goes is gone before
  // the app's handlers and its empty-window check run.
  window->widget_destroyed();
  static_cast<ShellApp&>(window->app()).window_destroyed(*window);
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* window = static_cast<GtkShellWindow*>(data);
  // Every configure event, a resize as well as a move, is reported as Moved; FALSE lets GTK go on
  // handling it.
  WindowEvent event(WindowEventKind::Moved);
  static_cast<ShellApp&>(window->app()).window_event(*window, event);
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<GtkShellWindow*>(data);
  WindowEvent event(WindowEventKind::Focused);
  static_cast<ShellApp&>(window->app()).window_event(*window, event);
  return FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  // Only navigation and new-window decisions are judged; responses and other kinds keep WebKit's
  // default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* window = static_cast<GtkShellWindow*>(data);
  // Links meant for a new window (target or Ctrl/Shift) go to the desktop's browser.
  if (window->settings().confine_to_app_origin && open_link_externally(decision, type)) {
    return TRUE;
  }
  // New windows are never opened by the shell itself.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A null address is judged as an empty string, which a window confined to the app's origin
  // refuses.
  if (!static_cast<ShellApp&>(window->app()).navigation_allowed(*window, uri ? uri : "")) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<ShellApp*>(data)->serve(request);
}

}  // namespace

// --- GtkShellWindow ---------------------------------------------------------------------------

GtkShellWindow::GtkShellWindow(ShellApp& app, WindowSettings settings, GtkWindow* window,
                               WebKitWebView* view)
    : app_(app), settings_(std::move(settings)), window_(window), view_(view) {}

GtkShellWindow::~GtkShellWindow() {
  if (window_) {
    // Handlers whose data is this object are removed first, so destroying the widget does not call
    // on_destroy on an object that is being torn down.
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
}

AppHandle& GtkShellWindow::app() { return app_; }

// Each of these answers false, doing nothing, once the GTK window is gone.
bool GtkShellWindow::show() {
  if (!window_) return false;
  gtk_widget_show(GTK_WIDGET(window_));
  return true;
}

bool GtkShellWindow::hide() {
  if (!window_) return false;
  gtk_widget_hide(GTK_WIDGET(window_));
  return true;
}

bool GtkShellWindow::unminimize() {
  if (!window_) return false;
  gtk_window_deiconify(window_);
  return true;
}

bool GtkShellWindow::set_focus() {
  if (!window_) return false;
  gtk_window_present(window_);
  // Presenting raises the window; focus then goes to the web view so keystrokes reach the page.
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return true;
}

bool GtkShellWindow::is_visible() const {
  return window_ && gtk_widget_get_visible(GTK_WIDGET(window_));
}

void GtkShellWindow::request_close() {
  // gtk_window_close goes through delete-event like a user's close, so the window event handler
  // can still prevent it.
  if (window_) gtk_window_close(window_);
}

// --- ShellApp ---------------------------------------------------------------------------------

ShellApp::ShellApp(AppConfig config, std::vector<std::string> args,
                   std::vector<std::unique_ptr<Service>> services, StateStore state, SetupFn setup,
                   WindowEventFn window_event, std::vector<WebViewFn> web_view_created)
    : config_(std::move(config)),
      args_(std::move(args)),
      services_(std::move(services)),
      state_(std::move(state)),
      setup_(std::move(setup)),
      window_event_(std::move(window_event)),
      web_view_created_(std::move(web_view_created)) {
  // Non-owning pointers in registration order; services_ keeps them alive for the life of the app.
  for (auto& service : services_) service_view_.push_back(service.get());
}

ShellApp::~ShellApp() {
  // The tray goes before the windows.
  tray_.reset();
  windows_.clear();
}

Window* ShellApp::get_window(std::string_view label) {
  auto it = windows_.find(label);
  // An entry can remain after its GTK window was destroyed; such an entry counts as no window.
  return it == windows_.end() || !it->second->gtk_window() ? nullptr : it->second.get();
}

std::vector<Window*> ShellApp::windows() {
  std::vector<Window*> result;
  for (auto& [label, window] : windows_) {
    if (window->gtk_window()) result.push_back(window.get());
  }
  return result;
}

Status ShellApp::create_tray(TraySpec spec) {
  Status status;
  // make_tray reports failure through `status`; on failure any existing tray is kept.
  auto tray = make_tray(*this, std::move(spec), status);
  if (!status.ok()) return status;
  tray_ = std::move(tray);
  return Status::success();
}

Status ShellApp::save_window_state() {
  // Saving works only when a WindowStateService was registered with the builder.
  auto* geometry = service<WindowStateService>();
  if (!geometry) return Status::failure("no window-state service");
  return geometry->save(*this);
}

void ShellApp::exit(int code) {
  exit_code_ = code;
  exiting_ = true;
  // When the loop is not running yet, the flag alone makes run() skip gtk_main and return `code`.
  if (loop_running_) gtk_main_quit();
}

std::optional<int> ShellApp::start_services() {
  for (Service* service : service_view_) {
    // The first service that answers an exit code stops the start: services after it are never
    // started.
    if (auto code = service->start(*this)) return code;
  }
  return std::nullopt;
}

Status ShellApp::init_toolkit() {
  // Before the toolkit starts, so every window carries the identifier as its class.
  g_set_prgname(config_.identifier.c_str());
  g_set_application_name(config_.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return Status::failure("cannot open the display");
  if (config_.default_window_icon) {
    // An icon whose pixel data does not match its size is skipped, leaving no default icon.
    if (auto pixbuf = pixbuf_from_rgba(*config_.default_window_icon)) {
      gtk_window_set_default_icon(pixbuf.get());
    }
  }
  return Status::success();
}

WebKitWebContext* ShellApp::context_for(const WindowSettings& settings) {
  // One context for ordinary windows and one for incognito ones, each made on first use and then
  // shared by every window of its kind.
  auto& slot = settings.incognito ? ephemeral_context_ : context_;
  if (slot) return slot.get();

  GObjectPtr<WebKitWebsiteDataManager> data;
  if (settings.incognito) {
    data.reset(webkit_website_data_manager_new_ephemeral());
  } else {
    // The page's databases and local storage live here and must survive restarts.
    auto data_dir = std::filesystem::path(g_get_user_data_dir()) / config_.identifier / "webview";
    auto cache_dir = std::filesystem::path(g_get_user_cache_dir()) / config_.identifier / "webview";
    data.reset(webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                               "base-cache-directory", cache_dir.c_str(), nullptr));
  }
  slot.reset(webkit_web_context_new_with_website_data_manager(data.get()));
  WebKitWebContext* context = slot.get();
  // Downloads and the scheme are wired once per context, when it is made, so each window of the
  // kind gets them.
  handle_downloads(context, *this);
  const std::string& scheme = config_.app_scheme.scheme;
  if (!scheme.empty()) {
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, this,
                                           nullptr);
    // Secure (so the page is a secure context), CORS-enabled (module scripts, workers, fetch
    // of its own files) and display-isolated (no other origin can frame it). Never "local":
    // that breaks same-origin fetch.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_display_isolated(security, scheme.c_str());
  }
  return context;
}

Window* ShellApp::create_window(const WindowSettings& settings) {
  // A label whose window is still alive cannot be reused.
  if (get_window(settings.label)) return nullptr;
  // Drops a stale entry left by a destroyed window; emplace below never replaces an existing key,
  // so without this the new window would not be stored.
  windows_.erase(std::string(settings.label));

  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_for(settings),
                                   "user-content-manager", content.get(), nullptr));
  WebKitSettings* web = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(web, config_.developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(web, FALSE);
  // navigator.storage is missing unless these are on.
  enable_feature(web, "StorageAPI");
  enable_feature(web, "StorageAPIEstimate");

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, settings.title.c_str());
  gtk_window_set_default_size(window, settings.width, settings.height);
  gtk_window_set_resizable(window, settings.resizable);
  // Minimum size hints are set only when one of the two is positive.
  if (settings.min_width > 0 || settings.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = settings.min_width;
    hints.min_height = settings.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (settings.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));

  auto owned = std::make_unique<GtkShellWindow>(*this, settings, window, view);
  GtkShellWindow* shell_window = owned.get();
  // Stored before the signals and callbacks below, so window_of_view and get_window already find
  // it while they run.
  windows_.emplace(settings.label, std::move(owned));

  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), shell_window);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), shell_window);
  g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), shell_window);
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_in), shell_window);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), shell_window);

  // Services and web view callbacks run before the first load, so what they add to the view is in
  // place for the first page.
  for (Service* service : service_view_) service->window_created(*shell_window);
  for (auto& fn : web_view_created_) fn(*shell_window, view);

  webkit_web_view_load_uri(view, settings.url.c_str());
  // A window that is not marked visible stays hidden until show() is called.
  if (settings.visible) shell_window->show();
  return shell_window;
}

// A linear scan over every entry, stale ones included.
GtkShellWindow* ShellApp::window_of_view(WebKitWebView* view) {
  if (!view) return nullptr;
  for (auto& [label, window] : windows_) {
    if (window->web_view() == view) return window.get();
  }
  return nullptr;
}

void ShellApp::window_event(GtkShellWindow& window, WindowEvent& event) {
  if (!window_event_) return;
  try {
    window_event_(window, event);
  } catch (const std::exception& e) {
    // An exception must not cross the toolkit's C frames.
    std::fprintf(stderr, "window event handler failed: %s\n", e.what());
  }
}

void ShellApp::window_destroyed(GtkShellWindow& window) {
  WindowEvent event(WindowEventKind::Destroyed);
  window_event(window, event);
  // While exiting, run() ends the loop itself, so destroyed windows do not quit it again.
  if (exiting_) return;
  // The process ends normally once no window is left, tray or not.
  if (windows().empty() && loop_running_) gtk_main_quit();
}

bool ShellApp::navigation_allowed(const GtkShellWindow& window, std::string_view uri) const {
  if (!window.settings().confine_to_app_origin) return true;
  // These pages have no origin of their own, so they are always allowed.
  if (uri == "about:blank" || uri == "about:srcdoc") return true;
  std::string_view target = uri.starts_with("blob:") ? uri.substr(5) : uri;
  if (!config_.app_scheme.origin.empty() && under_origin(target, config_.app_scheme.origin)) {
    return true;
  }
  for (const auto& origin : config_.allowed_origins) {
    if (under_origin(target, origin)) return true;
  }
  return false;
}

void ShellApp::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  Response response;
  try {
    // A null address reaches the handler as an empty string.
    response = config_.app_scheme.handler(uri ? uri : "");
  } catch (const std::exception& e) {
    // A handler that throws ends the request with a GIO error instead of a response.
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // The size comes from the body, so the stream reports exactly the bytes served.
  const auto size = static_cast<gint64>(response.body.size());
  GBytesPtr bytes(g_bytes_new(response.body.data(), response.body.size()));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> answer(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    // Content-Type is matched in any letter case and also set as the response's content type.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(answer.get(), value.c_str());
    }
  }
  webkit_uri_scheme_response_set_http_headers(answer.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

void ShellApp::on_loop_ready() {
  // Windows are created in configuration order, then setup runs; any failure ends the process
  // through fatal().
  for (const auto& settings : config_.windows) {
    if (!create_window(settings)) fatal("the window \"" + settings.label + "\" cannot be created");
  }
  if (setup_) {
    Status status = setup_(*this);
    if (!status.ok()) fatal("the application's setup failed: " + status.error);
  }
}

int ShellApp::run() {
  // At high idle priority this runs once, as soon as gtk_main starts dispatching.
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer self) -> gboolean {
        static_cast<ShellApp*>(self)->on_loop_ready();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  // A session that ends, or Ctrl+C in a terminal, ends the application like "quit": the
  // geometry is saved and the web views shut down cleanly.
  std::vector<guint> signal_sources;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    signal_sources.push_back(g_unix_signal_add(
        signal,
        [](gpointer self) -> gboolean {
          static_cast<ShellApp*>(self)->exit(0);
          // The watch stays until it is removed after the loop; a second signal just calls exit(0)
          // again.
          return G_SOURCE_CONTINUE;
        },
        this));
  }
  // Set before gtk_main so that exit() called from the idle callback or a signal quits the loop.
  loop_running_ = true;
  if (!exiting_) gtk_main();
  for (guint source : signal_sources) g_source_remove(source);
  loop_running_ = false;
  // From here on destroyed windows do not try to quit the loop, which has already ended.
  exiting_ = true;
  // Services are told before the tray and windows are torn down.
  for (Service* service : service_view_) service->exiting(*this);
  tray_.reset();
  windows_.clear();
  return exit_code_;
}

// --- App and Builder --------------------------------------------------------------------------

App::App(std::unique_ptr<ShellApp> impl) : impl_(std::move(impl)) {}
App::~App() = default;
AppHandle& App::handle() { return *impl_; }
int App::run() { return impl_->run(); }

Builder::Builder() = default;
Builder::~Builder() = default;

Builder& Builder::service(std::unique_ptr<Service> service) {
  services_.push_back(std::move(service));
  return *this;
}

// A later call replaces the setup function; web view callbacks, by contrast, accumulate.
Builder& Builder::setup(SetupFn fn) {
  setup_ = std::move(fn);
  return *this;
}

Builder& Builder::on_window_event(WindowEventFn fn) {
  window_event_ = std::move(fn);
  return *this;
}

Builder& Builder::on_web_view_created(WebViewFn fn) {
  web_view_created_.push_back(std::move(fn));
  return *this;
}

// The builder's services and callbacks are moved into the app, so a builder builds once.
BuildResult Builder::build(AppConfig config, std::vector<std::string> args) {
  auto impl = std::make_unique<ShellApp>(std::move(config), std::move(args), std::move(services_),
                                         std::move(state_), std::move(setup_),
                                         std::move(window_event_), std::move(web_view_created_));
  BuildResult result;
  // An exit code from a service returns no app and leaves the toolkit uninitialised.
  if (auto code = impl->start_services()) {
    result.early_exit = code;
    return result;
  }
  if (Status status = impl->init_toolkit(); !status.ok()) {
    result.error = status.error;
    return result;
  }
  // The app is set only when services and toolkit both started.
  result.app = std::make_unique<App>(std::move(impl));
  return result;
}

// --- images -----------------------------------------------------------------------------------

GObjectPtr<GdkPixbuf> pixbuf_from_rgba(const RgbaImage& image) {
  // The buffer must hold exactly four bytes per pixel: a 2×3 image needs 24 bytes.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return nullptr;
  }
  GBytesPtr bytes(g_bytes_new(image.rgba.data(), image.rgba.size()));
  // Rows are packed with no padding, so the row stride is width × 4.
  return GObjectPtr<GdkPixbuf>(gdk_pixbuf_new_from_bytes(
      bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4));
}

std::optional<RgbaImage> decode_png(const unsigned char* data, std::size_t size) {
  if (!data || size == 0) return std::nullopt;
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return std::nullopt;
  // Both write and close are called even when write fails.
  bool written = gdk_pixbuf_loader_write(loader.get(), data, size, nullptr);
  bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!written || !closed || !pixbuf) return std::nullopt;
  // An image without alpha gets an opaque alpha channel so the output is always four bytes per
  // pixel.
  GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_get_has_alpha(pixbuf)
                                 ? GDK_PIXBUF(g_object_ref(pixbuf))
                                 : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
  if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8) return std::nullopt;
  RgbaImage image;
  image.width = gdk_pixbuf_get_width(rgba.get());
  image.height = gdk_pixbuf_get_height(rgba.get());
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
  image.rgba.reserve(static_cast<std::size_t>(image.width) * image.height * 4);
  for (int y = 0; y < image.height; ++y) {
    // The pixbuf's rows may be padded beyond width × 4; only the pixel bytes of each row are
    // copied, so the result is tightly packed.
    const guchar* row = pixels + static_cast<std::size_t>(y) * stride;
    image.rgba.insert(image.rgba.end(), row, row + static_cast<std::size_t>(image.width) * 4);
  }
  return image;
}

}  // namespace tavrel::shell
