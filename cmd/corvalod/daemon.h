// The daemon entry: logging, the HTTP endpoints, the gRPC server on the API socket, the health
// task, signal handling and the socket clean-up. main.cc only hands the command line to Main.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "cmd/corvalod/flags.h"
#include "cmd/corvalod/notify.h"
#include "pkg/errord/errord.h"

namespace grpc {
class Server;
}  // namespace grpc

namespace corvalod::server {
class SandboxService;   // service/service.h
struct ServiceOptions;  // service/service.h
}  // namespace corvalod::server

namespace corvalod::cmd {

// The longest socket path the daemon binds to.
inline constexpr size_t kMaxUnixSocketPath = 106;
// The descriptor a parent hands over when `socket` is empty.
inline constexpr int kInheritedListenerFd = 3;

// Runs the daemon and returns the process's exit status (0 after the version block or an orderly
// shutdown, 2 after a command line that does not parse). Fatal failures end the process with
// status 1 from wherever they happen.
int Main(const std::vector<std::string>& argv);
// The same with the service built from `options` (factories of another build, e.g. a test
// daemon with a stand-in runtime) instead of this build's default factories.
int Main(const std::vector<std::string>& argv, server::ServiceOptions options);

// The running daemon: the service, the HTTP servers, the gRPC server on the API socket, and the
// tasks that serve them, each a std::jthread owned here.
//
// Nothing ever stops the servers: after the shutdown Main ends the process with _exit, which
// takes the tasks, the servers and the calls in flight with it, so a Daemon that has started
// serving is never destroyed. A fatal entry ends the process from whichever task logs it.
class Daemon {
 public:
  // `notifier` hears "READY=1" once the health service first reports SERVING, and "STOPPING=1"
  // when the shutdown begins.
  explicit Daemon(Flags flags, ServiceNotifier notifier = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Builds the service from `options`, starts the servers and tasks, waits for SIGINT or SIGTERM
  // and runs the service's shutdown; returns when it is complete. The socket is not removed.
  void Run(server::ServiceOptions options);

 private:
  void buildService(server::ServiceOptions options);
  // A server on `address` with `routes`; none for an empty address.
  void serveHTTP(const std::string& name, const std::string& address,
                 void (*routes)(httplib::Server&));
  void startRunTask();
  void buildGrpcServer();
  // Sets the health status of "sandbox" and "" from Ready at once, then once a second.
  void startHealthTask();
  // The listening socket and the task that serves gRPC on it.
  void serveGrpc();
  // Waits for the first SIGINT or SIGTERM and runs the shutdown.
  void handleExitSignals();

  const Flags flags_;
  const ServiceNotifier notifier_;
  std::unique_ptr<server::SandboxService> service_;
  std::vector<std::unique_ptr<httplib::Server>> httpServers_;
  std::unique_ptr<grpc::Server> grpcServer_;
  std::vector<std::jthread> httpTasks_;
  std::jthread runTask_;
  std::jthread healthTask_;
  std::jthread serveTask_;
};

// The five lines of -version.
std::string VersionBlock(const std::string& invocationName);

// Level, line format and rotating log file. The level is set even when the file cannot be used.
[[nodiscard]] errord::Error setGLogLevel(const Flags& flags);

// Routes of the two HTTP servers.
void metricsMux(httplib::Server& server);
void pprofMux(httplib::Server& server);

// The listening socket of the API: a Unix socket bound at `socket`, or descriptor 3 when empty.
[[nodiscard]] errord::Result<int> serveListener(const std::string& socket);

// The stack dump of a failure caught at the top of the main task: the frames of the thread that
// caught it, under a first line that says so (the other threads' stacks are not taken), at most
// 1 MiB.
std::string PanicStackDump();

// Removes the socket file at exit; a missing file is no error.
void removeSocket(const std::string& socket);

// "host:port" as Go's net.Listen reads it: an empty host means every address, "[v6]" brackets are
// removed. Refused without a port.
[[nodiscard]] errord::Result<std::pair<std::string, int>> splitHostPort(const std::string& address);

}  // namespace corvalod::cmd
