/*
 * Tests the data folder and the signing secret kept in it on a Linux file system. Each test builds
 * a scratch folder under the temp directory, arranges modes, owners, links or POSIX access lists,
 * then constructs DataFolder or calls load_or_create_secret and checks the message thrown, the
 * modes left behind, and which files exist. Cases that must chown to another uid run only as root,
 * and access-list cases are skipped when the file system refuses the extended attribute.
 */
#include <endian.h>
#include <gtest/gtest.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "data_folder.h"

namespace fs = std::filesystem;

namespace {

// mkdtemp replaces the trailing XXXXXX with a unique name and creates the folder with mode 0700;
// the destructor deletes it with everything under it.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "localcloud-secret-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Reads the whole file byte for byte; a file that cannot be opened reads as empty.
std::string file_text(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string secret_of(const fs::path& dir) {
  return localcloud::load_or_create_secret(localcloud::DataFolder(dir));
}

TEST(SigningSecret, MadeOncePrivateAndKept) {
  TempDir dir;
  const std::string first = secret_of(dir.path);
  EXPECT_EQ(first.size(), 64u);
  // The second call must return the stored secret rather than make a new one, and the file must be
  // readable and writable by its owner only.
  EXPECT_EQ(secret_of(dir.path), first);
  struct stat info {};
  ASSERT_EQ(::stat((dir.path / "jwt-secret").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(SigningSecret, AnEmptyFileLeftByACrashIsReplaced) {
  TempDir dir;
  // A zero-length file is treated as never written, so a new secret is made and the file rewritten
  // with it.
  std::ofstream(dir.path / "jwt-secret").close();
  const std::string secret = secret_of(dir.path);
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(file_text(dir.path / "jwt-secret"), secret);
}

TEST(SigningSecret, AShortSecretIsRefusedNotReplaced) {
  TempDir dir;
  // A non-empty file that is too short is left untouched and the load throws, so a damaged secret
  // is never silently replaced.
  std::ofstream(dir.path / "jwt-secret") << "short";
  EXPECT_THROW(secret_of(dir.path), std::runtime_error);
  EXPECT_EQ(file_text(dir.path / "jwt-secret"), "short");
}

// lstat reports a link's own mode rather than its target's, and 07777 keeps the setuid, setgid and
// sticky bits so 01777 is told apart from 0777.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The message the data folder is refused with, or "" when it is taken.
std::string refusal(const fs::path& dir) {
  try {
    localcloud::DataFolder folder(dir);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return {};
}

// A uid that is not this process's: nobody's when running as root.
constexpr uid_t kOtherUser = 65534;

// Taking a folder open to everyone tightens each folder under it to 0700 and each file to 0600,
// down to ones nested two levels deep.
TEST(DataFolder, AFolderOpenToOthersIsClosedWithEverythingInIt) {
  TempDir dir;
  fs::create_directories(dir.path / "storage" / "a");
  std::ofstream(dir.path / "localcloud.db") << "x";
  std::ofstream(dir.path / "storage" / "a" / "object") << "x";
  for (const auto& p : {dir.path, dir.path / "storage", dir.path / "storage" / "a"})
    ::chmod(p.c_str(), 0777);
  for (const auto& p : {dir.path / "localcloud.db", dir.path / "storage" / "a" / "object"})
    ::chmod(p.c_str(), 0666);
  EXPECT_EQ(refusal(dir.path), "");
  EXPECT_EQ(mode_of(dir.path), 0700u);
  EXPECT_EQ(mode_of(dir.path / "storage"), 0700u);
  EXPECT_EQ(mode_of(dir.path / "storage" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir.path / "localcloud.db"), 0600u);
  EXPECT_EQ(mode_of(dir.path / "storage" / "a" / "object"), 0600u);
}

// Even when the folder is already private, a file in it readable by group and others is narrowed
// to 0600.
TEST(DataFolder, AFileOfAPrivateFolderLeftReadableIsClosed) {
  TempDir dir;
  ::chmod(dir.path.c_str(), 0700);
  std::ofstream(dir.path / "localcloud.db") << "x";
  ::chmod((dir.path / "localcloud.db").c_str(), 0644);
  EXPECT_EQ(refusal(dir.path), "");
  EXPECT_EQ(mode_of(dir.path / "localcloud.db"), 0600u);
}

// A sticky world-writable folder is refused and its mode left as found, instead of being narrowed
// as a plain 0777 folder is.
TEST(DataFolder, ASharedFolderIsRefused) {
  TempDir dir;
  ::chmod(dir.path.c_str(), 01777);
  EXPECT_NE(refusal(dir.path).find("shared folder"), std::string::npos);
  EXPECT_EQ(mode_of(dir.path), 01777u);
}

TEST(DataFolder, AnotherUsersFolderOrPlantedSecretIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  {
    TempDir dir;
    std::ofstream(dir.path / "jwt-secret") << std::string(64, 'a');
    ASSERT_EQ(::chown(dir.path.c_str(), kOtherUser, kOtherUser), 0);
    ::chmod(dir.path.c_str(), 0700);
    EXPECT_NE(refusal(dir.path).find("belongs to another user (uid 65534)"), std::string::npos);
    // Left as it is, secret included.
    EXPECT_EQ(mode_of(dir.path), 0700u);
    EXPECT_EQ(file_text(dir.path / "jwt-secret"), std::string(64, 'a'));
  }
  {
    // A folder of this user that others could write to, with a secret planted in it.
    TempDir dir;
    ::chmod(dir.path.c_str(), 0777);
    std::ofstream(dir.path / "jwt-secret") << std::string(64, 'b');
    ASSERT_EQ(::chown((dir.path / "jwt-secret").c_str(), kOtherUser, kOtherUser), 0);
    EXPECT_NE(refusal(dir.path).find("jwt-secret, which belongs to another user"),
              std::string::npos);
    // Closed before it was looked into, so that nothing more is put in meanwhile.
    EXPECT_EQ(mode_of(dir.path), 0700u);
    // No key is ever made from it.
    EXPECT_THROW(secret_of(dir.path), std::runtime_error);
  }
}

TEST(DataFolder, EveryStepOnTheWayIsCheckedAndMissingFoldersAreMadePrivate) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    std::function<void(const fs::path& parent)> arrange;
    const char* refused;  // part of the message, or "" when the folder is taken
    bool needs_root;
  };
  const auto make_parent = [](const fs::path& parent, mode_t mode) {
    fs::create_directory(parent);
    ::chmod(parent.c_str(), mode);
  };
  // Each case prepares only the parent; DataFolder must then create parent/made/data. A sticky
  // parent is accepted like a private one, group or other write bits refuse with the mode in the
  // message, and a link is judged by its own owner and by the folder it leads to.
  const Case cases[] = {
      {"a private parent", [&](const fs::path& p) { make_parent(p, 0700); }, "", false},
      {"a shared (sticky) parent", [&](const fs::path& p) { make_parent(p, 01777); }, "", false},
      {"a parent others may write to", [&](const fs::path& p) { make_parent(p, 0777); },
       "which other users may write to (mode 0777)", false},
      {"a parent another group may write to",
       [&](const fs::path& p) {
         make_parent(p, 0770);
         ASSERT_EQ(::chown(p.c_str(), ::geteuid(), kOtherUser), 0);
       },
       "which other users may write to (mode 0770)", true},
      {"a parent of another user",
       [&](const fs::path& p) {
         make_parent(p, 0755);
         ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
       },
       "which belongs to another user (uid 65534)", true},
      {"a link of this user to a private folder",
       [&](const fs::path& p) {
         make_parent(p.parent_path() / "target", 0700);
         fs::create_directory_symlink("target", p);
       },
       "", false},
      {"a link of another user",
       [&](const fs::path& p) {
         make_parent(p.parent_path() / "target", 0700);
         fs::create_directory_symlink("target", p);
         // lchown changes the link itself and leaves the target this user's, so only the link's
         // owner can cause the refusal.
         ASSERT_EQ(::lchown(p.c_str(), kOtherUser, kOtherUser), 0);
       },
       "through the link", true},
      {"a link to a folder others may write to",
       [&](const fs::path& p) {
         make_parent(p.parent_path() / "target", 0777);
         fs::create_directory_symlink(p.parent_path() / "target", p);
       },
       "which other users may write to", false},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;
    TempDir dir;
    const fs::path parent = dir.path / "parent";
    c.arrange(parent);
    // Two levels made below the parent.
    const fs::path data = parent / "made" / "data";
    const std::string message = refusal(data);
    // An empty expectation means the folder is taken and both made levels exist at 0700; on
    // refusal nothing may exist under the parent, so the checks run before any folder is made.
    if (*c.refused == '\0') {
      EXPECT_EQ(message, "") << c.what;
      EXPECT_EQ(mode_of(parent / "made"), 0700u) << c.what;
      EXPECT_EQ(mode_of(data), 0700u) << c.what;
    } else {
      EXPECT_NE(message.find(c.refused), std::string::npos) << c.what << ": " << message;
      EXPECT_FALSE(fs::exists(parent / "made")) << c.what;
    }
  }
}

// Sets the folder's access list: its owner, group and others as `mode` says, the named users'
// and groups' entries, and the mask; false when the file system keeps no access lists.
struct AclEntry {
  unsigned tag, perm, id;
};
// Encodes the list in the system.posix_acl_access layout: a little-endian version header, then
// fixed-size entries in ascending tag order (owner, named users, owning group, named groups, mask,
// others) as the kernel expects. Entries without an id carry ACL_UNDEFINED_ID, and the owner,
// group and other permissions come from the three octal digits of mode, e.g. 0755 gives 7, 5 and
// 5.
bool set_access_list(const fs::path& folder, mode_t mode, std::vector<AclEntry> named,
                     unsigned mask) {
  constexpr unsigned kNoId = static_cast<unsigned>(ACL_UNDEFINED_ID);
  std::vector<AclEntry> entries{{ACL_USER_OBJ, (mode >> 6) & 7, kNoId}};
  for (const auto& e : named)
    if (e.tag == ACL_USER) entries.push_back(e);
  entries.push_back({ACL_GROUP_OBJ, (mode >> 3) & 7, kNoId});
  for (const auto& e : named)
    if (e.tag == ACL_GROUP) entries.push_back(e);
  // The mask caps what the named entries and the owning group grant, which the last case in the
  // test below relies on.
  entries.push_back({ACL_MASK, mask, kNoId});
  entries.push_back({ACL_OTHER, mode & 7, kNoId});
  std::string list(sizeof(posix_acl_xattr_header), '\0');
  const posix_acl_xattr_header header{htole32(POSIX_ACL_XATTR_VERSION)};
  std::memcpy(list.data(), &header, sizeof header);
  for (const auto& e : entries) {
    const posix_acl_xattr_entry raw{static_cast<__le16>(htole16(e.tag)),
                                    static_cast<__le16>(htole16(e.perm)), htole32(e.id)};
    list.append(reinterpret_cast<const char*>(&raw), sizeof raw);
  }
  return ::setxattr(folder.c_str(), "system.posix_acl_access", list.data(), list.size(), 0) == 0;
}

// Only a write right granted to someone other than the owner refuses the parent; read and look-in
// rights do not, nor does a write right the mask removes.
TEST(DataFolder, AParentWhoseAccessListLetsAnotherUserWriteIsRefused) {
  constexpr unsigned kAll = ACL_READ | ACL_WRITE | ACL_EXECUTE;
  constexpr unsigned kReadAndLook = ACL_READ | ACL_EXECUTE;
  struct Case {
    const char* what;
    std::vector<AclEntry> named;
    unsigned mask;
    bool refused;
  };
  const Case cases[] = {
      {"another user may write", {{ACL_USER, kAll, kOtherUser}}, kAll, true},
      {"another group may write", {{ACL_GROUP, kAll, kOtherUser}}, kAll, true},
      {"another user may read and look in",
       {{ACL_USER, kReadAndLook, kOtherUser}},
       kReadAndLook,
       false},
      {"another user's write taken away by the mask",
       {{ACL_USER, kAll, kOtherUser}},
       kReadAndLook,
       false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path parent = dir.path / "parent";
    fs::create_directory(parent);
    ::chmod(parent.c_str(), 0755);
    // A failed setxattr skips the rest of the test, since every case needs the same file-system
    // support.
    if (!set_access_list(parent, 0755, c.named, c.mask))
      GTEST_SKIP() << "the file system keeps no access lists: " << std::strerror(errno);
    const std::string message = refusal(parent / "data");
    if (c.refused) {
      EXPECT_NE(message.find("which its access list (ACL) lets other users write to"),
                std::string::npos)
          << c.what << ": " << message;
      EXPECT_FALSE(fs::exists(parent / "data")) << c.what;
    } else {
      EXPECT_EQ(message, "") << c.what;
    }
  }
}

// DataFolder keeps reaching the folder it opened after that folder is renamed and another put in
// its place: the secret comes from the moved folder, not the new one, and held_path writes land in
// the moved folder.
TEST(DataFolder, IsReachedThroughItsHandleAfterBeingMovedAway) {
  TempDir dir;
  const localcloud::DataFolder folder(dir.path / "data");
  const std::string secret = localcloud::load_or_create_secret(folder);
  // Another folder is put in its place, holding another secret.
  fs::rename(dir.path / "data", dir.path / "away");
  fs::create_directory(dir.path / "data");
  std::ofstream(dir.path / "data" / "jwt-secret") << std::string(64, 'p');
  EXPECT_EQ(localcloud::load_or_create_secret(folder), secret);
  std::ofstream(folder.held_path("written")) << "x";
  EXPECT_TRUE(fs::exists(dir.path / "away" / "written"));
  EXPECT_FALSE(fs::exists(dir.path / "data" / "written"));
}

}  // namespace
