#include <gtest/gtest.h>

#include "app/errorlog.hpp"
#include "app/listen.hpp"
#include "app/routes.hpp"

namespace vorlane::app {
namespace {

TEST(HTTPLogKey, ClientAddressWhenTheLineNamesOneElseTheWholeLine) {
  const struct {
    std::string line, key;
  } cases[] = {
      {"tls handshake error from 203.0.113.5:41000: EOF", "203.0.113.5"},
      {"connection error from [2001:db8:1:2:3:4:5:6]:443: reset", "2001:db8:1:2::/64"},
      {"handler error from [::ffff:198.51.100.7]:5000: boom", "198.51.100.7"},
      {"tls handshake error from 203.0.113.5:41000", "203.0.113.5"},  // no ": " after it
      {"accept error: too many open files; retrying in 5ms", "accept error: too many open files; retrying in 5ms"},
      {"error from not-an-address: x", "not-an-address"},
  };
  for (const auto& c : cases) EXPECT_EQ(httpLogKey(c.line), c.key) << c.line;
}

TEST(TCPConnsPerAddr, EightPerSignallingConnectionButAtLeast64) {
  const std::pair<int64_t, int> cases[] = {{1, 64}, {4, 64}, {8, 64}, {9, 72}, {20, 160}, {0, 64}};
  for (auto [in, want] : cases) EXPECT_EQ(tcpConnsPerAddr(in), want) << in;
}

TEST(InfoPage, ExactTextWithAndWithoutServerPassword) {
  InfoFacts f{"My Server", false, 3, 64, 9987, 9988};
  EXPECT_EQ(infoPageText(f, "chat.example.org:9987", "ab12"),
            "My Server\n\nvorlane-server 0.2.0\nUsers online: 3/64\n"
            "Connect with the vorlane desktop client to chat.example.org:9987 (TCP 9987, UDP 9988).\n"
            "Certificate SHA-256: ab12\n");
  f.hasPassword = true;
  EXPECT_EQ(infoPageText(f, "h", "ab12"),
            "My Server\n\nvorlane-server 0.2.0\n"
            "Connect with the vorlane desktop client to h (TCP 9987, UDP 9988).\nCertificate SHA-256: ab12\n");
}

}  // namespace
}  // namespace vorlane::app
