// The vault's device copy in the real host under Xvfb: the desktop bridge's provider keeps a new
// device secret in the Secret Service, the copy is sealed with it and opens at the next start, and
// once the credential is removed outside the app the next start finds the copy unreadable.
// Runs inside scripts/session.sh: a display, a session bus and an unlocked keyring.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

struct SchemaUnref {
  void operator()(SecretSchema* s) const { secret_schema_unref(s); }
};

// Matches the entry by its attributes alone, as any other program on the desktop would.
const SecretSchema* credential_schema() {
  static const std::unique_ptr<SecretSchema, SchemaUnref> schema(secret_schema_new(
      "org.freedesktop.Secret.Generic", SECRET_SCHEMA_DONT_MATCH_NAME, "service",
      SECRET_SCHEMA_ATTRIBUTE_STRING, "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr));
  return schema.get();
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct SecretFree {
  void operator()(gchar* s) const { secret_password_free(s); }
};

std::optional<std::string> stored_device_secret() {
  GError* raw_error = nullptr;
  std::unique_ptr<gchar, SecretFree> secret(
      secret_password_lookup_sync(credential_schema(), nullptr, &raw_error, "service", "Tavrel",
                                  "account", "vault-device-secret", nullptr));
  std::unique_ptr<GError, ErrorFree> error(raw_error);
  if (error) ADD_FAILURE() << error->message;
  if (!secret) return std::nullopt;
  return std::string(secret.get());
}

void remove_device_secret() {
  GError* raw_error = nullptr;
  secret_password_clear_sync(credential_schema(), nullptr, &raw_error, "service", "Tavrel",
                             "account", "vault-device-secret", nullptr);
  std::unique_ptr<GError, ErrorFree> error(raw_error);
  if (error) ADD_FAILURE() << error->message;
}

// One profile (runtime, config, data and cache folders) kept across the host's starts, so the
// page's database survives from one start to the next like a user's.
class Profile {
 public:
  Profile() {
    char dir_template[] = "/tmp/tavrel-vault.XXXXXX";
    dir_ = mkdtemp(dir_template);
    for (const char* sub : {"run", "config", "data", "cache"}) fs::create_directories(dir_ / sub);
    chmod((dir_ / "run").c_str(), 0700);
  }
  ~Profile() { fs::remove_all(dir_); }
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  // Starts the host with the probe page in the given phase and answers its final report.
  json start(const std::string& phase, std::string& output) const {
    int out[2];
    if (pipe(out) != 0) return json();
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
      setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
      setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
      setenv("TAVREL_TEST_PAGE_ENV", json({{"phase", phase}}).dump().c_str(), 1);
      execl(TAVREL_VAULT_PROBE_HOST, TAVREL_VAULT_PROBE_HOST, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    fcntl(out[0], F_SETFL, O_NONBLOCK);

    json last;
    std::string pending;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (last.is_null() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[8192];
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) continue;
      pending.append(buf, static_cast<std::size_t>(n));
      for (auto eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n')) {
        const std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        output += line + "\n";
        constexpr std::string_view kReport = "page-report ";
        if (line.starts_with(kReport))
          last = json::parse(line.substr(kReport.size()), nullptr, false);
      }
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    return last;
  }

 private:
  fs::path dir_;
};

bool is_device_secret(const std::optional<std::string>& secret) {
  return secret && std::regex_match(*secret, std::regex("[A-Za-z0-9_-]{43}"));
}

TEST(HostVaultWindow, SealedCopyOpensAtTheNextStartAndNotAfterTheSecretIsRemoved) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    GTEST_SKIP() << "needs scripts/session.sh";
  }
  remove_device_secret();
  Profile profile;
  std::string output;

  const json adopted = profile.start("adopt", output);
  ASSERT_TRUE(adopted.contains("done")) << adopted.dump(2) << "\n" << output;
  const json& a = adopted["done"];
  EXPECT_EQ(a["desktop"], true);
  EXPECT_EQ(a["mode"], "sealed");
  EXPECT_EQ(a["storageMode"], "sealed");
  EXPECT_EQ(a["stored"]["guard"], "os");
  const std::optional<std::string> first_secret = stored_device_secret();
  ASSERT_TRUE(is_device_secret(first_secret)) << first_secret.value_or("(none)");
  EXPECT_EQ(a["stored"].dump().find(*first_secret), std::string::npos);

  const json reopened = profile.start("load", output);
  ASSERT_TRUE(reopened.contains("done")) << reopened.dump(2) << "\n" << output;
  EXPECT_EQ(reopened["done"]["raw"], a["raw"]);
  EXPECT_EQ(reopened["done"]["miss"], "none");
  EXPECT_EQ(stored_device_secret(), first_secret);

  remove_device_secret();
  const json after_removal = profile.start("load", output);
  ASSERT_TRUE(after_removal.contains("done")) << after_removal.dump(2) << "\n" << output;
  EXPECT_EQ(after_removal["done"]["raw"], nullptr);
  EXPECT_EQ(after_removal["done"]["miss"], "unreadable");
  // The provider made a new secret at that start; the old copy stays sealed under the lost one.
  const std::optional<std::string> second_secret = stored_device_secret();
  EXPECT_TRUE(is_device_secret(second_secret));
  EXPECT_NE(second_secret, first_secret);

  remove_device_secret();
}

}  // namespace
