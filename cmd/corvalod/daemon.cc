/*
 * Runs the sandbox daemon from its command line to process exit. Main parses the flags, takes the
 * service notifier, sets up signals and logging, and hands over to Daemon::Run, which builds the
 * service and starts the HTTP, service, health and accept tasks on threads of their own. The main
 * thread then blocks on a pipe that the SIGINT and SIGTERM handlers write to. The tasks hold raw
 * pointers to the service and the gRPC server, so both must exist before the tasks that use them.
 * After a signal the service is shut down, the socket file is removed and the process leaves
 * through _exit without joining a thread.
 */
#include "cmd/corvalod/daemon.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gperftools/profiler.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <condition_variable>
#include <stop_token>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/server_posix.h>
#include <spdlog/spdlog.h>

#include "internal/logging/logging.h"
#include "internal/metrics/metrics.h"
#include "internal/trace/interceptor.h"
#include "internal/util/fileutil.h"
#include "internal/util/path.h"
#include "internal/util/strings.h"
#include "internal/util/unique_fd.h"
#include "pkg/errord/format.h"
#include "service/service.h"
#include "version/version.h"

namespace corvalod::cmd {
namespace {

// 1 << 20 is 1,048,576 bytes, the longest text PanicStackDump returns.
constexpr size_t kMaxPanicDump = 1 << 20;
// Time between two readiness checks, so a change in the service's state can take about a second to
// reach health clients.
constexpr auto kHealthInterval = std::chrono::seconds(1);

// A handler that does nothing. Unlike SIG_IGN it is reset on exec, so the programs the daemon
// starts (runtimes, shims) do not inherit an ignored signal.
void IgnoreSignal(int) {}

// SA_RESTART lets interrupted calls such as read resume instead of failing with EINTR. poll is not
// restarted even so, which is why acceptLoop still checks for EINTR.
void InstallHandler(int sig, void (*handler)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

// The signal wait: the handler only writes the signal's number to a pipe; the main thread takes
// the first one and never reads again, so later signals are caught and change nothing.
int g_signalPipe[2] = {-1, -1};

// Runs in signal context, so it sticks to write, which is async-signal-safe. The signal number
// fits in the one byte sent (SIGTERM travels as 15). errno is put back because the handler may
// interrupt code that is just about to read it.
void ForwardSignal(int sig) {
  const int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t ignored = write(g_signalPipe[1], &b, 1);
  (void)ignored;
  errno = saved;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return errord::Sprintf("signal %d", sig);
  }
}

}  // namespace

// Main calls this from its catch blocks, when the stack is already unwound to Main, so the frames
// lead to the catch and not to the throw. At most 128 frames are taken.
std::string PanicStackDump() {
  void* frames[128];
  int n = backtrace(frames, 128);
  char** symbols = backtrace_symbols(frames, n);
  std::string out =
      "stack of the main thread, where the failure was caught (only this thread is shown):\n";
  for (int i = 0; i < n; ++i) {
    out += "  ";
    // backtrace_symbols returns null when it cannot allocate; each frame then shows as "?" and the
    // dump is still produced.
    out += symbols ? symbols[i] : "?";
    out += "\n";
  }
  // The array and its strings are one malloc block, so a single free is enough, and a null pointer
  // is allowed.
  free(symbols);
  // The cut falls at the end, so the innermost frames, which come first, are kept.
  if (out.size() > kMaxPanicDump) out.resize(kMaxPanicDump);
  return out;
}

namespace {

// _exit runs no destructors or atexit handlers and flushes no stdio buffers, so the logger and
// both streams are flushed by hand first.
[[noreturn]] void ExitNow(int status) {
  spdlog::default_logger()->flush();
  fflush(stdout);
  fflush(stderr);
  // The HTTP servers, the gRPC server and the calls in flight end with the process.
  _exit(status);
}

// The serving task: hands every accepted connection to the gRPC server. A listener that has been
// closed ends serving without an error.
errord::Error acceptLoop(int listener, grpc::Server* server) {
  for (;;) {
    struct pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return errord::Errorf("poll: %w", errord::Error::FromErrno(errno));
    }
    // POLLNVAL means the descriptor is not open. The empty Error returned tests false in
    // serveGrpc, so the task ends quietly.
    if (p.revents & POLLNVAL) return {};
    // Close-on-exec keeps client connections out of the programs the daemon starts, and
    // non-blocking mode suits gRPC's event-driven I/O.
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      switch (errno) {
        // These concern one call or one connection, such as a client that gave up before it was
        // accepted, so the loop goes on.
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
        case EPROTO:
          continue;
        // The waiting connection stays queued, so poll would report it again at once.
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // Out of descriptors or memory for a moment: wait instead of spinning.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        // The listener was closed between poll and accept4, or no longer listens.
        case EBADF:
        case EINVAL:
          return {};
        default:
          return errord::Errorf("accept: %w", errord::Error::FromErrno(errno));
      }
    }
    // The gRPC server takes over the descriptor here, so the loop must not close it.
    grpc::AddInsecureChannelFromFd(server, fd);
  }
}

// "/debug/pprof/symbol" POST: "0xaddr+0xaddr..." -> one "0xaddr name" line each.
std::string LookupSymbols(const std::string& body) {
  std::string out;
  std::stringstream in(body);
  // "0x401000+0x402000" yields two fields, looked up one after the other.
  for (std::string field; std::getline(in, field, '+');) {
    const std::string word(util::TrimASCIISpace(field));
    if (word.empty()) continue;
    char* end = nullptr;
    // Base 0 takes the radix from the prefix, so 0x marks hexadecimal. When nothing could be
    // parsed, end stays at the start of the word and the field is skipped.
    unsigned long long addr = std::strtoull(word.c_str(), &end, 0);
    if (end == word.c_str()) continue;
    Dl_info info = {};
    // An address without a known dynamic symbol gives no line, so the answer can be shorter than
    // the request.
    if (dladdr(reinterpret_cast<void*>(addr), &info) == 0 || info.dli_sname == nullptr) continue;
    int status = 0;
    // Names that are not mangled C++ names, as C functions have, give a non-zero status and are
    // printed as they are.
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    out += errord::Sprintf("%#x %s\n", static_cast<uint64_t>(addr),
                           status == 0 && demangled ? demangled : info.dli_sname);
    free(demangled);
  }
  return out;
}

// The kernel ends each argument with a NUL. The last one is dropped and the rest become newlines,
// giving one argument per line; an unreadable file gives an empty string.
std::string CommandLine() {
  std::string raw = util::ReadFile("/proc/self/cmdline").value_or("");
  if (!raw.empty() && raw.back() == '\0') raw.pop_back();
  for (auto& c : raw) {
    if (c == '\0') c = '\n';
  }
  return raw;
}

// The CPU profiler is one per process, so ServeCPUProfile holds this for a whole run.
std::mutex g_profileMu;

// The metrics and profiling servers' limits.
constexpr int kHTTPReadTimeoutSeconds = 5;
// Also bounds the profile length: ServeCPUProfile accepts 59 seconds and refuses 60.
constexpr int kHTTPWriteTimeoutSeconds = 60;
constexpr size_t kHTTPMaxBodyBytes = 1 << 20;

// "/debug/pprof/profile": a CPU profile of `seconds` (30 by default, less than the write limit),
// one at a time.
void ServeCPUProfile(const httplib::Request& req, httplib::Response& res) {
  int seconds = 30;
  if (req.has_param("seconds")) {
    // stoi throws on text without a leading number and on values outside int; both fall back to
    // 30. It stops at the first non-digit, so "10s" counts as 10.
    try {
      seconds = std::stoi(req.get_param_value("seconds"));
    } catch (...) {
      seconds = 30;
    }
  }
  if (seconds <= 0) seconds = 30;
  // The answer must be written before the server's write limit ends the connection.
  if (seconds >= kHTTPWriteTimeoutSeconds) {
    res.status = 400;
    res.set_content("profile duration exceeds server's WriteTimeout\n",
                    "text/plain; charset=utf-8");
    return;
  }
  // try_to_lock makes a second request fail at once instead of holding an HTTP thread until the
  // first profile is done.
  std::unique_lock lock(g_profileMu, std::try_to_lock);
  if (!lock.owns_lock()) {
    res.status = 500;
    res.set_content("Could not enable CPU profiling: cpu profiling already in use\n",
                    "text/plain; charset=utf-8");
    return;
  }
  // mkstemp replaces the X characters in place, so path then names the new file. The descriptor is
  // needed only for the test, because the profiler opens the file by name.
  char path[] = "/tmp/corvalod-cpu-XXXXXX";
  if (!util::UniqueFd(mkstemp(path))) {
    res.status = 500;
    res.set_content("Could not enable CPU profiling: cannot create profile file\n",
                    "text/plain; charset=utf-8");
    return;
  }
  if (!ProfilerStart(path)) {
    unlink(path);
    res.status = 500;
    res.set_content("Could not enable CPU profiling\n", "text/plain; charset=utf-8");
    return;
  }
  // Only this HTTP thread sleeps; the profiler samples the whole process meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Stopping writes out the remaining samples and closes the file, so it must come before the
  // read.
  ProfilerStop();
  std::string data = util::ReadFile(path).value_or("");
  unlink(path);
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(data, "application/octet-stream");
}

}  // namespace

std::string VersionBlock(const std::string& invocationName) {
  std::string out;
  out += invocationName + ":\n";
  out += "  Version:  " + std::string(version::Version) + "\n";
  out += "  " + std::string(version::ToolchainLabel) + ": " +
         std::string(version::ToolchainVersion) + "\n";
  out += "  runsc integration: external-runsc\n";
  out += "\n";
  return out;
}

// An unknown level name falls back to info. The log file's directory is created before the file is
// opened. An error returned here does not stop the daemon: Main logs a warning and continues.
errord::Error setGLogLevel(const Flags& flags) {
  auto level = logging::ParseLevel(flags.log_level);
  logging::SetLevel(level ? *level : logging::Level::kInfo);
  logging::Install();
  if (auto err = util::Os().MkdirAll(util::Dir(flags.log_file), 0755)) return err;
  if (auto err = logging::UseRotatingFile(flags.log_file)) return err;
  logging::Infof("set log level to %s", logging::LevelName(logging::GetLevel()));
  // The node-resource module of this build has no Kubernetes API client whose logger would need
  // configuring.
  return {};
}

errord::Result<std::pair<std::string, int>> splitHostPort(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return errord::Unexpected(errord::Errorf("address %s: missing port in address", address));
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "0.0.0.0";
  // With digits only and at most five of them, stoi can neither throw nor overflow; the largest
  // value, 99999, is caught by the range check below.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return errord::Unexpected(errord::Errorf("address %s: invalid port", address));
  }
  int p = std::stoi(port);
  if (p > 65535) return errord::Unexpected(errord::Errorf("address %s: invalid port", address));
  return std::make_pair(host, p);
}

// serveHTTP calls this before the server's task starts, so the route exists before the first
// request. Each request gets a fresh scrape.
void metricsMux(httplib::Server& server) {
  metrics::Registry();
  server.Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(metrics::Scrape(), "text/plain; version=0.0.4; charset=utf-8");
  });
}

void pprofMux(httplib::Server& server) {
  server.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<html><head><title>/debug/pprof/</title></head><body>\n"
        "<p>Profiles:</p>\n"
        "<a href=\"profile?seconds=30\">profile</a>: CPU profile (gperftools format)<br>\n"
        "<a href=\"cmdline\">cmdline</a>: the command line<br>\n"
        "<a href=\"symbol\">symbol</a>: symbol lookup<br>\n"
        "<a href=\"trace?seconds=1\">trace</a>: execution trace (not available)<br>\n"
        "</body></html>\n",
        "text/html; charset=utf-8");
  });
  server.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(CommandLine(), "text/plain; charset=utf-8");
  });
  server.Get("/debug/pprof/profile", ServeCPUProfile);
  server.Get("/debug/pprof/symbol", [](const httplib::Request&, httplib::Response& res) {
    // pprof clients only ask whether the count is above zero, which tells them that lookups by
    // POST are supported.
    res.set_content("num_symbols: 1\n", "text/plain; charset=utf-8");
  });
  server.Post("/debug/pprof/symbol", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(LookupSymbols(req.body), "text/plain; charset=utf-8");
  });
  server.Get("/debug/pprof/trace", [](const httplib::Request&, httplib::Response& res) {
    // 501 tells a client that the endpoint is known but not implemented, unlike a 404.
    res.status = 501;
    res.set_content("execution tracing is not available in this daemon\n",
                    "text/plain; charset=utf-8");
  });
}

// Returns a listening descriptor that the caller must own. An empty path selects the descriptor
// inherited from the parent, which is checked first; any other path gets a new Unix socket.
errord::Result<int> serveListener(const std::string& socket) {
  if (socket.empty()) {
    int accepting = 0;
    socklen_t len = sizeof(accepting);
    // The call fails if the descriptor is closed or not a socket, and accepting becomes non-zero
    // only if listen was already called on it.
    if (getsockopt(kInheritedListenerFd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0) {
      return errord::Unexpected(errord::Errorf("inherited descriptor %d: %w", kInheritedListenerFd,
                                               errord::Error::FromErrno(errno)));
    }
    int type = 0;
    // getsockopt writes the actual size back into len, so it is set anew before the next call.
    len = sizeof(type);
    if (!accepting ||
        getsockopt(kInheritedListenerFd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
        type != SOCK_STREAM) {
      return errord::Unexpected(errord::Errorf(
          "inherited descriptor %d is not a listening stream socket", kInheritedListenerFd));
    }
    // The descriptor came through an exec, so close-on-exec was off; setting it keeps the listener
    // out of programs the daemon starts.
    fcntl(kInheritedListenerFd, F_SETFD, FD_CLOEXEC);
    logging::WithField("socket", "[inherited from parent]").Debugf("serving api on socket");
    return kInheritedListenerFd;
  }
  // sun_path is a small fixed array, and the memcpy below has no other bound than this check.
  if (socket.size() > kMaxUnixSocketPath) {
    return errord::Unexpected(errord::Errorf("%q: unix socket path too long (> %d)", socket,
                                             static_cast<int>(kMaxUnixSocketPath)));
  }
  if (auto err = util::Os().MkdirAll(util::Dir(socket), 0755)) return errord::Unexpected(err);
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return errord::Unexpected(errord::Errorf("socket: %w", errord::Error::FromErrno(errno)));
  }
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, socket.data(), socket.size());
  if (bind(fd.Get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
    // errno is saved first because building the message may change it.
    int e = errno;
    return errord::Unexpected(
        errord::Errorf("listen unix %s: bind: %w", socket, errord::Error::FromErrno(e)));
  }
  if (listen(fd.Get(), SOMAXCONN) != 0) {
    int e = errno;
    return errord::Unexpected(
        errord::Errorf("listen unix %s: listen: %w", socket, errord::Error::FromErrno(e)));
  }
  logging::WithField("socket", socket).Debugf("serving api on socket");
  // Gives up ownership so that fd's destructor does not close the listener; the error returns
  // above let it close.
  return fd.Release();
}

// An empty path means the inherited socket, so there is no file to remove. A file that is already
// gone is the wanted result; other errors are only logged, since the process is about to end.
void removeSocket(const std::string& socket) {
  if (socket.empty()) return;
  if (unlink(socket.c_str()) != 0 && errno != ENOENT) {
    logging::WithError(errord::Errorf("remove %s: %w", socket, errord::Error::FromErrno(errno)))
        .Warnf("failed to remove socket %s", socket);
  }
}

Daemon::Daemon(Flags flags, ServiceNotifier notifier)
    : flags_(std::move(flags)), notifier_(std::move(notifier)) {}

Daemon::~Daemon() = default;

// The HTTP servers start ahead of the service's task, so metrics and profiles are within reach
// early. Health is published before serveGrpc opens the listener, so the first client already
// finds a status. Returns once a signal has been handled and the service shut down.
void Daemon::Run(server::ServiceOptions options) {
  buildService(std::move(options));
  serveHTTP("metrics", flags_.http_address, metricsMux);
  serveHTTP("pprof", flags_.pprof_address, pprofMux);
  startRunTask();
  buildGrpcServer();
  startHealthTask();
  serveGrpc();
  handleExitSignals();
}

void Daemon::buildService(server::ServiceOptions options) {
  auto built = server::NewSandboxService(flags_.root, ConfigPathOf(flags_), std::move(options));
  // The dereference below relies on Fatalf not returning.
  if (!built) logging::WithError(built.error()).Fatalf("Failed to create Sandbox service");
  service_ = std::move(*built);
}

// An empty address turns this server off. A malformed address is fatal here on the calling thread,
// while a failed bind is fatal later, on the server's own task.
void Daemon::serveHTTP(const std::string& name, const std::string& address,
                       void (*routes)(httplib::Server&)) {
  if (address.empty()) return;
  auto hp = splitHostPort(address);
  if (!hp) logging::WithError(hp.error()).Fatalf("failed to start %s HTTP server", name);
  // The unique_ptr keeps the server at a fixed heap address while httpServers_ grows, so the
  // reference captured by the task stays valid.
  auto& server = *httpServers_.emplace_back(std::make_unique<httplib::Server>());
  // Every stage of a connection has a limit: reading (the header and any body), writing, the
  // idle time between requests of one connection and their number, and the body's size, so no
  // client holds one of the server's threads or its memory for long.
  server.set_read_timeout(kHTTPReadTimeoutSeconds, 0);
  server.set_write_timeout(kHTTPWriteTimeoutSeconds, 0);
  server.set_keep_alive_timeout(kHTTPReadTimeoutSeconds);
  server.set_keep_alive_max_count(100);
  server.set_payload_max_length(kHTTPMaxBodyBytes);
  routes(server);
  // host and port are copied because hp ends with this function while the task lives on.
  httpTasks_.emplace_back([&server, name, host = hp->first, port = hp->second] {
    if (!server.bind_to_port(host, port)) {
      // A failed bind may leave errno at zero, so EADDRINUSE stands in to give the message a
      // cause.
      logging::WithError(errord::Errorf("listen tcp %s:%d: %w", host, port,
                                        errord::Error::FromErrno(errno ? errno : EADDRINUSE)))
          .Fatalf("failed to start %s HTTP server", name);
    }
    // Blocks for as long as the server runs.
    if (!server.listen_after_bind()) {
      logging::WithError(errord::Error::New("server stopped"))
          .Fatalf("failed to start %s HTTP server", name);
    }
  });
}

void Daemon::startRunTask() {
  // Only an error from Run is fatal; if it returns without one, this thread ends and the daemon
  // carries on.
  runTask_ = std::jthread([svc = service_.get()] {
    if (auto err = svc->Run()) logging::WithError(err).Fatalf("Failed to run Sandbox service");
  });
}

void Daemon::buildGrpcServer() {
  // Must come before the server is built, or startHealthTask gets no health service from it.
  grpc::EnableDefaultHealthCheckService(true);
  grpc::ServerBuilder builder;
  // Keep-alive enforcement: pings at most every 30 s, also on idle connections.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 30000);
  // Without this, gRPC counts frequent pings on a connection with no open call against the client
  // and eventually closes it.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
  creators.push_back(trace::NewHealthCheckInterceptorFactory());
  builder.experimental().SetInterceptorCreators(std::move(creators));
  api::BindingOptions binding;
  binding.interceptor = trace::InjectTraceInterceptor;
  // Services have to be registered with the builder before BuildAndStart.
  if (auto err = service_->RegisterServer(builder, std::move(binding))) {
    logging::WithError(err).Fatalf("failed to serve grpc");
  }
  // No listening port is added in this function; connections reach the server through acceptLoop.
  grpcServer_ = builder.BuildAndStart();
  if (!grpcServer_) logging::Fatalf("failed to serve grpc");
}

void Daemon::startHealthTask() {
  // The service manager learns the daemon is ready when its health service first says so; a
  // notification that fails is logged once and not tried again.
  auto notified = std::make_shared<bool>(!notifier_.Enabled());
  // The closure is copied into the task, so the flag sits behind a shared_ptr: what the first call
  // below sets is seen by the task's copy, and READY=1 is sent at most once. With the notifier
  // disabled the flag starts out true and nothing is sent.
  auto updateHealth = [svc = service_.get(), health = grpcServer_->GetHealthCheckService(),
                       notifier = notifier_, notified] {
    const bool serving = svc->Ready();
    // Both names get the same status on each check, which can also go back to not serving.
    health->SetServingStatus("sandbox", serving);
    health->SetServingStatus("", serving);
    if (serving && !*notified) {
      *notified = true;
      if (auto err = notifier.Notify("READY=1")) {
        logging::WithError(err).Warnf("failed to notify the service manager of readiness");
      } else {
        logging::Infof("notified the service manager: serving");
      }
    }
  };
  // The first check runs on this thread, before the task exists, so a status is set by the time
  // the function returns.
  updateHealth();
  healthTask_ = std::jthread([updateHealth](std::stop_token stop) {
    // The mutex guards no data; the wait merely needs a lock. condition_variable_any is used
    // because its waits accept a stop token.
    std::mutex mu;
    std::condition_variable_any tick;
    std::unique_lock lock(mu);
    // Nothing notifies: the wait ends after the interval, or at once when the task is stopped.
    while (!tick.wait_for(lock, stop, kHealthInterval, [] { return false; }) &&
           !stop.stop_requested()) {
      updateHealth();
    }
  });
}

void Daemon::serveGrpc() {
  // SIGUSR1 is ignored since start-up. A stale socket (or an empty directory) left at the path
  // by a killed daemon would make the bind fail.
  if (!flags_.socket.empty()) {
    // unlink fails on a directory, and rmdir then removes it only if it is empty. If the path does
    // not exist both fail without harm; anything still there surfaces as a bind error in
    // serveListener.
    if (unlink(flags_.socket.c_str()) != 0) rmdir(flags_.socket.c_str());
  }
  auto listener = serveListener(flags_.socket);
  if (!listener) logging::WithError(listener.error()).Fatalf("failed to serve grpc");
  // The closure owns the listener, so the descriptor stays open as long as the task's state does.
  serveTask_ = std::jthread([fd = util::UniqueFd(*listener), server = grpcServer_.get()] {
    if (auto err = acceptLoop(fd.Get(), server)) {
      logging::WithError(err).Fatalf("failed to serve grpc server");
    }
  });
}

void Daemon::handleExitSignals() {
  // The pipe must exist before the handlers are installed, or ForwardSignal would write to
  // descriptor -1. Until then SIGINT and SIGTERM keep the disposition the process started with.
  if (pipe2(g_signalPipe, O_CLOEXEC) != 0) {
    logging::WithError(errord::Error::FromErrno(errno)).Fatalf("failed to serve grpc");
  }
  // Only the write end is non-blocking: a full pipe drops the byte instead of hanging the handler,
  // while the main thread still sleeps in read.
  fcntl(g_signalPipe[1], F_SETFL, O_NONBLOCK);
  InstallHandler(SIGINT, ForwardSignal);
  InstallHandler(SIGTERM, ForwardSignal);
  unsigned char sig = 0;
  // Repeats until one byte has arrived, so a failed or interrupted read does not pass for a
  // signal.
  while (read(g_signalPipe[0], &sig, 1) != 1) {
  }
  logging::WithField("signal", SignalName(sig)).Infof("received signal, shutting down");
  // Sent before Shutdown, so the service manager knows of the stop while the service is still
  // winding down.
  if (auto err = notifier_.Notify("STOPPING=1")) {
    logging::WithError(err).Warnf("failed to notify the service manager of the shutdown");
  }
  service_->Shutdown();
}

int Main(const std::vector<std::string>& argv) {
  server::ServiceOptions options;
  options.factories = server::DefaultFactories();
  return Main(argv, std::move(options));
}

// Returns 0 for help and version and 2 for bad flags. Past that point it does not return, because
// ExitNow ends the process.
int Main(const std::vector<std::string>& argv, server::ServiceOptions options) {
  const std::string program = argv.empty() ? "corvalod" : argv[0];
  Flags flags;
  // Skips the program name; the check for an empty argv keeps the iterator from moving past the
  // end.
  auto parsed = ParseFlags(std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1),
                                                    argv.end()),
                           &flags);
  if (parsed.kind == ParseOutcome::kHelp) {
    std::cerr << Usage(program);
    return 0;
  }
  if (parsed.kind == ParseOutcome::kError) {
    std::cerr << parsed.message << "\n" << Usage(program);
    return 2;
  }
  if (flags.version) {
    std::cout << VersionBlock(program) << std::flush;
    return 0;
  }

  // Taken before any thread or child exists.
  ServiceNotifier notifier = ServiceNotifier::TakeFromEnvironment();

  // A peer that goes away must not end the daemon through a write to its connection, and
  // SIGUSR1, whose default action ends the process, must not end it either, not even while the
  // service is still being built.
  InstallHandler(SIGPIPE, IgnoreSignal);
  InstallHandler(SIGUSR1, IgnoreSignal);

  if (auto err = setGLogLevel(flags)) {
    logging::WithError(err).Warnf("failed to configure logging");
  }

  // Never destroyed: the process ends below with _exit, its tasks still running.
  auto* daemon = new Daemon(flags, std::move(notifier));
  // Catches only what is thrown on the main thread; an exception that escapes another thread's
  // function ends the process through std::terminate.
  try {
    daemon->Run(std::move(options));
  } catch (const std::exception& e) {
    logging::Errorf("panic: %v\n%s", e.what(), PanicStackDump());
  } catch (...) {
    logging::Errorf("panic: %v\n%s", "unknown exception", PanicStackDump());
  }
  // Reached both after a normal shutdown and after a caught exception. The accept task may still
  // hold the listener, but with the file gone no new client can reach it by path.
  removeSocket(flags.socket);
  ExitNow(0);
}

}  // namespace corvalod::cmd
