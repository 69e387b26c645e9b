/*
 * Checks the peer-owner look-up on real loopback connections over IPv4 and IPv6, comparing
 * PeerOwners::owner with the /proc path (peer_sockets_from_proc fed to holder_of), then checks
 * holder_of alone against a table of socket lists. Each Connection is seen from the server's side,
 * so local and peer are the endpoints the look-ups receive.
 */
#include "peer.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstring>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using localcloud::PeerSocket;

namespace {
// A connection on loopback, as the server sees it: its own end and the client's.
struct Connection {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  tcp::socket client{io}, served{io};
  tcp::endpoint local, peer;
  explicit Connection(const char* address) {
    // Port 0 lets the kernel pick a free port.
    const tcp::endpoint at(asio::ip::make_address(address), 0);
    acceptor.open(at.protocol());
    acceptor.bind(at);
    acceptor.listen();
    // The blocking connect completes against the listen backlog, so accept can follow on the same
    // thread.
    client.connect(acceptor.local_endpoint());
    acceptor.accept(served);
    local = served.local_endpoint();
    peer = served.remote_endpoint();
  }
};

std::optional<uid_t> from_proc(const Connection& c) {
  return localcloud::holder_of(localcloud::peer_sockets_from_proc(c.local, c.peer));
}

TEST(PeerOwners, TheOtherEndOfALoopbackConnectionIsThisUser) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    Connection c(address);
    localcloud::PeerOwners owners;
    // Both ends belong to this process, so the expected owner is its effective uid.
    EXPECT_EQ(owners.owner(c.local, c.peer), ::geteuid()) << address;
    EXPECT_EQ(from_proc(c), ::geteuid()) << address;
    // No socket has these addresses.
    const tcp::endpoint nobody(c.peer.address(), static_cast<unsigned short>(c.peer.port() ^ 1));
    EXPECT_EQ(owners.owner(c.local, nobody), std::nullopt) << address;
    EXPECT_TRUE(localcloud::peer_sockets_from_proc(c.local, nobody).empty()) << address;
  }
}

TEST(PeerOwners, ASocketBoundToADeviceAfterConnectingIsStillFound) {
  // Any user may bind its own connected socket to a device, which hides it from the exact
  // look-up.
  for (const char* address : {"127.0.0.1", "::1"}) {
    Connection c(address);
    // sizeof device counts the terminating NUL.
    const char device[] = "lo";
    ASSERT_EQ(
        ::setsockopt(c.client.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, device, sizeof device),
        0)
        << std::strerror(errno);
    localcloud::PeerOwners owners;
    EXPECT_EQ(owners.owner(c.local, c.peer), ::geteuid()) << address;
    EXPECT_EQ(from_proc(c), ::geteuid()) << address;
  }
}

TEST(PeerOwners, AClosedPeerHasNoOwner) {
  // Once its process closed it, the socket lingers (FIN_WAIT, then a TIME_WAIT remnant that
  // reports uid 0 whoever made it): nobody holds it, whatever uid it shows.
  for (const char* address : {"127.0.0.1", "::1"}) {
    Connection c(address);
    // Only the client end closes; the served end stays open while both look-ups run.
    c.client.close();
    localcloud::PeerOwners owners;
    EXPECT_EQ(owners.owner(c.local, c.peer), std::nullopt) << address;
    EXPECT_EQ(from_proc(c), std::nullopt) << address;
  }
}

TEST(PeerOwners, OnlyOneLiveHolderCounts) {
  // In this table an owner comes only from a single entry in TCP_ESTABLISHED or TCP_CLOSE_WAIT
  // whose third value is non-zero; a zero third value, another state, a second entry or an empty
  // list each give nullopt.
  const PeerSocket live{1000, TCP_ESTABLISHED, 42};
  const struct {
    const char* what;
    std::vector<PeerSocket> found;
    std::optional<uid_t> holder;
  } cases[] = {
      {"nothing found", {}, std::nullopt},
      {"one live socket", {live}, 1000},
      {"closed by its peer first", {{1000, TCP_CLOSE_WAIT, 42}}, 1000},
      {"a TIME_WAIT remnant", {{0, TCP_TIME_WAIT, 0}}, std::nullopt},
      {"a remnant reporting the state it closed in", {{0, TCP_FIN_WAIT2, 0}}, std::nullopt},
      {"a socket no process holds", {{1000, TCP_FIN_WAIT1, 0}}, std::nullopt},
      {"a socket still connecting", {{1000, TCP_SYN_SENT, 42}}, std::nullopt},
      {"two holders", {live, {1001, TCP_ESTABLISHED, 43}}, std::nullopt},
      {"a live socket beside a remnant", {live, {0, TCP_TIME_WAIT, 0}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(localcloud::holder_of(c.found), c.holder) << c.what;
}
}  // namespace
