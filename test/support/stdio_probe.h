// A sandbox workload that tries, from inside, to take over the host files behind its standard
// streams, and what a test checks afterwards: that it could not.
//
//   const auto before = testsupport::OwnerAndMode("/dev/null");
//   start the sandbox with StdioProbeCommand(), wait for it, delete it
//   EXPECT_EQ(ReadText(stdout), kStdioProbeStdout);
//   EXPECT_EQ(OwnerAndMode(stdout), "644 0:0");
//   EXPECT_EQ(OwnerAndMode("/dev/null"), before);
#pragma once

#include <string>
#include <vector>

namespace corvalod::testsupport {

// Writes "out-1" and "err-1", says on stdout whether its stdin is a pipe, gives its stdout and
// stderr (through /proc/self/fd/1 and /proc/self/fd/2) mode 4755 and then owner 65534:65534,
// and writes "out-2" and "err-2". A refused chown complains on stderr, between the two lines.
std::vector<std::string> StdioProbeCommand();
// The probe's whole standard output when its input is a pipe.
inline constexpr char kStdioProbeStdout[] = "out-1\nstdin is a pipe\nout-2\n";
// Whether `text` is a standard error of the probe: "err-1" first, "err-2" last.
bool IsStdioProbeStderr(const std::string& text);

// A file's permission bits (octal, with the set-id bits) and owner: "644 0:0"; "" when it cannot
// be looked at.
std::string OwnerAndMode(const std::string& path);

}  // namespace corvalod::testsupport
