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

}  // namespace
