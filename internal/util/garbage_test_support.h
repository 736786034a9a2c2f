// What the garbage bin's tests share: trees to discard and looks into the bin folders.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <string>

#include <gtest/gtest.h>

#include "test/support/files.h"

namespace corvalod::util::garbagetest {

inline bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The entries of `dir` but "." and "..".
inline size_t CountIn(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
    closedir(d);
  }
  return n;
}

// A tree of `dirs` folders with a file in each.
inline void MakeTree(const std::string& root, int dirs) {
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  for (int i = 0; i < dirs; ++i) {
    const std::string d = root + "/d" + std::to_string(i);
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    testsupport::WriteText(d + "/f", "x");
  }
}

// `folders` empty folders in a new folder `root`; the errno of the first failure, or 0.
inline int MakeWideTree(const std::string& root, int folders) {
  if (mkdir(root.c_str(), 0755) != 0) return errno;
  const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  for (int i = 0; i < folders && err == 0; ++i) {
    if (mkdirat(fd, std::to_string(i).c_str(), 0755) != 0) err = errno;
  }
  close(fd);
  return err;
}

}  // namespace corvalod::util::garbagetest
