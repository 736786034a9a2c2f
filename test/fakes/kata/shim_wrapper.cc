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
// relays every call to it frame by frame. A Create is first checked as a Kata shim checks it
// (kata_wire.h: its runtime options, the configuration they name, the sandbox's DAN file and the
// sizing annotations); a Create that fails is answered with an error status and not relayed, one
// that passes goes on without its runtime options (the runc shim cannot decode Kata's). It
// listens in the abstract namespace only, as some shims do, and ends with the real shim; the real
// shim is killed when the relay dies.
//
// With $CORVALOD_FAKE_KATA_SHIM_RECORD naming a directory, the relay records there what it
// received: "<id>.calls", one JSON line per request ({"stream","service","method",
// "timeout_nano"}), and "<id>.create.json", what the Create check read and its verdict
// ("refused": the error text, empty when it passed).
//
// Everything on the wire is read and written here from the public ttrpc and containerd
// descriptions (kata_wire.h), none of it with the daemon's shim client or message classes.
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

#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/util/process.h"
#include "internal/util/strings.h"
#include "internal/util/unix_conn.h"
#include "test/fakes/kata/kata_wire.h"
#include "test/fakes/protowire.h"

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

namespace wire = corvalod::fakes::kata;

std::string recordDir() {
  const char* d = std::getenv("CORVALOD_FAKE_KATA_SHIM_RECORD");
  return d != nullptr ? d : "";
}

void appendLine(const std::string& path, const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::ofstream(path, std::ios::app) << line << "\n";
}

// One client connection and its upstream connection to the real shim. Frames to the client come
// from two threads (the relayed answers and the relay's own refusals), so they are written whole
// under `clientMu`.
struct RelayPair {
  corvalod::util::UnixConn client, upstream;
  std::mutex clientMu;

  bool toClient(const std::string& frame) {
    std::lock_guard lock(clientMu);
    return !client.WriteAll(frame);
  }
  void answer(uint32_t stream, int code, const std::string& message) {
    const std::string body = wire::EncodeResponse({code, message, ""});
    toClient(wire::EncodeHeader({uint32_t(body.size()), stream, wire::kTypeResponse, 0}) + body);
  }
  void hangUp() {
    ::shutdown(upstream.Fd(), SHUT_RDWR);
    ::shutdown(client.Fd(), SHUT_RDWR);
  }
};

// Client to shim, frame by frame, as a ttrpc server reads them.
void relayRequests(RelayPair* p) {
  const std::string dir = recordDir();
  for (;;) {
    unsigned char raw[wire::kHeaderSize];
    if (p->client.ReadFull(raw, sizeof(raw))) break;
    const wire::FrameHeader h = wire::ParseHeader(raw);
    if (h.length > wire::kMaxPayload) {
      // ttrpc skips the oversized payload and fails that stream.
      std::string skip(65536, '\0');
      uint32_t left = h.length;
      bool broken = false;
      while (left > 0 && !broken) {
        const uint32_t n = std::min<uint32_t>(left, skip.size());
        broken = static_cast<bool>(p->client.ReadFull(skip.data(), n));
        left -= n;
      }
      if (broken) break;
      p->answer(h.stream, 8, "message length " + std::to_string(h.length) +
                                 " exceed maximum message size of " + std::to_string(wire::kMaxPayload));
      continue;
    }
    std::string body(h.length, '\0');
    if (h.length && p->client.ReadFull(body.data(), h.length)) break;
    // A client opens odd streams with Request frames; anything else ends the connection.
    if (h.type != wire::kTypeRequest || h.stream % 2 == 0) break;
    std::string why;
    auto req = wire::DecodeRequest(body, &why);
    if (!req) {
      p->answer(h.stream, 13, why);
      continue;
    }
    // Every task request names its task in field 1.
    std::string id;
    {
      corvalod::fakes::protowire::Reader r(req->payload);
      corvalod::fakes::protowire::Field f;
      while (r.Next(&f)) {
        if (f.number == 1 && f.type == corvalod::fakes::protowire::kLen) id = std::string(f.bytes);
      }
    }
    if (!dir.empty() && !id.empty() && id.find('/') == std::string::npos) {
      appendLine(dir + "/" + id + ".calls",
                 nlohmann::ordered_json{{"stream", h.stream}, {"service", req->service},
                                        {"method", req->method}, {"timeout_nano", req->timeout_nano}}
                     .dump());
    }
    if (req->service == "containerd.task.v2.Task" && req->method == "Create") {
      nlohmann::ordered_json record;
      std::string refused;
      auto create = wire::DecodeCreate(req->payload, &why);
      refused = create ? wire::CheckKataCreate(*create, &record) : "decode CreateTaskRequest: " + why;
      record["refused"] = refused;
      if (!dir.empty() && create) {
        std::ofstream(dir + "/" + create->id + ".create.json", std::ios::trunc) << record.dump(2);
      }
      if (!refused.empty()) {
        p->answer(h.stream, 3, refused);  // InvalidArgument
        continue;
      }
      req->payload = wire::WithoutOptions(req->payload);
      body = wire::EncodeRequest(*req);
    }
    const wire::FrameHeader out{uint32_t(body.size()), h.stream, h.type, h.flags};
    if (p->upstream.WriteAll(wire::EncodeHeader(out) + body)) break;
  }
  p->hangUp();
}

// Shim to client, frame by frame.
void relayResponses(RelayPair* p) {
  for (;;) {
    unsigned char raw[wire::kHeaderSize];
    if (p->upstream.ReadFull(raw, sizeof(raw))) break;
    const wire::FrameHeader h = wire::ParseHeader(raw);
    if (h.length > wire::kMaxPayload) break;
    std::string body(h.length, '\0');
    if (h.length && p->upstream.ReadFull(body.data(), h.length)) break;
    if (!p->toClient(std::string(reinterpret_cast<char*>(raw), sizeof(raw)) + body)) break;
  }
  p->hangUp();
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
    auto* pair = new RelayPair{std::move(*conn), std::move(*upstream), {}};
    std::thread([pair] {
      std::thread back(relayResponses, pair);
      relayRequests(pair);
      back.join();
      delete pair;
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

// ---- the shim's pid through its Connect call ----

// Dials a shim's address as containerd does: the path, then the same name in the abstract
// namespace.
corvalod::errord::Result<corvalod::util::UnixConn> dialShim(const std::string& address) {
  using namespace corvalod;
  const std::string path(util::TrimPrefix(util::TrimSpace(address), "unix://"));
  const auto deadline = util::Clock::now() + std::chrono::seconds(5);
  auto conn = util::UnixConn::Dial(util::Background(), path, deadline);
  if (conn) return conn;
  return util::UnixConn::Dial(util::Background(), std::string(1, '\0') + path, deadline);
}

// ConnectRequest {id 1} to containerd.task.v2.Task; ConnectResponse {shim_pid 1, task_pid 2}.
corvalod::errord::Result<uint32_t> shimPid(const std::string& address, const std::string& id) {
  using namespace corvalod;
  namespace pw = fakes::protowire;
  auto conn = dialShim(address);
  if (!conn) return conn.error();
  conn->SetDeadline(util::Clock::now() + std::chrono::seconds(10));
  std::string connect;
  pw::PutBytesField(&connect, 1, id);
  const std::string body =
      wire::EncodeRequest({.service = "containerd.task.v2.Task", .method = "Connect", .payload = connect});
  if (auto err = conn->WriteAll(wire::EncodeHeader({uint32_t(body.size()), 1, wire::kTypeRequest, 0}) + body)) {
    return err;
  }
  unsigned char raw[wire::kHeaderSize];
  if (auto err = conn->ReadFull(raw, sizeof(raw))) return err;
  const wire::FrameHeader h = wire::ParseHeader(raw);
  if (h.type != wire::kTypeResponse || h.stream != 1 || h.length > wire::kMaxPayload) {
    return errord::Error::New("unexpected ttrpc frame");
  }
  std::string answer(h.length, '\0');
  if (auto err = conn->ReadFull(answer.data(), answer.size())) return err;
  std::string why;
  auto resp = wire::DecodeResponse(answer, &why);
  if (!resp) return errord::Error::New(why);
  if (resp->code != 0) return errord::Error::New("Connect: " + resp->message);
  pw::Reader r(resp->payload);
  pw::Field f;
  uint32_t pid = 0;
  while (r.Next(&f)) {
    if (f.number == 1 && f.type == pw::kVarint) pid = uint32_t(f.value);
  }
  if (r.Failed() || pid == 0) return errord::Error::New("Connect answered no shim pid");
  return pid;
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
  auto pid = shimPid(address, id);
  if (!pid) {
    std::cerr << "fake shim: connect call: " << pid.error().Message() << "\n";
    return 1;
  }
  if (!writeFile(bundle + "/shim.pid", std::to_string(*pid))) return 1;
  std::cout << address;
  return 0;
}
