// The reply a gVisor sandbox writes on its control socket, read by the urpc client: the first
// byte with the descriptors that come with it, then the JSON document byte by byte.
//
// Input: one byte whose low two bits give how many descriptors travel with the reply's first
// byte, then the reply stream. Nothing past the reply's document is read, and every descriptor
// that came is either handed over or closed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/runtime/runsc/urpc.h"
#include "test/fuzz/fuzz_check.h"

using namespace corvalod;
using namespace corvalod::runtime::runsc;

namespace {

int OpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

struct Files final : filePayloader {
  std::vector<FilePtr> Files;
  std::vector<FilePtr> filePayload() const override { return Files; }
  void setFilePayload(std::vector<FilePtr> files) override { Files = std::move(files); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int fds = data[0] & 3;
  const std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
  const int before = OpenFds();
  int sv[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
  {
    // The reply's first byte with the descriptors, then the rest.
    int passed[3];
    for (int i = 0; i < fds; ++i) passed[i] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    iovec iov{const_cast<char*>(reply.data()), 1};
    alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fds > 0) {
      msg.msg_control = control;
      msg.msg_controllen = CMSG_SPACE(fds * sizeof(int));
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(fds * sizeof(int));
      std::memcpy(CMSG_DATA(c), passed, fds * sizeof(int));
    }
    FUZZ_CHECK(::sendmsg(sv[1], &msg, 0) == 1);
    for (int i = 0; i < fds; ++i) ::close(passed[i]);
    FUZZ_CHECK(::send(sv[1], reply.data() + 1, reply.size() - 1, 0) == static_cast<ssize_t>(reply.size() - 1));
    ::shutdown(sv[1], SHUT_WR);
  }
  size_t consumed = 0;
  {
    Files got;
    nlohmann::json result;
    callResultSink sink;
    sink.Decode = [&](const nlohmann::json& r) -> errord::Error {
      result = r;
      return {};
    };
    sink.Payload = &got;
    rpcClient client(util::UniqueFd(::dup(sv[0])));
    errord::Error err = client.Call("containerManager.Wait", callArg{nlohmann::ordered_json("sandbox"), nullptr}, &sink);
    // What the client left in the socket is exactly the input after the document it read.
    std::string rest;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(sv[0], buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      rest.append(buf, static_cast<size_t>(n));
    }
    FUZZ_CHECK(rest.size() < reply.size());
    consumed = reply.size() - rest.size();
    FUZZ_CHECK(reply.compare(consumed, std::string::npos, rest) == 0);
    if (!err || IsRemoteError(err)) {
      // A reply taken: a whole JSON object, and nothing after it read.
      FUZZ_CHECK(nlohmann::json::accept(reply.substr(0, consumed)));
      FUZZ_CHECK(got.Files.size() == static_cast<size_t>(fds));
    } else {
      FUZZ_CHECK(got.Files.empty());
    }
    (void)client.Close();
  }
  ::close(sv[0]);
  ::close(sv[1]);
  // Every descriptor that came is closed with the reply's files.
  FUZZ_CHECK(OpenFds() == before);
  return 0;
}
