/*
 * Lays out a daemon's configuration below a temporary directory, runs the binary as a child
 * process, and tracks it through a pid, a pidfd and a stored exit status. Start builds the usual
 * argument list and hands it to StartRaw, which ends any earlier child before it forks and
 * executes. Children are reaped in WaitExit and Kill, and both go through Forget, so a pid_ that
 * is not positive means there is nothing to signal or wait for, and status_ speaks for the last
 * child.
 */
#include "test/support/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "internal/util/process.h"
#include "test/support/files.h"

namespace corvalod::testsupport {

namespace fs = std::filesystem;

DaemonProcess::DaemonProcess(const TempDir& dir, std::string binary, const std::string& config,
                             const std::string& imageConfig)
    : dir_(dir), binary_(std::move(binary)) {
  fs::create_directories(dir_.Sub("conf"));
  // The lazy-image daemon manager needs its two templates and two credentials files; the harness
  // gives the shipped defaults for each one the caller leaves out.
  std::string image = "[plugin.image]\nroot = \"" + dir_.Sub("state/image") + "\"\n" + imageConfig;
  const std::pair<const char*, const char*> files[] = {
      {"oss_template", R"({"type":"oss","oss":{"scheme":"https"}})"},
      {"nydus_template", R"({"type":"registry","registry":{"scheme":"https"}})"},
      {"oss_auths_path", "{}"},
      {"registry_auths_path", "{}"},
  };
  for (const auto& [key, text] : files) {
    const std::string k = key;
    // This is a plain text search: a key counts as given only when its equals sign follows
    // directly or after one space.
    if (imageConfig.find(k + " =") != std::string::npos || imageConfig.find(k + "=") != std::string::npos) continue;
    const std::string path = dir_.Sub("conf/" + k + ".json");
    WriteText(path, text);
    image += k + " = \"" + path + "\"\n";
  }
  // The order matters in TOML: rootDir and storeDir are top-level keys and must come before any
  // table header in the caller's text. The image table goes last, so the keys appended above land
  // in it.
  WriteText(dir_.Sub("conf/config.toml"),
            "rootDir = \"" + dir_.Sub("state/root") + "\"\n" +  //
                "storeDir = \"" + dir_.Sub("state/store") + "\"\n" + config + image);
}

DaemonProcess::~DaemonProcess() { Kill(); }

std::string DaemonProcess::Log() const { return ReadText(LogFile()); }
std::string DaemonProcess::Out() const { return ReadText(dir_.Sub("stdout")); }
std::string DaemonProcess::Err() const { return ReadText(dir_.Sub("stderr")); }
std::string DaemonProcess::Diagnostics() const {
  return "\n--- log\n" + Log() + "--- stderr\n" + Err();
}

void DaemonProcess::Start(const std::vector<std::string>& extra, int inherit_fd) {
  std::vector<std::string> argv = {binary_, "-root", ConfigDir(), "-socket", Socket(),
                                   "-log-file", LogFile()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  StartRaw(argv, inherit_fd);
}

void DaemonProcess::StartRaw(const std::vector<std::string>& argv, int inherit_fd) {
  Kill();
  // Kill leaves 137 (128 + 9) in status_ when it ended a child, so the reset has to follow it.
  status_ = -1;
  // Everything the child needs is made before fork: between fork and exec it only opens,
  // duplicates and closes descriptors, which is safe in a process that has threads.
  const std::string out = dir_.Sub("stdout");
  const std::string err = dir_.Sub("stderr");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // An overridden name is dropped here and added below, so the child sees one value: with PATH
    // set to /x, the inherited PATH entry is skipped and PATH=/x is appended.
    if (!env_.contains(name)) envText.push_back(entry);
  }
  for (const auto& [name, value] : env_) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once envText is complete, since a later push_back could move the
  // strings.
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  // pid_ is -1 after a failed fork, so WaitExit reports -1 as for a process never started.
  if (pid_ < 0) return;
  if (pid_ == 0) {
    // Setup failures reach the parent only as exit status 126, and a failed exec as 127. _exit
    // skips the exit handlers and stream buffers copied from the test.
    if (!cwd_.empty() && chdir(cwd_.c_str()) != 0) _exit(126);
    // Appended, so that a restarted daemon's output follows its predecessor's.
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int n = open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || n < 0) _exit(126);
    dup2(n, 0);
    dup2(o, 1);
    dup2(e, 2);
    if (inherit_fd >= 0) {
      if (inherit_fd == 3) {
        fcntl(3, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
      } else {
        dup2(inherit_fd, 3);
      }
    } else {
      // Closed separately because the range below starts at 4; one of the files opened above may
      // have landed on 3.
      close(3);
    }
    // Nothing else of the test's reaches the daemon.
    syscall(SYS_close_range, 4, ~0U, 0);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // The child is not reaped yet, so its pid cannot have been reused even if it has already ended.
  // Without a pidfd, WaitExit falls back to short sleeps.
  auto pidfd = util::OpenPidfd(pid_);
  pidfd_ = pidfd ? std::move(*pidfd) : util::UniqueFd();
}

int DaemonProcess::WaitExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return status_;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // The child is checked before the deadline, so a limit of 0 still makes one attempt to reap
    // it; Alive relies on this.
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      Forget();
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (r < 0 && errno != EINTR) return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    if (pidfd_) {
      // The pidfd turns readable once the process has ended.
      pollfd p{.fd = pidfd_.Get(), .events = POLLIN, .revents = 0};
      (void)poll(&p, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
    }
  }
}

// With no child, nothing is signalled and the stored status comes back. A child that outlasts the
// limit keeps running and stays owned by this object.
int DaemonProcess::Stop(std::chrono::milliseconds limit) {
  Signal(SIGTERM);
  return WaitExit(limit);
}

void DaemonProcess::Kill() {
  // The guard matters: kill with pid -1 would signal every process the test may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  Forget();
  status_ = 128 + SIGKILL;
}

void DaemonProcess::Forget() {
  pid_ = -1;
  pidfd_.Reset();
}

bool DaemonProcess::Alive() {
  (void)WaitExit(std::chrono::milliseconds(0));
  return pid_ > 0;
}

void DaemonProcess::Signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

}  // namespace corvalod::testsupport
