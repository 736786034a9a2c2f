/*
 * Exercises the socket wrappers over real sockets, in a temporary directory or the abstract
 * namespace, and checks Base64 coding as well. Connections complete in the listener's backlog, so
 * one thread can dial first and accept afterwards. Threads appear where a blocked call must be
 * ended from outside.
 */
#include "internal/util/unix_conn.h"

#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/util/base64.h"
#include "test/support/temp_dir.h"

namespace corvalod::util {
namespace {

using namespace std::chrono_literals;

TEST(UnixConn, ReadEndsWithTheDeadlineOrTheContext) {
  testsupport::TempDir dir;
  auto l = UnixListener::Listen(dir.Sub("s.sock"));
  ASSERT_TRUE(l) << l.error().Message();
  auto conn = UnixConn::Dial(Background(), l->Path(), Clock::now() + 1s);
  ASSERT_TRUE(conn) << conn.error().Message();
  auto peer = l->Accept();
  ASSERT_TRUE(peer);

  char c;
  conn->SetDeadline(Clock::now() + 20ms);
  auto timed = conn->Read(&c, 1);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().Message(), "read unix " + l->Path() + ": i/o timeout");
  EXPECT_TRUE(errord::IsDeadlineExceeded(timed.error()));

  // A cancel from another thread wakes a read that has no deadline.
  conn->SetDeadline(std::nullopt);
  auto [ctx, cancel] = WithCancel(Background());
  conn->SetContext(ctx);
  // The cancel may land before or during the read; both orders must end in the same error.
  std::thread canceller([cancel = cancel] { cancel(); });
  auto canceled = conn->Read(&c, 1);
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(errord::IsCanceled(canceled.error())) << canceled.error().Message();

  // Data and end of stream still come through on a fresh context.
  conn->SetContext(Background());
  // An Error converts to true when it is set, so ASSERT_FALSE means the write succeeded.
  ASSERT_FALSE(peer->WriteAll("ab"));
  peer->Close();
  char buf[3];
  // Two of the three bytes arrive before the end of stream, hence the unexpected kind and not
  // plain EOF.
  EXPECT_EQ(conn->ReadFull(buf, 3).Message(), "unexpected EOF");
}

TEST(UnixConn, DialAndAcceptFailures) {
  testsupport::TempDir dir;
  auto missing = UnixConn::Dial(Background(), dir.Sub("none.sock"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "dial unix " + dir.Sub("none.sock") + ": connect: no such file or directory");
  auto [done, cancel] = WithCancel(Background());
  cancel();
  // The path is missing too, so a canceled error shows that the Context is looked at before
  // connect.
  EXPECT_TRUE(errord::IsCanceled(UnixConn::Dial(done, dir.Sub("none.sock")).error()));

  auto l = UnixListener::Listen(dir.Sub("s.sock"));
  ASSERT_TRUE(l);
  // Shutdown may run before Accept starts; the eventfd stays readable, so the test does not depend
  // on timing.
  std::thread stopper([&] { l->Shutdown(); });
  auto accepted = l->Accept();
  stopper.join();
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(errord::Is(accepted.error(), ErrEOF));
}

// Abstract names count every byte of their length: "\0x" and "\0x\0" are two sockets.
TEST(UnixConn, AbstractNamesAreExact) {
  testsupport::TempDir dir;
  const std::string name = std::string(1, '\0') + dir.Sub("abstract");
  auto l = UnixListener::Listen(name + std::string(1, '\0'));
  ASSERT_TRUE(l) << l.error().Message();
  // One trailing NUL short of the bound name, so nothing listens there.
  EXPECT_FALSE(UnixConn::Dial(Background(), name));
  auto conn = UnixConn::Dial(Background(), name + std::string(1, '\0'));
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_TRUE(l->Accept());
}

TEST(Base64, RoundTripAndStrictness) {
  for (std::string s : {std::string(""), std::string("f"), std::string("fo"), std::string("foo"),
                        std::string("\x00\xff\x10", 3)}) {
    auto back = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
  // Two bytes are 16 bits, which fill three 6-bit characters with one "=" as padding.
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(*Base64Decode("Zm\r\n8="), "fo");
  // The three characters are valid; the offset points just past them, where the padding is
  // missing.
  EXPECT_EQ(Base64Decode("Zm8").error().Message(), "illegal base64 data at input byte 3");
  EXPECT_EQ(Base64Decode("Z!8=").error().Message(), "illegal base64 data at input byte 1");
}

}  // namespace
}  // namespace corvalod::util
