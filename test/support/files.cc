/*
 * Reads and writes whole files for tests and builds very deep directory trees. ReadText turns its
 * failures into an empty string, which ReadTrimmed then handles like any other text, while
 * MakeDeepTree reports what went wrong.
 */
#include "test/support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace corvalod::testsupport {

// Read with plain read(2): a stream's underflow throws on a read error (a /proc file of a process
// that ended meanwhile fails with ESRCH), and such a file reads as empty like any other.
std::string ReadText(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Bytes read before the error are dropped, so a partial read never passes for the content.
      text.clear();
      break;
    }
  }
  ::close(fd);
  return text;
}

std::string ReadTrimmed(const std::string& path) {
  std::string text = ReadText(path);
  const auto end = text.find_last_not_of(" \t\r\n");
  // For "42\n" end is 1 and the erase starts at 2; text that is empty or all whitespace is erased
  // from 0.
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

int MakeDeepTree(const std::string& top, int levels, std::string* why) {
  auto fail = [&](const std::string& what, int fd) {
    *why = what + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  };
  if (::mkdir(top.c_str(), 0755) != 0 && errno != EEXIST) return fail("mkdir " + top, -1);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail("open " + top, -1);
  for (int level = 1; level <= levels; ++level) {
    // Unlike top, a "d" that already exists is an error, so the tree must be new.
    if (::mkdirat(fd, "d", 0755) != 0) return fail("mkdir level " + std::to_string(level), fd);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) return fail("open level " + std::to_string(level), fd);
    ::close(fd);
    // Only the current level stays open, so depth does not use up descriptors.
    fd = next;
    // With 2500 levels, files appear at 1000, 2000 and 2500.
    if (level % 1000 == 0 || level == levels) {
      const int f = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (f < 0) return fail("create a file at level " + std::to_string(level), fd);
      ::close(f);
    }
  }
  return fd;
}

}  // namespace corvalod::testsupport
