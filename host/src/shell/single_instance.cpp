#include "single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tavrel::shell {
namespace {

constexpr std::size_t kMaxMessage = 64 * 1024;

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

void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The running instance may be unreachable (starting up, or stuck); the launch still ends.
void signal_running_instance(const std::filesystem::path& socket_path,
                             const std::vector<std::string>& args) {
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) return;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  timeval timeout{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return;
  std::string message = current_dir();
  for (const auto& arg : args) {
    message.push_back('\0');
    message += arg;
  }
  write_all(fd.get(), message);
}

}  // namespace

SingleInstance::SingleInstance(std::filesystem::path dir, Callback callback)
    : dir_(std::move(dir)), callback_(std::move(callback)) {}

SingleInstance::~SingleInstance() {
  if (watch_id_ != 0) g_source_remove(watch_id_);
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
    signal_running_instance(socket_path, app.args());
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
      ::listen(listen_fd_.get(), 8) != 0) {
    listen_fd_.reset();
    return std::nullopt;
  }
  watch_id_ = g_unix_fd_add(
      listen_fd_.get(), G_IO_IN,
      [](int, GIOCondition, gpointer self) -> gboolean {
        static_cast<SingleInstance*>(self)->accept_one();
        return G_SOURCE_CONTINUE;
      },
      this);
  return std::nullopt;
}

void SingleInstance::accept_one() {
  UniqueFd client(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!client) return;
  // A peer that connects and says nothing must not stall the event loop for long.
  timeval timeout{1, 0};
  ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::string message;
  char buffer[4096];
  while (message.size() < kMaxMessage) {
    ssize_t n = ::read(client.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    message.append(buffer, static_cast<std::size_t>(n));
  }
  std::vector<std::string> parts;
  std::size_t begin = 0;
  while (true) {
    auto end = message.find('\0', begin);
    parts.push_back(message.substr(begin, end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  std::string cwd = parts.front();
  parts.erase(parts.begin());
  if (callback_) callback_(*app_, parts, cwd);
}

}  // namespace tavrel::shell
