// One instance per user: the lock, the socket and the hand-over of a second launch.

#include "single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>

namespace tavrel::shell {
namespace {

// A launch says its working folder and arguments: a few kilobytes at most.
constexpr std::size_t kMaxMessage = 16 * 1024;
// The whole message must arrive within this time, or the peer is dropped.
constexpr guint kReadDeadlineMs = 2000;
// Launches read at the same time; beyond that the peer silent longest is dropped.
constexpr std::size_t kMaxPeers = 64;
// Connections taken from the socket before the launches' thread looks at its other peers.
constexpr int kAcceptsPerTurn = 64;
// What the running instance answers once it has a launch's whole message.
constexpr char kAcknowledged = 'A';
// How long a launch keeps trying to reach the running instance, and its pause between tries.
constexpr auto kLaunchDeadline = std::chrono::seconds(8);
constexpr auto kRetryPause = std::chrono::milliseconds(150);

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  const std::string text = path.string();
  if (text.size() >= sizeof(addr.sun_path)) return false;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return true;
}

std::string current_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

timeval as_timeval(std::chrono::steady_clock::duration left) {
  const auto us = std::max<std::int64_t>(
      1000, std::chrono::duration_cast<std::chrono::microseconds>(left).count());
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// One try: the whole message, then the running instance's acknowledgement, waited for until
// `until`. False when it refused the connection, hung up, or said nothing in time.
bool hand_over(const sockaddr_un& addr, const std::string& message,
               std::chrono::steady_clock::time_point until) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  const timeval timeout = as_timeval(until - std::chrono::steady_clock::now());
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return false;
  }
  if (!write_all(fd.get(), message) || ::shutdown(fd.get(), SHUT_WR) != 0) return false;
  char answer = 0;
  ssize_t n;
  do {
    n = ::recv(fd.get(), &answer, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 1 && answer == kAcknowledged;
}

// Hands the launch to the running instance, trying again for a while when it is still starting
// (no socket yet), busy or turned the launch away. False when it never acknowledged.
bool signal_running_instance(const std::filesystem::path& socket_path,
                             const std::vector<std::string>& args) {
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) return false;
  std::string message = current_dir();
  for (const auto& arg : args) {
    message.push_back('\0');
    message += arg;
  }
  const auto until = std::chrono::steady_clock::now() + kLaunchDeadline;
  while (true) {
    if (hand_over(addr, message, until)) return true;
    if (std::chrono::steady_clock::now() + kRetryPause >= until) return false;
    std::this_thread::sleep_for(kRetryPause);
  }
}

// A source on `context` that calls `function` with `data`; the context holds it until it is
// destroyed or ends itself.
GSource* attach(GSource* source, GMainContext* context, GSourceFunc function, gpointer data) {
  g_source_set_callback(source, function, data, nullptr);
  g_source_attach(source, context);
  g_source_unref(source);
  return source;
}

}  // namespace

struct SingleInstance::Peer {
  SingleInstance* owner;
  UniqueFd fd;
  std::string message;
  GSource* reading = nullptr;   // while it is watched
  GSource* deadline = nullptr;  // likewise
};

SingleInstance::SingleInstance(std::filesystem::path dir, Callback callback,
                               Unreachable unreachable)
    : dir_(std::move(dir)), callback_(std::move(callback)), unreachable_(std::move(unreachable)) {}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    stopping_ = true;
    g_main_context_wakeup(context_.get());
    thread_.join();
  }
  // The launches' sources go with their context; the peers' sockets close with them.
  peers_.clear();
  context_.reset();
  if (delivery_) g_source_destroy(delivery_.get());
  if (listen_fd_) {
    std::error_code ec;
    std::filesystem::remove(dir_ / "instance.sock", ec);
  }
}

std::filesystem::path SingleInstance::default_dir(const std::string& identifier) {
  return std::filesystem::path(g_get_user_runtime_dir()) / identifier;
}

std::optional<int> SingleInstance::start(AppHandle& app) {
  app_ = &app;
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);

  // Close-on-exec, so the web processes never inherit (and keep) the lock.
  lock_fd_.reset(::open((dir_ / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  const auto socket_path = dir_ / "instance.sock";
  if (lock_fd_ && ::flock(lock_fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (!signal_running_instance(socket_path, app.args()) && unreachable_) unreachable_();
    return 0;
  }
  // Without a lock file the instance cannot be told apart; run rather than refuse to start.
  if (!lock_fd_) return std::nullopt;

  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) return std::nullopt;
  ::unlink(socket_path.c_str());  // left behind by a crashed instance
  listen_fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listen_fd_) return std::nullopt;
  if (::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_.get(), SOMAXCONN) != 0) {
    listen_fd_.reset();
    return std::nullopt;
  }
  main_context_.reset(g_main_context_ref_thread_default());
  context_.reset(g_main_context_new());
  attach(g_unix_fd_source_new(listen_fd_.get(), G_IO_IN), context_.get(),
         G_SOURCE_FUNC(+[](int, GIOCondition, gpointer self) -> gboolean {
           static_cast<SingleInstance*>(self)->accept_pending();
           return G_SOURCE_CONTINUE;
         }),
         this);
  thread_ = std::thread([this] { take_launches(); });
  return std::nullopt;
}

void SingleInstance::take_launches() {
  g_main_context_push_thread_default(context_.get());
  while (!stopping_) g_main_context_iteration(context_.get(), TRUE);
  g_main_context_pop_thread_default(context_.get());
}

// A launch writes its message as soon as it is connected, so the peer that has been silent
// longest is the likeliest not to be a launch at all. Peers are kept in the order they came.
void SingleInstance::make_room() {
  for (auto& peer : peers_) {
    if (peer->message.empty()) return forget(*peer);
  }
}

void SingleInstance::accept_pending() {
  for (int taken = 0; taken < kAcceptsPerTurn; ++taken) {
    UniqueFd client(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client) return;
    // A launch has mostly written its whole message by the time it is taken: it is read at once
    // and needs no watch.
    Peer peer{this, std::move(client), {}};
    if (read_from(peer) != Progress::More) continue;
    if (peers_.size() >= kMaxPeers) make_room();
    // Every peer is part-way through a message: this one tries again.
    if (peers_.size() >= kMaxPeers) continue;
    peers_.push_back(std::make_unique<Peer>(std::move(peer)));
    watch(*peers_.back());
  }
}

void SingleInstance::watch(Peer& peer) {
  peer.reading = attach(
      g_unix_fd_source_new(peer.fd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR)),
      context_.get(), G_SOURCE_FUNC(+[](int, GIOCondition, gpointer data) -> gboolean {
        auto* peer = static_cast<Peer*>(data);
        if (peer->owner->read_from(*peer) != Progress::More) peer->owner->forget(*peer);
        return G_SOURCE_CONTINUE;  // forget destroys the source when the peer is done
      }),
      &peer);
  peer.deadline = attach(
      g_timeout_source_new(kReadDeadlineMs), context_.get(),
      [](gpointer data) -> gboolean {
        auto* peer = static_cast<Peer*>(data);
        peer->deadline = nullptr;  // this source ends here
        peer->owner->forget(*peer);
        return G_SOURCE_REMOVE;
      },
      &peer);
}

SingleInstance::Progress SingleInstance::read_from(Peer& peer) {
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(peer.fd.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::More;
    if (n < 0) return Progress::Dropped;
    if (n == 0) break;  // the whole message is here
    peer.message.append(buffer, static_cast<std::size_t>(n));
    if (peer.message.size() > kMaxMessage) return Progress::Dropped;
  }
  std::vector<std::string> parts;
  std::size_t begin = 0;
  while (true) {
    auto end = peer.message.find('\0', begin);
    parts.push_back(peer.message.substr(begin, end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  std::string cwd = std::move(parts.front());
  parts.erase(parts.begin());
  launched(Launch{std::move(parts), std::move(cwd)});
  // Told: the launch may end. A launch that is gone by now misses nothing it needs.
  ::send(peer.fd.get(), &kAcknowledged, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  return Progress::Done;
}

void SingleInstance::forget(Peer& peer) {
  if (peer.reading) g_source_destroy(peer.reading);
  if (peer.deadline) g_source_destroy(peer.deadline);
  std::erase_if(peers_, [&](const std::unique_ptr<Peer>& p) { return p.get() == &peer; });
}

// Launches that arrive while the main loop has yet to hear of one are merged into it.
void SingleInstance::launched(Launch launch) {
  std::lock_guard lock(mutex_);
  latest_ = std::move(launch);
  if (delivery_) return;
  delivery_.reset(g_idle_source_new());
  g_source_ref(delivery_.get());  // ours until it has run or is destroyed
  // After everything the windows and the page need (the web view's messages come at
  // G_PRIORITY_HIGH_IDLE).
  g_source_set_priority(delivery_.get(), G_PRIORITY_DEFAULT_IDLE);
  attach(
      delivery_.get(), main_context_.get(),
      [](gpointer self) -> gboolean {
        static_cast<SingleInstance*>(self)->deliver();
        return G_SOURCE_REMOVE;
      },
      this);
}

void SingleInstance::deliver() {
  std::optional<Launch> launch;
  {
    std::lock_guard lock(mutex_);
    launch = std::exchange(latest_, std::nullopt);
    delivery_.reset();
  }
  if (launch && callback_) callback_(*app_, launch->args, launch->cwd);
}

}  // namespace tavrel::shell
