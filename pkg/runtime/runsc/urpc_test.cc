// The control-socket client against an in-process peer on a socket pair.
#include "pkg/runtime/runsc/urpc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "internal/util/context.h"
#include "pkg/runtime/runsc/client.h"

namespace corvalod::runtime::runsc {
namespace {

using namespace std::chrono_literals;

// Counts the descriptors of the whole process, so a test can compare the number before and after a
// call to see whether one was left open.
int OpenUrpcFdCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

// The peer's end: reads whole requests with their descriptors and writes replies.
struct Peer {
  util::UniqueFd fd;

  // One request: its JSON text, the descriptors that came with it, whether a control message came.
  struct Request {
    std::string json;
    std::vector<util::UniqueFd> fds;
    bool had_control = false;
  };
  // Returns once the scanner sees the closing brace, so a following request stays in the socket.
  // On end of stream or an error it returns what it has so far, possibly an empty text.
  Request Read() {
    Request req;
    jsonDocumentScanner scanner;
    while (true) {
      char buf[1];
      // Room for 200 descriptors, above the client's limit of 128, so that a request with too many
      // would show up here and not be cut off.
      alignas(cmsghdr) char control[CMSG_SPACE(200 * sizeof(int))];
      iovec iov = {buf, 1};
      msghdr msg = {};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      ssize_t n = recvmsg(fd.Get(), &msg, MSG_CMSG_CLOEXEC);
      if (n <= 0) return req;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        req.had_control = true;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int f;
          std::memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
          req.fds.emplace_back(f);
        }
      }
      req.json.push_back(buf[0]);
      if (scanner.Feed(buf[0]) != jsonDocumentScanner::State::kMore) return req;
    }
  }
  // The descriptors are only borrowed: the kernel gives the receiver its own duplicates, and the
  // caller still has to close these.
  void Reply(const std::string& text, const std::vector<int>& fds = {}) {
    iovec iov = {const_cast<char*>(text.data()), text.size()};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control;
    if (!fds.empty()) {
      control.assign(CMSG_SPACE(fds.size() * sizeof(int)), 0);
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
      std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
    }
    // The whole text must go out in one send, so that the descriptors arrive with its first byte,
    // where the client looks for them.
    ASSERT_EQ(sendmsg(fd.Get(), &msg, MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
};

struct Pair {
  std::unique_ptr<rpcClient> client;
  Peer peer;
};

Pair MakePair(rpcClient::SendFunc send = nullptr) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return Pair{std::make_unique<rpcClient>(util::UniqueFd(sv[0]), std::move(send)),
              Peer{util::UniqueFd(sv[1])}};
}

FilePtr DevNullFile() {
  return std::make_shared<File>(File{util::UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC)), "null"});
}

// A passed descriptor gets a new number on the receiving side, so the tests recognise the open
// file by its inode instead.
ino_t Inode(int fd) {
  struct stat st;
  fstat(fd, &st);
  return st.st_ino;
}

// Runs without descriptors and with three, as the request must carry no control message at all
// when there is nothing to pass.
TEST(RpcClient, SendsOneCompactRequestWithItsDescriptorsInOrder) {
  for (int count : {0, 3}) {
    SCOPED_TRACE(count);
    auto p = MakePair();
    filePayloadRecord payload;
    std::vector<util::Pipe> pipes;
    for (int i = 0; i < count; ++i) {
      // Each pipe has an inode of its own, which lets the peer check the order of the descriptors.
      // The read end moves into the payload and the write end stays here.
      pipes.push_back(*util::MakePipe());
      payload.Files.push_back(std::make_shared<File>(File{std::move(pipes.back().read), "p"}));
    }
    std::thread peer([&] {
      auto req = p.peer.Read();
      // The exact text also fixes the member order: a plain nlohmann::json would sort "arg" before
      // "method".
      EXPECT_EQ(req.json, R"({"method":"m.X","arg":{"a":1}})");
      EXPECT_EQ(req.had_control, count > 0);
      ASSERT_EQ(req.fds.size(), static_cast<size_t>(count));
      for (int i = 0; i < count; ++i) {
        EXPECT_EQ(Inode(req.fds[i].Get()), Inode(payload.Files[i]->fd.Get()));
      }
      p.peer.Reply(R"({"success":true,"err":"","result":42})");
    });
    uint64_t got = 0;
    callResultSink sink{.Decode = [&](const nlohmann::json& v) {
      got = v.get<uint64_t>();
      return errord::Error();
    }};
    auto err = p.client->Call("m.X", callArg{.Arg = {{"a", 1}}, .Payload = &payload}, &sink);
    peer.join();
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(got, 42u);
    // The caller's descriptors stay the caller's.
    for (auto& f : payload.Files) EXPECT_GE(fcntl(f->fd.Get(), F_GETFD), 0);
  }
}

TEST(RpcClient, RefusesTooManyDescriptorsBeforeSending) {
  auto p = MakePair();
  filePayloadRecord payload;
  auto f = DevNullFile();
  // The same file 129 times: the limit counts entries, not distinct descriptors.
  for (int i = 0; i < maxFiles + 1; ++i) payload.Files.push_back(f);
  auto err = p.client->Call("m", callArg{.Payload = &payload}, nullptr);
  EXPECT_EQ(err.Message(), "too many file descriptors: 129 > 128");
  char c;
  // EAGAIN shows that the connection is still open and that not one byte of the refused request
  // was sent; a closed one would give 0.
  EXPECT_EQ(recv(p.peer.fd.Get(), &c, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
}

// The first half cuts each send to 5 bytes, the second lets one part through and then reports 0
// bytes written.
TEST(RpcClient, SendsTheRestOfAShortWriteAndFailsOnAnEmptyOne) {
  {
    int calls = 0;
    auto p = MakePair([&](int fd, const msghdr* msg, int flags) {
      ++calls;
      msghdr m = *msg;
      // The copied header keeps the control data it was given and only the text is shortened. The
      // request below has 33 bytes, so it takes seven sends.
      iovec iov = {msg->msg_iov[0].iov_base, std::min<size_t>(msg->msg_iov[0].iov_len, 5)};
      m.msg_iov = &iov;
      return sendmsg(fd, &m, flags);
    });
    filePayloadRecord payload;
    payload.Files = {DevNullFile()};
    std::thread peer([&] {
      auto req = p.peer.Read();
      EXPECT_EQ(req.json, R"({"method":"m","arg":"0123456789"})");
      // Exactly one: control data repeated with each of the seven parts would bring seven
      // descriptors.
      EXPECT_EQ(req.fds.size(), 1u);
      p.peer.Reply(R"({"success":true})");
    });
    auto err = p.client->Call("m", callArg{.Arg = "0123456789", .Payload = &payload}, nullptr);
    peer.join();
    EXPECT_FALSE(err) << err.Message();
    EXPECT_GT(calls, 5);
  }
  {
    bool first = true;
    auto p = MakePair([&](int fd, const msghdr* msg, int flags) -> ssize_t {
      // The request {"method":"m","arg":null} has 25 bytes, of which 4 went out with the first
      // send. No peer thread is needed, because the call fails before it waits for a reply.
      if (!first) return 0;
      first = false;
      msghdr m = *msg;
      iovec iov = {msg->msg_iov[0].iov_base, 4};
      m.msg_iov = &iov;
      return sendmsg(fd, &m, flags);
    });
    auto err = p.client->Call("m", callArg{.Arg = nullptr}, nullptr);
    EXPECT_EQ(err.Message(), "short urpc write: wrote 4 of 25 bytes");
  }
}

TEST(RpcClient, RepliesFailuresAndEndOfStream) {
  auto p = MakePair();
  std::thread peer([&] {
    p.peer.Read();
    // Two replies in one write: the first call must not read into the second.
    p.peer.Reply(R"({"success":false,"err":"sandbox said \"no\" {"} {"success":true,"result":7})");
    // The second request's reply is already waiting in the client's socket, so the peer only reads
    // here. It then reads the third request and closes its end without an answer.
    p.peer.Read();
    p.peer.Read();
    p.peer.fd.Reset();
  });
  auto err = p.client->Call("a", callArg{}, nullptr);
  // The escaped quotes and the lone brace inside the string must not move the end of the document
  // the scanner finds.
  EXPECT_EQ(err.Message(), R"(sandbox said "no" {)");
  EXPECT_TRUE(IsRemoteError(err));
  int got = 0;
  callResultSink sink{.Decode = [&](const nlohmann::json& v) {
    got = v.get<int>();
    return errord::Error();
  }};
  err = p.client->Call("b", callArg{}, &sink);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(got, 7);
  err = p.client->Call("containerManager.StartRoot", callArg{.Arg = "x"}, nullptr);
  peer.join();
  // Closed before the first byte of a reply, the stream gives the plain EOF with the method's name
  // in front, and this is no remote error.
  EXPECT_EQ(err.Message(), R"(urpc method "containerManager.StartRoot" failed: EOF)");
  EXPECT_FALSE(IsRemoteError(err));
}

TEST(RpcClient, ReceivedDescriptorsGoToTheResultOrAreClosed) {
  auto p = MakePair();
  auto a = DevNullFile();
  auto b = DevNullFile();
  // Taken after the socket pair and both files are open, so only descriptors received by the calls
  // can change the count.
  const int before = OpenUrpcFdCount();
  std::thread peer([&] {
    for (int i = 0; i < 3; ++i) {
      p.peer.Read();
      if (i < 2) {
        p.peer.Reply(R"({"success":true})", {a->fd.Get(), b->fd.Get()});
      } else {
        // The third reply passes a descriptor together with a result that the decoder below
        // refuses.
        p.peer.Reply(R"({"success":true,"result":"not a number"})", {a->fd.Get()});
      }
    }
  });
  // A result without descriptors: both closed.
  EXPECT_FALSE(p.client->Call("m", callArg{}, nullptr));
  EXPECT_EQ(OpenUrpcFdCount(), before);
  // A result that takes them.
  filePayloadRecord taken;
  callResultSink sink{.Payload = &taken};
  EXPECT_FALSE(p.client->Call("m", callArg{}, &sink));
  ASSERT_EQ(taken.Files.size(), 2u);
  EXPECT_EQ(taken.Files[0]->name, "runsc-urpc-fd");
  EXPECT_EQ(Inode(taken.Files[1]->fd.Get()), Inode(b->fd.Get()));
  // Closes the two taken descriptors, so that the last count can be compared with the first.
  taken.Files.clear();
  // A result that fails to decode: closed too.
  callResultSink number{.Decode = [](const nlohmann::json& v) {
    return v.is_number() ? errord::Error() : errord::Error::New("not a number");
  }};
  auto err = p.client->Call("w", callArg{}, &number);
  peer.join();
  EXPECT_EQ(err.Message(), R"(urpc method "w" failed: not a number)");
  EXPECT_EQ(OpenUrpcFdCount(), before);
}

TEST(RpcClient, InterruptFreesABlockedCall) {
  auto p = MakePair();
  std::thread peer([&] { p.peer.Read(); });  // never replies
  std::thread interrupter([&] {
    // Waits until the peer has read the whole request, so the interrupt cannot hit the send.
    // Whether the client already blocks in its receive does not matter: after the shutdown that
    // receive reports end of stream either way.
    peer.join();
    EXPECT_FALSE(p.client->Interrupt());
  });
  auto err = p.client->Call("containerManager.Wait", callArg{.Arg = "id"}, nullptr);
  interrupter.join();
  EXPECT_EQ(err.Message(), R"(urpc method "containerManager.Wait" failed: EOF)");
  // Close may be repeated, and an Interrupt after it finds no descriptor and succeeds.
  EXPECT_FALSE(p.client->Close());
  EXPECT_FALSE(p.client->Close());
  EXPECT_FALSE(p.client->Interrupt());
}

TEST(CallContext, ACancelledContextInterruptsTheCall) {
  auto p = MakePair();
  auto [ctx, cancel] = util::WithCancel(util::Background());
  std::thread peer([&, cancel = cancel] {
    p.peer.Read();
    // Cancels only once the request has arrived, so the call is under way and waiting for a reply
    // that never comes.
    cancel();
  });
  auto err = callContext(ctx, *p.client, "containerManager.Wait", callArg{.Arg = "id"}, nullptr);
  peer.join();
  EXPECT_TRUE(errord::IsCanceled(err)) << err.Message();

  // A fresh pair, so that this half does not depend on the state the cancelled call left its
  // connection in. The peer reads and stays silent, which leaves the 20ms limit to end the call.
  auto q = MakePair();
  std::thread silent([&] { q.peer.Read(); });
  err = callContextWithTimeout(util::Background(), *q.client, "containerManager.StartRoot", 20ms,
                               callArg{.Arg = "id"}, nullptr);
  silent.join();
  EXPECT_EQ(err.Message(), R"(urpc method "containerManager.StartRoot" timed out after 20ms)");
}

TEST(ConnectRPC, DialsPathAndAbstractSockets) {
  const std::string dir = testing::TempDir();
  // The abstract name is built with an explicit length of 11, as a C string would stop at its
  // leading NUL. Its trailing NUL checks that the full length is used: a client that dropped it
  // would look for another name. The process ID keeps runs at the same time apart.
  for (std::string name : {dir + "/urpc-" + std::to_string(getpid()) + ".sock",
                           std::string("\0urpc-test-", 11) + std::to_string(getpid()) +
                               std::string(1, '\0')}) {
    util::UniqueFd l(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    const bool abstract = name[0] == '\0';
    // Must follow the same rule as connectRPC, because an abstract name is matched over its full
    // length.
    socklen_t len = offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1);
    // A socket file left by an earlier run would make bind fail; an abstract name leaves no file.
    if (!abstract) unlink(name.c_str());
    ASSERT_EQ(bind(l.Get(), reinterpret_cast<sockaddr*>(&addr), len), 0) << strerror(errno);
    ASSERT_EQ(listen(l.Get(), 1), 0);
    // Connects without an accept, since the listening socket's queue takes the connection.
    auto conn = connectRPC(name);
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_FALSE((*conn)->Close());
    if (!abstract) unlink(name.c_str());
  }
  auto missing = connectRPC(dir + "/no-such.sock");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errord::IsErrno(missing.error(), ENOENT)) << missing.error().Message();
  // Unchanged: the system's error alone, which the client's caller puts in its context.
  EXPECT_EQ(missing.error().Message(), errord::Error::FromErrno(ENOENT).Message());
  // More than sun_path can hold, so it is refused before any connect.
  auto tooLong = connectRPC(dir + "/" + std::string(200, 'x'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Message(), errord::Error::FromErrno(EINVAL).Message());
}

}  // namespace
}  // namespace corvalod::runtime::runsc
