// The Start requests of the tests that run sandboxes through the daemon's API.
#pragma once

#include <string>
#include <vector>

#include "api/runtime/v1/api.h"

namespace corvalod::testsupport {

// The fields most sandboxes of the tests set; what is empty or 0 stays unset.
struct StartSpec {
  std::string id;
  std::string runtime = "runc";
  std::string localRootfs;  // a directory as the root filesystem; empty: the caller sets one
  std::vector<std::string> command;
  std::string cwd;
  double cpu = 0;     // "CPU", in millicores
  double memory = 0;  // "Memory", in MiB
  std::string stdoutPath;
  std::string stderrPath;
};

v1::StartRequest MakeStartRequest(const StartSpec& spec);

}  // namespace corvalod::testsupport
