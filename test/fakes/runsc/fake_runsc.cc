// A stand-in for runsc with what the old runsc build on this machine lacks: the
// "root:dir=" overlay form, checkpoint --compression, and a state file that names the sandbox's
// control socket, which serves the control calls the daemon makes.
//
// Global flags come first ("--root DIR" is required), then the command:
//   create --bundle B ID   gives its standard streams to the sandbox's user, nobody (65534:65534),
//                          as runsc does, forks the sandbox process (a session of its own) that
//                          listens on "<root>/<ID>.sock", then writes "<root>/<ID>_sandbox:<ID>.state"
//   checkpoint ... --image-path D ID   writes D/checkpoint.img (which names ID), D/pages_meta.img,
//                          D/pages.img
//   delete [--force] ID    kills the sandbox's process group, removes its state and socket;
//                          an unknown ID: `container "ID" does not exist`, exit 1
//   list --format json     a JSON array of the containers' states
//   nvproxy list-supported-drivers   (no root needed) $FAKE_RUNSC_DRIVERS, default "550.54.15"
// Every argv is appended, as one JSON array a line, to "<root>/fake-runsc.argv".
//
// The sandbox process reads each request as runsc's control server does, one JSON document with
// its descriptors (control_wire.h, not the daemon's client), and records every request it
// received, one JSON line each with its descriptors' paths, in "<root>/<ID>.requests". It answers
// "containerManager.SetNetworkArgs" once the argument passes the member-by-member check of
// control_wire.h and the one descriptor is a TAP device (records the argument in
// "<root>/<ID>.netargs.json" and the TAP's name in "<root>/<ID>.tap"; a failed check is the
// reply's "err"),
// "containerManager.StartRoot" (runs the bundle's process.args with its process.env on the host,
// with create's standard streams), "containerManager.Restore" (records {"arg":..., "fds":[paths]} in
// "<root>/<ID>.restore.json", then runs the command too) and "containerManager.Wait" (the
// command's raw wait status). Other methods answer "unknown method".
//
// Knobs, read from "<root>/fake-runsc.knobs" (JSON) at every command and every call:
//   "fail": {"<command>": "stderr text"}   the command prints the text and exits 1
//   "hang": ["<command>"]                  the command sleeps until killed
//   "hold": {"<command>": "<path>"}        the command waits until the file <path> exists
//   "urpc_fail": {"<method>": "err"}       the reply has "success" false and that "err"
//   "urpc_close": ["<method>"]             the connection closes without a reply
//   "urpc_hang": ["<method>"]              no reply ever comes
//   "urpc_reply_fds": {"<method>": N}      the reply carries N descriptors of /dev/null
//   "stray_writer": true                   create leaves a process outside the sandbox, which
//                          delete does not reach (nobody's child, a session of its own), that
//                          holds create's standard output and error and writes "stray" to the
//                          output every 100 ms; its pid in "<root>/<ID>.stray.pid"
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test/fakes/runsc/control_wire.h"

namespace {

using json = nlohmann::json;
using corvalod::fakes::runsc::DocumentEnd;

// A descriptor closed when it goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

std::string g_root;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
  }
  std::rename(tmp.c_str(), path.c_str());
}

json Knobs() {
  const std::string text = ReadAll(g_root + "/fake-runsc.knobs");
  if (text.empty()) return json::object();
  auto k = json::parse(text, nullptr, false);
  return k.is_object() ? k : json::object();
}

bool Listed(const json& knobs, const char* key, const std::string& name) {
  auto it = knobs.find(key);
  if (it == knobs.end() || !it->is_array()) return false;
  for (const auto& v : *it) {
    if (v == name) return true;
  }
  return false;
}

std::string StatePath(const std::string& id) { return g_root + "/" + id + "_sandbox:" + id + ".state"; }

// The process a cut-off create can leave: it keeps the standard streams and writes on.
void LeaveStrayWriter(const std::string& id) {
  pid_t first = fork();
  if (first < 0) return;
  if (first == 0) {
    setsid();
    pid_t stray = fork();
    if (stray == 0) {
      syscall(SYS_close_range, 3U, ~0U, 0U);
      signal(SIGPIPE, SIG_IGN);
      while (true) {
        (void)!write(1, "stray\n", 6);
        usleep(100 * 1000);
      }
    }
    if (stray > 0) WriteAll(g_root + "/" + id + ".stray.pid", std::to_string(stray));
    _exit(0);
  }
  int st;
  waitpid(first, &st, 0);
}

[[noreturn]] void HangForever() {
  while (true) pause();
}

// ---- the sandbox process ----

struct Sandbox {
  std::string id;
  std::string bundle;
  std::mutex mu;
  std::condition_variable cv;
  pid_t command = -1;
  std::optional<int> status;
};

void StartCommand(Sandbox& sb) {
  std::vector<std::string> args;
  std::vector<std::string> env;
  auto spec = json::parse(ReadAll(sb.bundle + "/config.json"), nullptr, false);
  if (spec.is_object() && spec.contains("process")) {
    for (const auto& a : spec["process"].value("args", json::array())) args.push_back(a);
    for (const auto& e : spec["process"].value("env", json::array())) env.push_back(e);
  }
  if (args.empty()) args = {"/bin/true"};
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  std::lock_guard lock(sb.mu);
  sb.command = pid;
  std::thread([&sb, pid] {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard l(sb.mu);
    sb.status = st;
    sb.cv.notify_all();
  }).detach();
}

bool SendReply(int fd, const json& reply, int nfds) {
  const std::string text = reply.dump();
  std::vector<UniqueFd> fds;
  for (int i = 0; i < nfds; ++i) fds.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  iovec iov = {const_cast<char*>(text.data()), text.size()};
  msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::vector<char> control;
  if (nfds > 0) {
    control.assign(CMSG_SPACE(nfds * sizeof(int)), 0);
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(nfds * sizeof(int));
    for (int i = 0; i < nfds; ++i) {
      int f = fds[i].Get();
      std::memcpy(CMSG_DATA(c) + i * sizeof(int), &f, sizeof(int));
    }
  }
  return sendmsg(fd, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// One request and its descriptors; false at end of stream.
bool ReadRequest(int fd, json* request, std::vector<UniqueFd>* fds) {
  DocumentEnd scanner;
  std::string text;
  while (true) {
    char buf[1];
    alignas(cmsghdr) char control[CMSG_SPACE(256 * sizeof(int))];
    iovec iov = {buf, 1};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int f;
        std::memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        fds->emplace_back(f);
      }
    }
    text.push_back(buf[0]);
    auto st = scanner.Feed(buf[0]);
    if (st == DocumentEnd::State::kInvalid) return false;
    if (st == DocumentEnd::State::kDone) break;
  }
  *request = json::parse(text, nullptr, false);
  return request->is_object();
}

std::string FdPath(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

void Serve(Sandbox& sb, UniqueFd conn) {
  while (true) {
    json request;
    std::vector<UniqueFd> fds;
    if (!ReadRequest(conn.Get(), &request, &fds)) return;
    const std::string method = request.value("method", "");
    const json arg = request.value("arg", json());
    {
      json paths = json::array();
      for (const auto& f : fds) paths.push_back(FdPath(f.Get()));
      std::ofstream(g_root + "/" + sb.id + ".requests", std::ios::app)
          << json{{"request", request}, {"fds", paths}}.dump() << "\n";
    }
    const json knobs = Knobs();
    if (Listed(knobs, "urpc_close", method)) return;
    if (Listed(knobs, "urpc_hang", method)) {
      char c;
      while (read(conn.Get(), &c, 1) > 0) {
      }
      return;
    }
    const int reply_fds = knobs.value("urpc_reply_fds", json::object()).value(method, 0);
    if (auto f = knobs.value("urpc_fail", json::object()); f.contains(method)) {
      SendReply(conn.Get(), {{"success", false}, {"err", f[method]}, {"result", nullptr}}, reply_fds);
      continue;
    }
    json result = nullptr;
    std::string err;
    if (method == "containerManager.SetNetworkArgs") {
      err = corvalod::fakes::runsc::CheckNetworkArgs(arg, fds.size());
      std::string tap;
      if (err.empty()) {
        ifreq req = {};
        if (ioctl(fds[0].Get(), TUNGETIFF, &req) == 0) tap = req.ifr_name;
        if (tap.empty()) err = "the network descriptor is not a TAP device";
      }
      if (err.empty()) {
        WriteAll(g_root + "/" + sb.id + ".netargs.json", arg.dump());
        WriteAll(g_root + "/" + sb.id + ".tap", tap);
      }
    } else if (method == "containerManager.StartRoot") {
      StartCommand(sb);
    } else if (method == "containerManager.Restore") {
      json paths = json::array();
      for (const auto& f : fds) paths.push_back(FdPath(f.Get()));
      WriteAll(g_root + "/" + sb.id + ".restore.json", json{{"arg", arg}, {"fds", paths}}.dump());
      StartCommand(sb);
    } else if (method == "containerManager.Wait") {
      std::unique_lock lock(sb.mu);
      if (sb.command < 0) {
        err = "container not started";
      } else {
        sb.cv.wait(lock, [&] { return sb.status.has_value(); });
        result = static_cast<uint32_t>(*sb.status);
      }
    } else {
      err = "unknown method " + method;
    }
    fds.clear();
    if (!SendReply(conn.Get(), {{"success", err.empty()}, {"err", err}, {"result", result}}, reply_fds)) {
      return;
    }
  }
}

[[noreturn]] void RunSandbox(const std::string& id, const std::string& bundle, int listener) {
  Sandbox sb;
  sb.id = id;
  sb.bundle = bundle;
  while (true) {
    int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    std::thread(Serve, std::ref(sb), UniqueFd(c)).detach();
  }
}

// ---- commands ----

int Create(const std::vector<std::string>& rest) {
  std::string bundle, id;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--bundle" && i + 1 < rest.size()) {
      bundle = rest[++i];
    } else if (rest[i].rfind("-", 0) != 0) {
      id = rest[i];
    }
  }
  if (id.empty() || bundle.empty()) {
    std::fprintf(stderr, "create: bundle and container ID are required\n");
    return 2;
  }
  if (access(StatePath(id).c_str(), F_OK) == 0) {
    std::fprintf(stderr, "container %s already exists\n", id.c_str());
    return 1;
  }
  const std::string sock = g_root + "/" + id + ".sock";
  unlink(sock.c_str());
  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (sock.size() >= sizeof(addr.sun_path)) {
    std::fprintf(stderr, "socket path too long: %s\n", sock.c_str());
    return 1;
  }
  std::memcpy(addr.sun_path, sock.c_str(), sock.size());
  if (bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listener.Get(), 16) != 0) {
    std::fprintf(stderr, "listen %s: %s\n", sock.c_str(), strerror(errno));
    return 1;
  }
  // runsc's sandbox runs as nobody and must reach the files of its standard streams.
  for (int fd = 0; fd <= 2; ++fd) (void)fchown(fd, 65534, 65534);
  if (Knobs().value("stray_writer", false)) LeaveStrayWriter(id);
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    setsid();
    // A second fork, so that the sandbox is nobody's child and create can be reaped.
    if (fork() != 0) _exit(0);
    RunSandbox(id, bundle, listener.Get());
  }
  int st;
  waitpid(pid, &st, 0);
  // The sandbox and its command run in the session of the first child, whose process group id
  // is that child's pid: the recorded "pid", which delete kills as a group.
  json state = {{"ociVersion", "1.0.2-dev"},
                {"id", id},
                {"status", "created"},
                {"bundleDir", bundle},
                {"sandbox", {{"id", id}, {"controlSocketPath", sock}, {"pid", pid}}}};
  WriteAll(StatePath(id), state.dump());
  chmod(StatePath(id).c_str(), 0640);
  return 0;
}

bool GroupAlive(pid_t pgid) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadAll("/proc/" + name + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long ppid, pgrp;
    fields >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != "Z" && state != "X") return true;
  }
  return false;
}

int Delete(const std::vector<std::string>& rest) {
  std::string id;
  for (const auto& a : rest) {
    if (a.rfind("-", 0) != 0) id = a;
  }
  const std::string text = ReadAll(StatePath(id));
  if (id.empty() || text.empty()) {
    std::fprintf(stderr, "container \"%s\" does not exist\n", id.c_str());
    return 1;
  }
  auto state = json::parse(text, nullptr, false);
  const pid_t pgid = state.is_object() ? state["sandbox"].value("pid", 0) : 0;
  if (pgid > 1) {
    kill(-pgid, SIGKILL);
    for (int i = 0; i < 500 && GroupAlive(pgid); ++i) usleep(10000);
  }
  unlink((g_root + "/" + id + ".sock").c_str());
  unlink(StatePath(id).c_str());
  return 0;
}

int List() {
  json out = json::array();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(g_root, ec)) {
    const std::string name = e.path().filename();
    if (name.size() < 6 || name.substr(name.size() - 6) != ".state") continue;
    auto st = json::parse(ReadAll(e.path()), nullptr, false);
    if (!st.is_object()) continue;
    out.push_back({{"ociVersion", "1.0.2-dev"},
                   {"id", st.value("id", "")},
                   {"status", st.value("status", "")},
                   {"pid", st["sandbox"].value("pid", 0)},
                   {"bundle", st.value("bundleDir", "")}});
  }
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

int Checkpoint(const std::vector<std::string>& rest) {
  std::string dir;
  for (size_t i = 0; i + 1 < rest.size(); ++i) {
    if (rest[i] == "--image-path") dir = rest[i + 1];
  }
  if (dir.empty()) {
    std::fprintf(stderr, "checkpoint: --image-path is required\n");
    return 2;
  }
  std::filesystem::create_directories(dir);
  WriteAll(dir + "/checkpoint.img", "fake checkpoint of " + (rest.empty() ? "" : rest.back()) + "\n");
  WriteAll(dir + "/pages_meta.img", "fake page metadata\n");
  WriteAll(dir + "/pages.img", "fake pages\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The GPU allocator's driver query runs without a root.
  if (args.size() == 2 && args[0] == "nvproxy" && args[1] == "list-supported-drivers") {
    const char* drivers = std::getenv("FAKE_RUNSC_DRIVERS");
    std::printf("%s\n", drivers != nullptr ? drivers : "550.54.15");
    return 0;
  }
  size_t i = 0;
  for (; i < args.size(); ++i) {
    if (args[i] == "--root" && i + 1 < args.size()) {
      g_root = args[++i];
      continue;
    }
    if (args[i].rfind("-", 0) != 0) break;
  }
  if (g_root.empty() || i >= args.size()) {
    std::fprintf(stderr, "usage: runsc --root DIR [flags] COMMAND ...\n");
    return 2;
  }
  std::filesystem::create_directories(g_root);
  {
    std::ofstream log(g_root + "/fake-runsc.argv", std::ios::app);
    log << json(args).dump() << "\n";
  }
  const std::string command = args[i];
  const std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
  const json knobs = Knobs();
  if (auto f = knobs.value("fail", json::object()); f.contains(command)) {
    std::fprintf(stderr, "%s", f[command].get<std::string>().c_str());
    return 1;
  }
  if (Listed(knobs, "hang", command)) HangForever();
  if (auto h = knobs.value("hold", json::object()); h.contains(command) && h[command].is_string()) {
    const std::string until = h[command].get<std::string>();
    while (!std::filesystem::exists(until)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (command == "create") return Create(rest);
  if (command == "delete") return Delete(rest);
  if (command == "list") return List();
  if (command == "checkpoint") return Checkpoint(rest);
  std::fprintf(stderr, "unknown command %s\n", command.c_str());
  return 2;
}
