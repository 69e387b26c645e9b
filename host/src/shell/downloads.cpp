// Downloads: refused outside the windows that may save, staged unseen, delivered for the user
// alone.

#include "downloads.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "desktop_services.h"
#include "shell_internal.h"

namespace tavrel::shell {
namespace fs = std::filesystem;
namespace {

constexpr char kStagingPrefix[] = ".tavrel-download-";
constexpr char kSavedTitle[] = "파일을 저장했습니다";
constexpr char kNotSavedTitle[] = "파일을 저장하지 못했습니다";

// A file name that stays inside the folder it is put in.
std::string safe_name(const std::string& suggested) {
  std::string name = suggested;
  for (char& c : name) {
    if (c == '/' || c == '\0') c = '_';
  }
  if (name.empty() || name == "." || name == "..") name = "download";
  return name;
}

// Moves without ever replacing: false with EEXIST when `to` is taken.
bool move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without that kind of rename: a new link fails on a taken name as well.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

// What a download carries from its start to its end.
struct PendingDownload {
  fs::path folder;
  fs::path staging;
  fs::path staged;
  std::string suggested;
  bool failed = false;

  PendingDownload() = default;
  PendingDownload(const PendingDownload&) = delete;
  PendingDownload& operator=(const PendingDownload&) = delete;
  // Whatever was not delivered goes with the staging folder.
  ~PendingDownload() {
    if (staging.empty()) return;
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  }
};

constexpr char kPendingKey[] = "tavrel-download";

PendingDownload* pending_of(WebKitDownload* download) {
  return static_cast<PendingDownload*>(g_object_get_data(G_OBJECT(download), kPendingKey));
}

void refuse(WebKitDownload* download) {
  webkit_download_cancel(download);
  // Should WebKit still ask where to save it, it gets no answer but another cancel.
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* d, const gchar*, gpointer) -> gboolean {
                     webkit_download_cancel(d);
                     return TRUE;
                   }),
                   nullptr);
}

gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer) {
  PendingDownload* pending = pending_of(download);
  if (!pending) return FALSE;
  pending->folder = download_folder();
  pending->staging = make_staging_folder(pending->folder);
  pending->suggested = suggested ? suggested : "";
  GCharPtr uri;
  if (!pending->staging.empty()) {
    pending->staged = pending->staging / safe_name(pending->suggested);
    uri.reset(g_filename_to_uri(pending->staged.c_str(), nullptr, nullptr));
  }
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

void on_failed(WebKitDownload* download, GError*, gpointer) {
  if (PendingDownload* pending = pending_of(download)) pending->failed = true;
}

// Every download of a window that may save ends with a word to the user: where the file went,
// or that it was not saved and where it was meant to go (whatever failed: the folder, the
// transfer, the move).
void on_finished(WebKitDownload* download, gpointer) {
  PendingDownload* pending = pending_of(download);
  if (!pending) return;
  const fs::path saved =
      pending->failed || pending->staged.empty()
          ? fs::path{}
          : deliver_download(pending->staged, pending->folder, pending->suggested);
  // The staging folder goes before the user is told, so the folder they open holds only the file.
  std::error_code ignored;
  fs::remove_all(std::exchange(pending->staging, {}), ignored);
  if (!saved.empty()) {
    show_desktop_notification(kSavedTitle, saved.string());
    return;
  }
  const fs::path folder = pending->folder.empty() ? download_folder() : pending->folder;
  const fs::path meant =
      pending->suggested.empty() ? folder : folder / safe_name(pending->suggested);
  show_desktop_notification(kNotSavedTitle, meant.string());
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto& app = *static_cast<ShellApp*>(data);
  const GtkShellWindow* window = app.window_of_view(webkit_download_get_web_view(download));
  if (!window || !window->settings().downloads) return refuse(download);
  g_object_set_data_full(
      G_OBJECT(download), kPendingKey, std::make_unique<PendingDownload>().release(),
      [](gpointer p) { std::unique_ptr<PendingDownload>(static_cast<PendingDownload*>(p)); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
}

}  // namespace

fs::path download_folder() {
  if (const char* named = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return named;
  return fs::path(g_get_home_dir()) / "Downloads";
}

fs::path make_staging_folder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) return {};
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  // mkdtemp makes it for this user alone (0700).
  std::string pattern = (folder / (std::string(kStagingPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return {};
  return pattern;
}

fs::path deliver_download(const fs::path& staged, const fs::path& folder,
                          const std::string& suggested) {
  if (::chmod(staged.c_str(), S_IRUSR | S_IWUSR) != 0) return {};
  const fs::path first = folder / safe_name(suggested);
  const std::string stem = first.stem().string(), extension = first.extension().string();
  fs::path candidate = first;
  for (int n = 2; !move_no_replace(staged, candidate); ++n) {
    if (errno != EEXIST) return {};
    candidate = folder / (stem + " (" + std::to_string(n) + ")" + extension);
  }
  return candidate;
}

void handle_downloads(WebKitWebContext* context, ShellApp& app) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), &app);
}

}  // namespace tavrel::shell
