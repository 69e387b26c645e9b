#include "peer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace localcloud {

namespace {
using boost::asio::ip::address;
using boost::asio::ip::tcp;
using Bytes16 = std::array<unsigned char, 16>;

// The 16 bytes of an address as IPv6, IPv4 ones mapped (::ffff:a.b.c.d).
Bytes16 as_v6(const address& a) {
  if (a.is_v6()) return a.to_v6().to_bytes();
  return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4()).to_bytes();
}

// An IPv4-mapped IPv6 address as the IPv4 address it maps.
address plain(const address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

// An address as the diagnostics interface writes it (4 bytes for IPv4), mapped to 16 bytes.
Bytes16 diag_address(unsigned char family, const __be32* words) {
  Bytes16 out{};
  if (family == AF_INET) {
    boost::asio::ip::address_v4::bytes_type v4;
    std::memcpy(v4.data(), words, 4);
    return as_v6(boost::asio::ip::address_v4(v4));
  }
  std::memcpy(out.data(), words, 16);
  return out;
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

// A socket a process still holds, in a state the client end of an accepted connection has.
bool held(const PeerSocket& s) {
  if (s.inode == 0) return false;
  switch (s.state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<uid_t> holder_of(const std::vector<PeerSocket>& found) {
  if (found.empty()) return std::nullopt;
  for (const auto& s : found)
    if (!held(s) || s.uid != found.front().uid) return std::nullopt;
  return found.front().uid;
}

std::vector<PeerSocket> peer_sockets_from_proc(const tcp::endpoint& local,
                                               const tcp::endpoint& peer) {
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
  std::vector<PeerSocket> found;
  for (const auto& t : tables) {
    std::ifstream in(t.file);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
      char own[64], other[64];
      unsigned state = 0;
      unsigned long uid = 0;
      unsigned long long inode = 0;
      if (std::sscanf(line.c_str(), "%*s %63s %63s %x %*s %*s %*s %lu %*s %llu", own, other, &state,
                      &uid, &inode) != 5)
        continue;
      if (t.own == own && t.other == other)
        found.push_back({static_cast<uid_t>(uid), state, static_cast<std::uint64_t>(inode)});
    }
  }
  return found;
}

PeerOwners::PeerOwners()
    : netlink_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
  if (netlink_) {
    // The kernel answers at once; this only keeps a lost answer from stopping the server.
    timeval wait{0, 200'000};
    ::setsockopt(netlink_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
}

PeerOwners::Answer PeerOwners::exact(const tcp::endpoint& local, const tcp::endpoint& peer,
                                     unsigned device, std::vector<PeerSocket>& found) {
  // Mapped IPv4 addresses are looked up as IPv4, where the kernel keeps both kinds of socket.
  const address peer_address = plain(peer.address()), local_address = plain(local.address());
  if (peer_address.is_v4() != local_address.is_v4()) return Answer::none;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = ++sequence_;
  inet_diag_req_v2& r = message.request;
  r.sdiag_family = peer_address.is_v4() ? AF_INET : AF_INET6;
  r.sdiag_protocol = IPPROTO_TCP;
  r.idiag_states = ~0u;
  // The peer's socket: its own address is the connection's remote end.
  r.id.idiag_sport = htons(peer.port());
  r.id.idiag_dport = htons(local.port());
  r.id.idiag_if = device;
  r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (peer_address.is_v4()) {
    const auto p = peer_address.to_v4().to_bytes(), l = local_address.to_v4().to_bytes();
    std::memcpy(r.id.idiag_src, p.data(), 4);
    std::memcpy(r.id.idiag_dst, l.data(), 4);
  } else {
    const auto p = peer_address.to_v6().to_bytes(), l = local_address.to_v6().to_bytes();
    std::memcpy(r.id.idiag_src, p.data(), 16);
    std::memcpy(r.id.idiag_dst, l.data(), 16);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink_.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message))
    return Answer::cannot_tell;
  const Bytes16 peer_bytes = as_v6(peer.address()), local_bytes = as_v6(local.address());
  for (;;) {
    const ssize_t n = ::recv(netlink_.get(), buffer_.data(), buffer_.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Answer::cannot_tell;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer_.data()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      // An answer to an earlier question that timed out is skipped.
      if (h->nlmsg_seq != message.header.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return e->error == -ENOENT ? Answer::none : Answer::cannot_tell;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->id.idiag_sport != htons(peer.port()) || m->id.idiag_dport != htons(local.port()) ||
          diag_address(m->idiag_family, m->id.idiag_src) != peer_bytes ||
          diag_address(m->idiag_family, m->id.idiag_dst) != local_bytes)
        return Answer::cannot_tell;
      found.push_back({m->idiag_uid, m->idiag_state, m->idiag_inode});
      return Answer::found;
    }
  }
}

PeerOwners::Answer PeerOwners::on_devices(const tcp::endpoint& local, const tcp::endpoint& peer,
                                          std::vector<PeerSocket>& found) {
  // A look-up naming a device finds the sockets bound to it and those bound to none. A device
  // made after the list was read is not asked about: its sockets are refused, never let in.
  struct FreeList {
    void operator()(struct if_nameindex* list) const { if_freenameindex(list); }
  };
  const std::unique_ptr<struct if_nameindex, FreeList> devices(if_nameindex());
  if (!devices) return Answer::cannot_tell;
  for (const struct if_nameindex* d = devices.get(); d->if_index != 0; ++d)
    if (const Answer a = exact(local, peer, d->if_index, found); a != Answer::none) return a;
  return Answer::none;
}

std::optional<uid_t> PeerOwners::owner(const tcp::endpoint& local, const tcp::endpoint& peer) {
  if (netlink_) {
    std::vector<PeerSocket> found;
    Answer answer = exact(local, peer, 0, found);
    // The look-up without a device misses a socket bound to one, which any user may do to its
    // own connected socket.
    if (answer == Answer::none) answer = on_devices(local, peer, found);
    // "No such socket" is an answer once the interface has found some socket: a kernel without
    // TCP diagnostics says the same of every socket. This server's own end of the connection
    // is one it must find.
    if (answer == Answer::found) netlink_finds_ = true;
    std::vector<PeerSocket> own;
    if (answer == Answer::none && !netlink_finds_)
      netlink_finds_ = exact(peer, local, 0, own) == Answer::found;
    if (answer == Answer::none && !netlink_finds_) answer = Answer::cannot_tell;
    if (answer != Answer::cannot_tell) return holder_of(found);
  }
  return holder_of(peer_sockets_from_proc(local, peer));
}

}  // namespace localcloud
