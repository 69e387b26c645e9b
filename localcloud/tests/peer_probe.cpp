// A client for probing the local cloud's peer check from another user's account: it connects
// (from a chosen address), sends a request, and then binds its connected socket to a device
// (which any user may do), closes it at once, or holds it open.
//
// usage: localcloud_peer_probe --to ADDRESS --port N [--from ADDRESS] [--device NAME]
//                              [--times N] [--at-once N] [--close-at-once | --hold] REQUEST
//
// Each round opens --at-once connections (1 by default), --times rounds (1 by default). "{i}"
// in REQUEST is replaced by the connection's number, four digits. With --hold the connections of
// the last round stay open, after "under way" is printed, until standard input ends (and only
// answers that arrived by then count). The last line printed is a JSON object counting the first
// answer lines received ("" for none).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace {
using localcloud::UniqueFd;

struct Options {
  std::string to, from, device, request;
  int port = 0, times = 1, at_once = 1;
  bool close_at_once = false, hold = false;
};

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "localcloud_peer_probe: " << what << ": " << std::strerror(errno) << "\n";
  std::exit(1);
}

// The address in the family of the socket to make.
sockaddr_storage address_of(const std::string& text, int port, socklen_t& size) {
  sockaddr_storage out{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    size = sizeof *v4;
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    size = sizeof *v6;
  } else {
    errno = EINVAL;
    fail("not an address: " + text);
  }
  return out;
}

std::string numbered(const std::string& request, int number) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04d", number % 10000);
  std::string out = request;
  for (auto at = out.find("{i}"); at != std::string::npos; at = out.find("{i}", at))
    out.replace(at, 3, digits);
  return out;
}

UniqueFd open_and_send(const Options& o, int number) {
  socklen_t to_size = 0;
  const sockaddr_storage to = address_of(o.to, o.port, to_size);
  UniqueFd s(::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) fail("socket");
  if (!o.from.empty()) {
    socklen_t from_size = 0;
    const sockaddr_storage from = address_of(o.from, 0, from_size);
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&from), from_size) != 0)
      fail("bind to " + o.from);
  }
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&to), to_size) != 0) fail("connect");
  const std::string request = numbered(o.request, number);
  if (::send(s.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) fail("send");
  if (!o.device.empty() && ::setsockopt(s.get(), SOL_SOCKET, SO_BINDTODEVICE, o.device.c_str(),
                                        static_cast<socklen_t>(o.device.size() + 1)) != 0)
    fail("bind to device " + o.device);
  return s;
}

// The first line of the answer, or "" when the connection ends without one; without `wait`,
// of what has arrived already.
std::string first_line(int socket, bool wait) {
  timeval limit{10, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  char buffer[4096];
  while (got.find("\r\n") == std::string::npos) {
    const ssize_t n = ::recv(socket, buffer, sizeof buffer, wait ? 0 : MSG_DONTWAIT);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got.substr(0, got.find("\r\n"));
}

std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out + "\"";
}
}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        errno = EINVAL;
        fail(a + " needs a value");
      }
      return argv[++i];
    };
    if (a == "--to")
      o.to = value();
    else if (a == "--port")
      o.port = std::stoi(value());
    else if (a == "--from")
      o.from = value();
    else if (a == "--device")
      o.device = value();
    else if (a == "--times")
      o.times = std::stoi(value());
    else if (a == "--at-once")
      o.at_once = std::stoi(value());
    else if (a == "--close-at-once")
      o.close_at_once = true;
    else if (a == "--hold")
      o.hold = true;
    else
      o.request = a;
  }
  std::map<std::string, int> answers;
  int number = 0;
  for (int round = 0; round < o.times; ++round) {
    std::vector<UniqueFd> open;
    for (int k = 0; k < o.at_once; ++k) open.push_back(open_and_send(o, number++));
    if (o.close_at_once) continue;
    if (o.hold && round + 1 == o.times) {
      std::cout << "under way" << std::endl;
      char ignored[256];
      while (::read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
      }
    }
    for (const auto& s : open) ++answers[first_line(s.get(), !o.hold)];
  }
  std::string out = "{";
  for (const auto& [line, count] : answers)
    out += (out.size() > 1 ? "," : "") + json_text(line) + ":" + std::to_string(count);
  std::cout << out << "}" << std::endl;
  return 0;
}
