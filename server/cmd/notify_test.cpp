/*
 * Plays the service manager by binding a datagram socket, then checks that the state arrives there
 * and that a missing variable counts as success.
 */
#include "cmd/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

namespace vorlane::cmd {
namespace {

TEST(Notify, SendsStateToTheManagerSocketAndIsSilentWithoutOne) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(notifyServiceManager("READY=1"));

  // The process id keeps runs in parallel from sharing a socket path.
  const std::string path = (std::filesystem::temp_directory_path() / ("notify-" + std::to_string(::getpid()))).string();
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  EXPECT_TRUE(notifyServiceManager("READY=1"));
  char buf[64] = {};
  // "READY=1" is 7 bytes and is sent without a terminator; the zeroed buffer supplies one.
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 7);
  EXPECT_STREQ(buf, "READY=1");
  ::unsetenv("NOTIFY_SOCKET");
  ::close(fd);
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace vorlane::cmd
