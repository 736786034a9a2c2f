/*
 * Builds the daemon's TOML configuration for a runc test and clears up what such a test leaves
 * running. The configuration keeps the filestore and runc's state root below the test's directory,
 * and the guard's destructor relies on that path to recognise processes in /proc. A second sweep
 * goes by cgroup membership and repeats, because a cgroup can be removed only once no process is
 * left in it.
 */
#include "test/support/runc_daemon.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "internal/util/fileutil.h"
#include "internal/util/strings.h"
#include "test/support/files.h"
#include "test/support/fixtures.h"

namespace corvalod::testsupport {

namespace fs = std::filesystem;

std::string RuncDaemonConfig(const TempDir& dir, const RuncDaemonSettings& s) {
  // networkLines sits right before the next table header, so a non-empty value must end with a
  // newline; extra comes last and may open tables of its own.
  return "[plugin.network]\nip_range = \"" + s.ipRange + "\"\n" + s.networkLines +
         "[plugin.runtime]\nfilestore_dir = \"" + dir.Sub("state/filestore") + "\"\n"
         "[plugin.runtime.runtime_binary]\nrunc = \"/usr/sbin/runc\"\n"
         "[plugin.runtime.runc]\nshim_binary = \"" + s.shim + "\"\n"
         "state_root = \"" + dir.Sub("state/runc") + "\"\n"
         "[plugin.resource]\nmax_instance_num = " + std::to_string(s.maxInstances) +
         "\ncgroup_root_name = \"" + s.cgroupRoot + "\"\ncgroup_cache_size = 1\ninterface_cache_size = 1\n" + s.extra;
}

namespace {

bool allDigits(const std::string& s) { return !s.empty() && std::all_of(s.begin(), s.end(), ::isdigit); }

// The processes in the cgroups below `root`, in every hierarchy.
std::vector<int> cgroupPids(const std::string& root) {
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& h : fs::directory_iterator("/sys/fs/cgroup", ec)) {
    // Plain concatenation, so root needs its leading slash: "/sys/fs/cgroup/memory" and "/pool"
    // give "/sys/fs/cgroup/memory/pool".
    const fs::path top = h.path().string() + root;
    if (!fs::is_directory(top, ec)) continue;
    for (const auto& d : fs::recursive_directory_iterator(top, ec)) {
      if (d.path().filename() != "cgroup.procs") continue;
      for (const auto& p : util::Split(ReadText(d.path().string()), '\n')) {
        if (allDigits(std::string(p))) pids.push_back(std::stoi(std::string(p)));
      }
    }
  }
  return pids;
}

}  // namespace

LeftoverGuard::~LeftoverGuard() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (!allDigits(name) || std::stoi(name) == ::getpid()) continue;
    // A process may end while its command line is read: that read fails, and a failure here (a
    // destructor) must not throw.
    auto cmdline = util::ReadFile(e.path().string() + "/cmdline");
    // The added slash keeps a directory /tmp/a1 from matching /tmp/a10/x.
    if (cmdline && cmdline->find(dir_.path() + "/") != std::string::npos) {
      ::kill(std::stoi(name), SIGKILL);
    }
  }
  // Killed processes take a moment to leave their cgroup, so membership is read afresh up to 100
  // times, 50 ms apart: about five seconds.
  for (int i = 0; i < 100; ++i) {
    const auto pids = cgroupPids(cgroupRoot_);
    if (pids.empty()) break;
    for (int pid : pids) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  RemoveCgroupTree(cgroupRoot_);
  ::rmdir("/sys/fs/cgroup/brisvelfs");
}

bool ProcessAlive(const std::string& pid) {
  std::error_code ec;
  // ec is tested last, after read_symlink has set it.
  return !pid.empty() && fs::exists(fs::read_symlink("/proc/" + pid + "/exe", ec)) && !ec;
}

}  // namespace corvalod::testsupport
