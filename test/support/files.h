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

// Makes `levels` nested directories named "d" in `top` (created when missing), each made and
// entered by descriptor, so no path passes a few bytes however deep it goes; every 1000th level
// and the deepest hold a file "f". Returns the descriptor of the deepest directory (the caller
// closes it), or -1 with the failure in `why`.
int MakeDeepTree(const std::string& top, int levels, std::string* why);

}  // namespace corvalod::testsupport
