/*
 * Creates and holds the one memory-bounded cgroup for the daemons. NewController probes the
 * mounts, picks a version, and runs the matching init step, which makes the directory and then
 * writes the limit. From there the versions part: v2 keeps a directory descriptor that Apply hands
 * to a command before it starts, while v1 has AddPID write the process ID after the start. A
 * set-up error ends in a warning and a null controller, not in an error for the caller.
 */
#include "pkg/imagemanager/imgcgroup/imgcgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/logging/logging.h"
#include "internal/util/fileutil.h"
#include "internal/util/path.h"

namespace corvalod::imagemanager::imgcgroup {
namespace {

using errord::Error;
using errord::Errorf;

// Writes `value` in decimal, without a newline, as the cgroup files take it.
Error WriteNumber(const std::string& path, int64_t value) {
  // O_CREAT matters on an ordinary directory tree, where the file does not exist yet; the kernel
  // makes a cgroup's control files itself.
  auto fd = util::OpenFd(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (!fd) return fd.error();
  const std::string text = std::to_string(value);
  ssize_t n;
  do {
    n = write(fd->Get(), text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Errorf("write %s: %w", path, Error::FromErrno(errno));
  // The kernel takes each write as a complete value, so the rest cannot follow in a second write:
  // 536870912 cut after four digits would read as 5368.
  if (static_cast<size_t>(n) != text.size()) return Errorf("write %s: short write", path);
  return fd->Close();
}

}  // namespace

int detectCgroupVersion(const Locations& where) {
  struct stat st;
  if (stat(util::Join(where.V2Root, "cgroup.controllers").c_str(), &st) == 0) return 2;
  if (stat(where.V1Root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 1;
  return 0;
}

std::shared_ptr<Controller> NewController(int64_t memoryLimitBytes, const Locations& where) {
  const int version = detectCgroupVersion(where);
  if (version == 0) {
    logging::Warnf("cgroup: unable to detect cgroup version, cgroup management disabled");
    return nullptr;
  }
  const std::string dir = util::Join(version == 2 ? where.V2Root : where.V1Root, kCgroupLeaf);
  // The constructor is private and open to this friend only, which rules out std::make_shared.
  std::shared_ptr<Controller> c(new Controller(version, dir));
  Error err = version == 2 ? c->initV2(memoryLimitBytes) : c->initV1(memoryLimitBytes);
  if (err) {
    logging::Warnf("cgroup: failed to initialize v%d cgroup: %v", version, err);
    (void)c->Close();
    return nullptr;
  }
  logging::Infof("cgroup: v%d controller initialized at %s (memory_limit=%d)", version, dir,
                 memoryLimitBytes);
  return c;
}

Error Controller::initV2(int64_t memoryLimitBytes) {
  if (auto err = util::Os().MkdirAll(cgroupDir_, 0755)) return Errorf("mkdir %s: %w", cgroupDir_, err);
  if (memoryLimitBytes > 0) {
    if (auto err = WriteNumber(util::Join(cgroupDir_, "memory.max"), memoryLimitBytes)) {
      return Errorf("set memory.max: %w", err);
    }
  }
  // Opened last, so a failed mkdir or limit leaves no descriptor behind.
  auto fd = util::OpenFd(cgroupDir_, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) return Errorf("open cgroup dir fd: %w", fd.error());
  cgroupFD_ = std::move(*fd);
  return {};
}

Error Controller::initV1(int64_t memoryLimitBytes) {
  if (auto err = util::Os().MkdirAll(cgroupDir_, 0755)) return Errorf("mkdir %s: %w", cgroupDir_, err);
  if (memoryLimitBytes > 0) {
    if (auto err = WriteNumber(util::Join(cgroupDir_, "memory.limit_in_bytes"), memoryLimitBytes)) {
      return Errorf("set memory.limit_in_bytes: %w", err);
    }
  }
  return {};
}

void Controller::Apply(util::Command& cmd) const {
  // A closed descriptor tests false, so after Close commands start outside the cgroup.
  if (cgroupVersion_ == 2 && cgroupFD_) cmd.cgroup_fd = cgroupFD_.Get();
}

Error Controller::AddPID(int pid) const {
  if (cgroupVersion_ != 1) return {};
  return WriteNumber(util::Join(cgroupDir_, "cgroup.procs"), pid);
}

Error Controller::Close() {
  if (!cgroupFD_) return {};
  return cgroupFD_.Close();
}

}  // namespace corvalod::imagemanager::imgcgroup
