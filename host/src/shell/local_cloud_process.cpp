// The local cloud as a child process: the look at the socket tables runs on a worker thread, the
// start and every answer on the main thread.

#include "local_cloud_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "autostart.h"
#include "unique_fd.h"

namespace tavrel::shell {
namespace {

// Reads the whole file as text, or gives nullopt when it cannot be opened, so an absent table
// reaches listener_from_tables as missing rather than as an empty table.
std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Borrows the text held by the optional, so the view is valid only while that optional lives; in
// find_listener_now that covers the whole listener_from_tables call.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Away from the main thread: the kernel's socket tables, or without them whether anything
// answers at all.
Listener find_listener_now(std::uint16_t port) {
  const auto tcp = read_file("/proc/net/tcp");
  const auto tcp6 = read_file("/proc/net/tcp6");
  // The tables are judged against this process's effective user id, and only an Unknown answer
  // falls through to the connection probe below.
  const Listener listener = listener_from_tables(port, ::geteuid(), view(tcp), view(tcp6));
  if (listener != Listener::Unknown) return listener;
  // UniqueFd closes the socket on every return, and SOCK_CLOEXEC keeps it out of any program that
  // a concurrent spawn execs.
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return Listener::Unknown;
  // On Linux SO_SNDTIMEO also bounds a blocking connect, so a listener that never accepts holds
  // this worker thread for at most ten seconds.
  const timeval limit{10, 0};  // a listener whose queue is full answers no connection at all
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Only a refused connection proves that nobody listens. A successful connect, a timeout or any
  // other error leaves the answer Unknown; for example, a free port 8080 gives ECONNREFUSED and so
  // Nobody.
  const bool refused =
      ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno == ECONNREFUSED;
  return refused ? Listener::Nobody : Listener::Unknown;
}

// In the child, before the local cloud runs: it is sent SIGTERM when this program ends, however
// it ends, and does not run at all when this program is gone already.
void end_with_parent(gpointer parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // This runs in the child between fork and exec, with the parent's pid passed inside the pointer.
  // A different parent means the original one died before prctl took hold, and _exit leaves
  // without running the forked copy's exit handlers.
  if (::getppid() != static_cast<pid_t>(GPOINTER_TO_INT(parent))) ::_exit(1);
}

// Must be called straight after the failing call, before anything else can overwrite errno.
Status failure_of(const std::string& what) {
  return Status::failure(what + ": " + std::strerror(errno));
}

}  // namespace

// stopped_ is the one cancellable shared by every pending find, wait and timer, so a single stop()
// silences all of them together.
SystemLocalCloudProcess::SystemLocalCloudProcess(const std::string& identifier)
    : log_path_(
          (std::filesystem::path(g_get_user_state_dir()) / identifier / "localcloud.log").string()),
      stopped_(g_cancellable_new()) {}

// Stopping here cancels the callbacks that still hold `this` and signals the child.
SystemLocalCloudProcess::~SystemLocalCloudProcess() { stop(); }

void SystemLocalCloudProcess::find_listener(std::uint16_t port,
                                            std::function<void(Listener)> done) {
  struct Finding {
    std::uint16_t port;
    std::function<void(Listener)> done;
    Listener listener = Listener::Unknown;
  };
  // The task refers to stopped_, so after stop() the completion returns without calling done, even
  // when the worker already finished.
  GTask* task = g_task_new(
      nullptr, stopped_.get(),
      [](GObject*, GAsyncResult* result, gpointer) {
        GTask* task = G_TASK(result);
        if (g_cancellable_is_cancelled(g_task_get_cancellable(task))) return;
        auto* finding = static_cast<Finding*>(g_task_get_task_data(task));
        finding->done(finding->listener);
      },
      nullptr);
  g_task_set_task_data(task, new Finding{port, std::move(done)},
                       [](gpointer data) { delete static_cast<Finding*>(data); });
  g_task_run_in_thread(task, [](GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* finding = static_cast<Finding*>(data);
    // This runs on a GIO worker thread. The result is written into Finding and is read only by the
    // completion callback on the main thread, after g_task_return_boolean.
    finding->listener = find_listener_now(finding->port);
    g_task_return_boolean(task, TRUE);
  });
  // GIO keeps its own reference until the completion has run; the Finding is then freed by the
  // destroy notify set above.
  g_object_unref(task);
}

Status SystemLocalCloudProcess::start(const std::vector<std::string>& args,
                                      std::function<void()> ended) {
  // One child at a time: child_ is cleared only when the wait below sees the child exit.
  if (child_) return Status::failure("the local cloud runs already");
  const std::string self = current_program();
  if (self.empty()) return Status::failure("this program's own path is unknown");
  // The program is looked for in the folder of this executable, not on PATH.
  const std::string program =
      (std::filesystem::path(self).parent_path() / kLocalCloudProgram).string();
  if (!g_file_test(program.c_str(), G_FILE_TEST_IS_EXECUTABLE)) {
    return Status::failure("there is no " + program);
  }

  // The server prints its key as it starts: its log is this user's alone.
  const std::string folder = std::filesystem::path(log_path_).parent_path().string();
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return failure_of("cannot make " + folder);
  UniqueFd log(
      ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  // The mode given to open applies only when the file is created, so fchmod also forces 0600 on a
  // log left over from an earlier run. O_NOFOLLOW refuses a symlink at the log path.
  if (!log || ::fchmod(log.get(), 0600) != 0) return failure_of("cannot write " + log_path_);

  GObjectPtr<GSubprocessLauncher> launcher(
      g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_MERGE));
  // The launcher takes the descriptor, so release keeps UniqueFd from closing it as well; with
  // STDERR_MERGE both output streams land in the log.
  g_subprocess_launcher_take_stdout_fd(launcher.get(), log.release());
  // getpid is evaluated here in the parent, and the child compares it with its own parent.
  g_subprocess_launcher_set_child_setup(launcher.get(), end_with_parent,
                                        GINT_TO_POINTER(::getpid()), nullptr);
  std::vector<const gchar*> argv{program.c_str()};
  for (const auto& arg : args) argv.push_back(arg.c_str());
  // argv must end in a null pointer; its strings stay alive for the whole spawn call.
  argv.push_back(nullptr);
  GError* raw = nullptr;
  child_.reset(g_subprocess_launcher_spawnv(launcher.get(), argv.data(), &raw));
  GErrorPtr error(raw);
  if (!child_) return Status::failure(error ? error->message : "cannot start " + program);

  struct Waiting {
    SystemLocalCloudProcess* self;
    std::function<void()> ended;
  };
  g_subprocess_wait_async(
      child_.get(), stopped_.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Waiting is freed on every path through this callback.
        std::unique_ptr<Waiting> waiting(static_cast<Waiting*>(data));
        GError* raw = nullptr;
        const bool exited = g_subprocess_wait_finish(G_SUBPROCESS(source), result, &raw);
        GErrorPtr error(raw);
        // The wait fails only when stopped_ is cancelled, and then self is not touched at all.
        if (!exited) return;  // stopped: this program is ending
        // child_ is reset before ended runs, so ended may call start again.
        waiting->self->child_.reset();
        waiting->ended();
      },
      new Waiting{this, std::move(ended)});
  return Status::success();
}

void SystemLocalCloudProcess::after(std::chrono::seconds delay, std::function<void()> then) {
  struct Later {
    // Later holds its own reference to the cancellable, so the check below is still possible when
    // the timer fires after stop().
    GObjectPtr<GCancellable> stopped;
    std::function<void()> then;
  };
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer data) -> gboolean {
        auto* later = static_cast<Later*>(data);
        if (!g_cancellable_is_cancelled(later->stopped.get())) later->then();
        // The timer fires once, and the destroy notify then deletes Later.
        return G_SOURCE_REMOVE;
      },
      new Later{GObjectPtr<GCancellable>(G_CANCELLABLE(g_object_ref(stopped_.get()))),
                std::move(then)},
      [](gpointer data) { delete static_cast<Later*>(data); });
}

void SystemLocalCloudProcess::stop() {
  // Cancelling comes first, so no pending completion reports anything once the child is signalled.
  g_cancellable_cancel(stopped_.get());
  if (child_) g_subprocess_send_signal(child_.get(), SIGTERM);
}

}  // namespace tavrel::shell
