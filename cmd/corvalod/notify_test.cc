/*
 * Runs ServiceNotifier against real datagram sockets, once by path and once by abstract name, and
 * then without a usable socket. Listen must bind before Notify is called, as a datagram to an
 * unbound name fails.
 */
#include "cmd/corvalod/notify.h"

#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/util/unique_fd.h"
#include "test/support/temp_dir.h"

namespace corvalod::cmd {
namespace {

// A datagram socket bound at `name` (a path, or "@" and an abstract name) that the test reads.
util::UniqueFd Listen(const std::string& name) {
  // Non-blocking, so that a datagram that never came makes Received return "" instead of hanging
  // the test.
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (name[0] == '@') addr.sun_path[0] = '\0';
  // The length is computed as in Notify; for an abstract name a different length would be a
  // different address.
  const socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name.size());
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<struct sockaddr*>(&addr), len), 0) << strerror(errno);
  return fd;
}

std::string Received(const util::UniqueFd& fd) {
  char buf[256];
  const ssize_t n = ::recv(fd.Get(), buf, sizeof(buf), 0);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

TEST(ServiceNotifierTest, TakesTheSocketOutOfTheEnvironmentAndNotifies) {
  testsupport::TempDir dir;
  const std::string path = dir.Sub("notify.sock");
  // Abstract names are not tied to a folder, so the process id keeps parallel runs apart.
  const std::string abstract = "@corvalod-notify-test-" + std::to_string(getpid());
  for (const std::string& name : {path, abstract}) {
    SCOPED_TRACE(name);
    auto listener = Listen(name);
    ASSERT_EQ(setenv("NOTIFY_SOCKET", name.c_str(), 1), 0);
    const ServiceNotifier notifier = ServiceNotifier::TakeFromEnvironment();
    EXPECT_EQ(getenv("NOTIFY_SOCKET"), nullptr) << "children would inherit it";
    EXPECT_TRUE(notifier.Enabled());
    // An Error converts to true on failure, so false means the datagram was sent.
    EXPECT_FALSE(notifier.Notify("READY=1"));
    EXPECT_EQ(Received(listener), "READY=1");
  }
}

TEST(ServiceNotifierTest, WithoutASocketNothingIsSent) {
  unsetenv("NOTIFY_SOCKET");
  const ServiceNotifier none = ServiceNotifier::TakeFromEnvironment();
  EXPECT_FALSE(none.Enabled());
  EXPECT_FALSE(none.Notify("READY=1"));

  // A relative name is refused before any socket is opened.
  auto relative = ServiceNotifier("notify.sock").Notify("READY=1");
  EXPECT_THAT(relative.Message(), ::testing::HasSubstr("not an absolute path or an abstract name"));
  testsupport::TempDir dir;
  // Nothing is bound at this path, so the send itself fails and the message must name the socket.
  auto gone = ServiceNotifier(dir.Sub("nobody.sock")).Notify("READY=1");
  EXPECT_THAT(gone.Message(), ::testing::HasSubstr("nobody.sock"));
}

}  // namespace
}  // namespace corvalod::cmd
