// File helpers of the cgroup operations, shared by both layouts.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <limits>
#include <thread>

#include "internal/util/fileutil.h"
#include "internal/util/strings.h"
#include "internal/util/unique_fd.h"
#include "pkg/cgroupmanager/cgroup_ops.h"

namespace corvalod::cgroupmanager {

namespace {

// Five attempts with doubling pauses of 10, 20, 40 and 80 ms between them: at most 150 ms asleep.
constexpr int kRemoveAttempts = 5;
constexpr std::chrono::milliseconds kRemoveFirstWait{10};

// Removes the directory tree once, children first; an absent directory is success.
errord::Error removeTreeOnce(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return {};
    return errord::Errorf("open %s: %w", dir, errord::Error::FromErrno(errno));
  }
  // Names are gathered and the directory closed before descending, so the recursion holds one open
  // directory at a time, however deep the tree.
  std::vector<std::string> children;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (e->d_type == DT_DIR) children.emplace_back(n);
  }
  closedir(d);
  for (const std::string& c : children) {
    if (errord::Error err = removeTreeOnce(dir + "/" + c)) return err;
  }
  // The control files are not unlinked first: cgroupfs lets rmdir remove a cgroup that still shows
  // them. ENOENT means someone else removed it meanwhile, which is the wanted end.
  if (rmdir(dir.c_str()) != 0 && errno != ENOENT) {
    return errord::Errorf("remove %s: %w", dir, errord::Error::FromErrno(errno));
  }
  return {};
}

}  // namespace

errord::Result<std::string> readCgroupFile(const std::string& path) { return util::ReadFile(path); }

errord::Error writeCgroupFile(const std::string& path, std::string_view data) {
  auto fd = util::OpenFd(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (!fd) return fd.error();
  // A cgroup file takes one value per write(2); a short write would split it.
  ssize_t n;
  do {
    // Repeated only when interrupted before anything was written, so the kernel never sees the
    // value twice.
    n = write(fd->Get(), data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  errord::Error err;
  if (n < 0) {
    err = errord::Errorf("write %s: %w", path, errord::Error::FromErrno(errno));
  } else if (static_cast<size_t>(n) != data.size()) {
    err = errord::Errorf("write %s: short write", path);
  }
  // The descriptor is closed on every path, but a close error is reported only when the write
  // itself went well; the first failure tells more.
  if (errord::Error closed = fd->Close(); closed && !err) {
    err = errord::Errorf("close %s: %w", path, closed);
  }
  return err;
}

errord::Result<std::vector<std::string>> listChildDirs(const std::string& dir,
                                                       const std::string& root) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    // An absent directory has no children, so a cgroup removed during a walk gives an empty list
    // and no error.
    if (errno == ENOENT) return out;
    return errord::Unexpected(errord::Errorf("open %s: %w", dir, errord::Error::FromErrno(errno)));
  }
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      // Some filesystems leave d_type unset. The link is not followed, so a symlink to a directory
      // does not count as a child, and a failed stat skips the entry.
      struct stat st {};
      is_dir = fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir) continue;
    // `root` is only the prefix of the results: child "a" gives "/a" under "/" and "/x/a" under
    // "/x", never "//a".
    out.push_back(root == "/" ? "/" + std::string(n) : root + "/" + std::string(n));
  }
  closedir(d);
  return out;
}

// Reads the cgroup's own processes, then recurses into each child and appends its list. The
// listing is no snapshot: processes may fork or move between the reads. An absent `dir` itself is
// an error here.
errord::Result<std::vector<int64_t>> collectTreeProcs(const std::string& dir) {
  auto text = readCgroupFile(dir + "/cgroup.procs");
  if (!text) return errord::Unexpected(text.error());
  std::vector<int64_t> pids;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string line(util::TrimASCIISpace(rest.substr(0, nl)));
    // Without a final newline the rest becomes empty, which ends the loop: "12\n34" gives 12, then
    // 34.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    long long v = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
    // The whole line must be a number; "12x" fails the listing instead of passing as 12.
    if (ec != std::errc() || p != line.data() + line.size()) {
      return errord::Unexpected(errord::Errorf("parse %s/cgroup.procs: invalid process ID %q", dir, line));
    }
    pids.push_back(static_cast<int64_t>(v));
  }
  auto children = listChildDirs(dir, dir);
  if (!children) return errord::Unexpected(children.error());
  for (const std::string& c : *children) {
    auto sub = collectTreeProcs(c);
    if (!sub) {
      // A child cgroup that vanished while we walked has no processes left to count.
      if (errord::IsErrno(sub.error(), ENOENT)) continue;
      return sub;
    }
    pids.insert(pids.end(), sub->begin(), sub->end());
  }
  return pids;
}

errord::Result<std::vector<std::string>> treeDirs(const std::string& dir) {
  std::vector<std::string> out{dir};
  // Breadth first: the vector grows while it is walked, so it is indexed, as an insert may
  // invalidate iterators. Parents come before their children, starting with `dir`.
  for (size_t i = 0; i < out.size(); ++i) {
    auto children = listChildDirs(out[i], out[i]);
    if (!children) return errord::Unexpected(children.error());
    out.insert(out.end(), children->begin(), children->end());
  }
  return out;
}

errord::Error validateCgroupProcesses(const std::vector<int64_t>& pids) {
  const int64_t self = getpid();
  for (int64_t pid : pids) {
    // To kill(2), 0 means the caller's own process group, -1 every process it may signal and other
    // negatives a group; 1 is init. The upper bound keeps the later cast to pid_t from changing
    // the number.
    if (pid < 2 || pid > INT32_MAX || pid == self) {
      return errord::Errorf("unsafe cgroup PID %d: refusing to signal it", pid);
    }
  }
  return {};
}

errord::Error killCgroupProcesses(const std::vector<int64_t>& pids) {
  // The whole list is checked before the first signal, so one bad PID means that nothing is
  // killed.
  if (errord::Error err = validateCgroupProcesses(pids)) return err;
  for (int64_t pid : pids) {
    // ESRCH means the process has already gone, which counts as done. Any other error stops the
    // loop, with the earlier processes already signalled.
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0 && errno != ESRCH) {
      return errord::Errorf("kill cgroup process %d: %w", pid, errord::Error::FromErrno(errno));
    }
  }
  return {};
}

// Retries the whole tree, since rmdir fails while a cgroup still holds tasks that are on their way
// out. Levels removed by one attempt stay removed, and the last attempt's error is returned.
errord::Error removeCgroupDir(const std::string& dir) {
  auto wait = kRemoveFirstWait;
  errord::Error err;
  for (int attempt = 1; attempt <= kRemoveAttempts; ++attempt) {
    err = removeTreeOnce(dir);
    if (!err) return {};
    // No pause after the last attempt, as nothing follows it.
    if (attempt < kRemoveAttempts) {
      std::this_thread::sleep_for(wait);
      wait *= 2;
    }
  }
  return err;
}

// A missing, malformed or overflowing value reads as 0, so callers cannot tell it from a real 0.
// "max" becomes the largest uint64_t.
uint64_t readUintFile(const std::string& path) {
  auto text = readCgroupFile(path);
  if (!text) return 0;
  std::string v(util::TrimASCIISpace(*text));
  if (v == "max") return std::numeric_limits<uint64_t>::max();
  uint64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return 0;
  return out;
}

errord::Result<std::optional<uint64_t>> readV2PidsCurrent(const std::string& path) {
  auto text = readCgroupFile(path);
  if (!text) {
    // An empty optional means there is no such file, which is kept apart from a count of 0 and
    // from a read error.
    if (errord::IsErrno(text.error(), ENOENT)) return std::optional<uint64_t>();
    return errord::Unexpected(errord::Errorf("read %s: %w", path, text.error()));
  }
  std::string v(util::TrimASCIISpace(*text));
  uint64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // Stricter than readUintFile: "max", trailing text or an empty file is an error here, so a
  // garbled count cannot pass for an empty cgroup.
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) {
    return errord::Unexpected(errord::Errorf(
        "parse %s: %w", path, errord::Error::New(errord::Sprintf("invalid number %q", v))));
  }
  return std::optional<uint64_t>(out);
}

}  // namespace corvalod::cgroupmanager
