// The image service over HTTP on a Unix socket: ten routes, each one method and one worker
// operation, with fixed texts for a wrong method, a body that does not decode and a failure. The
// daemon itself does not serve it; it gives the worker's operations a wire form for tools.
//
// Methods are compared exactly, so "post" is refused with the route's own text. HTTP libraries
// at hand refuse an unknown method before any handler runs, so the server reads HTTP/1.1 itself:
// request line, headers, a body by Content-Length or chunked, keep-alive, "Expect:
// 100-continue". It has no time-outs. Each connection is served by its own thread, which calls
// the worker concurrently with any other caller.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/util/context.h"
#include "internal/util/unix_conn.h"
#include "pkg/errord/errord.h"
#include "pkg/imagemanager/api/service.h"
#include "pkg/imagemanager/api/worker.h"

namespace corvalod::imagemanager::httpfront {

// The operations the routes call, in their wire form.
class Worker {
 public:
  virtual ~Worker() = default;
  [[nodiscard]] virtual errord::Result<api::MountInfo> MountOSS(const api::OSSMountRequest& req) = 0;
  [[nodiscard]] virtual errord::Result<api::MountInfo> UnmountOSS(const api::OSSUmountRequest& req) = 0;
  [[nodiscard]] virtual errord::Result<api::MountInfo> MountNydus(const api::NydusMountRequest& req) = 0;
  [[nodiscard]] virtual errord::Result<api::MountInfo> UnmountNydus(const api::NydusUmountRequest& req) = 0;
  [[nodiscard]] virtual errord::Result<api::OCIMountResponse> MountOCI(const api::OCIMountRequest& req) = 0;
  [[nodiscard]] virtual errord::Error UnmountOCI(const api::OCIUmountRequest& req) = 0;
  [[nodiscard]] virtual errord::Error CleanupDaemon(const api::CleanupDaemonRequest& req) = 0;
  // Never fails.
  virtual std::vector<api::DaemonInfo> ListDaemons() = 0;
  [[nodiscard]] virtual errord::Result<std::vector<std::string>> ListMountedOCIImages() = 0;
  [[nodiscard]] virtual errord::Result<std::vector<oci::OciMountRecord>> ListMountedOCIDetails() = 0;
};

// The routes over the image service worker.
std::shared_ptr<Worker> WorkerOf(std::shared_ptr<api::HttpWorker> worker);

class Server {
 public:
  explicit Server(std::shared_ptr<Worker> worker);
  // Shuts down and joins every connection thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Replaces a file at the path with the socket and serves until serving fails or Shutdown is
  // called (then ErrEOF). Errors: "empty socket path", "failed to create unix socket %s: %w".
  [[nodiscard]] errord::Error ServeHttp(const std::string& socketPath);
  // Ends the accept loop and every connection; safe from any thread, also before ServeHttp.
  void Shutdown();

 private:
  void serveConn(util::UnixConn conn);
  void reapFinished();

  const std::shared_ptr<Worker> worker_;
  std::pair<util::Context, util::CancelFunc> stop_;
  std::mutex mu_;
  util::UnixListener listener_;  // guarded by mu_ while it is set up
  bool listening_ = false;       // guarded by mu_
  bool shutdown_ = false;        // guarded by mu_
  struct connThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<connThread> conns_;  // guarded by mu_
};

// Serves `worker` on `socketPath` until serving fails; returns only then, with that error.
[[nodiscard]] errord::Error ServeHttp(std::shared_ptr<Worker> worker, const std::string& socketPath);

}  // namespace corvalod::imagemanager::httpfront
