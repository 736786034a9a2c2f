// fake-virtiofsd: a stand-in for virtiofsd, for tests of the virtio-fs share.
//
// It reads its command line as virtiofsd's argument parser does: the options virtiofsd documents,
// each as "--name value" or "--name=value" and at most once, flags without a value, values of the
// options that have a fixed set checked against it; an unknown argument, a missing value, a
// repeated option or a value outside its set exits 2 with an "error:" line, and --shared-dir and
// one of --socket-path or --fd are required. What it took is appended, as one JSON line
// {"kind":"virtiofsd","argv":[...],"options":{name: value or true}}, to the request log named by
// $CORVALOD_FAKE_FIRECRACKER_LOG, so a test sees what the share was started with.
//
// It requires a readable --shared-dir, creates and listens on --socket-path, and to each
// connection (the VMM's) writes the shared directory and a newline and keeps it open, so the fake
// VMM learns what the share holds. It stays in its process group and exits 0 on SIGTERM.
//
// Knobs, the object under "virtiofsd" of the control file named by
// $CORVALOD_FAKE_FIRECRACKER_CONTROL: "exit_before_socket" (an exit code), "never_socket",
// "fork_child" (a child that stays in the group), "exit_after_ms", "ignore_sigterm".
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/util/unix_conn.h"
#include "test/fakes/firecracker/knobs.h"

namespace {

nlohmann::json knobs() {
  const char* path = std::getenv(corvalod::fakes::firecracker::kControlEnv);
  if (path == nullptr) return nlohmann::json::object();
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    auto j = nlohmann::json::parse(ss.str());
    if (j.contains("virtiofsd")) return j["virtiofsd"];
  } catch (const nlohmann::json::exception&) {
  }
  return nlohmann::json::object();
}

volatile sig_atomic_t terminated = 0;

// The options of virtiofsd's command line: those that take a value (with the values allowed,
// when the set is fixed) and the flags.
struct Option {
  const char* name;
  bool takes_value;
  std::vector<std::string> allowed = {};
};

const std::vector<Option>& options() {
  static const std::vector<Option> all = {
      {"--shared-dir", true},
      {"--tag", true},
      {"--socket-path", true},
      {"--socket-group", true},
      {"--fd", true},
      {"--thread-pool-size", true},
      {"--xattr", false},
      {"--posix-acl", false},
      {"--readonly", false},
      {"--allow-direct-io", false},
      {"--announce-submounts", false},
      {"--no-announce-submounts", false},
      {"--sandbox", true, {"namespace", "chroot", "none"}},
      {"--seccomp", true, {"none", "kill", "log", "trap"}},
      {"--inode-file-handles", true, {"never", "prefer", "mandatory"}},
      {"--cache", true, {"auto", "always", "never", "metadata"}},
      {"--log-level", true, {"error", "warn", "info", "debug", "trace", "off"}},
      {"--syslog", false},
      {"--rlimit-nofile", true},
      {"--killpriv-v2", false},
      {"--no-killpriv-v2", false},
      {"--security-label", false},
      {"--xattrmap", true},
      {"--writeback", false},
      {"--allow-mmap", false},
      {"--preserve-noatime", false},
      {"--migration-mode", true, {"find-paths", "file-handles"}},
      {"--migration-on-error", true, {"abort", "guest-error"}},
      {"--migration-verify-handles", false},
      {"--migration-confirm-paths", false},
      {"--modcaps", true},
      {"--translate-uid", true},
      {"--translate-gid", true},
  };
  return all;
}

int refuse(const std::string& why) {
  std::fprintf(stderr, "error: %s\n", why.c_str());
  return 2;
}

void appendLog(const nlohmann::ordered_json& entry) {
  const char* path = std::getenv(corvalod::fakes::firecracker::kLogEnv);
  if (path == nullptr || *path == '\0') return;
  const std::string line = entry.dump() + "\n";
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  nlohmann::ordered_json taken = nlohmann::ordered_json::object();
  std::map<std::string, std::string> values;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    std::string name = a, value;
    bool inline_value = false;
    if (const auto eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inline_value = true;
    }
    const Option* opt = nullptr;
    for (const auto& o : options()) {
      if (name == o.name) opt = &o;
    }
    if (opt == nullptr) return refuse("unexpected argument '" + a + "' found");
    if (taken.contains(name.substr(2))) return refuse("the argument '" + name + "' cannot be used multiple times");
    if (!opt->takes_value) {
      if (inline_value) return refuse("unexpected value '" + value + "' for '" + name + "' found; no more were expected");
      taken[name.substr(2)] = true;
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= argc) return refuse("a value is required for '" + name + "' but none was supplied");
      value = argv[++i];
    }
    if (!opt->allowed.empty() && std::find(opt->allowed.begin(), opt->allowed.end(), value) == opt->allowed.end()) {
      return refuse("invalid value '" + value + "' for '" + name + "'");
    }
    taken[name.substr(2)] = value;
    values[name] = value;
  }
  appendLog({{"kind", "virtiofsd"}, {"argv", std::vector<std::string>(argv + 1, argv + argc)}, {"options", taken}});
  if (!values.count("--shared-dir")) return refuse("the following required arguments were not provided: --shared-dir");
  if (values.count("--socket-path") == values.count("--fd")) {
    return refuse("exactly one of --socket-path and --fd is required");
  }
  if (values.count("--fd")) return refuse("--fd is not supported by this stand-in");
  const std::string shared = values["--shared-dir"];
  const std::string socket_path = values["--socket-path"];
  DIR* d = ::opendir(shared.c_str());
  if (d == nullptr) {
    std::fprintf(stderr, "fake-virtiofsd: cannot read %s\n", shared.c_str());
    return 1;
  }
  ::closedir(d);

  const auto k = knobs();
  if (k.value("ignore_sigterm", false)) {
    ::signal(SIGTERM, SIG_IGN);
  } else {
    struct sigaction sa {};
    sa.sa_handler = [](int) { terminated = 1; };
    ::sigaction(SIGTERM, &sa, nullptr);
  }
  if (k.value("fork_child", false) && ::fork() == 0) {
    ::signal(SIGTERM, SIG_DFL);  // ends with the group's SIGTERM
    for (;;) ::pause();
  }
  if (k.contains("exit_before_socket")) return k["exit_before_socket"].get<int>();
  if (k.contains("exit_after_ms")) {
    const int ms = k["exit_after_ms"].get<int>();
    std::thread([ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      ::_exit(0);
    }).detach();
  }
  if (k.value("never_socket", false)) {
    while (!terminated) ::pause();
    return 0;
  }
  auto listener = corvalod::util::UnixListener::Listen(socket_path);
  if (!listener) {
    std::fprintf(stderr, "fake-virtiofsd: %s\n", listener.error().Message().c_str());
    return 1;
  }
  std::thread server([&] {
    std::vector<corvalod::util::UnixConn> held;
    for (;;) {
      auto conn = listener->Accept();
      if (!conn) return;
      (void)conn->WriteAll(shared + "\n");
      held.push_back(std::move(*conn));
    }
  });
  server.detach();
  while (!terminated) ::pause();
  ::unlink(socket_path.c_str());
  ::_exit(0);
}
