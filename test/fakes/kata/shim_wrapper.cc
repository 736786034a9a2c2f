// A stand-in for the Kata shim: Debian's containerd-shim-runc-v2 behind a wrapper of the same
// name. The real shim takes the same command line, re-executes itself to serve (so the serving
// process is the real program, named as this one), and runs the task as a runc container. What
// it does not do, the wrapper adds: after "start" it asks the served shim's Connect for its pid
// and writes "shim.pid" in the bundle. "delete" passes through unchanged.
//
// Knobs: when $CORVALOD_FAKE_KATA_SHIM_KNOBS names a directory that holds a file named by the
// sandbox ID, its first word changes "start":
//   fail      print "fake shim refuses to start" on standard error and exit 1
//   hang      never return
//   no-address  write this process's pid to "shim.pid", print nothing and leave no "address"
//   bad-pid TEXT  print an address and write TEXT (the rest of the file) as "shim.pid"
//
// With $CORVALOD_FAKE_KATA_SHIM_PROXY set, "start" serves the task API itself, in a process of
// its own named as this one: it runs the real shim in its serving mode on an internal socket and
// relays every call to it, dropping the runtime options from Create (the runc shim cannot decode
// Kata's). It listens in the abstract namespace only, as some shims do, and ends with the real
// shim; the real shim is killed when the relay dies.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/util/process.h"
#include "internal/util/strings.h"
#include "internal/util/unix_conn.h"
#include "pkg/runtime/kata/handler.h"
#include "pkg/runtime/kata/task.pb.h"
#include "pkg/runtime/kata/ttrpc.pb.h"

namespace {

constexpr char kRealShim[] = "/usr/bin/containerd-shim-runc-v2";

std::string flag(const std::vector<std::string>& args, const std::string& name) {
  for (size_t i = 0; i + 1 < args.size(); i++) {
    if (args[i] == name) return args[i + 1];
  }
  return "";
}

std::string knob(const std::string& id) {
  const char* dir = std::getenv("CORVALOD_FAKE_KATA_SHIM_KNOBS");
  if (!dir || id.empty()) return "";
  std::ifstream in(std::string(dir) + "/" + id);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::trunc);
  out << data;
  return static_cast<bool>(out);
}

// ---- the relay ----

uint32_t getU32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Client to shim: frame by frame, Create without its options.
void relayRequests(corvalod::util::UnixConn* from, corvalod::util::UnixConn* to) {
  for (;;) {
    unsigned char header[10];
    if (from->ReadFull(header, sizeof(header))) break;
    const uint32_t length = getU32(header);
    if (length > corvalod::runtime::kata::ttrpcMaxMessageSize) break;
    std::string body(length, '\0');
    if (length && from->ReadFull(body.data(), length)) break;
    ttrpc::Request req;
    if (header[8] == 1 && req.ParseFromString(body) && req.method() == "Create") {
      containerd::task::v2::CreateTaskRequest create;
      if (create.ParseFromString(req.payload())) {
        create.clear_options();
        req.set_payload(create.SerializeAsString());
        body = req.SerializeAsString();
        const uint32_t n = static_cast<uint32_t>(body.size());
        header[0] = static_cast<unsigned char>(n >> 24);
        header[1] = static_cast<unsigned char>(n >> 16);
        header[2] = static_cast<unsigned char>(n >> 8);
        header[3] = static_cast<unsigned char>(n);
      }
    }
    if (to->WriteAll(std::string(reinterpret_cast<char*>(header), sizeof(header)) + body)) break;
  }
  ::shutdown(to->Fd(), SHUT_RDWR);
  ::shutdown(from->Fd(), SHUT_RDWR);
}

void relayResponses(corvalod::util::UnixConn* from, corvalod::util::UnixConn* to) {
  char buf[65536];
  for (;;) {
    auto n = from->Read(buf, sizeof(buf));
    if (!n || *n == 0) break;
    if (to->WriteAll(std::string_view(buf, *n))) break;
  }
  ::shutdown(to->Fd(), SHUT_RDWR);
  ::shutdown(from->Fd(), SHUT_RDWR);
}

// Runs in the detached relay process: never returns.
[[noreturn]] void serveRelay(corvalod::util::UnixListener listener, const std::string& internal,
                             const std::vector<std::string>& realArgs, const std::string& bundle,
                             int ready) {
  using namespace corvalod;
  const pid_t real = ::fork();
  if (real == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (::chdir(bundle.c_str()) != 0) ::_exit(127);
    std::vector<char*> argv;
    for (const auto& a : realArgs) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(kRealShim, argv.data());
    ::_exit(127);
  }
  // Ready once the real shim answers on its socket.
  bool up = false;
  for (int i = 0; i < 500 && !up; i++) {
    up = static_cast<bool>(util::UnixConn::Dial(util::Background(), internal));
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string pid = up ? std::to_string(::getpid()) : "";
  [[maybe_unused]] ssize_t w = ::write(ready, pid.data(), pid.size());
  ::close(ready);
  if (!up) ::_exit(1);
  std::thread([real, internal, &listener] {
    int status = 0;
    while (::waitpid(real, &status, 0) < 0 && errno == EINTR) {
    }
    ::unlink(internal.c_str());
    listener.Shutdown();
    ::_exit(0);
  }).detach();
  for (;;) {
    auto conn = listener.Accept();
    if (!conn) continue;
    auto upstream = util::UnixConn::Dial(util::Background(), internal);
    if (!upstream) continue;
    auto* a = new util::UnixConn(std::move(*conn));
    auto* b = new util::UnixConn(std::move(*upstream));
    std::thread([a, b] {
      std::thread back(relayResponses, b, a);
      relayRequests(a, b);
      back.join();
      delete a;
      delete b;
    }).detach();
  }
}

// "start" in relay mode: the relay's address, printed; "shim.pid" names the relay.
int startRelay(const std::vector<std::string>& args, const std::string& id,
               const std::string& bundle) {
  using namespace corvalod;
  ::mkdir("/run/containerd", 0711);
  ::mkdir("/run/containerd/s", 0700);
  const std::string publicPath = "/run/containerd/s/fake-kata-" + id;
  const std::string internal = publicPath + ".real";
  ::unlink(internal.c_str());
  auto listener = util::UnixListener::Listen(std::string(1, '\0') + publicPath);
  if (!listener) {
    std::cerr << "fake shim: " << listener.error().Message() << "\n";
    return 1;
  }
  std::vector<std::string> realArgs = {kRealShim, "-namespace", flag(args, "-namespace"), "-id", id,
                                       "-address", flag(args, "-address"), "-socket", internal};
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return 1;
  const pid_t relay = ::fork();
  if (relay < 0) return 1;
  if (relay == 0) {
    ::close(pipefd[0]);
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    serveRelay(std::move(*listener), internal, realArgs, bundle, pipefd[1]);
  }
  ::close(pipefd[1]);
  std::string pid;
  char buf[32];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof(buf))) > 0;) pid.append(buf, n);
  if (pid.empty()) {
    std::cerr << "fake shim: the real shim did not come up\n";
    return 1;
  }
  if (!writeFile(bundle + "/shim.pid", pid)) return 1;
  std::cout << "unix://" << publicPath;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvalod;
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string action = args.empty() ? "" : args.back();
  if (action != "start") {
    std::vector<char*> real{const_cast<char*>(kRealShim)};
    for (int i = 1; i < argc; i++) real.push_back(argv[i]);
    real.push_back(nullptr);
    ::execv(kRealShim, real.data());
    std::perror("exec containerd-shim-runc-v2");
    return 127;
  }
  const std::string id = flag(args, "-id");
  const std::string bundle = flag(args, "-bundle");
  const std::string k = knob(id);
  const std::string mode = k.substr(0, k.find_first_of(" \n"));
  if (mode == "fail") {
    std::cerr << "fake shim refuses to start\n";
    return 1;
  }
  if (mode == "hang") {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (mode == "no-address") {
    return writeFile(bundle + "/shim.pid", std::to_string(::getpid()) + "\n") ? 0 : 1;
  }
  if (mode == "bad-pid") {
    const std::string text = k.size() > 8 ? k.substr(8) : "";
    if (!writeFile(bundle + "/shim.pid", text)) return 1;
    std::cout << "unix://" << bundle << "/no-such.sock";
    return 0;
  }

  if (std::getenv("CORVALOD_FAKE_KATA_SHIM_PROXY")) return startRelay(args, id, bundle);

  util::Command cmd;
  cmd.args = {kRealShim};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto res = util::Run(util::Background(), cmd);
  if (res.err) {
    std::cerr << res.stderr_data;
    return res.status.exit_code > 0 ? res.status.exit_code : 1;
  }
  const std::string address(util::TrimSpace(res.stdout_data));
  auto client = corvalod::runtime::kata::connectKataShim(address);
  if (!client) {
    std::cerr << "fake shim: connect " << address << ": " << client.error().Message() << "\n";
    return 1;
  }
  auto [ctx, cancel] = util::WithTimeout(util::Background(), std::chrono::seconds(10));
  auto pid = corvalod::runtime::kata::connectTask(ctx, **client, id);
  cancel();
  if (!pid) {
    std::cerr << "fake shim: connect call: " << pid.error().Message() << "\n";
    return 1;
  }
  if (!writeFile(bundle + "/shim.pid", std::to_string(*pid))) return 1;
  std::cout << address;
  return 0;
}
