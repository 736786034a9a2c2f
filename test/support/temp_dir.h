// A temporary directory that a test owns and that is removed when it goes out of scope.
//
// Tests mount file systems inside their temporary directories, so removal first detaches every
// mount at or below the directory and then deletes the tree without ever descending into a mount
// point: a leftover bind mount must not take its source's contents with it.
#pragma once

#include <string>
#include <vector>

namespace corvalod::testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// The mount points of this process's mount namespace (field 5 of /proc/self/mountinfo, with its
// octal escapes decoded), in the order the kernel lists them.
std::vector<std::string> MountPoints();
// True when `path` (an absolute, canonical path) is a mount point in this mount namespace.
bool IsMountPoint(const std::string& path);
// Lazily detaches every mount at or below `root`, deepest first, until none is left.
void UnmountBelow(const std::string& root);
// Removes the tree at `root`, unmounting below it first and never descending into a mount point.
void RemoveTreeSafely(const std::string& root);

}  // namespace corvalod::testsupport
