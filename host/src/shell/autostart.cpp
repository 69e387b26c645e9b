// Start at login: writing, removing and reading the XDG autostart entry.

#include "autostart.h"

#include <glib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

namespace tavrel::shell {
namespace {

// Quoting of one Exec argument, then the escaping every string value of the file gets. A '%'
// is doubled, or the launcher would read it as a field code and drop it.
std::string quote_exec_arg(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

std::string current_program() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

Autostart::Autostart(std::filesystem::path entry_file, std::string app_name, std::string program,
                     std::vector<std::string> args)
    : entry_file_(std::move(entry_file)),
      app_name_(std::move(app_name)),
      program_(std::move(program)),
      args_(std::move(args)) {}

Autostart Autostart::for_current_program(const std::string& identifier, const std::string& app_name,
                                         std::vector<std::string> args) {
  auto entry =
      std::filesystem::path(g_get_user_config_dir()) / "autostart" / (identifier + ".desktop");
  return Autostart(std::move(entry), app_name, current_program(), std::move(args));
}

std::string Autostart::exec_line() const {
  std::string line = quote_exec_arg(program_);
  for (const auto& arg : args_) line += " " + quote_exec_arg(arg);
  return line;
}

Status Autostart::enable() const {
  if (program_.empty()) return Status::failure("the program's own path is unknown");
  std::error_code ec;
  std::filesystem::create_directories(entry_file_.parent_path(), ec);
  if (ec) return Status::failure(ec.message());
  auto temp = entry_file_;
  temp += ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Version=1.0\n"
        << "Name=" << one_line(app_name_) << "\n"
        << "Exec=" << one_line(exec_line()) << "\n"
        << "Terminal=false\n"
        << "NoDisplay=true\n"
        << "X-GNOME-Autostart-enabled=true\n";
    out.flush();
    if (!out) {
      std::filesystem::remove(temp, ec);
      return Status::failure("cannot write " + entry_file_.string());
    }
  }
  std::filesystem::rename(temp, entry_file_, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return Status::failure(ec.message());
  }
  return Status::success();
}

Status Autostart::disable() const {
  std::error_code ec;
  std::filesystem::remove(entry_file_, ec);
  if (ec) return Status::failure(ec.message());
  return Status::success();
}

bool Autostart::is_enabled() const {
  std::ifstream in(entry_file_);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

}  // namespace tavrel::shell
