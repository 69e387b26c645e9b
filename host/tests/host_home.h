#pragma once

// Private user folders for a host under test: no other running host counts as its first
// instance, and nothing it saves reaches the real user's folders.

#include <filesystem>

#include "process.h"
#include "temp_dir.h"

namespace tavrel::testing {

class HostHome {
 public:
  HostHome() {
    for (const char* sub : {"run", "config", "data/applications", "cache"}) {
      std::filesystem::create_directories(path() / sub);
    }
    std::filesystem::permissions(path() / "run", std::filesystem::perms::owner_all);
  }

  const std::filesystem::path& path() const { return dir_.path(); }

  // The environment that points a host at these folders (and keeps it off the accessibility
  // bus, which the private session does not have).
  Env env() const {
    return {{"XDG_RUNTIME_DIR", (path() / "run").string()},
            {"XDG_CONFIG_HOME", (path() / "config").string()},
            {"XDG_DATA_HOME", (path() / "data").string()},
            {"XDG_CACHE_HOME", (path() / "cache").string()},
            {"NO_AT_BRIDGE", "1"}};
  }

 private:
  TempDir dir_;
};

}  // namespace tavrel::testing
