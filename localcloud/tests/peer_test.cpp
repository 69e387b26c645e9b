#include "peer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// A connection on loopback, as the server sees it: its own end and the client's.
struct Connection {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  tcp::socket client{io}, served{io};
  explicit Connection(const char* address) {
    const tcp::endpoint at(asio::ip::make_address(address), 0);
    acceptor.open(at.protocol());
    acceptor.bind(at);
    acceptor.listen();
    client.connect(acceptor.local_endpoint());
    acceptor.accept(served);
  }
};

TEST(PeerOwners, TheOtherEndOfALoopbackConnectionIsThisUser) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    Connection c(address);
    const auto local = c.served.local_endpoint(), peer = c.served.remote_endpoint();
    localcloud::PeerOwners owners;
    EXPECT_EQ(owners.owner(local, peer), ::geteuid()) << address;
    EXPECT_EQ(localcloud::peer_owner_from_proc(local, peer), ::geteuid()) << address;
    // No socket has these addresses.
    const tcp::endpoint nobody(peer.address(), static_cast<unsigned short>(peer.port() ^ 1));
    EXPECT_EQ(owners.owner(local, nobody), std::nullopt) << address;
    EXPECT_EQ(localcloud::peer_owner_from_proc(local, nobody), std::nullopt) << address;
  }
}

TEST(PeerOwners, LoopbackIncludesMappedAddresses) {
  EXPECT_TRUE(localcloud::is_loopback(asio::ip::make_address("127.0.0.9")));
  EXPECT_TRUE(localcloud::is_loopback(asio::ip::make_address("::1")));
  EXPECT_TRUE(localcloud::is_loopback(asio::ip::make_address("::ffff:127.0.0.1")));
  EXPECT_FALSE(localcloud::is_loopback(asio::ip::make_address("192.168.1.2")));
}
}  // namespace
