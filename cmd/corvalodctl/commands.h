// The commands of corvalodctl. main.cc only hands the command line to Main.
#pragma once

#include <string>
#include <vector>

namespace corvalod::ctl {

// Runs the command line `argv` (argv[0] the program) and returns the process's exit status: 0 on
// success, the sandbox's own exit code for a run in the foreground, 124 when a run's time-out
// passed, 128 + the signal when a run was interrupted, 1 from health when the daemon does not
// serve, and 125 for every error of the client or the daemon.
int Main(const std::vector<std::string>& argv);

// The version block of the client, in the daemon's form.
std::string VersionBlock(const std::string& program);

}  // namespace corvalod::ctl
