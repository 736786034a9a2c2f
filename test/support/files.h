// Whole-file reads and writes for tests. They have no error path on purpose: a test asserts on the
// content it reads, and a file that cannot be read reads as empty, which the assertion then shows.
#pragma once

#include <string>

namespace corvalod::testsupport {

// The content of `path`, byte for byte; empty when it cannot be read.
std::string ReadText(const std::string& path);
// The content of `path` without trailing whitespace (how cgroup, sysfs and pid files read).
std::string ReadTrimmed(const std::string& path);
// Replaces the content of `path` with `text`, creating the file (not its directory) when missing.
void WriteText(const std::string& path, const std::string& text);

}  // namespace corvalod::testsupport
