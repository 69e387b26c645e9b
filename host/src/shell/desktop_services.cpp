// The module commands of the desktop's services: notifications, the opener, the loopback
// listener, start at login and the app's identity.

#include "desktop_services.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <mutex>

#include "../lib/args.h"
#include "../lib/permissions.h"
#include "gobject_ptr.h"

namespace tavrel {

using shell::GCharPtr;
using shell::GErrorPtr;
using shell::GObjectPtr;

using nlohmann::json;

namespace {

// Keeps a reply alive across an asynchronous GIO call.
gpointer hold(const Reply& reply) { return std::make_unique<Reply>(reply).release(); }
// Takes back ownership of a Reply that hold() released; each hold() must be paired with exactly
// one take(), or the copy leaks or is freed twice.
std::unique_ptr<Reply> take(gpointer data) {
  return std::unique_ptr<Reply>(static_cast<Reply*>(data));
}

// An absolute path of an existing file or folder, or an error text.
std::string check_reveal_path(const std::string& path) {
  // An empty path is rejected here too, since g_path_is_absolute would be false for it and the
  // message still names it.
  if (path.empty() || !g_path_is_absolute(path.c_str())) return "not an absolute path: " + path;
  if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) return "no such file or folder: " + path;
  return {};
}

// Hands an address (already checked) to the desktop's default handler for it.
void launch_default(const char* uri, const Reply& reply) {
  // The callback reclaims the Reply with take(), so the reply outlives this function, whose caller
  // may return before the launch finishes.
  g_app_info_launch_default_for_uri_async(
      uri, nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto reply = take(data);
        GError* raw = nullptr;
        const bool ok = g_app_info_launch_default_for_uri_finish(result, &raw);
        GErrorPtr error(raw);
        // GIO does not always set an error on failure, so a generic text stands in when `error` is
        // null.
        if (!ok) return (*reply)->reject(error ? error->message : "no handler could open it");
        (*reply)->resolve(nullptr);
      },
      hold(reply));
}

void open_folder_of(const std::string& path, const Reply& reply) {
  GCharPtr dir(g_path_get_dirname(path.c_str()));
  GCharPtr uri(g_filename_to_uri(dir.get(), nullptr, nullptr));
  if (!uri) return reply->reject("not a usable path: " + path);
  launch_default(uri.get(), reply);
}

// Used only after check_reveal_path, so `path` is absolute and existed when checked.
void reveal(const std::string& path, const Reply& reply) {
  // The file manager's own interface selects the item; without one, open its folder.
  GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  if (!uri) return reply->reject("not a usable path: " + path);
  // A null-terminated array, as the "^as" format of g_variant_new expects for a string array.
  const gchar* uris[] = {uri.get(), nullptr};
  // Carries what the fallback needs into the D-Bus callback; it is released inside that callback,
  // on success or failure alike.
  struct Pending {
    Reply reply;
    std::string path;
  };
  // Without a session bus there is no file manager interface to ask, so the folder is opened
  // straight away.
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return open_folder_of(path, reply);
  // ShowItems takes the item addresses and an empty startup id; the call gives up after 5000 ms.
  g_dbus_connection_call(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        std::unique_ptr<GVariant, decltype(&g_variant_unref)> answer(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr),
            g_variant_unref);
        // Any failure of the call, such as no service owning that name or a timeout, falls through
        // to opening the containing folder, so the reply is always answered.
        if (answer) return pending->reply->resolve(nullptr);
        open_folder_of(pending->path, pending->reply);
      },
      std::make_unique<Pending>(Pending{reply, path}).release());
}

}  // namespace

std::string show_desktop_notification(const std::string& title, const std::string& body) {
  // notify_init runs once per process, on the first notification, however many threads call in.
  static std::once_flag once;
  std::call_once(once, [] { notify_init("Tavrel"); });
  GObjectPtr<NotifyNotification> note(
      notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr));
  notify_notification_set_app_name(note.get(), "Tavrel");
  GError* raw = nullptr;
  notify_notification_show(note.get(), &raw);
  GErrorPtr error(raw);
  // An empty string means the notification server accepted it; otherwise the GLib error text.
  return error ? std::string(error->message) : std::string();
}

void open_with_default_handler(const std::string& url, const Reply& reply) {
  // Addresses outside the opener's scope are refused with the opener's own text and never reach
  // the desktop.
  if (!opener_allows(url)) return reply->reject(opener_refusal(url));
  launch_default(url.c_str(), reply);
}

void install_notification_commands(PageCalls& calls) {
  // Pages of the app count as allowed to notify: there is nothing to ask.
  calls.add_module_command(
      "plugin:notification|is_permission_granted",
      [](const json&, const Caller&, const Reply& reply) { reply->resolve(true); });
  calls.add_module_command(
      "plugin:notification|request_permission",
      [](const json&, const Caller&, const Reply& reply) { reply->resolve("granted"); });
  calls.add_module_command(
      "plugin:notification|notify", [](const json& args, const Caller&, const Reply& reply) {
        // The arguments nest: the title and body are read from the "options" object, not from the
        // top level.
        auto options = read_arg<json>(args, "notify", "options", reply);
        if (!options) return;
        auto title = read_arg<std::string>(*options, "notify", "title", reply);
        if (!title) return;
        std::string body;
        // The body is optional: missing or null gives an empty body; any other non-string value is
        // rejected.
        if (auto it = options->find("body"); it != options->end() && !it->is_null()) {
          if (!it->is_string()) {
            return reply->reject(invalid_args("notify", "body", "expected a string"));
          }
          body = it->get<std::string>();
        }
        std::string error = show_desktop_notification(*title, body);
        if (!error.empty()) return reply->reject(error);
        reply->resolve(nullptr);
      });
}

void install_opener_commands(PageCalls& calls) {
  calls.add_module_command("plugin:opener|open_url",
                           [](const json& args, const Caller&, const Reply& reply) {
                             auto url = read_arg<std::string>(args, "open_url", "url", reply);
                             // On a missing or mistyped url, read_arg has already answered the
                             // reply, so nothing more is done.
                             if (url) open_with_default_handler(*url, reply);
                           });
  calls.add_module_command(
      "plugin:opener|reveal_item_in_dir", [](const json& args, const Caller&, const Reply& reply) {
        auto path = read_arg<std::string>(args, "reveal_item_in_dir", "path", reply);
        if (!path) return;
        if (std::string error = check_reveal_path(*path); !error.empty()) {
          return reply->reject(error);
        }
        reveal(*path, reply);
      });
}

// The commands capture `listeners` by reference, so it must outlive every registered command.
void install_oauth_commands(PageCalls& calls, LoopbackListeners& listeners) {
  calls.add_module_command("plugin:oauth|start",
                           [&listeners](const json& args, const Caller&, const Reply& reply) {
                             auto page = read_arg<std::string>(args, "start", "response", reply);
                             if (!page) return;
                             // The answer is either the port the listener took or an error text,
                             // and the page gets whichever it holds.
                             auto started = listeners.start(*page);
                             if (auto* port = std::get_if<std::uint16_t>(&started))
                               return reply->resolve(*port);
                             reply->reject(std::get<std::string>(started));
                           });
  calls.add_module_command(
      "plugin:oauth|cancel", [&listeners](const json& args, const Caller&, const Reply& reply) {
        // The port is read as a 16-bit number, so read_arg decides what happens to values outside
        // 0 to 65535.
        auto port = read_arg<std::uint16_t>(args, "cancel", "port", reply);
        if (!port) return;
        if (!listeners.cancel(*port)) {
          return reply->reject("no sign-in listener on port " + std::to_string(*port));
        }
        reply->resolve(nullptr);
      });
}

void install_autostart_commands(PageCalls& calls, StartAtLogin& autostart) {
  // Turns the store's convention, an error text that is empty on success, into a rejection or a
  // resolution with `value`.
  auto answer = [](const Reply& reply, const std::string& error, json value) {
    if (!error.empty()) return reply->reject(error);
    reply->resolve(value);
  };
  calls.add_module_command("plugin:autostart|enable",
                           [&autostart, answer](const json&, const Caller&, const Reply& reply) {
                             answer(reply, autostart.enable(), nullptr);
                           });
  calls.add_module_command("plugin:autostart|disable",
                           [&autostart, answer](const json&, const Caller&, const Reply& reply) {
                             answer(reply, autostart.disable(), nullptr);
                           });
  calls.add_module_command("plugin:autostart|is_enabled",
                           [&autostart, answer](const json&, const Caller&, const Reply& reply) {
                             bool enabled = false;
                             // `enabled` is false unless is_enabled sets it; on error the reply is
                             // rejected and the flag is not sent.
                             std::string error = autostart.is_enabled(enabled);
                             answer(reply, error, enabled);
                           });
}

std::string shell_version() {
  // For 2, 50 and 6 this gives "2.50.6".
  auto triple = [](unsigned major, unsigned minor, unsigned micro) {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(micro);
  };
  return "WebKitGTK " +
         triple(webkit_get_major_version(), webkit_get_minor_version(),
                webkit_get_micro_version()) +
         " (GTK " +
         triple(gtk_get_major_version(), gtk_get_minor_version(), gtk_get_micro_version()) + ")";
}

void install_app_commands(PageCalls& calls, const AppIdentity& identity) {
  // Each value is copied into its command when it is installed, so `identity` need not outlive the
  // commands and the versions never change while the process runs.
  auto constant = [&calls](std::string name, json value) {
    calls.add_module_command(
        std::move(name),
        [value](const json&, const Caller&, const Reply& reply) { reply->resolve(value); });
  };
  constant("plugin:app|name", identity.name);
  constant("plugin:app|identifier", identity.identifier);
  constant("plugin:app|version", identity.version);
  constant("plugin:app|shell_version", shell_version());
  constant("plugin:app|supports_multiple_windows", true);
}

}  // namespace tavrel
