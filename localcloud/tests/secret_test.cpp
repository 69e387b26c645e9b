#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "server.h"

namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "localcloud-secret-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string file_text(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SigningSecret, MadeOncePrivateAndKept) {
  TempDir dir;
  const std::string first = localcloud::load_or_create_secret(dir.path);
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(localcloud::load_or_create_secret(dir.path), first);
  struct stat info {};
  ASSERT_EQ(::stat((dir.path / "jwt-secret").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(SigningSecret, AnEmptyFileLeftByACrashIsReplaced) {
  TempDir dir;
  std::ofstream(dir.path / "jwt-secret").close();
  const std::string secret = localcloud::load_or_create_secret(dir.path);
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(file_text(dir.path / "jwt-secret"), secret);
}

TEST(SigningSecret, AShortSecretIsRefusedNotReplaced) {
  TempDir dir;
  std::ofstream(dir.path / "jwt-secret") << "short";
  EXPECT_THROW(localcloud::load_or_create_secret(dir.path), std::runtime_error);
  EXPECT_EQ(file_text(dir.path / "jwt-secret"), "short");
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The message prepare_data_dir refuses with, or "" when it takes the folder.
std::string refusal(const fs::path& dir) {
  try {
    localcloud::prepare_data_dir(dir);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return {};
}

// A uid that is not this process's: nobody's when running as root.
constexpr uid_t kOtherUser = 65534;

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

TEST(DataFolder, AFileOfAPrivateFolderLeftReadableIsClosed) {
  TempDir dir;
  ::chmod(dir.path.c_str(), 0700);
  std::ofstream(dir.path / "localcloud.db") << "x";
  ::chmod((dir.path / "localcloud.db").c_str(), 0644);
  EXPECT_EQ(refusal(dir.path), "");
  EXPECT_EQ(mode_of(dir.path / "localcloud.db"), 0600u);
}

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
    EXPECT_EQ(mode_of(dir.path), 0777u);
    // No key is ever made from it.
    EXPECT_THROW(
        {
          localcloud::prepare_data_dir(dir.path);
          localcloud::load_or_create_secret(dir.path);
        },
        std::runtime_error);
  }
}

}  // namespace
