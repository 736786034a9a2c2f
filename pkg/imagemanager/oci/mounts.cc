/*
 * Mounts an image's layer directories read-only at a target, unmounts them, lists the mounts below
 * a directory and adds up file sizes. A single directory becomes a bind mount; several become an
 * overlay, first tried with absolute paths and, when those overflow the option page, with paths
 * relative to their common parent, mounted from a helper thread. Failures wrap the errno, which is
 * how the check for "not mounted" can tell a missing mount from a busy one. The functions share no
 * state of their own; what they have in common is the kernel's mount table.
 */
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/logging/logging.h"
#include "internal/util/fileutil.h"
#include "internal/util/path.h"
#include "internal/util/strings.h"
#include "pkg/imagemanager/diskusage/diskusage.h"
#include "pkg/imagemanager/oci/manager.h"

namespace corvalod::oci {
namespace {

using errord::Error;
using errord::Errorf;

Error MountErrno(int e) { return Error::FromErrno(e); }

// The legacy mount call copies at most one page of option data.
size_t MountDataLimit() {
  // sysconf returns -1 when it cannot tell; 4096 is then assumed.
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

// The deepest directory that holds every one of `dirs` (all absolute and clean).
std::string CommonParent(const std::vector<std::string>& dirs) {
  // The list must not be empty. For /r/c2/fs and /r/c10/fs the search starts at /r/c2 and the
  // second path shortens it to /r. Shortening keeps it a parent of the paths already checked.
  std::string common = util::Dir(dirs.front());
  for (const std::string& d : dirs) {
    // The slash test stops /r/c1 from passing as a parent of /r/c10/fs. A path equal to the
    // candidate also shortens it, so no relative path comes out empty.
    while (common != "/" && !(d.starts_with(common) && d.size() > common.size() && d[common.size()] == '/')) {
      common = util::Dir(common);
    }
  }
  return common;
}

// Mounts the overlay with lower directories relative to `base`, from a thread of its own whose
// working directory (unshared from the process) is `base`: the kernel resolves relative lower
// directories against the caller's working directory.
Error MountRelative(const std::string& target, const std::string& base, const std::string& data) {
  int err = 0;
  std::thread t([&] {
    // Threads share one working directory until CLONE_FS is unshared, so this must come before
    // chdir, or the whole process would move. The mount namespace stays shared, so the mount is
    // visible to the process.
    if (::unshare(CLONE_FS) != 0 || ::chdir(base.c_str()) != 0) {
      // errno belongs to the thread, so it is copied out here; the join below makes the value
      // visible to the caller.
      err = errno;
      return;
    }
    if (::mount("overlay", target.c_str(), "overlay", 0, data.c_str()) != 0) err = errno;
  });
  t.join();
  return err == 0 ? Error() : MountErrno(err);
}

// Decodes the octal escapes (\040 for a space, \011, \012, \134) of a mountinfo field.
std::string Unescape(std::string_view s) {
  const auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs a backslash and three octal digits; anything else is copied as it stands. For \040 the
    // sum is 0*64 + 4*8 + 0 = 32, a space.
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) &&
        oct(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

}  // namespace

errord::Result<std::string> buildOverlayMountData(const std::vector<std::string>& lowerDirs) {
  if (lowerDirs.empty()) return Error::New("lowerDirs is empty");
  // Order matters: the first directory becomes the top layer.
  return "lowerdir=" + util::JoinStrings(lowerDirs, ":");
}

Error mountReadonlyBind(const std::string& source, const std::string& target) {
  Error err;
  // The kernel ignores a read-only flag on the call that creates a bind mount, so a remount has to
  // set it. If that second call fails, the writable bind is still in place when the error is
  // returned.
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    err = MountErrno(errno);
  } else if (::mount("", target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    err = MountErrno(errno);
  }
  if (err) return Errorf("readonly bind mount failed: source=%s target=%s: %w", source, target, err);
  return Error();
}

Error defaultOverlayMount(const std::string& target, const std::vector<std::string>& lowerDirs) {
  // An overlay without an upper directory needs at least two lower ones, so a single directory is
  // bound instead.
  if (lowerDirs.size() == 1) {
    logging::Infof("OCI mount params: type=bind target=%s source=%s readonly=true", target, lowerDirs[0]);
    return mountReadonlyBind(lowerDirs[0], target);
  }
  auto data = buildOverlayMountData(lowerDirs);
  if (!data) return data.error();
  logging::Infof("OCI overlay mount params: target=%s lowerdir_count=%d opts=%s", target, lowerDirs.size(), *data);
  // Strictly less, to leave room for the terminating NUL: with a 4096-byte page, 4095 characters
  // still fit.
  if (data->size() < MountDataLimit()) {
    if (::mount("overlay", target.c_str(), "overlay", 0, data->c_str()) != 0) {
      return Errorf("overlay mount failed: target=%s opts=%s: %w", target, *data, MountErrno(errno));
    }
    return Error();
  }
  // Many layers: the absolute paths do not fit into one page, the relative ones may.
  std::vector<std::string> clean;
  // CommonParent compares paths as text, so they must be in clean form first.
  for (const std::string& d : lowerDirs) clean.push_back(util::CleanPath(d));
  const std::string base = CommonParent(clean);
  std::vector<std::string> rel;
  for (const std::string& d : clean) {
    // With base /r, /r/c1/fs loses three characters and becomes c1/fs. The root already ends in
    // its slash, so there just one is cut.
    rel.push_back(base == "/" ? d.substr(1) : d.substr(base.size() + 1));
  }
  const std::string relData = "lowerdir=" + util::JoinStrings(rel, ":");
  // Failing here avoids handing the kernel a list cut off at the page end.
  if (relData.size() >= MountDataLimit()) {
    return Errorf("overlay mount failed: target=%s opts=%s: %w", target, *data,
                  Errorf("mount options of %d lower directories exceed one page", rel.size()));
  }
  if (Error err = MountRelative(target, base, relData)) {
    return Errorf("overlay mount failed: target=%s opts=%s: %w", target, *data, err);
  }
  return Error();
}

Error defaultOverlayUnmount(const std::string& target) {
  // Flags of 0 mean neither forced nor lazy, so a mount in use fails with EBUSY and stays.
  if (::umount2(target.c_str(), 0) != 0) {
    return Errorf("overlay unmount failed: target=%s: %w", target, MountErrno(errno));
  }
  return Error();
}

bool isNotMountedError(const errord::Error& err) {
  if (!err) return false;
  // umount2 gives EINVAL for a path that is no mount point and ENOENT for a missing one. An errno
  // decides alone; the message text counts just for errors without one.
  if (const int e = err.Errno(); e != 0) return e == EINVAL || e == ENOENT;
  return util::ToLower(err.Message()).find("not mounted") != std::string::npos;
}

managedMounts readManagedMountsFrom(const std::string& mountinfoPath, const std::string& mountsDir) {
  managedMounts out;
  auto text = util::ReadFile(mountinfoPath);
  if (!text) {
    // No table at all leaves known false and no error. Other read failures set known together with
    // err, so callers must look at err before taking an empty set to mean that nothing is mounted.
    if (errord::IsErrno(text.error(), ENOENT)) return out;
    out.known = true;
    out.err = text.error();
    return out;
  }
  out.known = true;
  // The trailing slash leaves out the directory itself and siblings: /r/mounts/ matches
  // /r/mounts/id1/merged but not /r/mounts2/x.
  const std::string prefix = util::CleanPath(mountsDir) + "/";
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    // mount ID, parent ID, major:minor, root, mount point, ...
    std::istringstream fields(line);
    std::string f;
    // The empty body is intended: each step overwrites f, which ends up holding the fifth field,
    // the mount point.
    for (int i = 0; i < 5 && (fields >> f); ++i) {
    }
    if (f.empty()) continue;
    // Decoded before the comparison, because the prefix is a plain path and would not match one
    // holding \040.
    const std::string point = Unescape(f);
    if (util::CleanPath(point).starts_with(prefix)) out.mounts.insert(point);
  }
  return out;
}

managedMounts readManagedMounts(const std::string& mountsDir) {
  // thread-self shows the calling thread's mount namespace, which may differ from that of the
  // process's main thread.
  return readManagedMountsFrom("/proc/thread-self/mountinfo", mountsDir);
}

errord::Result<double> defaultDiskUsage(const std::string& path) { return diskusage::UsedRatioByAvailable(path); }

// Adds up apparent sizes: directories count as nothing, a symbolic link counts by its own size,
// and a file with several hard links is counted once per name.
errord::Result<int64_t> dirSizeBytes(const std::string& root) {
  namespace fs = std::filesystem;
  int64_t total = 0;
  std::error_code ec;
  auto add = [&](const fs::path& p) -> Error {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return Errorf("lstat %s: %w", p.string(), MountErrno(errno));
    if (!S_ISDIR(st.st_mode)) total += st.st_size;
    return Error();
  };
  // The iterator yields just what lies below the root, so the root is added separately.
  if (Error err = add(root)) return err;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) {
    struct stat st {};
    // A root that is a plain file cannot be iterated, but its size is already in the total, so
    // that is the answer.
    if (::lstat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return total;
    return Errorf("walk %s: %w", root, MountErrno(ec.value()));
  }
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return Errorf("walk %s: %w", root, MountErrno(ec.value()));
    if (Error err = add(it->path())) return err;
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // check runs. Without this one, a partial sum would be returned as the full size.
  if (ec) return Errorf("walk %s: %w", root, MountErrno(ec.value()));
  return total;
}

}  // namespace corvalod::oci
