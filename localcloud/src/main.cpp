// tavrel-localcloud: the backend server for one machine (accounts, tables, storage, change feed).
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/signal_set.hpp>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "baseline.h"
#include "schema.h"
#include "server.h"

namespace {

constexpr const char* kUsage = R"(usage: tavrel-localcloud [options]
  --data DIR        data folder (default $XDG_DATA_HOME/kr.brinsek.tavrel/localcloud)
  --host ADDRESS    address to listen on (default 127.0.0.1)
  --port N          port to listen on; 0 picks a free one (default 54321)
  --site URL        an address allowed as a sign-in redirect besides http://localhost:<port>;
                    may be given more than once (default tavrel://app)
  --providers LIST  comma-separated sign-in providers switched on (default google,apple; "" for none)
  --sqlite-baseline ROWS.json DIR
                    time the same rows in SQLite directly, for the benchmark, and exit
  --list-columns    print each table's columns as table.column|type|default|not null, as the
                    hosted schema declares them, and exit
  --print-anon-key  print the anonymous key of the data folder (making its secret if absent),
                    and exit without starting the server
)";

// XDG_DATA_HOME is used only when it is set and non-empty. Otherwise the path is built under
// HOME/.local/share, and with no HOME it is built under the current directory.
std::filesystem::path default_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
    return std::filesystem::path(xdg) / "kr.brinsek.tavrel" / "localcloud";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : ".") / ".local" / "share" / "kr.brinsek.tavrel" /
         "localcloud";
}

// Empty items are dropped, so "" gives no providers and "google,,apple" gives two.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(item);
  return out;
}

// Room for refused connections to wait for their answer: the soft limit of open files is raised
// towards the hard one (to at most 8,192).
void raise_file_limit() {
  constexpr rlim_t kWanted = 8192;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kWanted) return;
  // An unlimited hard limit gives a soft limit of 8192; otherwise the soft limit becomes the
  // smaller of 8192 and the hard limit. The setrlimit result is ignored, so a failure leaves the
  // old limit in place.
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kWanted : std::min(kWanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  // Everything this server writes (database, objects, secret) is its owner's alone.
  ::umask(077);
  raise_file_limit();
  localcloud::ServerConfig config;
  bool sites_given = false;
  bool print_anon_key = false;
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      // Takes the next argument as this option's value and advances i, so the loop does not read
      // it again as an option. An option given last with no value throws.
      auto value = [&]() -> const std::string& {
        if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
        return args[++i];
      };
      if (a == "--data")
        config.data_dir = value();
      else if (a == "--host")
        config.host = value();
      else if (a == "--port") {
        const std::string& text = value();
        unsigned short port = 0;
        // Parsing into unsigned short refuses numbers above 65535 as out of range, as well as a
        // sign. Requiring end to reach the end of the text also refuses trailing text such as
        // "80x".
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
        if (text.empty() || error != std::errc() || end != text.data() + text.size())
          throw std::invalid_argument("--port takes a number from 0 to 65535, not \"" + text +
                                      "\"");
        config.port = port;
      } else if (a == "--site") {
        // The first --site clears whatever list the config already holds, so the given sites
        // replace the default; later ones append to it.
        if (!sites_given) config.site_urls.clear();
        sites_given = true;
        config.site_urls.push_back(value());
      } else if (a == "--providers")
        config.providers = split_list(value());
      else if (a == "--sqlite-baseline") {
        // Reading rows in its own statement fixes the order of the two values, which would be
        // unspecified inside one call's argument list. The order is the rows file first, then the
        // directory.
        const std::string rows = value();
        // This option runs at once and exits with its result, and any arguments after it are never
        // read.
        return localcloud::run_sqlite_baseline(rows, value());
      } else if (a == "--list-columns") {
        std::cout << localcloud::hosted_column_list();
        return 0;
      } else if (a == "--print-anon-key") {
        // The key is only printed after the loop, so a --data given after this option still
        // applies.
        print_anon_key = true;
      } else if (a == "--help" || a == "-h") {
        std::cout << kUsage;
        return 0;
      } else {
        throw std::invalid_argument("unknown option " + a);
      }
    }
  } catch (const std::exception& e) {
    // Any bad option prints its message and the usage, and exits with 2, apart from the 1 that
    // runtime failures return.
    std::cerr << "tavrel-localcloud: " << e.what() << "\n" << kUsage;
    return 2;
  }
  if (config.data_dir.empty()) config.data_dir = default_data_dir();
  if (!sites_given) config.site_urls = {"tavrel://app"};

  // The secret may be created here in the data folder, and the process exits without serving.
  if (print_anon_key) {
    try {
      const localcloud::DataFolder folder(config.data_dir);
      std::cout << localcloud::anon_key_for(localcloud::load_or_create_secret(folder)) << std::endl;
    } catch (const std::exception& e) {
      std::cerr << "tavrel-localcloud: " << e.what() << std::endl;
      return 1;
    }
    return 0;
  }

  try {
    boost::asio::io_context io;
    localcloud::Server server(io, config);
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    // Either signal stops the io_context, so io.run returns and the stop message is printed.
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    std::cout << "tavrel-localcloud listening on " << server.url() << "\n"
              << "anon key: " << server.anon_key() << std::endl;
    io.run();
    std::cout << "tavrel-localcloud stopped" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "tavrel-localcloud: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
