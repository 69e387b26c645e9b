// Window geometry restored at creation and saved on request and at exit.

#include "window_state_service.h"

#include <glib.h>

#include "shell_internal.h"

namespace tavrel::shell {
namespace {

// Work areas leave out panels. With no display the list is empty, so no saved position passes and
// windows are not moved.
std::vector<ScreenRect> screens() {
  std::vector<ScreenRect> result;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return result;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle area;
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
    result.push_back({area.x, area.y, area.width, area.height});
  }
  return result;
}

bool is_maximized(GtkWindow* window) { return gtk_window_is_maximized(window); }

// The size and position the window has when not maximized, so a restore after un-maximizing
// lands where the user left it.
void read_live(GtkWindow* window, WindowGeometry& g) {
  // A maximized window leaves the earlier size and position in the entry, so it keeps its
  // un-maximized geometry.
  g.maximized = is_maximized(window);
  if (g.maximized) return;
  gtk_window_get_size(window, &g.width, &g.height);
  gtk_window_get_position(window, &g.x, &g.y);
}

// The label is stored on the GtkWindow so the shared handler knows which entry to update.
constexpr const char* kLabelKey = "tavrel-window-label";

// Hidden windows are not tracked. Returning FALSE lets other handlers still see the event; it is
// connected for both configure and window-state events.
gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer service) {
  const auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kLabelKey));
  if (label && gtk_widget_get_visible(widget)) {
    static_cast<WindowStateService*>(service)->track(label, GTK_WINDOW(widget));
  }
  return FALSE;
}

}  // namespace

WindowStateService::WindowStateService(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path WindowStateService::default_file(const std::string& identifier) {
  return std::filesystem::path(g_get_user_config_dir()) / identifier / ".window-state.json";
}

std::optional<int> WindowStateService::start(AppHandle&) {
  states_ = load_window_states(file_);
  return std::nullopt;
}

void WindowStateService::window_created(Window& window) {
  auto* gtk = dynamic_cast<GtkShellWindow*>(&window);
  if (!gtk || !gtk->gtk_window()) return;
  GtkWindow* w = gtk->gtk_window();
  if (auto it = states_.find(window.label()); it != states_.end()) {
    const WindowGeometry& g = it->second;
    // The saved size is applied even when the position is rejected. Setting GTK_WIN_POS_NONE keeps
    // any placement policy from overriding the move.
    gtk_window_set_default_size(w, g.width, g.height);
    if (position_on_screen(g, screens())) {
      gtk_window_set_position(w, GTK_WIN_POS_NONE);
      gtk_window_move(w, g.x, g.y);
    }
    // Maximizing after setting the size and position means un-maximizing returns to the saved
    // geometry.
    if (g.maximized) gtk_window_maximize(w);
  }
  g_object_set_data_full(G_OBJECT(w), kLabelKey, g_strdup(window.label().c_str()), g_free);
  g_signal_connect(w, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(w, "window-state-event", G_CALLBACK(on_configure), this);
}

void WindowStateService::track(const std::string& label, GtkWindow* window) {
  // operator[] creates an entry for a label not seen before; read_live then fills it in.
  read_live(window, states_[label]);
}

Status WindowStateService::save(AppHandle& app) {
  // Every visible window is read fresh before writing; hidden windows keep whatever was last
  // tracked for them.
  for (Window* window : app.windows()) {
    auto* gtk = dynamic_cast<GtkShellWindow*>(window);
    if (!gtk || !gtk->gtk_window() || !window->is_visible()) continue;
    track(window->label(), gtk->gtk_window());
  }
  if (!save_window_states(file_, states_)) {
    return Status::failure("cannot write " + file_.string());
  }
  return Status::success();
}

// The status from saving is dropped at exit.
void WindowStateService::exiting(AppHandle& app) { save(app); }

}  // namespace tavrel::shell
