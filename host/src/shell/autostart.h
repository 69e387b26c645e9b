#pragma once

// Start at login through an XDG autostart entry ($XDG_CONFIG_HOME/autostart/<id>.desktop).

#include <filesystem>
#include <string>
#include <vector>

#include "../lib/shell_interface.h"

namespace tavrel::shell {

// This executable's own path; empty when the system does not tell it.
std::string current_program();

class Autostart final : public Service {
 public:
  Autostart(std::filesystem::path entry_file, std::string app_name, std::string program,
            std::vector<std::string> args);

  // The entry for `identifier` in the user's autostart folder, starting this executable.
  static Autostart for_current_program(const std::string& identifier, const std::string& app_name,
                                       std::vector<std::string> args);

  std::string_view name() const override { return "autostart"; }

  // Writes this program's own entry, in place of any entry there (another copy's included).
  Status enable() const;
  // Removes the entry when it starts this program; an entry of another program stays.
  Status disable() const;
  // On only when the entry starts this program (by its path, a link to it, or its name in PATH)
  // and the desktop has not turned it off.
  bool is_enabled() const;

  const std::filesystem::path& entry_file() const { return entry_file_; }
  // The Exec= value: the program and its arguments, quoted as desktop entries require.
  std::string exec_line() const;

 private:
  std::filesystem::path entry_file_;
  std::string app_name_;
  std::string program_;
  std::vector<std::string> args_;
};

}  // namespace tavrel::shell
