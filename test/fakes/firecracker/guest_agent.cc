/*
 * Answers framed agent requests on behalf of a guest, running the configured workload as a real
 * child process. The bridge accepts Unix connections, does a CONNECT handshake and hands the
 * connection to Serve, which logs a request, applies the knobs and then handles it. A configure
 * request is checked against the drives and the share before the workload is forked; a reaper
 * thread stores its exit code, which wait requests block on. One mutex and condition variable
 * cover that state, and cancelling the contexts unblocks the threads that the Stop methods join.
 */
#include "test/fakes/firecracker/guest_agent.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/util/path.h"
#include "internal/util/strings.h"
#include "test/fakes/firecracker/knobs.h"

namespace corvalod::fakes::firecracker {

using errord::Error;
using errord::Errorf;
using namespace std::chrono_literals;

namespace {


// Turns the last letter into a zero-based index: "/dev/vda" gives 0, "/dev/vdc" gives 2. An empty
// string or a two-letter name such as "/dev/vdaa" gives nullopt.
std::optional<size_t> driveIndex(const std::string& device) {
  if (device.size() != 8 || !device.starts_with("/dev/vd") || device[7] < 'a' || device[7] > 'z') {
    return std::nullopt;
  }
  return size_t(device[7] - 'a');
}

// A relative path that stays below its base.
bool confined(const std::string& rel) {
  if (rel.empty() || rel.starts_with("/")) return false;
  const std::string clean = util::CleanPath(rel);
  return clean != ".." && !clean.starts_with("../");
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// An empty payload is logged as null, and one that is not JSON as a plain string, so a malformed
// request still gets an entry.
nlohmann::ordered_json payloadForLog(const std::string& payload) {
  if (payload.empty()) return nullptr;
  try {
    return nlohmann::ordered_json::parse(payload);
  } catch (const nlohmann::json::exception&) {
    return payload;
  }
}

}  // namespace

FakeGuestAgent::FakeGuestAgent(AgentOptions options) : options_(std::move(options)) {
  std::tie(ctx_, cancel_) = util::WithCancel(util::Background());
}

FakeGuestAgent::~FakeGuestAgent() { Stop(); }

// The kill comes before the join because the reaper sits in waitpid until the workload ends.
// killWorkload has released the mutex by then, which the reaper needs to store the exit code.
void FakeGuestAgent::Stop() {
  cancel_();
  killWorkload();
  reaper_ = std::jthread();  // joins
}

pid_t FakeGuestAgent::WorkloadPid() const {
  std::lock_guard lock(mu_);
  return pid_;
}

// Holds back answers, not requests: while paused, Serve still reads, logs and handles a request,
// then waits before writing the response.
void FakeGuestAgent::SetPaused(bool paused) {
  {
    std::lock_guard lock(mu_);
    paused_ = paused;
  }
  cv_.notify_all();
}

void FakeGuestAgent::killWorkload() {
  std::lock_guard lock(mu_);
  // kill with 0 or a negative pid would signal a group or many processes. Once an exit code is
  // stored the pid has been reaped and may belong to another process.
  if (pid_ > 0 && !exit_code_) ::kill(pid_, SIGKILL);
}

void FakeGuestAgent::Serve(util::UnixConn conn, const util::Context& ctx) {
  conn.SetContext(ctx);
  for (;;) {
    unsigned char header[wire::kHeaderSize];
    if (conn.ReadFull(header, sizeof(header))) return;
    uint16_t type = 0;
    uint32_t length = 0;
    const std::string bad = wire::ParseHeader(header, &type, &length);
    // A bad header gives no usable length, so no payload is read; the error is logged and the
    // connection closed, as the next frame's start is unknown.
    std::string payload(bad.empty() ? length : 0, '\0');
    if (bad.empty() && length > 0 && conn.ReadFull(payload.data(), length)) return;
    const std::string name = wire::TypeName(type);
    // Logged before the knobs are applied, so a request that is then delayed, dropped or refused
    // is in the log too.
    AppendLog({{"id", options_.id}, {"kind", "agent"}, {"type", bad.empty() ? name : ""},
               {"payload", payloadForLog(payload)}, {"frame_error", bad}});
    if (!bad.empty()) return;
    // Loaded afresh for this request, so a test can change the behaviour on an open connection.
    // When several are set, the delay comes first, then hang, drop and refuse in that order.
    const Knobs knobs = LoadKnobs(options_.id);
    Behaviour b;
    if (auto it = knobs.agent.find(name); it != knobs.agent.end()) b = it->second;
    if (b.delay_ms > 0 && ctx.Sleep(std::chrono::milliseconds(b.delay_ms))) return;
    if (b.hang) {
      // Never answers; holds the connection until the peer goes.
      char c;
      while (true) {
        auto n = conn.Read(&c, 1);
        if (!n || *n == 0) return;
      }
    }
    if (b.drop) return;
    // A refusal by knob bypasses handle, so the request changes no state: a refused configure
    // starts no workload.
    Answer answer = b.refuse ? Answer{true, false, *b.refuse, std::nullopt} : handle(type, payload, knobs, ctx);
    if (!answer.write) return;
    {
      std::unique_lock lock(mu_);
      if (!ctx.Wait(cv_, lock, [&] { return !paused_; })) return;
    }
    if (conn.WriteAll(wire::EncodeFrame(wire::kResponse,
                                        wire::EncodeResponse(answer.ok, answer.error, answer.exit_code)))) {
      return;
    }
    // The workload is killed after the response is written, so the peer has its answer first. A
    // refused shutdown, or a failed write, leaves the workload running.
    if (type == wire::kShutdown && answer.ok) {
      killWorkload();
      if (options_.on_shutdown) options_.on_shutdown();
    }
  }
}

// Network and checkpoint requests are decoded for validity and nothing is kept from them. A wait
// request leaves the switch and blocks below until there is an exit code.
FakeGuestAgent::Answer FakeGuestAgent::handle(uint16_t type, const std::string& payload,
                                              const Knobs& knobs, const util::Context& ctx) {
  auto refuse = [](std::string text) { return Answer{true, false, std::move(text), std::nullopt}; };
  switch (type) {
    case wire::kHealth:
    case wire::kShutdown:
    case wire::kFlush:
    case wire::kShrink:
    case wire::kWait:
      if (auto e = wire::CheckEmpty(type, payload); !e.empty()) return refuse(e);
      break;
    case wire::kSetNetwork: {
      wire::Network spec;
      if (auto e = wire::DecodeNetwork(payload, &spec); !e.empty()) return refuse(e);
      return {};
    }
    case wire::kCheckpoint: {
      wire::Checkpoint req;
      if (auto e = wire::DecodeCheckpoint(payload, &req); !e.empty()) return refuse(e);
      return {};
    }
    case wire::kConfigure:
      return configure(payload);
    default:
      return refuse(Errorf("unsupported message type %d", type).Message());
  }
  if (type != wire::kWait) return {};
  std::unique_lock lock(mu_);
  // On cancellation the answer has write false, which makes Serve close without responding.
  if (!ctx.Wait(cv_, lock, [&] { return exit_code_.has_value(); })) return {false, false, "", std::nullopt};
  Answer a;
  if (!knobs.wait_without_exit_code) a.exit_code = *exit_code_;
  return a;
}

// Returns the text of the first check that fails. State changes only after all checks pass and the
// workload has started, so a failed attempt can be repeated.
FakeGuestAgent::Answer FakeGuestAgent::configure(const std::string& payload) {
  auto bad = [](std::string text) { return Answer{true, false, std::move(text), std::nullopt}; };
  wire::Configure req;
  if (auto e = wire::DecodeConfigure(payload, &req); !e.empty()) return bad(e);
  {
    std::lock_guard lock(mu_);
    if (configured_) return bad("guest is already configured");
  }
  const auto& drives = options_.drives;
  std::optional<size_t> root, overlay;
  if (!req.root_device.empty()) {
    root = driveIndex(req.root_device);
    // With two drives, "/dev/vdb" (index 1) passes and "/dev/vdc" (index 2) is refused.
    if (!root || *root >= drives.size()) {
      return bad(Errorf("root device %s is not a drive of this VM", req.root_device).Message());
    }
  }
  if (req.root_fs_type == "erofs" && !root) return bad("an erofs root needs a root device");
  overlay = driveIndex(req.overlay_device);
  // The overlay is mandatory: an empty device name yields no index and is refused here.
  if (!overlay || *overlay >= drives.size() || drives[*overlay].id != "overlay") {
    return bad(Errorf("overlay device %q is not the overlay drive", req.overlay_device).Message());
  }
  if (root && *root == *overlay) return bad("root and overlay are one device");
  bool uses_fs = req.root_fs_type == "virtiofs";
  for (const auto& m : req.mounts) {
    if (!m.target.starts_with("/")) {
      return bad(Errorf("mount target %q is not absolute", m.target).Message());
    }
    if (m.fs_type == "virtiofs") uses_fs = true;
    if (m.device.empty()) continue;
    auto idx = driveIndex(m.device);
    if (!idx || *idx >= drives.size() || *idx == *overlay || (root && *idx == *root)) {
      return bad(Errorf("mount device %s is not a mount drive of this VM", m.device).Message());
    }
  }
  if (uses_fs) {
    if (!options_.has_fs_device) return bad("the VM has no virtio-fs device");
    if (req.virtio_fs_tag != "sandboxfs") {
      return bad(Errorf("virtio-fs tag %q is not the VM's", req.virtio_fs_tag).Message());
    }
    std::vector<std::string> sources;
    if (req.root_fs_type == "virtiofs") sources.push_back(req.root_source);
    for (const auto& m : req.mounts) {
      if (m.fs_type == "virtiofs") sources.push_back(m.source);
    }
    for (const auto& s : sources) {
      if (!confined(s)) return bad(Errorf("virtio-fs source %q is outside the share", s).Message());
      // Without a share directory the existence check is skipped, but the confinement check above
      // still applies.
      if (!options_.share_dir.empty() && !exists(util::Join(options_.share_dir, s))) {
        return bad(Errorf("virtio-fs source %q is not in the share", s).Message());
      }
    }
  }
  if (auto err = startWorkload(req)) return bad(err.Message());
  std::lock_guard lock(mu_);
  configured_ = true;
  configurePayload_ = payload;
  return {};
}

std::string FakeGuestAgent::ConfigurePayload() const {
  std::lock_guard lock(mu_);
  return configurePayload_;
}

Error FakeGuestAgent::Restart(const std::string& payload) {
  Answer a = configure(payload);
  if (!a.ok) return Error::New(a.error);
  return {};
}

// Forks the workload and learns over a pipe whether exec worked. The write end is close-on-exec,
// so a successful exec gives the parent end of file, while a failing child sends its step number
// and errno.
Error FakeGuestAgent::startWorkload(const wire::Configure& req) {
  const auto& p = req.process;
  if (p.args.empty()) return Error::New("process has no arguments");
  // Everything the child needs is made before the fork: after it, only system calls.
  std::vector<std::string> candidates;
  if (p.args[0].find('/') != std::string::npos) {
    candidates.push_back(p.args[0]);
  } else {
    std::string path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    for (const auto& e : p.env) {
      // No break here, so the last PATH entry in the environment wins.
      if (e.starts_with("PATH=")) path = e.substr(5);
    }
    for (auto dir : util::Split(path, ':')) {
      if (!dir.empty()) candidates.push_back(std::string(dir) + "/" + p.args[0]);
    }
  }
  std::vector<char*> argv, envp;
  for (const auto& a : p.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : p.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string root;
  if (req.root_fs_type == "virtiofs" && !options_.share_dir.empty()) {
    root = util::Join(options_.share_dir, req.root_source);
  }
  const bool privileged = ::geteuid() == 0;
  // Without root, an ID of 0 means the caller's own. Running as uid 1000, a request for 0 or 1000
  // is accepted and one for 33 is refused.
  if (!privileged && ((p.uid != 0 && p.uid != ::geteuid()) || (p.gid != 0 && p.gid != ::getegid()))) {
    return Errorf("start workload: cannot switch to uid %d gid %d without privileges", p.uid, p.gid);
  }
  std::vector<gid_t> groups(p.additional_gids.begin(), p.additional_gids.end());
  // Opened before the fork because the chroot may have no /dev/null.
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(null_fd);
    return Errorf("start workload: pipe: %w", Error::FromErrno(errno));
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    // The signal mask and ignored signals survive fork and exec, so both are reset for the
    // workload.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    auto fail = [&](int step) {
      int data[2] = {step, errno};
      [[maybe_unused]] ssize_t n = ::write(report[1], data, sizeof(data));
      ::_exit(127);
    };
    if (null_fd >= 0) ::dup2(null_fd, 0);
    // chroot needs privileges, so it precedes the ID changes; chdir moves the working directory
    // inside the new root, where cwd is then resolved.
    if (!root.empty() && (::chroot(root.c_str()) != 0 || ::chdir("/") != 0)) fail(1);
    if (!p.cwd.empty() && ::chdir(p.cwd.c_str()) != 0) fail(2);
    if (privileged) {
      // Groups, then gid, then uid: once the uid is given up, the process may no longer change the
      // others.
      if (::setgroups(groups.size(), groups.data()) != 0) fail(3);
      if (::setgid(p.gid) != 0) fail(3);
      if (::setuid(p.uid) != 0) fail(3);
    }
    int err = ENOENT;
    for (const auto& c : candidates) {
      ::execve(c.c_str(), argv.data(), envp.data());
      // A failure other than ENOENT is remembered, so a candidate that exists but may not be run
      // is reported as EACCES even if later ones are absent.
      if (errno != ENOENT) err = errno;
    }
    errno = err;
    fail(4);
  }
  ::close(report[1]);
  if (null_fd >= 0) ::close(null_fd);
  if (pid < 0) {
    ::close(report[0]);
    return Errorf("start workload: fork: %w", Error::FromErrno(errno));
  }
  int data[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(report[0], data, sizeof(data));
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A full report means the child is exiting. It is reaped here, since no reaper thread has been
  // started for it.
  if (n == ssize_t(sizeof(data))) {
    int st;
    ::waitpid(pid, &st, 0);
    static const char* steps[] = {"", "chroot", "chdir", "set IDs", "exec"};
    return Errorf("start workload: %s %s: %w", steps[data[0]], p.args[0], Error::FromErrno(data[1]));
  }
  {
    std::lock_guard lock(mu_);
    pid_ = pid;
  }
  reaper_ = std::jthread([this, pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(mu_);
      // An exit with 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137, as a shell reports it.
      exit_code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    cv_.notify_all();
  });
  return {};
}

// ---- the vsock bridge ----

errord::Result<std::unique_ptr<VsockBridge>> VsockBridge::Start(const std::string& path,
                                                                FakeGuestAgent* agent,
                                                                std::string id,
                                                                std::function<bool()> agent_up) {
  auto listener = util::UnixListener::Listen(path);
  if (!listener) return listener.error();
  std::unique_ptr<VsockBridge> b(new VsockBridge());
  b->listener_ = std::move(*listener);
  b->agent_ = agent;
  b->id_ = std::move(id);
  b->agent_up_ = agent_up ? std::move(agent_up) : [] { return true; };
  // Derived from the agent's context, so cancelling that one ends the bridge's connections as
  // well.
  std::tie(b->ctx_, b->cancel_) = util::WithCancel(agent->Context());
  // Started last, since the loop uses the fields set above. The raw pointer stays valid because
  // the destructor joins this thread.
  b->acceptor_ = std::jthread([raw = b.get()] { raw->acceptLoop(); });
  return b;
}

VsockBridge::~VsockBridge() { Stop(); }

// The acceptor is joined first, so no connection is added after the swap. The connection threads
// are joined outside the lock, because serveOne takes it during the handshake.
void VsockBridge::Stop() {
  if (!cancel_) return;
  cancel_();
  listener_.Shutdown();
  acceptor_ = std::jthread();
  std::vector<std::jthread> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(connections_);
  }
  conns.clear();  // joins
}

void VsockBridge::acceptLoop() {
  for (;;) {
    auto conn = listener_.Accept(ctx_);
    if (!conn) return;
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, c = std::move(*conn)]() mutable { serveOne(std::move(c)); });
  }
}

void VsockBridge::serveOne(util::UnixConn conn) {
  conn.SetContext(ctx_);
  // The limit covers the handshake alone; it is lifted before Serve, where a request may block for
  // long.
  conn.SetDeadline(util::Clock::now() + 5s);
  std::string line;
  // Reads one byte at a time so that nothing after the newline, the start of the first frame, is
  // consumed.
  while (line.size() < 64) {
    char c;
    auto n = conn.Read(&c, 1);
    if (!n || *n == 0) return;
    if (c == '\n') break;
    line += c;
  }
  if (line != "CONNECT " + std::to_string(wire::kAgentPort) || !agent_up_()) return;
  const Knobs knobs = LoadKnobs(id_);
  std::string reply;
  {
    std::lock_guard lock(mu_);
    // The port number advances even when a knob supplies the reply, as value_or's argument is
    // evaluated regardless. A knob's reply is sent as it stands, without an added newline.
    reply = knobs.handshake_reply.value_or("OK " + std::to_string(next_port_++) + "\n");
  }
  if (conn.WriteAll(reply)) return;
  conn.SetDeadline(std::nullopt);
  agent_->Serve(std::move(conn), ctx_);
}

}  // namespace corvalod::fakes::firecracker
