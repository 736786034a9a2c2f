// The runc shim: the small supervisor the daemon starts for each runc sandbox.
//
//   runc-shim --binary RUNC --root STATE --bundle DIR --id ID --stdout FILE --stderr FILE
//
// It creates and starts the container through runc, records the init pid in "runc-init.pid" once
// the container runs, becomes the init's parent (as child subreaper) so that it learns the exit
// status, and writes "runc-exit.json" when the container ends or when runc fails to run it. It
// lives in a process group of its own and outlives a daemon restart; SIGTERM ends it. The
// container itself is left to the daemon to delete.
//
// The container never holds a file of the host as a standard stream: its input is an empty pipe,
// and its output and error go into pipes whose data the shim copies into the files (opened
// without following a link in their last component, and without waiting on a FIFO), so nothing
// the container runs can change their mode or owner. The exit record is written once the output
// the container left in the pipes is in the files.
#pragma once

#include <string>
#include <vector>

namespace corvalod::runcshim {

// The shim's arguments, all given on every launch.
struct ShimOptions {
  std::string Binary;  // the runc executable
  std::string Root;    // runc's state directory
  std::string Bundle;  // the bundle directory holding config.json
  std::string ID;      // the container (sandbox) ID
  std::string Stdout;  // the container's output files; empty: the stream is dropped
  std::string Stderr;
};

// Parses the command line (argv without the program name): every flag takes exactly one value,
// and --binary, --root, --bundle and --id must not be empty.
[[nodiscard]] bool ParseShimArgs(const std::vector<std::string>& args, ShimOptions& out,
                                 std::string& error);

// Runs the container's whole life; returns the shim's exit status.
int RunShim(const ShimOptions& options);

}  // namespace corvalod::runcshim
