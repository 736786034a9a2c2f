// runc-shim: see internal/runcshim/shim.h.
#include <cstdio>
#include <string>
#include <vector>

#include "internal/runcshim/shim.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  corvalod::runcshim::ShimOptions options;
  std::string error;
  if (!corvalod::runcshim::ParseShimArgs(args, options, error)) {
    std::fprintf(stderr, "runc-shim: %s\n", error.c_str());
    // Status 2 sets a bad command line apart from the 1 that RunShim returns when the container
    // could not be created or started.
    return 2;
  }
  return corvalod::runcshim::RunShim(options);
}
