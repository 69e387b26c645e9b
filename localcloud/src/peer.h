#pragma once

#include <linux/netlink.h>
#include <sys/types.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "unique_fd.h"

namespace localcloud {

// A TCP socket of this machine as the kernel's tables describe it.
struct PeerSocket {
  uid_t uid = 0;
  unsigned state = 0;       // TCP_ESTABLISHED, ...
  std::uint64_t inode = 0;  // 0 once no process holds the socket
};

// The one user holding every socket found for a connection's other end, or nullopt: when none
// was found, when one is no longer held by a process (a closed socket, a TIME_WAIT remnant:
// these report uid 0 whoever made them), or when they disagree.
std::optional<uid_t> holder_of(const std::vector<PeerSocket>& found);

// Tells which local user holds the other end of a TCP connection on this machine, from the
// kernel's socket tables: the netlink socket-diagnostics interface, or /proc/net/tcp{,6} when
// that cannot be used.
class PeerOwners {
 public:
  PeerOwners();

  // The uid holding the socket whose own address is `peer` and whose other end is `local` (the
  // connection as this server sees it), whatever device that socket is bound to; nullopt when
  // no live socket of this machine has those addresses (a peer on another machine, one closed
  // already, or one the tables cannot tell), which the caller refuses.
  std::optional<uid_t> owner(const boost::asio::ip::tcp::endpoint& local,
                             const boost::asio::ip::tcp::endpoint& peer);

 private:
  enum class Answer { found, none, cannot_tell };
  // The socket with exactly these addresses, bound to `device` or to none (device 0: to none).
  Answer exact(const boost::asio::ip::tcp::endpoint& local,
               const boost::asio::ip::tcp::endpoint& peer, unsigned device,
               std::vector<PeerSocket>& found);
  // The same, naming each device of this machine in turn.
  Answer on_devices(const boost::asio::ip::tcp::endpoint& local,
                    const boost::asio::ip::tcp::endpoint& peer, std::vector<PeerSocket>& found);

  UniqueFd netlink_;
  std::uint32_t sequence_ = 0;
  bool netlink_finds_ = false;  // some look-up has found a socket
  alignas(nlmsghdr) std::array<char, 32768> buffer_{};
};

// The sockets /proc/net/tcp{,6} list with these addresses (what PeerOwners falls back to).
std::vector<PeerSocket> peer_sockets_from_proc(const boost::asio::ip::tcp::endpoint& local,
                                               const boost::asio::ip::tcp::endpoint& peer);

}  // namespace localcloud
