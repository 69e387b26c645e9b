// The tray icon. Where an XEmbed notification area is running, a status icon is used: it tells a
// left click from a right click, so the menu opens only on the right button. Elsewhere the icon
// is published as a StatusNotifierItem through libayatana-appindicator, which reports no plain
// clicks: its menu opens on any click and "open" in the menu is how the window comes back.

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <string>

#include "shell_internal.h"

namespace tavrel::shell {
namespace {

// Each menu item keeps its own copy of its id under this key, and the copy is freed with the
// widget.
constexpr const char* kMenuIdKey = "tavrel-menu-id";

class TrayBase : public Tray, public TrayIcon {
 public:
  // Builds the one menu that both kinds of tray use. The ref_sink makes the tray its owner, so the
  // menu stays alive while no parent holds it.
  TrayBase(AppHandle& app, TraySpec spec) : app_(app), spec_(std::move(spec)) {
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (const auto& item : spec_.menu) {
      GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
      g_object_set_data_full(G_OBJECT(widget), kMenuIdKey, g_strdup(item.id.c_str()), g_free);
      // The tray itself is the handler's data, so the items must not outlive it; the destructor
      // destroys the menu first.
      g_signal_connect(widget, "activate", G_CALLBACK(on_item), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
      gtk_widget_show(widget);
    }
  }
  // Destroying the menu takes its items and their handlers away; the unref then drops the
  // reference sunk in the constructor.
  ~TrayBase() override {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  TrayBase(const TrayBase&) = delete;
  TrayBase& operator=(const TrayBase&) = delete;

  const std::string& id() const override { return id_; }
  AppHandle& app() override { return app_; }

 protected:
  // Reads back the id stored on the clicked item. Nothing is reported when there is no menu
  // callback or no id.
  static void on_item(GtkMenuItem* item, gpointer self) {
    auto* tray = static_cast<TrayBase*>(self);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kMenuIdKey));
    if (tray->spec_.on_menu && id) tray->spec_.on_menu(tray->app_, MenuEvent{id});
  }

  AppHandle& app_;
  TraySpec spec_;
  GtkWidget* menu_;
  std::string id_ = "tray-main";
};

// GtkStatusIcon is deprecated in GTK 3, so its warnings are silenced for both classes.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class StatusIconTray final : public TrayBase {
 public:
  StatusIconTray(AppHandle& app, TraySpec spec) : TrayBase(app, std::move(spec)) {
    icon_.reset(gtk_status_icon_new());
    if (spec_.icon) {
      if (auto pixbuf = pixbuf_from_rgba(*spec_.icon)) {
        gtk_status_icon_set_from_pixbuf(icon_.get(), pixbuf.get());
      }
    }
    gtk_status_icon_set_tooltip_text(icon_.get(), spec_.tooltip.c_str());
    gtk_status_icon_set_title(icon_.get(), spec_.tooltip.c_str());
    g_signal_connect(icon_.get(), "button-press-event", G_CALLBACK(on_press), this);
    g_signal_connect(icon_.get(), "button-release-event", G_CALLBACK(on_release), this);
    gtk_status_icon_set_visible(icon_.get(), TRUE);
  }
  ~StatusIconTray() override {
    // Handlers are disconnected before the icon is hidden, so none of them can reach a tray that
    // is being destroyed.
    g_signal_handlers_disconnect_by_data(icon_.get(), this);
    gtk_status_icon_set_visible(icon_.get(), FALSE);
  }

 private:
  // Only buttons 1 to 3 are mapped. Any other number, such as a side button, returns false and the
  // event is swallowed without being reported.
  static bool button_of(guint number, MouseButton& button) {
    switch (number) {
      case 1:
        button = MouseButton::Left;
        return true;
      case 2:
        button = MouseButton::Middle;
        return true;
      case 3:
        button = MouseButton::Right;
        return true;
      default:
        return false;
    }
  }

  static gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    auto* tray = static_cast<StatusIconTray*>(self);
    TrayEvent tray_event;
    // A double click arrives as two ordinary presses followed by a double press, so listeners see
    // Down, Down and then DoubleClick.
    if (!button_of(event->button, tray_event.button)) return TRUE;
    if (event->type == GDK_2BUTTON_PRESS) {
      tray_event.kind = TrayEventKind::DoubleClick;
    } else if (event->type == GDK_BUTTON_PRESS) {
      tray_event.state = ButtonState::Down;
      bool opens_menu = tray_event.button == MouseButton::Right ||
                        (tray_event.button == MouseButton::Left && tray->spec_.menu_on_left_click);
      if (opens_menu) {
        // The button and the event time are passed on so the popup can take its grab for this
        // press.
        gtk_menu_popup(GTK_MENU(tray->menu_), nullptr, nullptr, gtk_status_icon_position_menu,
                       tray->icon_.get(), event->button, event->time);
      }
    } else {
      // Triple presses and any other press types are swallowed without being reported.
      return TRUE;
    }
    tray->emit(tray_event);
    return TRUE;
  }

  static gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    auto* tray = static_cast<StatusIconTray*>(self);
    TrayEvent tray_event;
    if (!button_of(event->button, tray_event.button)) return TRUE;
    tray_event.state = ButtonState::Up;
    tray->emit(tray_event);
    return TRUE;
  }

  void emit(const TrayEvent& event) {
    if (spec_.on_click) spec_.on_click(*this, event);
  }

  GObjectPtr<GtkStatusIcon> icon_;
};

class IndicatorTray final : public TrayBase {
 public:
  IndicatorTray(AppHandle& app, TraySpec spec, const std::string& identifier)
      : TrayBase(app, std::move(spec)) {
    // This themed name is the fallback when there is no icon or the PNG could not be written.
    std::string icon_name = "application-x-executable";
    std::string theme_path;
    if (spec_.icon) {
      // The indicator takes icons by name from a folder, not as pixels.
      auto dir = std::filesystem::path(g_get_user_runtime_dir()) / identifier;
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      auto pixbuf = pixbuf_from_rgba(*spec_.icon);
      if (pixbuf &&
          gdk_pixbuf_save(pixbuf.get(), (dir / "tray-icon.png").c_str(), "png", nullptr, nullptr)) {
        icon_name = "tray-icon";
        theme_path = dir.string();
      }
    }
    indicator_.reset(app_indicator_new(identifier.c_str(), icon_name.c_str(),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    // The theme path is set only when the PNG was written, so the fallback name resolves from the
    // system theme.
    if (!theme_path.empty())
      app_indicator_set_icon_theme_path(indicator_.get(), theme_path.c_str());
    app_indicator_set_icon_full(indicator_.get(), icon_name.c_str(), spec_.tooltip.c_str());
    app_indicator_set_title(indicator_.get(), spec_.tooltip.c_str());
    app_indicator_set_menu(indicator_.get(), GTK_MENU(menu_));
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
  }
  ~IndicatorTray() override {
    // Passive status hides the indicator before the member reference is released.
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_PASSIVE);
  }

 private:
  GObjectPtr<AppIndicator> indicator_;
};

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

std::unique_ptr<Tray> make_tray(AppHandle& app, TraySpec spec, Status& status) {
  status = Status::success();
  // The status is always success; which kind of tray is built depends only on whether an XEmbed
  // area is running.
  if (xembed_tray_running()) return std::make_unique<StatusIconTray>(app, std::move(spec));
  // This cast relies on the handle really being a ShellApp.
  const auto& identifier = static_cast<ShellApp&>(app).config().identifier;
  return std::make_unique<IndicatorTray>(app, std::move(spec), identifier);
}

}  // namespace tavrel::shell
