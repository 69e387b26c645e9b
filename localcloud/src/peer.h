#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <optional>

namespace localcloud {

// Tells which local user owns the other end of a TCP connection on this machine, from the
// kernel's socket tables: the netlink socket-diagnostics interface, or /proc/net/tcp{,6} when
// that cannot be used.
class PeerOwners {
 public:
  PeerOwners();
  ~PeerOwners();
  PeerOwners(const PeerOwners&) = delete;
  PeerOwners& operator=(const PeerOwners&) = delete;

  // The uid owning the socket whose own address is `peer` and whose other end is `local` (the
  // connection as this server sees it); nullopt when no socket on this machine has those
  // addresses (a peer on another machine, or one already gone).
  std::optional<uid_t> owner(const boost::asio::ip::tcp::endpoint& local,
                             const boost::asio::ip::tcp::endpoint& peer);

 private:
  std::optional<uid_t> from_netlink(const boost::asio::ip::tcp::endpoint& local,
                                    const boost::asio::ip::tcp::endpoint& peer, bool& answered);
  int netlink_ = -1;
};

// The same from /proc/net/tcp{,6} alone (what PeerOwners falls back to).
std::optional<uid_t> peer_owner_from_proc(const boost::asio::ip::tcp::endpoint& local,
                                          const boost::asio::ip::tcp::endpoint& peer);

// True for 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool is_loopback(const boost::asio::ip::address& address);

}  // namespace localcloud
