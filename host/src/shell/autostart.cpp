// Start at login: writing, removing and reading the XDG autostart entry.

#include "autostart.h"

#include <glib.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "gobject_ptr.h"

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

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A string value of a desktop entry as the file spells it, with its escapes resolved. Any other
// backslash stays, for the Exec quoting to read.
std::string unescape_value(const std::string& raw) {
  constexpr std::string_view kEscapes = "sntr\\";
  constexpr std::string_view kMeanings = " \n\t\r\\";
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto escape =
        raw[i] == '\\' && i + 1 < raw.size() ? kEscapes.find(raw[i + 1]) : std::string_view::npos;
    if (escape == std::string_view::npos) {
      out.push_back(raw[i]);
    } else {
      out.push_back(kMeanings[escape]);
      ++i;
    }
  }
  return out;
}

// The keys of the entry's [Desktop Entry] group that decide what it starts and whether it runs.
struct EntryKeys {
  std::optional<std::string> exec;  // unescaped
  bool hidden = false;
  bool gnome_disabled = false;
};

std::optional<EntryKeys> read_entry(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  EntryKeys keys;
  bool in_main_group = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    const auto eq = line.find('=');
    if (!in_main_group || eq == std::string::npos) continue;
    const std::string key = trimmed(line.substr(0, eq));
    const std::string value = trimmed(line.substr(eq + 1));
    if (key == "Exec" && !keys.exec) keys.exec = unescape_value(value);
    if (key == "Hidden") keys.hidden = value == "true";
    if (key == "X-GNOME-Autostart-enabled") keys.gnome_disabled = value == "false";
  }
  return keys;
}

// The program an Exec value starts: its first argument, unquoted as launchers unquote it, with
// "%%" read back as "%".
std::optional<std::string> exec_program(const std::string& exec) {
  gint argc = 0;
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(exec.c_str(), &argc, &argv, nullptr)) return std::nullopt;
  std::unique_ptr<gchar*, decltype(&g_strfreev)> args(argv, g_strfreev);
  std::string program;
  for (const char* c = argv[0]; *c; ++c) {
    program.push_back(*c);
    if (*c == '%' && c[1] == '%') ++c;
  }
  return program;
}

// Whether `named` (a path, or a name looked up in PATH as launchers do) is `program` itself.
bool is_same_program(const std::string& named, const std::string& program) {
  if (named == program) return true;
  std::filesystem::path path = named;
  if (named.find('/') == std::string::npos) {
    GCharPtr found(g_find_program_in_path(named.c_str()));
    if (!found) return false;
    path = found.get();
  }
  std::error_code ec;
  return std::filesystem::equivalent(path, program, ec);
}

bool entry_starts(const EntryKeys& keys, const std::string& program) {
  if (!keys.exec || program.empty()) return false;
  const auto named = exec_program(*keys.exec);
  return named && is_same_program(*named, program);
}

}  // namespace

std::string current_program() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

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
  // An entry of another copy of the program is that copy's start at login, not this one's.
  const auto keys = read_entry(entry_file_);
  if (!keys || !entry_starts(*keys, program_)) return Status::success();
  std::error_code ec;
  std::filesystem::remove(entry_file_, ec);
  if (ec) return Status::failure(ec.message());
  return Status::success();
}

bool Autostart::is_enabled() const {
  const auto keys = read_entry(entry_file_);
  return keys && !keys->hidden && !keys->gnome_disabled && entry_starts(*keys, program_);
}

}  // namespace tavrel::shell
