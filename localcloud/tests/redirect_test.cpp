/*
 * Tests redirect targets through Auth::redirect_allowed, given one custom-scheme site and the
 * server's own address, and the host and port parsing beneath it through parse_browser_origin.
 * Allowed targets are loopback pages over plain http with a written port other than the server's,
 * and the configured site; every other spelling listed must be refused.
 */
#include <gtest/gtest.h>

#include "auth.h"
#include "browser_url.h"

using localcloud::Auth;
using localcloud::parse_browser_origin;

namespace {
const std::vector<std::string> kSites{"tavrel://app"};
const std::string kOwn = "http://127.0.0.1:56000";

bool allowed(const std::string& url, const std::string& own = kOwn) {
  return Auth::redirect_allowed(url, kSites, own);
}

// A leading zero in the port is still decimal, unlike 0177 in a host, and 127.1 puts its last part
// in the low bytes; ipv4 holds the first octet in its highest byte.
TEST(BrowserOrigin, PortsAreNumbersAndHostsEveryIPv4Spelling) {
  const auto o = parse_browser_origin("http://127.1:056000/x?y#z");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->port, 56000);
  EXPECT_EQ(o->ipv4, 0x7f000001u);
  // A single 32-bit number, hex or octal parts, a trailing dot, and a last part covering two bytes
  // must all give the same address.
  for (const char* same : {"http://2130706433:1", "http://0x7f.0.0.1:1", "http://0177.0.0.1:1",
                           "http://127.0.0.1.:1", "http://127.0x0.1:1"}) {
    const auto s = parse_browser_origin(same);
    ASSERT_TRUE(s) << same;
    EXPECT_EQ(s->kind, localcloud::BrowserOrigin::HostKind::Ipv4) << same;
    EXPECT_EQ(s->ipv4, 0x7f000001u) << same;
  }
  // The browser refuses these addresses outright.
  for (const char* bad :
       {"http://localhost:65536", "http://localhost:99999999999999999999", "http://256.0.0.1:1",
        "http://1.2.3.4.5:1", "http://0x7g.1:1", "http://[::1:1", "http://localhost:1a"})
    EXPECT_FALSE(parse_browser_origin(bad)) << bad;
  // Default ports are the scheme's own; an empty port is no port.
  EXPECT_EQ(parse_browser_origin("http://localhost")->port, 80);
  EXPECT_EQ(parse_browser_origin("https://localhost:")->port, 443);
  EXPECT_FALSE(parse_browser_origin("https://localhost:")->port_written);
  EXPECT_EQ(parse_browser_origin("http://[::ffff:127.0.0.1]:5")->loopback(), true);
}

TEST(Redirect, TheServersOwnAddressInAnySpellingIsRefused) {
  for (const char* own :
       {"http://localhost:056000", "http://localhost:56000",
        "http://LOCALHOST:56000/auth/v1/authorize", "http://127.0.0.1:56000", "http://127.1:56000",
        "http://2130706433:56000", "http://127.0.0.2:56000", "http://[::1]:56000",
        "http://[0:0:0:0:0:0:0:1]:56000", "http://[::ffff:127.0.0.1]:56000", "http://0.0.0.0:56000",
        "http://localhost.:56000", "http://a.localhost:56000"})
    EXPECT_FALSE(allowed(own)) << own;
  // A server listening on every address is reached at its port under any name.
  EXPECT_FALSE(allowed("http://localhost:5173", "http://0.0.0.0:5173"));
  EXPECT_FALSE(allowed("http://192.168.1.5:5173", "http://[::]:5173"));
}

TEST(Redirect, PortsZeroAndPastTheRangeAreRefused) {
  for (const char* bad : {"http://localhost:0", "http://localhost:00", "http://localhost:65536",
                          "http://localhost:4294967352", "http://127.0.0.1:0"})
    EXPECT_FALSE(allowed(bad)) << bad;
}

// Any path or query may follow the port, 65535 is accepted as the top of the range, and the custom
// site may take a path.
TEST(Redirect, ThisMachinesDevelopmentPagesAreAllowed) {
  for (const char* ok : {"http://localhost:5173", "http://127.0.0.1:5173/", "http://[::1]:5173/cb",
                         "http://localhost:05173", "http://127.0.0.1:45678?x=1", "tavrel://app",
                         "tavrel://app/callback", "http://localhost:65535"})
    EXPECT_TRUE(allowed(ok)) << ok;
}

// Refused besides foreign hosts: no port, https to loopback, user info, encoded or tab-split
// hosts, backslashes or missing slashes, surrounding spaces, other schemes, an IPv6 zone, and the
// custom site in another case or with a port.
TEST(Redirect, EverythingElseIsRefused) {
  for (const char* bad : {"https://evil.example/cb",
                          "http://localhost",
                          "http://127.0.0.1",
                          "https://localhost:5173",
                          "http://localhost.evil.example:5173",
                          "http://evil.example:5173",
                          "http://user@localhost:1",
                          "http://evil.example@localhost:1",
                          "http://%6cocalhost:5173",
                          "http:\\\\localhost:5173",
                          "http:localhost:5173",
                          "http:/localhost:5173",
                          "http://local\thost:5173",
                          " http://localhost:5173",
                          "http://localhost:5173 ",
                          "javascript://localhost:5173",
                          "tavrel://App",
                          "tavrel://app:1",
                          "TAVREL://evil",
                          "",
                          "localhost:5173",
                          "http://[::1%25lo]:5173",
                          "http://a.localhost:5173"})
    EXPECT_FALSE(allowed(bad)) << bad;
}
}  // namespace
