// Finding again a helper program a runtime started (runc's shim, runsc's stdio relay) by the pid
// it recorded in a file of the sandbox's bundle.
//
// After a restart, or a long life, a recorded pid may name any process. A helper is believed only
// when its command line still says it is that helper for that bundle, and it is reached through a
// pidfd opened before that check: a process that ends in between cannot hand its pid to a
// stranger who then gets the signal.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/util/unique_fd.h"

namespace corvalod::runtime::common {

// The pid in the file at `path`: decimal, white space trimmed, above 1; nullopt otherwise.
std::optional<pid_t> ReadPidFile(const std::string& path);

// The arguments of the live process `pid`; nullopt when they cannot be read or are empty (a
// zombie's are).
std::optional<std::vector<std::string>> ProcessArgs(pid_t pid);

// Whether `args` are those of `program` (the same base name of the first argument) with `flag`
// followed by `path` (both paths cleaned).
bool ArgsNameProgramAndPath(const std::vector<std::string>& args, const std::string& program,
                            const std::string& flag, const std::string& path);

// ProcessArgs and ArgsNameProgramAndPath together: a zombie does not match.
bool ProcessRunsWith(pid_t pid, const std::string& program, const std::string& flag,
                     const std::string& path);

// A helper found again, with a pidfd of it.
struct CheckedProcess {
  pid_t pid = -1;
  util::UniqueFd pidfd;
};
// The process `pid` when `isIt` says it is the one meant: its pidfd is opened first, then it is
// checked, then it must still live, so that the pidfd names the process that was checked.
std::optional<CheckedProcess> OpenCheckedProcess(pid_t pid, const std::function<bool(pid_t)>& isIt);

}  // namespace corvalod::runtime::common
