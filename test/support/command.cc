#include "test/support/command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/util/context.h"
#include "internal/util/process.h"

namespace corvalod::testsupport {

CommandResult RunCommand(const std::vector<std::string>& argv) {
  CommandResult result;
  if (argv.empty()) return result;
  util::Command cmd{.args = argv,
                    .stdout_to = util::Output::Capture(),
                    .stderr_to = util::Output::SameAsStdout()};
  util::ProcessResult res = util::Run(util::Context::Background(), cmd);
  result.output = std::move(res.stdout_data);
  if (!res.started) {
    result.output = "spawn " + argv[0] + ": " + res.err.Message();
    return result;
  }
  if (res.status.signal != 0) {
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
    if (line.starts_with("-A ")) rules.push_back(line);
  }
  return rules;
}

}  // namespace corvalod::testsupport
