#include "pkg/runtime/firecracker/instance.h"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/firecrackerproto/protocol.h"
#include "internal/logging/logging.h"
#include "internal/util/fileutil.h"
#include "internal/util/path.h"
#include "internal/util/rfc3339.h"
#include "internal/util/strings.h"

namespace corvalod::runtime::firecracker {

using errord::Error;
using errord::Errorf;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// ---- the state file ----

std::string firecrackerTimeText(std::chrono::system_clock::time_point t) {
  return util::FormatRFC3339Nano(t);
}

std::string firecrackerStatePath(const std::string& bundle_path) {
  return bundle_path + "/firecracker/state.json";
}

std::string encodeFirecrackerState(const firecrackerPersistedState& s) {
  Json j;
  j["id"] = s.ID;
  j["pid"] = s.PID;
  j["bundle_path"] = s.BundlePath;
  j["api_path"] = s.APIPath;
  j["vsock_path"] = s.VsockPath;
  j["overlay_path"] = s.OverlayPath;
  if (s.VirtioFS) {
    Json v;
    v["pid"] = s.VirtioFS->PID;
    v["socket_path"] = s.VirtioFS->SocketPath;
    v["shared_dir"] = s.VirtioFS->SharedDir;
    j["virtio_fs"] = std::move(v);
  }
  j["created_at"] = s.CreatedAt;
  if (s.MemoryMiB != 0) j["memory_mib"] = s.MemoryMiB;
  if (s.Vcpus != 0) j["vcpus"] = s.Vcpus;
  if (!s.BaseMemoryPath.empty()) j["base_memory_path"] = s.BaseMemoryPath;
  if (s.BaseMemoryIncremental) j["base_memory_incremental"] = true;
  if (s.BaseMemoryLineageLost) j["base_memory_lineage_lost"] = true;
  if (s.Configured) j["configured"] = true;
  if (s.Exited) j["exited"] = true;
  if (!s.ExitedAt.empty()) j["exited_at"] = s.ExitedAt;
  if (s.ExitCode != 0) j["exit_code"] = s.ExitCode;
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace {

template <typename T>
void take(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<T>();
}

}  // namespace

errord::Result<firecrackerPersistedState> decodeFirecrackerState(std::string_view text) {
  firecrackerPersistedState s;
  try {
    Json j = Json::parse(text);
    if (!j.is_object()) return errord::Unexpected(Errorf("state is not a JSON object"));
    take(j, "id", s.ID);
    take(j, "pid", s.PID);
    take(j, "bundle_path", s.BundlePath);
    take(j, "api_path", s.APIPath);
    take(j, "vsock_path", s.VsockPath);
    take(j, "overlay_path", s.OverlayPath);
    if (auto it = j.find("virtio_fs"); it != j.end() && it->is_object()) {
      firecrackerVirtioFSState v;
      take(*it, "pid", v.PID);
      take(*it, "socket_path", v.SocketPath);
      take(*it, "shared_dir", v.SharedDir);
      s.VirtioFS = std::make_shared<const firecrackerVirtioFSState>(std::move(v));
    }
    take(j, "created_at", s.CreatedAt);
    take(j, "memory_mib", s.MemoryMiB);
    take(j, "vcpus", s.Vcpus);
    take(j, "base_memory_path", s.BaseMemoryPath);
    take(j, "base_memory_incremental", s.BaseMemoryIncremental);
    take(j, "base_memory_lineage_lost", s.BaseMemoryLineageLost);
    take(j, "configured", s.Configured);
    take(j, "exited", s.Exited);
    take(j, "exited_at", s.ExitedAt);
    take(j, "exit_code", s.ExitCode);
  } catch (const std::exception& e) {
    return errord::Unexpected(Errorf("%s", e.what()));
  }
  return s;
}

Error persistInstance(const firecrackerInstance& instance) {
  const auto s = instance.snapshot();
  const std::string path = firecrackerStatePath(s.BundlePath);
  if (auto err = util::AtomicWriteFile(path, encodeFirecrackerState(s), 0600)) {
    return Errorf("persist Firecracker state %s: %w", path, err);
  }
  return {};
}

errord::Result<firecrackerPersistedState> readFirecrackerState(const std::string& bundle_path) {
  const std::string path = firecrackerStatePath(bundle_path);
  auto data = util::ReadFile(path);
  if (!data) return errord::Unexpected(data.error());
  auto s = decodeFirecrackerState(*data);
  if (!s) return errord::Unexpected(Errorf("decode %s: %w", path, s.error()));
  return s;
}

// ---- the record ----

firecrackerPersistedState firecrackerInstance::snapshot() const {
  std::shared_lock lock(mu_);
  return state_;
}
void firecrackerInstance::markDeleting() {
  std::unique_lock lock(mu_);
  deleting_ = true;
}
void firecrackerInstance::markConfigured() {
  std::unique_lock lock(mu_);
  state_.Configured = true;
}
void firecrackerInstance::setMemoryMiB(uint32_t size) {
  std::unique_lock lock(mu_);
  state_.MemoryMiB = size;
}
void firecrackerInstance::setVcpus(uint32_t count) {
  std::unique_lock lock(mu_);
  state_.Vcpus = count;
}
void firecrackerInstance::setBaseMemory(const std::string& path, bool incremental) {
  std::unique_lock lock(mu_);
  state_.BaseMemoryPath = path;
  state_.BaseMemoryIncremental = incremental;
  state_.BaseMemoryLineageLost = false;
}
void firecrackerInstance::markBaseMemoryLineageLost() {
  std::unique_lock lock(mu_);
  state_.BaseMemoryPath.clear();
  state_.BaseMemoryIncremental = false;
  state_.BaseMemoryLineageLost = true;
}

bool firecrackerInstance::finish(const Exit& exit) {
  bool recorded = false;
  std::call_once(doneOnce_, [&] {
    {
      std::unique_lock lock(mu_);
      exit_ = exit;
      state_.Exited = true;
      state_.ExitedAt = firecrackerTimeText(exit.ExitedAt);
      state_.ExitCode = exit.ExitCode;
    }
    {
      std::lock_guard lock(doneMu_);
      done_ = true;
    }
    doneCv_.notify_all();
    recorded = true;
  });
  return recorded;
}

Exit firecrackerInstance::result() const {
  std::shared_lock lock(mu_);
  return exit_;
}
bool firecrackerInstance::shouldPersist() const {
  std::shared_lock lock(mu_);
  return !deleting_;
}
bool firecrackerInstance::done() const {
  std::lock_guard lock(doneMu_);
  return done_;
}
bool firecrackerInstance::waitDone(const util::Context& ctx) const {
  std::unique_lock lock(doneMu_);
  return ctx.Wait(doneCv_, lock, [&] { return done_; });
}
bool firecrackerInstance::waitDoneFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(doneMu_);
  return doneCv_.wait_for(lock, timeout, [&] { return done_; });
}

// ---- identity, signals and stopping ----

namespace {

std::optional<std::string> readProc(const std::string& path) {
  auto data = util::ReadFile(path);
  if (!data) return std::nullopt;
  return *data;
}

}  // namespace

bool firecrackerProcessMatches(int64_t pid, const std::string& program,
                               const std::string& api_path, const std::string& sandbox_id) {
  if (pid < 2 || pid > INT_MAX || ::kill(pid_t(pid), 0) != 0) return false;
  const std::string dir = "/proc/" + std::to_string(pid);
  const auto stat = readProc(dir + "/stat");
  if (!stat) return false;
  const size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] == 'Z') {
    return false;
  }
  auto cmdline = readProc(dir + "/cmdline");
  if (!cmdline || cmdline->empty()) return false;
  while (!cmdline->empty() && cmdline->back() == '\0') cmdline->pop_back();
  const auto args = util::Split(*cmdline, '\0');
  if (args.empty() || util::CleanPath(args[0]) != util::CleanPath(program)) return false;
  char buf[PATH_MAX];
  const ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof(buf) - 1);
  if (n < 0) return false;
  std::string exe(buf, size_t(n));
  if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
  // Lexical only: the handler keeps the program with its links resolved, so the kernel's name for
  // the executable is that path; a link is not followed here.
  if (util::CleanPath(exe) != util::CleanPath(program)) return false;
  const std::string want_api = util::CleanPath(api_path);
  bool api = false, id = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string_view a = args[i];
    if (a == "--api-sock" && i + 1 < args.size()) {
      api = util::CleanPath(args[i + 1]) == want_api;
    } else if (a.starts_with("--api-sock=")) {
      api = util::CleanPath(a.substr(11)) == want_api;
    } else if (a == "--id" && i + 1 < args.size()) {
      id = args[i + 1] == sandbox_id;
    } else if (a.starts_with("--id=")) {
      id = a.substr(5) == sandbox_id;
    }
  }
  return api && id;
}

std::atomic<firecrackerKillFunc> firecrackerKill{::kill};
std::atomic<std::chrono::milliseconds> firecrackerKillWait{1000ms};

Error signalFirecrackerProcess(const firecrackerPersistedState& state, const std::string& program,
                               int sig) {
  if (!firecrackerProcessMatches(state.PID, program, state.APIPath, state.ID)) return {};
  const pid_t pid = pid_t(state.PID);
  const auto send = firecrackerKill.load();
  const int rc = ::getpgid(pid) == pid ? send(-pid, sig) : send(pid, sig);
  if (rc != 0) return Error::FromErrno(errno);
  return {};
}

bool waitFirecrackerProcess(const firecrackerPersistedState& state, const std::string& program,
                            std::chrono::milliseconds timeout, const util::Context& ctx) {
  // The pidfd is opened before the identity test, so a pid reused after it cannot be waited for.
  auto pidfd = state.PID > 1 && state.PID <= INT_MAX ? util::OpenPidfd(pid_t(state.PID))
                                                     : util::OpenPidfd(0);
  if (!firecrackerProcessMatches(state.PID, program, state.APIPath, state.ID)) return true;
  if (pidfd) return util::WaitPidfd(pidfd->Get(), ctx, timeout);
  // No pidfd to be had (too many open files, say): the identity is looked at every 20 ms.
  const auto deadline = util::Clock::now() + timeout;
  for (auto now = util::Clock::now(); now < deadline; now = util::Clock::now()) {
    if (ctx.Sleep(std::min<util::Clock::duration>(20ms, deadline - now))) return false;
    if (!firecrackerProcessMatches(state.PID, program, state.APIPath, state.ID)) return true;
  }
  return false;
}

bool killFirecrackerProcess(const firecrackerPersistedState& state, const std::string& program) {
  (void)signalFirecrackerProcess(state, program, SIGKILL);
  return waitFirecrackerProcess(state, program, firecrackerKillWait.load());
}

Error stopInstance(const firecrackerPrograms& programs, firecrackerInstance& instance, bool force) {
  const auto s = instance.snapshot();
  const std::string& vmm = programs.firecrackerPath;
  Error still_there;
  [&] {
    if (!firecrackerProcessMatches(s.PID, vmm, s.APIPath, s.ID)) {
      instance.finish({std::chrono::system_clock::now(), int(s.ExitCode)});
      return;
    }
    if (!force && waitFirecrackerProcess(s, vmm, 2000ms)) return;
    (void)signalFirecrackerProcess(s, vmm, SIGTERM);
    if (waitFirecrackerProcess(s, vmm, 500ms)) return;
    if (!killFirecrackerProcess(s, vmm)) {
      logging::Warnf("firecracker: VMM pid %d did not exit after SIGKILL", s.PID);
      still_there = Errorf("stop Firecracker sandbox %s: VMM pid %d did not exit after SIGKILL",
                           s.ID, s.PID);
    }
  }();
  if (auto err = cleanupFirecrackerVirtioFS(s.VirtioFS.get(), programs.virtiofsdPath)) {
    logging::Warnf("firecracker: clean virtio-fs for %s: %v", s.ID, err);
  }
  return still_there;
}

Error cleanupRuntimeDirectory(const std::string& runtime_root, const std::string& sandbox_id,
                              const std::string& api_path) {
  const std::string expected = firecrackerproto::HostRuntimeDirectory(runtime_root, sandbox_id);
  const std::string parent = util::Dir(api_path);
  if (util::CleanPath(parent) != util::CleanPath(expected)) {
    return Errorf("refuse to remove inconsistent Firecracker socket directory %s for %s", parent,
                  sandbox_id);
  }
  std::error_code ec;
  std::filesystem::remove_all(expected, ec);
  if (ec) {
    return Errorf("remove Firecracker socket directory %s: %w", expected,
                  Error::FromErrno(ec.value()));
  }
  return {};
}

int firecrackerHostExitCode(const errord::Result<util::ExitStatus>& waited) {
  if (!waited) return 255;
  const auto& st = *waited;
  if (st.signal != 0) return 128 + st.signal;
  if (st.exit_code >= 0) return st.exit_code;
  return -1;
}

// ---- the tasks ----

void waitCommand(firecrackerPrograms programs, std::shared_ptr<firecrackerInstance> instance,
                 std::unique_ptr<util::Process> command, const util::Context& stop) {
  auto waited = command->Wait(stop);
  if (!waited && stop.Done()) {
    (void)command->Release();  // the handler goes: the VMM stays for the next daemon
    return;
  }
  const auto s = instance->snapshot();
  if (auto err = cleanupFirecrackerVirtioFS(s.VirtioFS.get(), programs.virtiofsdPath)) {
    logging::Warnf("firecracker: clean virtio-fs after VMM exit: %v", err);
  }
  if (instance->waitDoneFor(250ms)) return;
  if (instance->finish({std::chrono::system_clock::now(), firecrackerHostExitCode(waited)}) &&
      instance->shouldPersist()) {
    if (auto err = persistInstance(*instance)) {
      logging::Warnf("firecracker: persist exit state: %v", err);
    }
  }
}

void waitGuest(firecrackerPrograms programs, std::shared_ptr<firecrackerInstance> instance,
               util::Context ctx) {
  const auto s = instance->snapshot();
  auto conn = firecrackerproto::DialAgent(s.VsockPath, 5s, ctx);
  if (!conn) {
    logging::Warnf("firecracker: wait guest %s: %v", s.ID, conn.error());
    return;
  }
  // The read below has no deadline: the end of `ctx` shuts the connection to end it.
  const int fd = conn->Fd();
  auto unblock = ctx.OnDone([fd] { ::shutdown(fd, SHUT_RDWR); });
  if (auto err = firecrackerproto::WriteMessage(*conn, firecrackerproto::MessageWait)) {
    if (ctx.Done()) return;
    logging::Warnf("firecracker: request guest wait %s: %v", s.ID, err);
    return;
  }
  auto code = firecrackerproto::ReadWaitResponse(*conn);
  unblock.Reset();
  if (ctx.Done()) return;
  if (!code) {
    logging::Warnf("firecracker: read guest exit %s: %v", s.ID, code.error());
    return;
  }
  if (!instance->finish({std::chrono::system_clock::now(), int(*code)}) ||
      !instance->shouldPersist()) {
    return;
  }
  if (auto err = persistInstance(*instance)) {
    logging::Warnf("firecracker: persist guest exit state: %v", err);
    return;
  }
  // A VMM that outlives this stop is still stopped by Delete, which fails until it is gone.
  (void)stopInstance(programs, *instance, true);
}

void waitVirtioFS(firecrackerPrograms programs, std::shared_ptr<firecrackerInstance> instance,
                  std::shared_ptr<firecrackerVirtioFSProcess> process, const util::Context& stop) {
  auto waited = process->wait(stop);
  if (!waited) return;
  Error err = *waited;
  if (instance->done()) return;
  const auto s = instance->snapshot();
  if (!firecrackerProcessMatches(s.PID, programs.firecrackerPath, s.APIPath, s.ID)) return;
  logging::Errorf("firecracker: virtiofsd for sandbox %s exited unexpectedly: %v", s.ID, err);
  (void)signalFirecrackerProcess(s, programs.firecrackerPath, SIGKILL);
}

}  // namespace corvalod::runtime::firecracker
