/*
 * Runs commands to completion for the tests and reads back what they print, with failure to start,
 * death by signal and plain exit folded into one CommandResult. IptablesRules builds on
 * RunCommand; WaitForCommandLine instead watches a process somebody else started, through /proc.
 */
#include "test/support/command.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>
#include <thread>

#include "internal/util/context.h"
#include "internal/util/process.h"
#include "test/support/files.h"

namespace corvalod::testsupport {

CommandResult RunCommand(const std::vector<std::string>& argv) {
  CommandResult result;
  if (argv.empty()) return result;
  util::Command cmd{.args = argv,
                    .stdout_to = util::Output::Capture(),
                    .stderr_to = util::Output::SameAsStdout()};
  util::ProcessResult res = util::Run(util::Context::Background(), cmd);
  result.output = std::move(res.stdout_data);
  // No exit status exists here, so `status` keeps its initial value and the output carries the
  // reason.
  if (!res.started) {
    result.output = "spawn " + argv[0] + ": " + res.err.Message();
    return result;
  }
  if (res.status.signal != 0) {
    // Follows the shell's convention: a process killed by SIGKILL (9) gives 137.
    result.status = 128 + res.status.signal;
  } else {
    result.status = res.status.exit_code;
  }
  return result;
}

std::vector<std::string> IptablesRules(const std::string& table, const std::string& chain) {
  CommandResult out = RunCommand({"iptables", "-w", "-t", table, "-S", chain});
  EXPECT_TRUE(out.ok()) << out.output;
  std::vector<std::string> rules;
  std::istringstream in(out.output);
  for (std::string line; std::getline(in, line);) {
    // `-S` also prints the chain's own -P or -N line, which is not a rule.
    if (line.starts_with("-A ")) rules.push_back(line);
  }
  return rules;
}

bool WaitForCommandLine(pid_t pid, const std::vector<std::string>& argv,
                        std::chrono::milliseconds limit) {
  // /proc ends every argument with a NUL, the last one too: {"sleep", "5"} reads as "sleep\0"
  // "5\0".
  std::string want;
  for (const auto& a : argv) {
    want += a;
    want += '\0';
  }
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string seen;
  for (;;) {
    seen = ReadText(path);
    if (seen == want) return true;
    // Signal 0 only tests that the pid exists. Both checks follow the read, so even a zero limit
    // gets one look.
    if (::kill(pid, 0) != 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (auto& c : seen) {
    if (c == '\0') c = ' ';
  }
  ADD_FAILURE() << "process " << pid << " never showed the command line it was started with; "
                << "/proc last read \"" << seen << "\"";
  return false;
}

}  // namespace corvalod::testsupport
