// A scripted runtime handler for tests of the components that drive runtimes (the sandbox
// registry first of all). Wait blocks until the test scripts an outcome for the sandbox or the
// caller's context ends; List answers what the test set, or fails, sleeps, or hangs until its
// context ends. Every call is counted so tests can wait for the code under test to reach it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/util/context.h"
#include "pkg/errord/errord.h"
#include "pkg/runtime/runtime.h"

namespace corvalod::fakes {

class FakeHandler : public runtime::Handler {
 public:
  FakeHandler() = default;

  // --- Wait ---
  // The next (or the pending) Wait of `id` returns `exit`.
  void FinishWait(const std::string& id, runtime::Exit exit);
  // The next (or the pending) Wait of `id` fails with `err`.
  void FailWait(const std::string& id, errord::Error err);
  // Waits until `n` Wait calls of `id` have begun; false after `timeout`.
  bool AwaitWaitCalls(const std::string& id, int n, std::chrono::milliseconds timeout);
  // Waits until `n` Wait calls of `id` have returned because their context ended.
  bool AwaitWaitCancels(const std::string& id, int n, std::chrono::milliseconds timeout);
  // Waits until `n` Wait calls of `id` have returned with a scripted outcome.
  bool AwaitWaitReturns(const std::string& id, int n, std::chrono::milliseconds timeout);
  int WaitCalls(const std::string& id) const;
  int WaitCancels(const std::string& id) const;

  // --- List ---
  void SetStates(std::vector<runtime::State> states);
  // A non-empty error makes List fail with it.
  void SetListError(errord::Error err);
  // List sleeps this long (ending early with its context's error).
  void SetListDelay(std::chrono::nanoseconds delay);
  // List blocks until its context ends and returns the context's error.
  void SetListHang(bool hang);
  // Runs inside List after the answer is taken, before List returns.
  void SetListHook(std::function<void()> hook);
  int ListCalls() const;
  bool AwaitListCalls(int n, std::chrono::milliseconds timeout);

  // --- Start / Delete ---
  void SetStartError(errord::Error err);
  void SetDeleteError(errord::Error err);
  std::vector<std::string> Started() const;
  std::vector<std::string> Deleted() const;

  // runtime::Handler
  errord::Error Delete(const util::Context& ctx, const std::string& id) override;
  errord::Result<std::vector<runtime::State>> List(const util::Context& ctx) override;
  errord::Error Start(const util::Context& ctx, const runtime::StartConfig& config) override;
  errord::Result<runtime::Exit> Wait(const util::Context& ctx, const std::string& id) override;

 private:
  struct Outcome {
    bool failed = false;
    runtime::Exit exit;
    errord::Error err;
  };
  struct PerID {
    std::deque<Outcome> outcomes;
    int calls = 0;
    int cancels = 0;
    int returns = 0;
  };
  bool AwaitLocked(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout,
                   const std::function<bool()>& pred);

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, PerID> waits_;  // guarded by mu_
  std::vector<runtime::State> states_;  // guarded by mu_
  errord::Error listErr_;               // guarded by mu_
  std::chrono::nanoseconds listDelay_{0};  // guarded by mu_
  bool listHang_ = false;                // guarded by mu_
  std::function<void()> listHook_;       // guarded by mu_
  int listCalls_ = 0;                    // guarded by mu_
  errord::Error startErr_;               // guarded by mu_
  errord::Error deleteErr_;              // guarded by mu_
  std::vector<std::string> started_;     // guarded by mu_
  std::vector<std::string> deleted_;     // guarded by mu_
};

}  // namespace corvalod::fakes
