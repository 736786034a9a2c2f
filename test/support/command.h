// Runs a program for a test: argv only, no shell, standard output and error captured together.
// Also waits for a program a test started itself to show through /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace corvalod::testsupport {

struct CommandResult {
  // The exit status; 128 + the signal for a program killed by one; -1 when it could not start.
  int status = -1;
  // Standard output and standard error, interleaved as written.
  std::string output;

  bool ok() const { return status == 0; }
};

// Runs argv[0] (looked up in PATH) with argv and waits for it.
CommandResult RunCommand(const std::vector<std::string>& argv);

// The rules of one chain of `table` as `iptables -S` prints them, without the chain's policy
// line; a failing iptables fails the test.
std::vector<std::string> IptablesRules(const std::string& table, const std::string& chain);

// Waits until /proc/<pid>/cmdline reads `argv` (each argument ended by its NUL), that is until a
// process the test just started shows the program it executes. A spawn returns when the child's
// exec lets go of the memory it shared with the parent, before the kernel has put the new image in
// its place: until then /proc shows the test's own executable and command line under the child's
// ID, and then an empty command line. On an idle host this lasts microseconds; on a loaded or
// emulated one the child can stall inside the exec for as long as the scheduler likes, so only the
// new argument list itself shows the exec through. Fails the test, with the last text read, when
// it has not shown within `limit`, a bound no scheduler delay reaches.
[[nodiscard]] bool WaitForCommandLine(pid_t pid, const std::vector<std::string>& argv,
                        std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace corvalod::testsupport
