// File helpers: reading a whole file, atomic replacement of a file, paths confined below a root,
// and the process-wide file-operation provider that components take so tests can swap it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/path.h"
#include "pkg/errord/errord.h"

namespace corvalod::util {

// The whole content of the file at `path`. Errors read "open <path>: <errno text>" or
// "read <path>: <errno text>" and keep the errno (IsErrno(err, ENOENT) for a missing file).
[[nodiscard]] errord::Result<std::string> ReadFile(const std::string& path);
// ReadFile of a path someone else chose (a request's, a checkpoint's), which must name a regular
// file: neither its open nor its reads wait, whatever took its place (a FIFO, a device); anything
// else fails with "read <path>: not a regular file".
[[nodiscard]] errord::Result<std::string> ReadRegularFile(const std::string& path);

// Replaces the file at `path` so that a reader sees either the old content or the whole of
// `data`, and the new content survives a crash once this returns success. The new file gets
// exactly `mode`, whatever the umask. On failure `path` keeps its old content and no temporary
// file is left behind; the error is the failing step's ("createtemp", "chmod", "write", "sync",
// "close", "rename" or "sync" of the directory, each with its path and errno). A failure to sync
// the directory is reported even though the rename already happened: the content is whole, but it
// may not survive a crash.
[[nodiscard]] errord::Error AtomicWriteFile(const std::string& path, std::string_view data,
                                            mode_t mode);
// AtomicWriteFile in two steps, for a caller that can write and sync the content ahead of the
// moment the file must appear: Write leaves the synced content under a temporary name beside
// `path` (the same errors as AtomicWriteFile's first steps), Commit renames it onto `path` and
// syncs the directory. A PreparedFile destroyed or discarded before its Commit removes the
// temporary file; a crash in between leaves it (".tmp-" and the file's name), for whoever removes
// the directory.
class PreparedFile {
 public:
  [[nodiscard]] static errord::Result<PreparedFile> Write(const std::string& path,
                                                          std::string_view data, mode_t mode);
  PreparedFile() = default;
  PreparedFile(PreparedFile&& other) noexcept;
  PreparedFile& operator=(PreparedFile&& other) noexcept;
  PreparedFile(const PreparedFile&) = delete;
  PreparedFile& operator=(const PreparedFile&) = delete;
  ~PreparedFile();

  // Once only; a second call, or one on an empty PreparedFile, fails.
  [[nodiscard]] errord::Error Commit();
  void Discard();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::string tmp_;
};
// AtomicWriteFile with the temporary file in `tmp_dir` (on the same file system as `path`), for a
// directory whose readers take every file in it, a half-written temporary one included.
[[nodiscard]] errord::Error AtomicWriteFileVia(const std::string& tmp_dir, const std::string& path,
                                               std::string_view data, mode_t mode);
// AtomicWriteFile without the syncs: a reader, and a restart of the writing process, still see
// the old or the whole new content, but a crash of the host may lose it. For files that describe
// running processes (pid files), which a host crash makes meaningless anyway.
[[nodiscard]] errord::Error AtomicReplaceFile(const std::string& path, std::string_view data,
                                              mode_t mode);
// Syncs the content of the file at `path` (fdatasync), not its name: a file written with
// AtomicReplaceFile is then whole after a crash of the host once its directory is synced as well
// (by an AtomicWriteFile in the same directory, say). Errors as "sync" with the path and errno, or
// the open's.
[[nodiscard]] errord::Error SyncFileData(const std::string& path);

// The absolute, lexically cleaned path of `elements` joined below `root` (a relative root is taken
// from the working directory). Refused with "path %q escapes root %q" unless the result lies
// strictly below the root; an element beginning with "/" is joined below the root like any other.
// Symbolic links are neither resolved nor refused.
[[nodiscard]] errord::Result<std::string> JoinWithinRoot(const std::string& root,
                                                         const std::vector<std::string>& elements);
template <typename... E>
[[nodiscard]] errord::Result<std::string> JoinWithinRoot(const std::string& root,
                                                         const E&... elements) {
  return JoinWithinRoot(root, std::vector<std::string>{std::string(elements)...});
}

// Creates the missing parent directories of the file `path` with `mode` (before the umask) and
// answers the ones it made, outermost first, so that a caller that gives up can take back what it
// made (RemoveMadeDirs) and nothing more. Errors as MkdirAll's.
[[nodiscard]] errord::Result<std::vector<std::string>> MkdirParents(const std::string& path,
                                                                    mode_t mode);
// Takes back what MkdirParents made for the files `paths`: `made` holds the answers of its calls
// one after the other, in the order of the calls. Each of `paths` whose directory is one of them
// (it was made there with them) goes first, then the directories, innermost first, each only
// while it is empty; whatever else appeared there stays. Best effort: failures are ignored.
void RemoveMadeDirs(const std::vector<std::string>& paths, const std::vector<std::string>& made);

// The mode of every folder that holds a sandbox's root, bundle or writable layer, and of those
// above it up to `rootDir`. A runc workload is uid 0 of the host: a set-user-ID program it leaves in
// its writable root would run as root for any host user who could reach it, so no other host user
// may enter these folders. The folders inside them (an overlay's upper directory, a mount point)
// keep their own modes: the upper directory's is the mode of the sandbox's "/".
inline constexpr mode_t kPrivateDirMode = 0700;

// What MkdirPrivate does when `path` itself is a symbolic link.
enum class PrivateDirLink {
  kRefuse,  // a folder the daemon names below its own folders: a link there is refused
  kFollow,  // a folder the configuration names (`rootDir`), which an operator may have made a link
};

// Makes `path` a directory of kPrivateDirMode: creates it when missing (its missing parents with
// 0755, as MkdirAll does), and gives an existing one exactly that mode, whatever an earlier build
// made it. The mode is set on the opened directory, so a link put in its place is never followed
// to another file: with kRefuse one fails as no directory ("open <path>: not a directory", errno
// ENOTDIR), as does anything else that is not one, and an empty path fails with ENOENT.
[[nodiscard]] errord::Error MkdirPrivate(const std::string& path,
                                         PrivateDirLink link = PrivateDirLink::kRefuse);
// Gives every directory directly in `dir` kPrivateDirMode the same way (not deeper: what lies
// inside them keeps its modes). Links and other files are passed over, never followed; `dir` is
// opened without following a link. An entry that cannot be changed does not stop the others; the
// errors are joined.
[[nodiscard]] errord::Error RestrictSubdirs(const std::string& dir);

// The file operations the registry uses, behind an interface so tests can fake them.
class IoUtil {
 public:
  virtual ~IoUtil() = default;
  // Creates `path` and its missing parents with `mode` (before the umask); an existing directory
  // is success.
  [[nodiscard]] virtual errord::Error MkdirAll(const std::string& path, mode_t mode) = 0;
  // The file's information; a missing file gives an error wrapping ENOENT.
  [[nodiscard]] virtual errord::Result<struct stat> Stat(const std::string& path) = 0;
  // AtomicWriteFile.
  [[nodiscard]] virtual errord::Error WriteFile(const std::string& path, std::string_view data,
                                                mode_t mode) = 0;
};

class EmbedIoUtil final : public IoUtil {
 public:
  errord::Error MkdirAll(const std::string& path, mode_t mode) override;
  errord::Result<struct stat> Stat(const std::string& path) override;
  errord::Error WriteFile(const std::string& path, std::string_view data, mode_t mode) override;
};

// The process-wide provider (an EmbedIoUtil); the same object on every call.
IoUtil& Os();

}  // namespace corvalod::util
