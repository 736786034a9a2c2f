// Runs a program for a test: argv only, no shell, standard output and error captured together.
#pragma once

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

}  // namespace corvalod::testsupport
