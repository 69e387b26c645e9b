#include "data_folder.h"

#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <vector>

#include "base64.h"

namespace localcloud {

namespace {
namespace fs = std::filesystem;

// Links followed on the way to the folder, as the kernel allows.
constexpr int kMaxLinks = 40;
// Folders inside the data folder looked into, one within another.
constexpr int kMaxDepth = 32;

[[noreturn]] void problem(const fs::path& data_dir, const std::string& what) {
  throw std::runtime_error("the data folder " + data_dir.string() + " " + what);
}

std::string error_text() { return std::strerror(errno); }

struct stat stat_of(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw std::runtime_error("cannot look at a file: " + error_text());
  return info;
}

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Who may rename or replace what is on the way to the folder: its owner, and root.
bool trusted(uid_t owner) { return owner == ::geteuid() || owner == 0; }

// The group is this user's own: named after the user, the user's primary group, and listing
// no other member (the group Debian makes for each user).
bool own_group(gid_t gid) {
  const passwd* me = ::getpwuid(::geteuid());
  if (!me || me->pw_gid != gid) return false;
  const std::string name = me->pw_name;
  const group* g = ::getgrgid(gid);
  if (!g || name != g->gr_name) return false;
  for (char** member = g->gr_mem; *member; ++member)
    if (name != *member) return false;
  return true;
}

// Others may put an entry of their own in place of one of this folder's: they may write to it,
// and it is not sticky (which keeps each entry to its owner).
bool others_may_replace(const struct stat& info) {
  if (info.st_mode & S_ISVTX) return false;
  return (info.st_mode & S_IWOTH) || ((info.st_mode & S_IWGRP) && !own_group(info.st_gid));
}

// Others named in the folder's access list (ACL) may write to it: a user other than this one
// and root, or a group not this user's own, whose entry the list's mask lets write. Such
// entries do not show in the mode, whose group bits are then only the mask.
bool access_list_lets_others_write(const fs::path& data_dir, int folder, const fs::path& shown) {
  const std::string held = "/proc/self/fd/" + std::to_string(folder);
  const char* const name = "system.posix_acl_access";
  const auto unreadable = [&](const std::string& why) {
    return "cannot be checked: the access list of " + shown.string() + " " + why;
  };
  const ssize_t size = ::getxattr(held.c_str(), name, nullptr, 0);
  if (size < 0) {
    if (errno == ENODATA || errno == ENOTSUP) return false;
    problem(data_dir, unreadable("cannot be read: " + error_text()));
  }
  std::vector<char> list(static_cast<std::size_t>(size));
  if (::getxattr(held.c_str(), name, list.data(), list.size()) != size)
    problem(data_dir, unreadable("cannot be read: " + error_text()));
  posix_acl_xattr_header header{};
  if (list.size() < sizeof header) problem(data_dir, unreadable("is too short"));
  std::memcpy(&header, list.data(), sizeof header);
  if (le32toh(header.a_version) != POSIX_ACL_XATTR_VERSION)
    problem(data_dir, unreadable("is of an unknown version"));
  std::vector<posix_acl_xattr_entry> entries((list.size() - sizeof header) /
                                             sizeof(posix_acl_xattr_entry));
  std::memcpy(entries.data(), list.data() + sizeof header,
              entries.size() * sizeof(posix_acl_xattr_entry));
  unsigned mask = ACL_READ | ACL_WRITE | ACL_EXECUTE;
  for (const auto& e : entries)
    if (le16toh(e.e_tag) == ACL_MASK) mask = le16toh(e.e_perm);
  for (const auto& e : entries) {
    if ((le16toh(e.e_perm) & mask & ACL_WRITE) == 0) continue;
    const auto id = le32toh(e.e_id);
    if (le16toh(e.e_tag) == ACL_USER && !trusted(static_cast<uid_t>(id))) return true;
    if (le16toh(e.e_tag) == ACL_GROUP && !own_group(static_cast<gid_t>(id))) return true;
  }
  return false;
}

std::string read_link(int link) {
  std::string target(4096, '\0');
  const ssize_t n = ::readlinkat(link, "", target.data(), target.size());
  if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return {};
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// Opens the folder by walking its path one name at a time from "/", each step checked as it is
// opened, so that what is checked is what is used. Missing folders are made (mode 0700).
UniqueFd open_checked(const fs::path& data_dir) {
  struct Step {
    UniqueFd fd;
    fs::path shown;
  };
  std::vector<Step> walked;
  walked.push_back({UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), "/"});
  if (!walked.back().fd) problem(data_dir, "cannot be reached: /: " + error_text());
  std::deque<std::string> left;
  auto walk_later = [&](const fs::path& names, auto at) {
    for (const auto& name : names.relative_path())
      if (!name.empty() && name != ".") at = std::next(left.insert(at, name.string()));
  };
  walk_later(fs::absolute(data_dir), left.end());
  int links = 0;
  auto check_on_the_way = [&](const Step& step) {
    const struct stat info = stat_of(step.fd.get());
    if (!trusted(info.st_uid))
      problem(data_dir, "is reached through " + step.shown.string() +
                            ", which belongs to another user (uid " + std::to_string(info.st_uid) +
                            ") who could put another folder in its place; use a folder whose "
                            "parents are yours or root's");
    if (!(info.st_mode & S_ISVTX) &&
        access_list_lets_others_write(data_dir, step.fd.get(), step.shown))
      problem(data_dir, "is reached through " + step.shown.string() +
                            ", which its access list (ACL) lets other users write to, so they "
                            "could put another folder in its place; use a folder whose parents "
                            "only you or root may change");
    if (others_may_replace(info))
      problem(data_dir, "is reached through " + step.shown.string() +
                            ", which other users may write to (mode " + mode_text(info.st_mode) +
                            "), so they could put another folder in its place; use a folder "
                            "whose parents only you or root may change");
  };
  check_on_the_way(walked.back());
  while (!left.empty()) {
    const std::string name = left.front();
    left.pop_front();
    if (name == "..") {
      if (walked.size() > 1) walked.pop_back();
      continue;
    }
    const Step& at = walked.back();
    const fs::path shown = at.shown / name;
    UniqueFd fd(::openat(at.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd && errno == ENOENT) {
      if (::mkdirat(at.fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
        problem(data_dir, "cannot be made: " + shown.string() + ": " + error_text());
      fd.reset(::openat(at.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!fd) problem(data_dir, "cannot be reached: " + shown.string() + ": " + error_text());
    const struct stat info = stat_of(fd.get());
    if (S_ISLNK(info.st_mode)) {
      if (!trusted(info.st_uid))
        problem(data_dir, "is reached through the link " + shown.string() +
                              ", which belongs to another user (uid " +
                              std::to_string(info.st_uid) + ") who could point it elsewhere");
      const fs::path target = read_link(fd.get());
      if (target.empty() || ++links > kMaxLinks)
        problem(data_dir, "cannot be reached: " + shown.string() + " is a link that leads nowhere");
      if (target.is_absolute()) walked.resize(1);
      walk_later(target, left.begin());
      continue;
    }
    if (!S_ISDIR(info.st_mode))
      problem(data_dir, left.empty() ? "is not a folder"
                                     : "cannot be reached: " + shown.string() + " is not a folder");
    walked.push_back({std::move(fd), shown});
    if (!left.empty()) check_on_the_way(walked.back());
  }
  UniqueFd folder(::openat(walked.back().fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) problem(data_dir, "cannot be opened: " + error_text());
  return folder;
}

// Changes the mode of the file a handle holds (one opened without following links).
void close_held(int fd, mode_t mode) {
  const std::string held = "/proc/self/fd/" + std::to_string(fd);
  ::chmod(held.c_str(), mode);
}

// Every entry must be this user's (one made by another user, a planted signing secret say, is
// refused rather than used); files are made 0600 and folders 0700, and with `deep` every folder
// is looked into, after it is closed so that nothing more is put in meanwhile.
void close_entries(const fs::path& data_dir, int folder, const fs::path& shown, bool deep,
                   int depth) {
  UniqueFd listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* raw = listing ? ::fdopendir(listing.get()) : nullptr;
  if (!raw) problem(data_dir, "cannot be read: " + shown.string() + ": " + error_text());
  listing.release();
  struct Close {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  const std::unique_ptr<DIR, Close> dir(raw);
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    UniqueFd entry(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry) continue;
    const struct stat info = stat_of(entry.get());
    if (info.st_uid != ::geteuid())
      problem(data_dir, "holds " + (shown / name).string() +
                            ", which belongs to another user (uid " + std::to_string(info.st_uid) +
                            "); remove it or use another folder");
    if (S_ISDIR(info.st_mode) && (info.st_mode & 077) != 0)
      close_held(entry.get(), info.st_mode & 0700);
    else if (S_ISREG(info.st_mode) && (info.st_mode & 077) != 0)
      close_held(entry.get(), info.st_mode & 0600);
    if (deep && S_ISDIR(info.st_mode)) {
      if (depth >= kMaxDepth)
        problem(data_dir, "holds folders nested too deep to check: " + (shown / name).string());
      close_entries(data_dir, entry.get(), shown / name, true, depth + 1);
    }
  }
}
}  // namespace

DataFolder::DataFolder(const fs::path& path) : path_(path), fd_(open_checked(path)) {
  // The folder holds the signing secret and every account's rows: it must be this user's alone.
  const struct stat info = stat_of(fd_.get());
  if (info.st_uid != ::geteuid())
    problem(path_, "belongs to another user (uid " + std::to_string(info.st_uid) +
                       "); the local cloud keeps its data only in a folder of the user that runs "
                       "it (uid " +
                       std::to_string(::geteuid()) + ")");
  if (info.st_mode & S_ISVTX)
    problem(path_, "is a shared folder (its sticky bit is set); use a folder of your own");
  // What others could have put or read while the folder was open is checked and closed too,
  // the folder first. A private folder's own contents are looked at only at its first level,
  // not every stored object at each start.
  const bool open_to_others = (info.st_mode & 077) != 0;
  if (open_to_others) close_held(fd_.get(), info.st_mode & 0700);
  close_entries(path_, fd_.get(), path_, open_to_others, 0);
}

std::string DataFolder::held_path(const std::string& entry) const {
  return "/proc/self/fd/" + std::to_string(fd_.get()) + "/" + entry;
}

UniqueFd open_inner_folder(int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot make the folder " + name + ": " + error_text());
  UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) throw std::runtime_error("cannot open the folder " + name + ": " + error_text());
  return folder;
}

namespace {
constexpr const char* kSecretFile = "jwt-secret";

// The stored secret; "" when there is none, or only an empty file (what a crash during the
// first start leaves behind: no token was ever signed with it).
std::string stored_secret(const DataFolder& folder) {
  UniqueFd file(::openat(folder.fd(), kSecretFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  const fs::path shown = folder.path() / kSecretFile;
  if (!file) {
    if (errno == ENOENT) return {};
    throw std::runtime_error("cannot read " + shown.string() + ": " + error_text());
  }
  const struct stat info = stat_of(file.get());
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
    throw std::runtime_error(shown.string() + " is not a file of this user");
  if (info.st_size == 0) return {};
  std::string secret;
  char buffer[256];
  for (ssize_t n; (n = ::read(file.get(), buffer, sizeof buffer)) > 0;)
    secret.append(buffer, static_cast<std::size_t>(n));
  if (const auto end = secret.find('\n'); end != std::string::npos) secret.resize(end);
  if (secret.size() < 32) throw std::runtime_error(shown.string() + " holds no usable secret");
  ::fchmod(file.get(), 0600);
  return secret;
}
}  // namespace

std::string load_or_create_secret(const DataFolder& folder) {
  if (std::string secret = stored_secret(folder); !secret.empty()) return secret;
  // Written whole under a temporary name, then linked into place: a crash leaves either no
  // secret or a complete one, and of two starts racing, the first link wins.
  const int dir = folder.fd();
  const std::string temp = std::string(kSecretFile) + ".tmp-" + std::to_string(::getpid());
  const std::string secret = hex(random_bytes(32));
  bool written = false;
  {
    UniqueFd file(
        ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) throw std::runtime_error("cannot create " + (folder.path() / temp).string());
    written =
        ::write(file.get(), secret.data(), secret.size()) == static_cast<ssize_t>(secret.size()) &&
        ::fsync(file.get()) == 0;
  }
  if (!written) {
    ::unlinkat(dir, temp.c_str(), 0);
    throw std::runtime_error("cannot write " + (folder.path() / temp).string());
  }
  // An empty secret left by a crash gives way.
  struct stat old {};
  if (::fstatat(dir, kSecretFile, &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode) &&
      old.st_size == 0)
    ::unlinkat(dir, kSecretFile, 0);
  const bool linked = ::linkat(dir, temp.c_str(), dir, kSecretFile, 0) == 0;
  const int link_errno = errno;
  ::unlinkat(dir, temp.c_str(), 0);
  if (linked) return secret;
  if (link_errno != EEXIST)
    throw std::runtime_error("cannot create " + (folder.path() / kSecretFile).string());
  if (std::string raced = stored_secret(folder); !raced.empty()) return raced;
  throw std::runtime_error((folder.path() / kSecretFile).string() + " holds no usable secret");
}

}  // namespace localcloud
