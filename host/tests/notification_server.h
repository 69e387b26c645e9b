/*
 * Runs a private GLib context and loop on a thread of its own, where it registers a Notifications
 * object and takes the well-known name. Each Notify call appends a line to a list guarded by a
 * mutex, which shown() copies out for the caller. The constructor returns as soon as the thread is
 * started. owned() turns true only once the bus grants the name, so callers can poll it before
 * expecting calls. The destructor waits until the loop exists, quits it and joins the thread, and
 * the thread then frees its resources in reverse order.
 */
#pragma once

// A freedesktop notification server for tests, on the session bus and on a thread of its own (so
// that a blocking call from the test's own thread is answered). It records what it is asked to
// show as "app|summary|body".

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrel {

class NotificationServer {
 public:
  NotificationServer() {
    thread_ = std::thread([this] {
      GMainContext* context = g_main_context_new();
      // With the new context as this thread's default, method calls to the object registered below
      // are dispatched here and not on the test's thread.
      g_main_context_push_thread_default(context);
      // Setting loop_ is the signal the destructor waits for before quitting.
      loop_ = g_main_loop_new(context, FALSE);
      static const char* kXml =
          "<node><interface name='org.freedesktop.Notifications'>"
          "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
          "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
          "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
          "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
          "<arg type='u' direction='out'/></method>"
          "<method name='GetServerInformation'><arg type='s' direction='out'/>"
          "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
          "<arg type='s' direction='out'/></method>"
          "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
          "</interface></node>";
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      // One handler serves all three methods. Notify reads children 0, 3 and 4 (app name, summary,
      // body) and answers id 1. GetServerInformation answers fixed strings. Anything else, which
      // here is only GetCapabilities, answers an empty list.
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
            auto* self = static_cast<NotificationServer*>(data);
            const std::string name = method;
            if (name == "Notify") {
              const gchar *app, *summary, *body;
              // The "&s" strings are borrowed from params; they are copied into shown_ before the
              // handler returns.
              g_variant_get_child(params, 0, "&s", &app);
              g_variant_get_child(params, 3, "&s", &summary);
              g_variant_get_child(params, 4, "&s", &body);
              {
                // The lock is needed because shown() reads the list from the test's thread while
                // this handler runs on the server thread.
                std::lock_guard lock(self->mutex_);
                self->shown_.push_back(std::string(app) + "|" + summary + "|" + body);
              }
              g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
            } else if (name == "GetServerInformation") {
              g_dbus_method_invocation_return_value(
                  invocation, g_variant_new("(ssss)", "probe", "tavrel", "1", "1.2"));
            } else {
              const gchar* none[] = {nullptr};
              g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", none));
            }
          },
          nullptr,
          nullptr,
          {}};
      // The handler gets this object as user data; the result of registration is not checked.
      g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      // Only acquisition is handled. If the name is never granted or is lost, owned_ stays as it
      // was.
      g_bus_own_name_on_connection(
          bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer data) {
            static_cast<NotificationServer*>(data)->owned_ = true;
          },
          nullptr, this, nullptr);
      // Blocks until the destructor quits the loop.
      g_main_loop_run(loop_);
      g_object_unref(bus);
      g_dbus_node_info_unref(info);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    });
  }
  ~NotificationServer() {
    while (!loop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() const { return owned_; }
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  std::thread thread_;
  // Atomic because it is written on the server thread and read by the destructor on another
  // thread.
  std::atomic<GMainLoop*> loop_{nullptr};
  // Set by the name callback on the server thread and read through owned() on the caller's thread.
  std::atomic<bool> owned_{false};
  std::mutex mutex_;
  std::vector<std::string> shown_;
};

}  // namespace tavrel
