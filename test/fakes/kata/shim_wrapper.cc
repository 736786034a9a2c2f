// A stand-in for the Kata shim: Debian's containerd-shim-runc-v2 behind a wrapper of the same
// name. The real shim takes the same command line, re-executes itself to serve (so the serving
// process is the real program, named as this one), and runs the task as a runc container. What
// it does not do, the wrapper adds: after "start" it asks the served shim's Connect for its pid
// and writes "shim.pid" in the bundle. "delete" passes through unchanged.
//
// Knobs: when $CORVALOD_FAKE_KATA_SHIM_KNOBS names a directory that holds a file named by the
// sandbox ID, its first word changes "start":
//   fail      print "fake shim refuses to start" on standard error and exit 1
//   hang      never return
//   no-address  write this process's pid to "shim.pid", print nothing and leave no "address"
//   bad-pid TEXT  print an address and write TEXT (the rest of the file) as "shim.pid"
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/util/process.h"
#include "internal/util/strings.h"
#include "pkg/runtime/kata/handler.h"

namespace {

constexpr char kRealShim[] = "/usr/bin/containerd-shim-runc-v2";

std::string flag(const std::vector<std::string>& args, const std::string& name) {
  for (size_t i = 0; i + 1 < args.size(); i++) {
    if (args[i] == name) return args[i + 1];
  }
  return "";
}

std::string knob(const std::string& id) {
  const char* dir = std::getenv("CORVALOD_FAKE_KATA_SHIM_KNOBS");
  if (!dir || id.empty()) return "";
  std::ifstream in(std::string(dir) + "/" + id);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::trunc);
  out << data;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvalod;
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string action = args.empty() ? "" : args.back();
  if (action != "start") {
    std::vector<char*> real{const_cast<char*>(kRealShim)};
    for (int i = 1; i < argc; i++) real.push_back(argv[i]);
    real.push_back(nullptr);
    ::execv(kRealShim, real.data());
    std::perror("exec containerd-shim-runc-v2");
    return 127;
  }
  const std::string id = flag(args, "-id");
  const std::string bundle = flag(args, "-bundle");
  const std::string k = knob(id);
  const std::string mode = k.substr(0, k.find_first_of(" \n"));
  if (mode == "fail") {
    std::cerr << "fake shim refuses to start\n";
    return 1;
  }
  if (mode == "hang") {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (mode == "no-address") {
    return writeFile(bundle + "/shim.pid", std::to_string(::getpid()) + "\n") ? 0 : 1;
  }
  if (mode == "bad-pid") {
    const std::string text = k.size() > 8 ? k.substr(8) : "";
    if (!writeFile(bundle + "/shim.pid", text)) return 1;
    std::cout << "unix://" << bundle << "/no-such.sock";
    return 0;
  }

  util::Command cmd;
  cmd.args = {kRealShim};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto res = util::Run(util::Background(), cmd);
  if (res.err) {
    std::cerr << res.stderr_data;
    return res.status.exit_code > 0 ? res.status.exit_code : 1;
  }
  const std::string address(util::TrimSpace(res.stdout_data));
  auto client = corvalod::runtime::kata::connectKataShim(address);
  if (!client) {
    std::cerr << "fake shim: connect " << address << ": " << client.error().Message() << "\n";
    return 1;
  }
  auto [ctx, cancel] = util::WithTimeout(util::Background(), std::chrono::seconds(10));
  auto pid = corvalod::runtime::kata::connectTask(ctx, **client, id);
  cancel();
  if (!pid) {
    std::cerr << "fake shim: connect call: " << pid.error().Message() << "\n";
    return 1;
  }
  if (!writeFile(bundle + "/shim.pid", std::to_string(*pid))) return 1;
  std::cout << address;
  return 0;
}
