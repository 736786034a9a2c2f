// The virtio-fs share of a micro-VM and the virtiofsd that serves it.
//
// The share is a private staging tmpfs holding one read-only bind of each exported directory at
// its relative path; one virtiofsd per sandbox serves it over a Unix socket, leading a process
// group of its own that is moved into the sandbox's cgroup. Before any signal, the process's
// identity in /proc (executable and fixed command line) proves that the persisted ID is still this
// share's virtiofsd. Every step of the tear-down tolerates a share another task already tore down.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/util/cgroup_mode.h"
#include "internal/util/context.h"
#include "internal/util/process.h"
#include "pkg/errord/errord.h"
#include "pkg/runtime/firecracker/storage.h"

namespace corvalod::runtime::firecracker {

inline constexpr std::chrono::seconds firecrackerVirtioFSStartup{15};

// Persisted under "virtio_fs" in "state.json": "pid", "socket_path", "shared_dir".
struct firecrackerVirtioFSState {
  int64_t PID = 0;  // 0 before virtiofsd exists
  std::string SocketPath;
  std::string SharedDir;
  bool operator==(const firecrackerVirtioFSState&) const = default;
};

// A virtiofsd this daemon started. One task waits for it; `done` fires once it has exited and
// was reaped, and `err` is the wait's result from then on.
class firecrackerVirtioFSProcess {
 public:
  ~firecrackerVirtioFSProcess();
  // Blocks until done, then the wait's result (success for exit status 0).
  [[nodiscard]] errord::Error wait();
  // The same, or nothing when `ctx` ends first.
  [[nodiscard]] std::optional<errord::Error> wait(const util::Context& ctx);
  bool done() const;
  pid_t Pid() const { return pid_; }

 private:
  friend std::shared_ptr<firecrackerVirtioFSProcess> waitFirecrackerVirtioFSCommand(
      std::unique_ptr<util::Process> command);
  firecrackerVirtioFSProcess() = default;

  std::unique_ptr<util::Process> command_;
  pid_t pid_ = -1;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool done_ = false;  // guarded by mu_
  errord::Error err_;  // guarded by mu_; set with done_
  util::CancelFunc stop_;
  std::jthread waiter_;
};

// Wraps a started virtiofsd and starts the task that waits for it. Destroying the record while
// virtiofsd runs leaves it running (a restarted daemon finds it by its persisted state).
std::shared_ptr<firecrackerVirtioFSProcess> waitFirecrackerVirtioFSCommand(
    std::unique_ptr<util::Process> command);

[[nodiscard]] errord::Error prepareFirecrackerVirtioFSShared(
    const std::string& shared_dir, const std::vector<firecrackerVirtioFSExport>& exports);
[[nodiscard]] errord::Result<std::string> firecrackerVirtioFSExportPath(
    const std::string& root, const std::string& relative);

struct firecrackerVirtioFSStarted {
  firecrackerVirtioFSState state;
  std::shared_ptr<firecrackerVirtioFSProcess> process;
};
// Starts virtiofsd and returns once its socket exists; `stdout_fd` and `stderr_fd` are duplicated
// into it (-1: /dev/null).
[[nodiscard]] errord::Result<firecrackerVirtioFSStarted> startFirecrackerVirtioFS(
    const util::Context& ctx, const std::string& program, const std::string& shared_dir,
    const std::string& socket_path, int stdout_fd, int stderr_fd);

// virtiofsd's command line after the program.
std::vector<std::string> firecrackerVirtioFSArgs(const std::string& shared_dir,
                                                 const std::string& socket_path);

// The host an attachment writes into: its cgroup layout and the unified tree's mount point.
struct firecrackerCgroupHost {
  util::CgroupMode mode = util::HostCgroupLayout().mode;
  std::string v2Mount = util::kCgroupMount;
};

// Moves one process into the sandbox's cgroup: on a v1 or hybrid host into the path in each v1
// hierarchy that has it, on a unified host below `host.v2Mount`.
[[nodiscard]] errord::Error attachFirecrackerProcess(const std::string& cgroup_path, int64_t pid,
                                                     const firecrackerCgroupHost& host = {});
[[nodiscard]] errord::Error attachFirecrackerVirtioFSProcessGroup(const std::string& cgroup_path,
                                                                  int64_t pid);
[[nodiscard]] errord::Result<std::vector<int64_t>> firecrackerProcessGroupPIDs(int64_t leader);
[[nodiscard]] errord::Result<int64_t> firecrackerProcessGroupFromStat(std::string_view stat);

bool firecrackerVirtioFSProcessMatches(const firecrackerVirtioFSState* state,
                                       const std::string& program);
[[nodiscard]] errord::Error signalFirecrackerVirtioFS(const firecrackerVirtioFSState* state,
                                                      const std::string& program, int sig);
// True once virtiofsd is gone; false when it is still there after `timeout` or when `ctx` ends.
bool waitFirecrackerVirtioFS(const firecrackerVirtioFSState* state, const std::string& program,
                             std::chrono::milliseconds timeout,
                             const util::Context& ctx = util::Background());
void stopFirecrackerVirtioFS(const firecrackerVirtioFSState* state, const std::string& program);
[[nodiscard]] errord::Error unmountFirecrackerVirtioFSShared(const std::string& shared_dir);
[[nodiscard]] errord::Error cleanupFirecrackerVirtioFS(const firecrackerVirtioFSState* state,
                                                       const std::string& program);

}  // namespace corvalod::runtime::firecracker
