// The daemon binary as a child process of a test or a benchmark.
//
// A DaemonProcess owns a directory layout below a TempDir:
//   conf/config.toml   written by the constructor: the state below state/, then the caller's TOML
//   api.sock           the API socket Start() passes with -socket
//   log/corvalod.log   the log file Start() passes with -log-file
//   stdout, stderr     the process's standard output and error
// The caller's TOML may open any table but [plugin.image], which the harness writes last to keep
// the image root below state/ as well; it names the lazy-image daemons' templates and credentials
// files (conf/<key>.json, the shipped defaults) for each of those keys the caller leaves out.
//
// Nothing here asserts: the caller checks what Start, WaitExit and Stop return, and adds
// Diagnostics() to its failure messages. A process still running when the object goes is killed
// with SIGKILL and reaped. Call it from one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/util/unique_fd.h"
#include "test/support/temp_dir.h"

namespace corvalod::testsupport {

class DaemonProcess {
 public:
  // `imageConfig` holds further lines of the [plugin.image] table, which always names the image
  // root below the state directory.
  DaemonProcess(const TempDir& dir, std::string binary, const std::string& config = "",
                const std::string& imageConfig = "");
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  std::string Socket() const { return dir_.Sub("api.sock"); }
  std::string ConfigDir() const { return dir_.Sub("conf"); }
  std::string LogFile() const { return dir_.Sub("log/corvalod.log"); }
  // The log file, standard output and standard error as they are now.
  std::string Log() const;
  std::string Out() const;
  std::string Err() const;
  // The log file and standard error together, for a failure message.
  std::string Diagnostics() const;

  // The working directory of the next start; empty (the default) keeps the caller's.
  void SetWorkingDirectory(std::string dir) { cwd_ = std::move(dir); }
  // An environment variable of the next starts, on top of the caller's environment; an empty
  // value removes it again (as CORVALOD_CRASH_AT, which makes the daemon kill itself at a step).
  void SetEnv(const std::string& name, const std::string& value) {
    if (value.empty()) {
      env_.erase(name);
    } else {
      env_[name] = value;
    }
  }

  // Starts the binary with -root, -socket and -log-file for this layout, then `extra` (the
  // daemon's flag parser lets later flags win). `inherit_fd`, when not -1, becomes descriptor 3.
  void Start(const std::vector<std::string>& extra = {}, int inherit_fd = -1);
  // Starts exactly `argv` (argv[0] a path), with the same outputs and `inherit_fd`.
  void StartRaw(const std::vector<std::string>& argv, int inherit_fd = -1);

  // The exit status (128 + the signal for a process killed by one) once the process has ended,
  // or -1 when it still runs after `limit` (or was never started). Once reaped, the status
  // stays until the next start.
  int WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // SIGTERM, then WaitExit(limit).
  int Stop(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // SIGKILL and reap; nothing when no process runs.
  void Kill();
  // True while the process runs; reaps it when it has ended.
  bool Alive();
  void Signal(int sig) const;
  // The running process's id, -1 when none runs.
  pid_t Pid() const { return pid_; }

 private:
  const TempDir& dir_;
  std::string binary_;
  std::string cwd_;
  std::map<std::string, std::string> env_;
  void Forget();

  pid_t pid_ = -1;
  util::UniqueFd pidfd_;
  int status_ = -1;
};

}  // namespace corvalod::testsupport
