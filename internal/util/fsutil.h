// File-system helpers of the registry and the runtimes: whole-file reads with Go-like error texts,
// and the one removal of directory trees, which never crosses into another mount.
//
// Bundle and recycle directories can hold mounts that a crash left behind (root filesystems,
// bind-mounted volumes). A plain recursive removal would walk through such a mount and delete the
// files of whatever is mounted there, so the removal here stays on the directory's own file system
// and reports every mount it finds instead of emptying it.
//
// The trees removed here are often a sandbox's own work (writable layers, overlay upper
// directories, bundle and storage folders), so their shape is hostile: the removal walks them
// without recursion, holding a few descriptors and a small, fixed amount of stack whatever the
// depth, and never follows a symbolic link.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "pkg/errord/errord.h"

namespace corvalod::util {

// Wrapped by the error for a directory that is left in place because something is mounted on it.
inline constexpr errord::Sentinel ErrStillMounted{"still mounted"};

// The error of a removal that ended because its stop token was asked to stop; what it had not
// reached yet is still there, and a later removal of the same path goes on with it.
inline constexpr errord::Sentinel ErrRemoveStopped{"removal stopped"};

// Tells whether `path` exists (without following a final symbolic link). Only a missing entry
// (ENOENT, ENOTDIR) gives false; any other failure to examine it counts as present.
bool PathExists(const std::string& path);

// What one removal read, so that a test or a benchmark can show its cost grow with the tree
// without timing it.
struct RemoveTreeStats {
  uint64_t reads = 0;        // getdents64 calls
  uint64_t entriesRead = 0;  // the entries they returned, "." and ".." included
  uint32_t mostPasses = 0;   // the most readings of one directory from its start
  uint64_t removed = 0;      // the entries it removed (files, links, folders), the top included
};

// How RemoveTree treats what it cannot remove.
struct RemoveTreeOptions {
  // End at the first entry that cannot be removed, with its error alone. Without it every other
  // entry is still removed and the errors are joined.
  bool stopAtFirstError = false;
  // Remove what is in `path` and keep `path` itself (which may then be a mount point).
  bool keepTop = false;
  // Wrapped, as "remove <path>: <sentinel>", by the error for a mount point met in the tree.
  const errord::Sentinel* mounted = &ErrStillMounted;
  // Asked between entries: once it is, the removal ends with ErrRemoveStopped alone.
  std::stop_token stop;
  // Filled (from zero) with what the removal read and removed, when given.
  RemoveTreeStats* stats = nullptr;
};

// Removes `path` and everything below it, like Go's os.RemoveAll, except that it never descends
// into a mount point: neither a directory on another device nor a bind mount of the same device
// (the kernel marks the root of every mount; /proc/self/mountinfo is consulted as well). Such a
// directory is left in place together with its parents, and the result is an error naming each
// mount; the other entries are still removed (unless `stopAtFirstError`). A missing `path` is
// success. A symbolic link is removed, never followed, at the top as below it. Failures to remove
// an entry carry its errno (ENOTEMPTY for a directory that filled up meanwhile).
//
// The walk goes down one directory at a time and comes back up through "..", checking that it
// arrives at the device and inode it left; a directory moved away meanwhile ends the removal with
// an error rather than letting it go on wherever ".." now leads. At most three descriptors are
// open at a time and the stack does not grow with the depth; the memory it takes grows with the
// depth only by the names of the directories on the way down and a few words each (the unread
// entries it keeps for the directories above are bounded in total, 1 MiB). Each directory is read
// in batches, twice in all where the file system's directory offsets survive removals (ext4, xfs,
// btrfs, tmpfs since Linux 6.6) and in a few passes over ever fewer entries where they do not
// (ramfs), so the time grows with the number of entries, not with its square.
[[nodiscard]] errord::Error RemoveTree(const std::string& path, const RemoveTreeOptions& options = {});

// Whether `path` or anything below it is a mount point, as /proc/self/mountinfo lists them (its
// parents resolved, its last component taken as it is).
[[nodiscard]] errord::Result<bool> HoldsMount(const std::string& path);

// RemoveTree with the defaults: the errors of everything left joined, ErrStillMounted for mounts.
[[nodiscard]] errord::Error RemoveAllOneFilesystem(const std::string& path);

// Removes every entry in `dir` the way RemoveAllOneFilesystem does; `dir` itself stays. A `dir`
// that cannot be opened is an error ("open <dir>: ...").
[[nodiscard]] errord::Error RemoveContentsOneFilesystem(const std::string& dir);

}  // namespace corvalod::util
