// What a Kata shim answers on its ttrpc connection, read by the client: frames of any stream and
// type, the response of the call's stream, its status and payload. Three calls run one after
// another on the same stream of bytes (streams 1, 3 and 5) until the connection breaks.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/runtime/kata/ttrpc.h"
#include "pkg/runtime/kata/ttrpc.pb.h"
#include "test/fuzz/fuzz_check.h"

using namespace corvalod;
using namespace corvalod::runtime::kata;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int sv[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
  FUZZ_CHECK(::send(sv[1], data, size, 0) == static_cast<ssize_t>(size));
  ::shutdown(sv[1], SHUT_WR);
  {
    ttrpcClient client{util::UnixConn(util::UniqueFd(::dup(sv[0])))};
    ttrpc::KeyValue req;
    req.set_key("id");
    req.set_value("sandbox");
    bool closed = false;
    for (int call = 0; call < 3; ++call) {
      ttrpc::Status resp;
      errord::Error err = client.Call(util::Background(), "containerd.task.v2.Task", "Wait", req, &resp);
      // Once the connection broke, every later call says so.
      if (closed) FUZZ_CHECK(errord::Is(err, ErrTTRPCClosed));
      if (errord::Is(err, ErrTTRPCClosed)) closed = true;
    }
    // Never more read than was sent: what is left is the end of the input.
    std::string rest;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(sv[0], buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      rest.append(buf, static_cast<size_t>(n));
    }
    FUZZ_CHECK(rest.size() <= size);
    FUZZ_CHECK(rest.empty() || std::memcmp(rest.data(), data + (size - rest.size()), rest.size()) == 0);
  }
  ::close(sv[0]);
  ::close(sv[1]);
  return 0;
}
