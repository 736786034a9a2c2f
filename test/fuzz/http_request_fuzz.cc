// The image service's HTTP front end reading requests from its socket: request lines, headers,
// bodies by length or in chunks, keep-alive and "Expect: 100-continue". Each input is one
// connection's bytes; the server answers until it closes, and every answer it writes is a whole
// HTTP/1.1 response.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "internal/util/unix_conn.h"
#include "pkg/imagemanager/httpfront/server.h"
#include "test/fuzz/fuzz_check.h"

using namespace corvalod;
using namespace corvalod::imagemanager;

namespace {

// Answers every operation at once.
class StubWorker final : public httpfront::Worker {
 public:
  errord::Result<api::MountInfo> MountOSS(const api::OSSMountRequest&) override { return api::MountInfo{"/m", "/m/f", {}, {}}; }
  errord::Result<api::MountInfo> UnmountOSS(const api::OSSUmountRequest&) override { return api::MountInfo{}; }
  errord::Result<api::MountInfo> MountNydus(const api::NydusMountRequest&) override {
    return errord::Error::New("no such image");
  }
  errord::Result<api::MountInfo> UnmountNydus(const api::NydusUmountRequest&) override { return api::MountInfo{}; }
  errord::Result<api::OCIMountResponse> MountOCI(const api::OCIMountRequest&) override {
    return api::OCIMountResponse{"/rootfs", {"PATH=/bin"}, {}};
  }
  errord::Error UnmountOCI(const api::OCIUmountRequest&) override { return {}; }
  errord::Error CleanupDaemon(const api::CleanupDaemonRequest&) override { return errord::Error::New("busy"); }
  std::vector<api::DaemonInfo> ListDaemons() override { return {api::DaemonInfo{"d1", "n", "/mnt", "oss", true}}; }
  errord::Result<std::vector<std::string>> ListMountedOCIImages() override { return std::vector<std::string>{"busybox"}; }
  errord::Result<std::vector<oci::OciMountRecord>> ListMountedOCIDetails() override {
    return std::vector<oci::OciMountRecord>{};
  }
};

httpfront::Server* server;
std::string socketPath;

// Each response: a status line, headers up to a blank line, and the body its Content-Length
// gives. The interim "100 Continue" has no body.
void CheckResponses(const std::string& out) {
  size_t at = 0;
  while (at < out.size()) {
    FUZZ_CHECK(out.compare(at, 9, "HTTP/1.1 ") == 0);
    const size_t end = out.find("\r\n\r\n", at);
    FUZZ_CHECK(end != std::string::npos);
    const std::string head = out.substr(at, end - at);
    size_t length = 0;
    if (const size_t cl = head.find("\r\nContent-Length: "); cl != std::string::npos) {
      length = std::strtoul(head.c_str() + cl + 18, nullptr, 10);
    } else {
      FUZZ_CHECK(head.starts_with("HTTP/1.1 100 "));
    }
    at = end + 4 + length;
    FUZZ_CHECK(at <= out.size());
  }
}

// The threads of the process: the server runs one per connection, whose memory is released
// only when it has ended.
int Threads() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/http-front-fuzz.XXXXXX";
  if (::mkdtemp(dir) == nullptr) std::abort();
  socketPath = std::string(dir) + "/image.sock";
  static const std::string socketDir = dir;
  std::atexit([] {
    (void)::unlink(socketPath.c_str());
    (void)::rmdir(socketDir.c_str());
  });
  server = new httpfront::Server(std::make_shared<StubWorker>());
  std::thread([] { (void)server->ServeHttp(socketPath); }).detach();
  for (int i = 0; i < 1000 && ::access(socketPath.c_str(), F_OK) != 0; ++i) ::usleep(10000);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The server's idle threads, counted before the first connection.
  static const int idle = Threads();
  auto conn = util::UnixConn::Dial(util::Background(), socketPath);
  FUZZ_CHECK(conn.has_value());
  const int fd = conn->Fd();
  // Write the input and read the answers at the same time: the server may answer before the
  // input is all written.
  std::string out;
  size_t sent = 0;
  bool writing = true;
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    const int ready = ::poll(&p, 1, 30000);
    if (ready < 0 && errno == EINTR) continue;  // libFuzzer's timer
    FUZZ_CHECK(ready > 0);
    if (p.revents & POLLOUT) {
      ssize_t n = sent < size ? ::send(fd, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL) : 0;
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) writing = false;  // the server closed early
      if (sent == size || !writing) {
        ::shutdown(fd, SHUT_WR);
        writing = false;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
      if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
  }
  CheckResponses(out);
  // The connection's thread ends (it is joined with the next accept), so that libFuzzer's leak
  // check after the input sees none of its memory still held.
  conn->Close();
  while (Threads() > idle) std::this_thread::yield();
  return 0;
}
