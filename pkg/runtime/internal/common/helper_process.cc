/*
 * Finds a helper again from a recorded pid. ReadPidFile parses the number, ProcessArgs splits the
 * command line read from /proc, ArgsNameProgramAndPath compares it with the expected program and
 * path, and ProcessRunsWith joins the last two. OpenCheckedProcess takes a pid test as a callback
 * and returns the pid together with its pidfd.
 */
#include "pkg/runtime/internal/common/helper_process.h"

#include <signal.h>

#include <chrono>

#include "internal/util/context.h"
#include "internal/util/fileutil.h"
#include "internal/util/path.h"
#include "internal/util/process.h"
#include "internal/util/strings.h"

namespace corvalod::runtime::common {

std::optional<pid_t> ReadPidFile(const std::string& path) {
  auto data = util::ReadFile(path);
  if (!data) return std::nullopt;
  const std::string_view text = util::TrimASCIISpace(*data);
  // Ten digits are enough for 2147483647, the largest pid accepted, and keep v far from overflow;
  // the range test below refuses larger ten-digit values.
  if (text.empty() || text.size() > 10) return std::nullopt;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v <= 1 || v > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(v);
}

std::optional<std::vector<std::string>> ProcessArgs(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto data = util::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!data) return std::nullopt;
  // Each argument ends in a NUL: "a\0b\0" is trimmed to "a\0b" and split into a and b. Empty
  // arguments in the middle survive, those at the end are lost.
  std::string text = std::move(*data);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (text.empty()) return std::nullopt;
  std::vector<std::string> args;
  size_t start = 0;
  for (;;) {
    const auto nul = text.find('\0', start);
    args.push_back(text.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  return args;
}

bool ArgsNameProgramAndPath(const std::vector<std::string>& args, const std::string& program,
                            const std::string& flag, const std::string& path) {
  if (args.empty() || util::Base(util::CleanPath(args[0])) != util::Base(util::CleanPath(program))) {
    return false;
  }
  const std::string want = util::CleanPath(path);
  // Flag and path must be two separate arguments; the bound keeps a flag in last place from
  // reading past the end.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag && util::CleanPath(args[i + 1]) == want) return true;
  }
  return false;
}

bool ProcessRunsWith(pid_t pid, const std::string& program, const std::string& flag,
                     const std::string& path) {
  // Signal 0 delivers nothing and only tests the pid; a permission failure counts as no match too.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  auto args = ProcessArgs(pid);
  return args && ArgsNameProgramAndPath(*args, program, flag, path);
}

std::optional<CheckedProcess> OpenCheckedProcess(pid_t pid, const std::function<bool(pid_t)>& isIt) {
  auto fd = util::OpenPidfd(pid);
  if (!fd) return std::nullopt;
  // What /proc says belongs to the pidfd's process only while that process lives: checked after
  // the pidfd is open, and the liveness again after the check.
  if (!isIt(pid) || util::WaitPidfd(fd->Get(), util::Background(), std::chrono::milliseconds(0))) {
    return std::nullopt;
  }
  return CheckedProcess{.pid = pid, .pidfd = std::move(*fd)};
}

}  // namespace corvalod::runtime::common
