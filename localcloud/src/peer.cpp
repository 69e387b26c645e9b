#include "peer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace localcloud {

namespace {
using boost::asio::ip::address;
using boost::asio::ip::tcp;

// The 16 bytes of an address as IPv6, IPv4 ones mapped (::ffff:a.b.c.d).
std::array<unsigned char, 16> as_v6(const address& a) {
  if (a.is_v6()) return a.to_v6().to_bytes();
  return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4()).to_bytes();
}

// An IPv4-mapped IPv6 address as the IPv4 address it maps.
address plain(const address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

// "ADDR:PORT" as /proc/net/tcp{,6} print them: each 32-bit word of the address in the
// machine's byte order, in hexadecimal.
std::string proc_form(const unsigned char* bytes, std::size_t size, unsigned short port) {
  std::string out;
  char word[9];
  for (std::size_t i = 0; i < size; i += 4) {
    std::uint32_t w;
    std::memcpy(&w, bytes + i, 4);
    std::snprintf(word, sizeof word, "%08X", w);
    out += word;
  }
  char p[6];
  std::snprintf(p, sizeof p, "%04X", port);
  return out + ":" + p;
}

}  // namespace

std::optional<uid_t> peer_owner_from_proc(const tcp::endpoint& local, const tcp::endpoint& peer) {
  struct Table {
    const char* file;
    std::string own, other;  // the peer socket's own address and its other end
  };
  std::vector<Table> tables;
  const auto peer_v6 = as_v6(peer.address());
  const auto local_v6 = as_v6(local.address());
  tables.push_back({"/proc/net/tcp6", proc_form(peer_v6.data(), 16, peer.port()),
                    proc_form(local_v6.data(), 16, local.port())});
  const address peer4 = plain(peer.address()), local4 = plain(local.address());
  if (peer4.is_v4() && local4.is_v4()) {
    const auto p = peer4.to_v4().to_bytes(), l = local4.to_v4().to_bytes();
    tables.push_back({"/proc/net/tcp", proc_form(p.data(), 4, peer.port()),
                      proc_form(l.data(), 4, local.port())});
  }
  for (const auto& t : tables) {
    std::ifstream in(t.file);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // sl local rem st tx:rx tr:when retrnsmt uid ...
      char own[64], other[64];
      unsigned long uid = 0;
      if (std::sscanf(line.c_str(), "%*s %63s %63s %*s %*s %*s %*s %lu", own, other, &uid) != 3)
        continue;
      if (t.own == own && t.other == other) return static_cast<uid_t>(uid);
    }
  }
  return std::nullopt;
}

bool is_loopback(const address& a) {
  const address p = plain(a);
  return p.is_loopback();
}

PeerOwners::PeerOwners() {
  netlink_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (netlink_ >= 0) {
    // The kernel answers at once; this only keeps a lost answer from stopping the server.
    timeval wait{0, 200'000};
    ::setsockopt(netlink_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
}

PeerOwners::~PeerOwners() {
  if (netlink_ >= 0) ::close(netlink_);
}

std::optional<uid_t> PeerOwners::from_netlink(const tcp::endpoint& local, const tcp::endpoint& peer,
                                              bool& answered) {
  answered = false;
  if (netlink_ < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  static std::uint32_t sequence = 0;
  message.header.nlmsg_seq = ++sequence;
  inet_diag_req_v2& r = message.request;
  r.sdiag_protocol = IPPROTO_TCP;
  r.idiag_states = ~0u;
  // The peer's socket: its own address is the connection's remote end. Mapped IPv4 addresses
  // are looked up as IPv4, where the kernel keeps both kinds of socket.
  const address peer_address = plain(peer.address()), local_address = plain(local.address());
  if (peer_address.is_v4() != local_address.is_v4()) return std::nullopt;
  r.id.idiag_sport = htons(peer.port());
  r.id.idiag_dport = htons(local.port());
  r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (peer_address.is_v4()) {
    r.sdiag_family = AF_INET;
    const auto p = peer_address.to_v4().to_bytes(), l = local_address.to_v4().to_bytes();
    std::memcpy(r.id.idiag_src, p.data(), 4);
    std::memcpy(r.id.idiag_dst, l.data(), 4);
  } else {
    r.sdiag_family = AF_INET6;
    const auto p = peer_address.to_v6().to_bytes(), l = local_address.to_v6().to_bytes();
    std::memcpy(r.id.idiag_src, p.data(), 16);
    std::memcpy(r.id.idiag_dst, l.data(), 16);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message))
    return std::nullopt;
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(netlink_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      // An answer to an earlier question that timed out is skipped.
      if (h->nlmsg_seq != message.header.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // No such socket is an answer; anything else means this interface cannot tell.
        answered = e->error == -ENOENT;
        return std::nullopt;
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        answered = true;
        return static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
      }
    }
  }
}

std::optional<uid_t> PeerOwners::owner(const tcp::endpoint& local, const tcp::endpoint& peer) {
  bool answered = false;
  if (auto uid = from_netlink(local, peer, answered)) return uid;
  if (answered) return std::nullopt;
  return peer_owner_from_proc(local, peer);
}

}  // namespace localcloud
