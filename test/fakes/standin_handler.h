// A stand-in runtime handler that runs a sandbox's command as a real child process on the host,
// without any isolation, so that the service's Start, Wait, List and Delete see a real process
// start and a real exit. It writes the sandbox's "config.json" through the bundle generator it is
// given, as every real runtime does, so that the registry finds the sandbox's resources there.
//
// The child runs in a session of its own with the start configuration's environment (only that:
// a command named without a slash is looked up in the daemon's $PATH), its standard output and
// error appended to the configured files ("/dev/null" or empty discards them), in the working
// directory Cwd below Rootfs when that directory exists on the host, else in the daemon's.
// An empty Command runs the generated specification's process arguments.
//
// Knobs inject faults into Start and Delete and slow Delete down; every call is recorded as
// "Start <id>" / "Delete <id>" / "Wait <id>" in call order. The destructor kills every child that
// is still running and reaps it.
//
// TAP mode (Options::guestProgram set) runs the command through that program (the stand-in guest,
// test/fakes/standin_guest.cc) in a network namespace of its own behind the sandbox's TAP
// endpoint, which Start then requires: the frames of the endpoint reach the command as they would
// reach a virtual machine. With Options::stateDir each child's pid is recorded there while it
// runs, and a new handler on the same directory adopts the children a killed daemon left running:
// List reports them, Delete kills them, Wait sees their end (with status 255: an adopted process
// is no child of ours, so its exit status is unknown).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/util/context.h"
#include "internal/util/process.h"
#include "internal/util/unique_fd.h"
#include "pkg/errord/errord.h"
#include "pkg/runtime/runtime.h"

namespace corvalod::fakes {

class StandinHandler : public runtime::Handler, public runtime::SandboxDefaultsProvider {
 public:
  // `loader` writes each sandbox's "config.json"; none skips the bundle (the registry then cannot
  // collect the sandbox's resources).
  struct Options {
    std::string guestProgram;  // empty: the command runs on the host (no TAP mode)
    std::string stateDir;      // empty: children are not recorded and never adopted
  };
  explicit StandinHandler(std::shared_ptr<const runtime::OciLoader> loader = nullptr);
  StandinHandler(std::shared_ptr<const runtime::OciLoader> loader, Options options);
  ~StandinHandler() override;
  StandinHandler(const StandinHandler&) = delete;
  StandinHandler& operator=(const StandinHandler&) = delete;

  // --- Knobs ---
  // A non-empty error makes every Start (or Delete) fail with it, before it does anything.
  void SetStartError(errord::Error err);
  void SetDeleteError(errord::Error err);
  // Delete first waits this long (ending early, with the context's error, when its context ends).
  void SetDeleteDelay(std::chrono::nanoseconds delay);
  // Wait answers this long after the exit (as a runtime that polls for it).
  void SetWaitDelay(std::chrono::nanoseconds delay);
  // Runs at the end of every successful Start (a test's way to act between steps of its caller).
  void SetStartHook(std::function<void(const runtime::StartConfig&)> hook);

  // --- Observations ---
  std::vector<std::string> calls() const;
  int DeleteCalls(const std::string& id) const;
  // The configuration of the last successful Start of `id`.
  std::optional<runtime::StartConfig> StartConfigOf(const std::string& id) const;
  // The pid of the sandbox's child, 0 when there is none.
  int64_t PidOf(const std::string& id) const;
  // Whether the handler holds `id` (started and not deleted).
  bool Has(const std::string& id) const;
  // Waits until `n` Delete calls of `id` have begun; false after `timeout`.
  bool AwaitDeleteCalls(const std::string& id, int n, std::chrono::milliseconds timeout) const;

  // runtime::Handler
  errord::Error Delete(const util::Context& ctx, const std::string& id) override;
  errord::Result<std::vector<runtime::State>> List(const util::Context& ctx) override;
  errord::Error Start(const util::Context& ctx, const runtime::StartConfig& config) override;
  errord::Result<runtime::Exit> Wait(const util::Context& ctx, const std::string& id) override;

  // runtime::SandboxDefaultsProvider: the loader's defaults, else "vostrel" and no mounts.
  runtime::SandboxDefaults SandboxDefaults() const override;

 private:
  struct Child {
    std::unique_ptr<util::Process> process;  // none for an adopted child
    pid_t pid = 0;
    util::UniqueFd pidfd;                    // an adopted child's
    errord::Error signal(int sig) const;
    std::string created;                 // RFC 3339
    std::optional<runtime::Exit> exit;   // guarded by the handler's mu_
    std::jthread reaper;                 // waits for the exit and records it
  };

  void reap(std::shared_ptr<Child> child);
  // The command line of a TAP-mode start, or why the configuration has no usable endpoint.
  errord::Result<std::vector<std::string>> guestCommand(const runtime::StartConfig& config,
                                                        std::vector<std::string> args) const;
  std::string recordPath(const std::string& id) const;
  void adoptRecorded();

  const std::shared_ptr<const runtime::OciLoader> loader_;
  const Options options_;

  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::map<std::string, std::shared_ptr<Child>> children_;    // guarded by mu_
  std::map<std::string, runtime::StartConfig> configs_;       // guarded by mu_
  std::vector<std::string> calls_;                            // guarded by mu_
  std::map<std::string, int> deleteCalls_;                    // guarded by mu_
  errord::Error startErr_;                                    // guarded by mu_
  errord::Error deleteErr_;                                   // guarded by mu_
  std::chrono::nanoseconds deleteDelay_{0};                   // guarded by mu_
  std::chrono::nanoseconds waitDelay_{0};                     // guarded by mu_
  std::function<void(const runtime::StartConfig&)> startHook_;  // guarded by mu_
};

}  // namespace corvalod::fakes
