// fake-virtiofsd: a stand-in for virtiofsd, for tests of the virtio-fs share.
//
// It accepts exactly the command line the runtime gives virtiofsd (any other or missing flag
// exits 2), requires a readable --shared-dir, creates and listens on --socket-path, and to each
// connection (the VMM's) writes the shared directory and a newline and keeps it open, so the fake
// VMM learns what the share holds. It stays in its process group and exits 0 on SIGTERM.
//
// Knobs, the object under "virtiofsd" of the control file named by
// $CORVALOD_FAKE_FIRECRACKER_CONTROL: "exit_before_socket" (an exit code), "never_socket",
// "fork_child" (a child that stays in the group), "exit_after_ms", "ignore_sigterm".
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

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

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> fixed_pairs{"--shared-dir", "--socket-path", "--sandbox",
                                             "--migration-mode", "--migration-on-error"};
  std::map<std::string, std::string> values;
  std::vector<std::string> flags;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (std::find(fixed_pairs.begin(), fixed_pairs.end(), a) != fixed_pairs.end() && i + 1 < argc &&
        !values.count(a)) {
      values[a] = argv[++i];
    } else if ((a == "--readonly" || a == "--no-announce-submounts" ||
                a == "--inode-file-handles=never") &&
               std::find(flags.begin(), flags.end(), a) == flags.end()) {
      flags.push_back(a);
    } else {
      std::fprintf(stderr, "fake-virtiofsd: unexpected argument %s\n", a.c_str());
      return 2;
    }
  }
  if (values.size() != fixed_pairs.size() || flags.size() != 3 || values["--sandbox"] != "namespace" ||
      values["--migration-mode"] != "find-paths" || values["--migration-on-error"] != "abort") {
    std::fprintf(stderr, "fake-virtiofsd: the command line is not virtiofsd's\n");
    return 2;
  }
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
