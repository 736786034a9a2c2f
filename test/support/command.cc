#include "test/support/command.h"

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

}  // namespace corvalod::testsupport
