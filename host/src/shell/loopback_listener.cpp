// The loopback sign-in listener's sockets, on GIO.

#include "loopback_listener.h"

#include <gio/gio.h>

#include "../lib/loopback_request.h"
#include "gobject_ptr.h"

namespace tavrel {

using shell::GErrorPtr;
// GPtr owns one GObject reference.
template <class T>
using GPtr = shell::GObjectPtr<T>;

namespace {

// A client that sends nothing is dropped after this long.
constexpr guint kClientTimeoutSeconds = 20;

}  // namespace

// Shared by listeners_ and by every client still in flight. cancel clears active, so those clients
// close without emitting anything.
struct LoopbackListeners::Listener {
  GPtr<GSocketService> service;
  std::uint16_t port = 0;
  std::string page;
  Emit emit;
  bool active = true;
};

namespace {

using Listener = LoopbackListeners::Listener;

// One accepted connection: read the request head, answer, close.
struct Client {
  // Keeps the page and emit alive until this client finishes, even after cancel has erased the
  // listener.
  std::shared_ptr<Listener> listener;
  GPtr<GSocketConnection> connection;
  std::string address;  // the bound address that took the connection: "http://127.0.0.1:PORT"
  std::string head;
  std::string answer;
  // The target of every asynchronous read; the Client stays on the heap while a read is pending,
  // so this address stays valid.
  char buffer[4096];
};

// The stream is closed at once, and freeing the Client then drops its connection reference and its
// share of the listener.
void finish(std::unique_ptr<Client> client) {
  g_io_stream_close(G_IO_STREAM(client->connection.get()), nullptr, nullptr);
}

void on_written(GObject* stream, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Client> client(static_cast<Client*>(data));
  // Whether the write succeeded does not matter: the connection is closed either way.
  g_output_stream_write_all_finish(G_OUTPUT_STREAM(stream), result, nullptr, nullptr);
  finish(std::move(client));
}

// The bytes are kept in the Client so that they outlive the asynchronous write. Ownership goes to
// on_written as a raw pointer and is taken back there.
void answer(std::unique_ptr<Client> client, std::string bytes) {
  client->answer = std::move(bytes);
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(client->connection.get()));
  Client* raw = client.release();
  g_output_stream_write_all_async(out, raw->answer.data(), raw->answer.size(), G_PRIORITY_DEFAULT,
                                  nullptr, on_written, raw);
}

// on_read and read_more call each other.
void read_more(std::unique_ptr<Client> client);

void on_read(GObject* stream, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Client> client(static_cast<Client*>(data));
  GError* raw_error = nullptr;
  const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(stream), result, &raw_error);
  GErrorPtr error(raw_error);
  Listener& listener = *client->listener;
  if (!listener.active) return finish(std::move(client));
  // n is 0 at end of stream and -1 on an error or on the socket timeout, so only a positive n adds
  // bytes.
  if (n > 0) client->head.append(client->buffer, static_cast<std::size_t>(n));

  const bool head_complete = client->head.find("\r\n\r\n") != std::string::npos;
  const bool too_large = client->head.size() > kMaxRedirectRequestBytes;
  // Reading goes on while the head has no blank line, stays within kMaxRedirectRequestBytes and
  // the last read gave bytes. An end of stream or an error stops reading with whatever has
  // arrived.
  if (!head_complete && !too_large && n > 0) return read_more(std::move(client));
  if (client->head.empty() && !head_complete) {
    // A connection opened and closed (or timed out) without a byte: not a request at all.
    return finish(std::move(client));
  }

  // Complete, oversized or cut-short heads all go here, and the parser decides whether they hold a
  // usable redirect.
  RedirectRequest request = read_redirect_request(client->head, client->address);
  // A read error is added to the reason that is emitted and sent back.
  if (!request.ok && error) request.error += " (" + std::string(error->message) + ")";
  if (request.ok) {
    listener.emit("oauth://url", request.url);
    return answer(std::move(client), redirect_page_response(listener.page));
  }
  listener.emit("oauth://invalid-url", "the sign-in redirect could not be read: " + request.error);
  answer(std::move(client), bad_request_response(request.error));
}

void read_more(std::unique_ptr<Client> client) {
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(client->connection.get()));
  Client* raw = client.release();
  g_input_stream_read_async(in, raw->buffer, sizeof raw->buffer, G_PRIORITY_DEFAULT, nullptr,
                            on_read, raw);
}

// "http://127.0.0.1:PORT" or "http://[::1]:PORT": where this connection arrived.
std::string bound_address(GSocketConnection* connection, std::uint16_t port) {
  // The local address comes back as an owned reference, which GPtr frees.
  GPtr<GSocketAddress> local(g_socket_connection_get_local_address(connection, nullptr));
  std::string host = "127.0.0.1";
  if (local && G_IS_INET_SOCKET_ADDRESS(local.get())) {
    GInetAddress* address = g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(local.get()));
    shell::GCharPtr text(g_inet_address_to_string(address));
    host = g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV6
               ? "[" + std::string(text.get()) + "]"
               : std::string(text.get());
  }
  return "http://" + host + ":" + std::to_string(port);
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto* holder = static_cast<std::weak_ptr<Listener>*>(data);
  auto listener = holder->lock();
  // Returning FALSE leaves the connection unhandled, so GIO drops it.
  if (!listener || !listener->active) return FALSE;
  // A client that stays silent makes the pending read fail after this time, which ends in on_read
  // with an error.
  g_socket_set_timeout(g_socket_connection_get_socket(connection), kClientTimeoutSeconds);
  auto client = std::make_unique<Client>();
  client->address = bound_address(connection, listener->port);
  client->listener = std::move(listener);
  // GIO releases its own reference after this handler returns, so the client takes one of its own.
  client->connection.reset(G_SOCKET_CONNECTION(g_object_ref(connection)));
  read_more(std::move(client));
  return TRUE;
}

GPtr<GSocketAddress> loopback(GSocketFamily family, std::uint16_t port) {
  GPtr<GInetAddress> address(g_inet_address_new_loopback(family));
  // Port 0 lets the kernel choose a free port.
  return GPtr<GSocketAddress>(g_inet_socket_address_new(address.get(), port));
}

bool add_address(GSocketListener* listener, GSocketFamily family, std::uint16_t port,
                 std::uint16_t& bound, GErrorPtr& error) {
  GPtr<GSocketAddress> address = loopback(family, port);
  GSocketAddress* effective = nullptr;
  GError* raw = nullptr;
  const bool ok = g_socket_listener_add_address(listener, address.get(), G_SOCKET_TYPE_STREAM,
                                                G_SOCKET_PROTOCOL_TCP, nullptr, &effective, &raw);
  // error is reset on every call, so it holds nothing after a success.
  error.reset(raw);
  if (!ok) return false;
  GPtr<GSocketAddress> owned(effective);
  // The port actually bound, which is the kernel's choice when 0 was asked for.
  bound = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(effective));
  return true;
}

bool ipv6_loopback_available() {
  GPtr<GSocketListener> probe(g_socket_listener_new());
  std::uint16_t port = 0;
  GErrorPtr error;
  // Binds ::1 on a free port and closes it again at once, only to learn whether IPv6 loopback
  // exists.
  const bool ok = add_address(probe.get(), G_SOCKET_FAMILY_IPV6, 0, port, error);
  g_socket_listener_close(probe.get());
  return ok;
}

}  // namespace

LoopbackListeners::LoopbackListeners(Emit emit) : emit_(std::move(emit)) {}

LoopbackListeners::~LoopbackListeners() {
  while (!listeners_.empty()) cancel(listeners_.begin()->first);
}

std::variant<std::uint16_t, std::string> LoopbackListeners::start(std::string response_html) {
  // The redirect names "localhost", which a browser may resolve to either loopback address:
  // when the machine has ::1, hold the same port there too, so no other program can take it.
  const bool want_ipv6 = ipv6_loopback_available();
  std::string last_error = "no free loopback port";
  // The kernel's IPv4 port may already be taken on ::1 by another program, so each attempt tries a
  // fresh port, up to 20 times.
  for (int attempt = 0; attempt < 20; ++attempt) {
    GPtr<GSocketService> service(g_socket_service_new());
    g_socket_service_stop(service.get());  // accept nothing before both addresses are bound
    std::uint16_t port = 0;
    GErrorPtr error;
    if (!add_address(G_SOCKET_LISTENER(service.get()), G_SOCKET_FAMILY_IPV4, 0, port, error)) {
      // An IPv4 failure ends start at once and is not retried.
      return std::string(error->message);
    }
    std::uint16_t same = 0;
    if (want_ipv6 &&
        !add_address(G_SOCKET_LISTENER(service.get()), G_SOCKET_FAMILY_IPV6, port, same, error)) {
      last_error = error->message;
      // Closing gives back the IPv4 port before the next attempt.
      g_socket_listener_close(G_SOCKET_LISTENER(service.get()));
      continue;
    }
    auto listener = std::make_shared<Listener>();
    listener->service = std::move(service);
    listener->port = port;
    listener->page = std::move(response_html);
    listener->emit = emit_;
    // The handler holds only a weak_ptr, freed by the notify below, so the service never keeps its
    // own Listener alive.
    g_signal_connect_data(
        listener->service.get(), "incoming", G_CALLBACK(on_incoming),
        std::make_unique<std::weak_ptr<Listener>>(listener).release(),
        [](gpointer data, GClosure*) {
          std::unique_ptr<std::weak_ptr<Listener>>(static_cast<std::weak_ptr<Listener>*>(data));
        },
        GConnectFlags{});
    // Connections are accepted only now that every address is bound.
    g_socket_service_start(listener->service.get());
    listeners_.emplace(port, std::move(listener));
    return port;
  }
  return last_error;
}

bool LoopbackListeners::cancel(std::uint16_t port) {
  auto it = listeners_.find(port);
  if (it == listeners_.end()) return false;
  Listener& listener = *it->second;
  // Clients already in flight see active as false and close without emitting anything.
  listener.active = false;
  g_socket_service_stop(listener.service.get());
  // Closing frees the ports, and erasing drops the map's share, so the Listener lives on only in
  // the clients still running.
  g_socket_listener_close(G_SOCKET_LISTENER(listener.service.get()));
  listeners_.erase(it);
  return true;
}

}  // namespace tavrel
