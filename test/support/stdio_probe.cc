/*
 * Supplies the shell workload that tries to change its standard streams' files, and the checks on
 * its stderr and on a file's owner and mode.
 */
#include "test/support/stdio_probe.h"

#include <sys/stat.h>

#include <cstdio>

namespace corvalod::testsupport {

std::vector<std::string> StdioProbeCommand() {
  // Semicolons, not &&, let the closing lines appear even when chmod or chown is refused.
  return {"/bin/sh", "-c",
          "echo out-1; echo err-1 >&2; "
          "if [ -p /proc/self/fd/0 ]; then echo stdin is a pipe; else echo stdin is no pipe; fi; "
          "chmod 4755 /proc/self/fd/1 /proc/self/fd/2; "
          "chown 65534:65534 /proc/self/fd/1 /proc/self/fd/2; "
          "echo out-2; echo err-2 >&2"};
}

bool IsStdioProbeStderr(const std::string& text) {
  return text.starts_with("err-1\n") && text.ends_with("err-2\n");
}

std::string OwnerAndMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "";
  char buf[64];
  // The mask drops the file type: 0100644 prints as 644.
  std::snprintf(buf, sizeof(buf), "%o %u:%u", static_cast<unsigned>(st.st_mode & 07777),
                static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid));
  return buf;
}

}  // namespace corvalod::testsupport
