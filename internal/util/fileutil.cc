/*
 * Reads whole files, replaces files through a temporary name and a rename, confines joined paths
 * below a root, and creates or narrows directories. The replacing functions share one path:
 * WriteTemp puts the complete content under a temporary name, then RenameInto moves it onto the
 * target and, when asked, syncs the directory. PreparedFile splits that path in two, holding the
 * temporary name between the steps as the mark that there is still something to commit or remove.
 * The directory functions tolerate someone else creating the same directory at the same moment.
 * Failures come back as errors that wrap the errno, so callers can test for it.
 */
#include "internal/util/fileutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <set>
#include <cstdint>
#include <string>
#include <utility>

#include "internal/util/unique_fd.h"

namespace corvalod::util {
namespace {

using errord::Error;
using errord::Errorf;

// Takes the errno as an argument so that the caller captures it before any later call can
// overwrite it.
Error PathError(std::string_view op, const std::string& path, int err) {
  return Errorf("%s %s: %w", op, path, Error::FromErrno(err));
}

// Never waits for randomness: the value only has to make a name clash unlikely.
uint32_t RandomSuffix() {
  uint32_t v = 0;
  if (getrandom(&v, sizeof(v), GRND_NONBLOCK) != sizeof(v)) {
    // The entropy pool is not ready (early boot); uniqueness is still assured by O_EXCL.
    static std::atomic<uint32_t> fallback{static_cast<uint32_t>(getpid()) * 2654435761u};
    // fetch_add hands concurrent callers different values, and since the step is odd the sequence
    // runs through all 2^32 values before one repeats.
    v = fallback.fetch_add(0x9e3779b9u);
  }
  return v;
}

// Removes `tmp`, returning `err`: a failed write must not leave a stray temporary file for every
// attempt.
Error Abandon(const std::string& tmp, Error err) {
  // `err` was built by the caller before this unlink, so the errno it carries is the failed step's
  // and not the cleanup's.
  unlink(tmp.c_str());
  return err;
}

// Splits at slashes and drops empty pieces: "//a//b/" gives "a" and "b", and "/" gives nothing.
// The parts are views into `path`, which must outlive them.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// A relative path is put below the working directory: with "/w" as that directory, "x/../y"
// becomes "/w/y". No symbolic link is resolved in `path`.
errord::Result<std::string> AbsPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof(buf)) == nullptr) return errord::Unexpected(Error::FromErrno(errno));
  return CleanPath(std::string(buf) + "/" + path);
}

// filepath.Rel for two clean absolute paths, which never fails.
std::string RelPath(const std::string& base, const std::string& target) {
  // Skips the shared leading parts, climbs once for each part left of `base`, then descends into
  // what is left of `target`. From "/a/b" to "/a/c/d" one part is shared, so the result is
  // "../c/d"; equal paths give ".".
  auto b = SplitPath(base);
  auto t = SplitPath(target);
  size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  std::string rel;
  for (size_t i = common; i < b.size(); ++i) rel += rel.empty() ? ".." : "/..";
  for (size_t i = common; i < t.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += t[i];
  }
  return rel.empty() ? "." : rel;
}

}  // namespace

namespace {

// Reads to end of file rather than trusting a size, so a file that grows or reports no size is
// read as well. The descriptor stays the caller's.
errord::Result<std::string> ReadAll(const std::string& path, int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so nothing is lost by trying again.
      if (errno == EINTR) continue;
      return errord::Unexpected(PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

errord::Result<std::string> ReadFile(const std::string& path) {
  auto fd = OpenFd(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return errord::Unexpected(fd.error());
  return ReadAll(path, fd->Get());
}

errord::Result<std::string> ReadRegularFile(const std::string& path) {
  auto fd = OpenFdNonBlocking(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return errord::Unexpected(fd.error());
  struct stat st;
  // The check is made on the open descriptor, so the file found to be regular is the same one that
  // is read, even if the path is replaced in between.
  if (::fstat(fd->Get(), &st) != 0) return errord::Unexpected(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return errord::Unexpected(Errorf("read %s: not a regular file", path));
  }
  return ReadAll(path, fd->Get());
}

namespace {
// Declared ahead because the public functions below use it before its definition.
Error WriteAndRename(const std::string& path, const std::string& tmp_dir, std::string_view data,
                     mode_t mode, bool sync);
}  // namespace

Error AtomicWriteFile(const std::string& path, std::string_view data, mode_t mode) {
  // The temporary file goes beside the target because rename cannot cross file systems.
  return WriteAndRename(path, Dir(path), data, mode, /*sync=*/true);
}

Error AtomicWriteFileVia(const std::string& tmp_dir, const std::string& path, std::string_view data,
                         mode_t mode) {
  return WriteAndRename(path, tmp_dir, data, mode, /*sync=*/true);
}

Error AtomicReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  return WriteAndRename(path, Dir(path), data, mode, /*sync=*/false);
}

Error SyncFileData(const std::string& path) {
  // On Linux a read-only descriptor is enough for fdatasync.
  auto fd = OpenFd(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return fd.error();
  if (fdatasync(fd->Get()) != 0) return PathError("sync", path, errno);
  return {};
}

namespace {
// Creates a temporary file for `path` in `tmp_dir` with exactly `mode` and the whole of `data`,
// synced when `sync`; on failure nothing is left. Returns its name.
errord::Result<std::string> WriteTemp(const std::string& path, const std::string& tmp_dir,
                                      std::string_view data, mode_t mode, bool sync) {
  // The root is a special case so that the name begins with "/.tmp-" and not "//.tmp-".
  const std::string prefix = (tmp_dir == "/" ? "/" : tmp_dir + "/") + ".tmp-" + Base(path);

  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = prefix + std::to_string(RandomSuffix());
    // O_EXCL refuses a name that already exists, a symbolic link included, so no other file is
    // ever opened here. Mode 0600 keeps the content from other users until the chmod below sets
    // the wanted mode.
    fd.Reset(open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // Only a name clash is worth another suffix; any other error, such as a missing directory,
    // would come back each time.
    if (fd || errno != EEXIST) break;
  }
  if (!fd) return errord::Unexpected(PathError("createtemp", prefix + "*", errno));

  // By path, as the umask has already narrowed the creation mode.
  if (chmod(tmp.c_str(), mode) != 0) return errord::Unexpected(Abandon(tmp, PathError("chmod", tmp, errno)));

  size_t written = 0;
  // write may take fewer bytes than offered, so each round continues from what has been written so
  // far. Empty data skips the loop and leaves an empty file.
  while (written < data.size()) {
    ssize_t n = write(fd.Get(), data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errord::Unexpected(Abandon(tmp, PathError("write", tmp, errno)));
    }
    written += static_cast<size_t>(n);
  }
  // This must come before the rename; otherwise a crash could leave the final name pointing at
  // content that never reached the disk.
  if (sync && fsync(fd.Get()) != 0) return errord::Unexpected(Abandon(tmp, PathError("sync", tmp, errno)));
  if (auto err = fd.Close()) return errord::Unexpected(Abandon(tmp, Errorf("close %s: %w", tmp, err)));
  return tmp;
}

// Renames `tmp` onto `path` (removing `tmp` when that fails) and, when `sync`, syncs the
// directory of `path`.
Error RenameInto(const std::string& tmp, const std::string& path, bool sync) {
  // rename swaps the name in one step, so a reader opening `path` finds the old file or the new
  // one, never a gap.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    return Abandon(tmp, Errorf("rename %s %s: %w", tmp, path, Error::FromErrno(errno)));
  }
  if (!sync) return {};

  // The rename is only durable once the directory entry is on disk too.
  const std::string dir = Dir(path);
  auto dfd = OpenFd(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!dfd) return dfd.error();
  if (fsync(dfd->Get()) != 0) return PathError("sync", dir, errno);
  return {};
}

Error WriteAndRename(const std::string& path, const std::string& tmp_dir, std::string_view data,
                     mode_t mode, bool sync) {
  auto tmp = WriteTemp(path, tmp_dir, data, mode, sync);
  if (!tmp) return tmp.error();
  return RenameInto(*tmp, path, sync);
}
}  // namespace

errord::Result<PreparedFile> PreparedFile::Write(const std::string& path, std::string_view data,
                                                 mode_t mode) {
  auto tmp = WriteTemp(path, Dir(path), data, mode, /*sync=*/true);
  if (!tmp) return errord::Unexpected(tmp.error());
  PreparedFile prepared;
  prepared.path_ = path;
  // From here on the object owns the temporary file, and its destructor removes it unless Commit
  // comes first.
  prepared.tmp_ = std::move(*tmp);
  return prepared;
}

// The source's tmp_ is emptied explicitly, because a moved-from string has an unspecified value
// and the source's destructor would unlink whatever name it still held.
PreparedFile::PreparedFile(PreparedFile&& other) noexcept
    : path_(std::move(other.path_)), tmp_(std::exchange(other.tmp_, std::string())) {}

PreparedFile& PreparedFile::operator=(PreparedFile&& other) noexcept {
  if (this != &other) {
    // The temporary file held so far would lose its only owner when tmp_ is overwritten, so it is
    // removed first.
    Discard();
    path_ = std::move(other.path_);
    tmp_ = std::exchange(other.tmp_, std::string());
  }
  return *this;
}

PreparedFile::~PreparedFile() { Discard(); }

Error PreparedFile::Commit() {
  if (tmp_.empty()) return Errorf("commit %s: %w", path_, Error::New("nothing prepared"));
  // The name is given up before the rename, so a second Commit fails and the destructor has
  // nothing to unlink. If the rename fails, RenameInto removes the file.
  std::string tmp = std::exchange(tmp_, std::string());
  return RenameInto(tmp, path_, /*sync=*/true);
}

void PreparedFile::Discard() {
  // Clearing the name makes a repeated Discard, or the destructor after one, do nothing.
  if (!tmp_.empty()) unlink(std::exchange(tmp_, std::string()).c_str());
}

errord::Result<std::string> JoinWithinRoot(const std::string& root,
                                           const std::vector<std::string>& elements) {
  auto abs_root = AbsPath(root);
  if (!abs_root) return errord::Unexpected(Errorf("resolve root %q: %w", root, abs_root.error()));

  std::string joined = *abs_root;
  for (const auto& e : elements) {
    // An element "/etc" below "/r" gives "/r//etc", which cleaning turns into "/r/etc".
    if (!e.empty()) joined += "/" + e;
  }
  auto full = AbsPath(joined);
  if (!full) return errord::Unexpected(Errorf("resolve path below %q: %w", root, full.error()));

  const std::string rel = RelPath(*abs_root, *full);
  // The test is made on the cleaned result, so "a/../../r/b" below "/r" is accepted as "/r/b".
  // Matching "../" with its slash lets a name such as "..x" through.
  if (rel == "." || rel == ".." || rel.starts_with("/") || rel.starts_with("../")) {
    return errord::Unexpected(Errorf("path %q escapes root %q", *full, *abs_root));
  }
  return *full;
}

Error EmbedIoUtil::MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  // stat follows links, so a link to a directory counts as an existing directory here.
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  std::string cleaned = CleanPath(path);
  std::string parent = Dir(cleaned);
  // Dir of "/" is "/" again, so these conditions end the recursion at the top of an absolute or a
  // relative path.
  if (parent != cleaned && parent != "." && parent != "/") {
    if (auto err = MkdirAll(parent, mode)) return err;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    // Saved because the lstat below may overwrite errno.
    int err = errno;
    // Someone else may have made it in the meantime.
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, err);
  }
  return {};
}

errord::Result<std::vector<std::string>> MkdirParents(const std::string& path, mode_t mode) {
  // The missing ancestors, nearest first, found by climbing to one that exists.
  std::vector<std::string> missing;
  std::string dir = Dir(CleanPath(path));
  struct stat st;
  // With only "/a" present, the path "/a/b/c/f" collects "/a/b/c" and then "/a/b"; the loop below
  // walks them backwards so that parents are made first.
  while (dir != "/" && dir != "." && lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return errord::Unexpected(PathError("mkdir", dir, errno));
    missing.push_back(dir);
    dir = Dir(dir);
  }
  std::vector<std::string> made;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (mkdir(it->c_str(), mode) == 0) {
      made.push_back(*it);
      continue;
    }
    const int err = errno;
    // Someone else may have made it in the meantime; it is theirs then.
    if (err == EEXIST && stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // Takes back only what this call made; no files are passed because none have been written yet.
    RemoveMadeDirs({}, made);
    return errord::Unexpected(PathError("mkdir", *it, err));
  }
  return made;
}

void RemoveMadeDirs(const std::vector<std::string>& paths, const std::vector<std::string>& made) {
  if (made.empty()) return;
  const std::set<std::string> dirs(made.begin(), made.end());
  for (const auto& path : paths) {
    // A path whose directory existed beforehand is left alone.
    if (!path.empty() && dirs.count(Dir(CleanPath(path))) != 0) (void)unlink(path.c_str());
  }
  // A later call's directories lie below an earlier call's or apart from them: newest first is
  // innermost first. One that stays (not empty) keeps only its own parents.
  for (auto it = made.rbegin(); it != made.rend(); ++it) (void)rmdir(it->c_str());
}

namespace {

// Gives the directory open at `fd` kPrivateDirMode unless it has it already.
Error restrictOpenDir(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return PathError("stat", path, errno);
  // The mask includes the set-ID and sticky bits, so 02700 does not pass as private. Skipping a
  // matching directory also spares a chmod that would fail for anyone but its owner or root.
  if ((st.st_mode & 07777) == kPrivateDirMode) return {};
  if (::fchmod(fd, kPrivateDirMode) != 0) return PathError("chmod", path, errno);
  return {};
}

constexpr int kOpenDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;

}  // namespace

Error MkdirPrivate(const std::string& path, PrivateDirLink link) {
  // An empty path would be the working directory, which is nobody's sandbox folder.
  if (path.empty()) return PathError("mkdir", path, ENOENT);
  // Cleaning also drops a trailing slash, with which the open below would follow a link in spite
  // of O_NOFOLLOW.
  const std::string cleaned = CleanPath(path);
  const std::string parent = Dir(cleaned);
  if (parent != cleaned && parent != ".") {
    if (auto err = Os().MkdirAll(parent, 0755)) return err;
  }
  // EEXIST is not judged here: the open below decides whether what exists is an acceptable
  // directory.
  if (::mkdir(cleaned.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) {
    return PathError("mkdir", path, errno);
  }
  const int flags = kOpenDirFlags | (link == PrivateDirLink::kRefuse ? O_NOFOLLOW : 0);
  UniqueFd fd(::open(cleaned.c_str(), flags));
  if (!fd) return PathError("open", path, errno);
  return restrictOpenDir(fd.Get(), path);
}

Error RestrictSubdirs(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), kOpenDirFlags | O_NOFOLLOW));
  if (!fd) return PathError("open", dir, errno);
  DIR* d = ::fdopendir(fd.Get());
  if (d == nullptr) return PathError("open", dir, errno);
  (void)fd.Release();  // the stream owns it now
  std::vector<Error> errs;
  // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
  // them apart.
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    // Some file systems do not report a type; for those the open with O_DIRECTORY decides.
    if (ent->d_type != DT_DIR && ent->d_type != DT_UNKNOWN) continue;
    const std::string path = Join(dir, name);
    // Opened relative to the directory being read, so replacing `dir` by another path meanwhile
    // cannot redirect it.
    UniqueFd sub(::openat(::dirfd(d), name.c_str(), kOpenDirFlags | O_NOFOLLOW));
    if (!sub) {
      // A link, a file, or an entry gone meanwhile: nothing of ours to change.
      if (errno != ELOOP && errno != ENOTDIR && errno != ENOENT) {
        errs.push_back(PathError("open", path, errno));
      }
    } else if (auto err = restrictOpenDir(sub.Get(), path)) {
      errs.push_back(std::move(err));
    }
    // The body may have left an errno behind, which would look like a readdir failure at the end
    // of the loop.
    errno = 0;
  }
  if (errno != 0) errs.push_back(PathError("readdir", dir, errno));
  ::closedir(d);
  return errord::Join(errs);
}

errord::Result<struct stat> EmbedIoUtil::Stat(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errord::Unexpected(PathError("stat", path, errno));
  return st;
}

Error EmbedIoUtil::WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  return AtomicWriteFile(path, data, mode);
}

IoUtil& Os() {
  // Constructed on the first call, which the language makes safe when several threads arrive at
  // once.
  static EmbedIoUtil provider;
  return provider;
}

}  // namespace corvalod::util
