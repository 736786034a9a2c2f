// A stand-in for the lazy-image filesystem daemon `brisvel_fs`, compiled because the daemon checks
// /proc/<pid>/exe of the process named by the pid file against the program path: the detached
// daemon is a fork of this program and never execs anything.
//
//   brisvel_fs mount --daemon --log-file L --pid-file P --name N --mountpoint M
//              (--cache-file C --src oss | --cache-dir C --src nydus --bootstrap B)
//              --cfg F --chunk-db-dir D --image-meta-dir I
//     Exactly those 20 or 22 arguments. The cfg must be a JSON object with a "type" string and,
//     for nydus, the bootstrap must exist. The launcher forks a detached daemon (setsid, stdio on
//     /dev/null, cwd /) and exits 0 once the daemon has written its pid file. The daemon fills a
//     tmpfs without a size (so it reports zero total blocks) on a detached mount and then moves it
//     onto the mount point: for oss a file named N holding the bytes of the knob "content", for
//     nydus the bootstrap unpacked when it is a tar. SIGTERM detaches the mount and ends it.
//   brisvel_fs stats-chunk --chunk-db-dir D
//     Prints D/stats-chunk.stdout ("{}" when missing) and D/stats-chunk.stderr, exits with the
//     number in D/stats-chunk.exit (0 when missing).
//   brisvel_fs gc-chunk --chunk-db-dir D
//     Prints D/gc-chunk.output, appends a line to D/gc-chunk.calls, exits with D/gc-chunk.exit.
//
// Knobs, per daemon name, are files in $BRISVEL_STANDIN_CTL/<name>/ (the variable is inherited
// from the daemon): ready_delay_ms (wait before the mount appears), hold_ready (no mount appears
// while this file exists, so a test decides when the start ends), fail_launch (the launcher
// exits 1), hang_launch (the launcher never exits), exit_after_ms (the daemon crashes that long
// after it started), crash (the daemon crashes once this file exists), ignore_sigterm, log_lines
// (lines written to the log file as they stand, e.g. "2024-05-01T10:00:00.1Z WARN msg k=v"),
// content, access_keys. Every launch writes its arguments, one a line, to <name>/argv, appends
// a line to <name>/launches and its own pid to <name>/launcher_pids (so a test can end a hung
// launcher as a timeout would); every daemon appends its pid to <name>/pids, so a test can end
// whatever it started. Nothing logged or recorded names a credential of the cfg.
//
// The object store: with access_keys ("<label> <access key id> <access key secret>" lines) an oss
// launch reads the key pair of the cfg's "oss" section and serves only for a pair listed there;
// any other pair, or none, exits 1 with "access denied" as the store would answer. Each oss launch
// appends the label of the pair it served with, or "denied", to <name>/served_with.
//
// A crash leaves what a dead FUSE daemon leaves: a mount at the mount point whose every access
// (statfs and stat included) fails with ENOTCONN. The daemon swaps its tmpfs for a FUSE mount on
// a /dev/fuse descriptor that it never answers and then exits, which aborts the connection. A
// process killed from outside (SIGKILL) cannot do that and leaves its tmpfs readable.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/util/tar_reader.h"

namespace {

volatile sig_atomic_t g_term = 0;
void OnTerm(int) { g_term = 1; }

std::optional<std::string> ReadAll(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteFile(const std::string& path, const std::string& data, int flags = O_TRUNC) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data);
  close(fd);
  return ok;
}

int Fail(const std::string& msg, int code = 1) {
  fprintf(stderr, "brisvel_fs: %s\n", msg.c_str());
  return code;
}

class Knobs {
 public:
  explicit Knobs(const std::string& name) {
    const char* ctl = getenv("BRISVEL_STANDIN_CTL");
    if (ctl != nullptr && *ctl != '\0') {
      dir_ = std::string(ctl) + "/" + name;
      mkdir(ctl, 0755);
      mkdir(dir_.c_str(), 0755);
    }
  }
  bool Has(const char* knob) const { return !dir_.empty() && access(Path(knob).c_str(), F_OK) == 0; }
  std::optional<std::string> Text(const char* knob) const {
    if (dir_.empty()) return std::nullopt;
    return ReadAll(Path(knob));
  }
  long Millis(const char* knob) const {
    auto t = Text(knob);
    return t ? strtol(t->c_str(), nullptr, 10) : -1;
  }
  void Record(const char* file, const std::string& data, int flags) const {
    if (!dir_.empty()) WriteFile(Path(file), data, flags);
  }

 private:
  std::string Path(const char* knob) const { return dir_ + "/" + knob; }
  std::string dir_;
};

// "2024-05-01T10:00:00.1Z LEVEL msg k=v", the daemon's own log format.
std::string LogLine(const char* level, const std::string& msg) {
  const auto now = std::chrono::system_clock::now();
  const time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto tenths =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000 / 100;
  struct tm tm;
  gmtime_r(&secs, &tm);
  char stamp[40];
  strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(stamp) + "." + std::to_string(tenths) + "Z " + level + " " + msg + "\n";
}

// Unpacks the tar at `path` below the directory `root_fd` (regular files, directories, symbolic
// and hard links). False when it is not a tar.
bool Untar(const std::string& path, int root_fd) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  corvalod::util::TarReader tr([f](char* buf, size_t n) -> corvalod::errord::Result<size_t> {
    return fread(buf, 1, n, f);
  });
  bool any = false;
  while (true) {
    auto next = tr.Next();
    if (!next || !*next) break;
    const corvalod::util::TarHeader& h = **next;
    std::string name = h.name;
    while (!name.empty() && name.front() == '/') name.erase(0, 1);
    while (!name.empty() && name.back() == '/') name.pop_back();
    if (name.empty() || name == "." || name.find("..") != std::string::npos) continue;
    any = true;
    const mode_t mode = static_cast<mode_t>(h.mode & 07777);
    switch (h.typeflag) {
      case '5':
        mkdirat(root_fd, name.c_str(), mode ? mode : 0755);
        break;
      case '2':
        symlinkat(h.linkname.c_str(), root_fd, name.c_str());
        break;
      case '1': {
        std::string target = h.linkname;
        while (!target.empty() && target.front() == '/') target.erase(0, 1);
        linkat(root_fd, target.c_str(), root_fd, name.c_str(), 0);
        break;
      }
      case '0':
      case '\0': {
        int fd = openat(root_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) break;
        char buf[65536];
        while (true) {
          auto n = tr.Read(buf, sizeof(buf));
          if (!n || *n == 0) break;
          if (!WriteAll(fd, std::string(buf, *n))) break;
        }
        fchmod(fd, mode);
        close(fd);
        break;
      }
      default:
        break;
    }
  }
  fclose(f);
  return any;
}

// What a FUSE daemon's death leaves at `mountpoint`: the served tmpfs goes, a FUSE mount on a
// descriptor nobody answers takes its place, and the exit that follows closes the descriptor,
// which aborts the connection.
[[noreturn]] void Crash(const std::string& mountpoint, bool mounted, int code) {
  if (mounted) {
    umount2(mountpoint.c_str(), MNT_DETACH);
    int dev = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (dev >= 0) {
      const std::string opts = "fd=" + std::to_string(dev) + ",rootmode=40000,user_id=0,group_id=0";
      mount("brisvel_fs", mountpoint.c_str(), "fuse.brisvel_fs", MS_NOSUID | MS_NODEV, opts.c_str());
    }
  }
  _exit(code);
}

// The "oss" section's key pair against the store's access_keys knob: the label of the listed
// pair, or empty when the pair is not listed.
std::string GrantedLabel(const nlohmann::json& cfg, const std::string& keys) {
  auto oss = cfg.find("oss");
  if (oss == cfg.end() || !oss->is_object()) return "";
  auto text = [&](const char* key) {
    auto it = oss->find(key);
    return it != oss->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string id = text("access_key_id");
  const std::string secret = text("access_key_secret");
  if (id.empty()) return "";
  size_t start = 0;
  while (start < keys.size()) {
    size_t end = keys.find('\n', start);
    if (end == std::string::npos) end = keys.size();
    const std::string line = keys.substr(start, end - start);
    start = end + 1;
    const size_t a = line.find(' ');
    const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (b == std::string::npos) continue;
    if (line.substr(a + 1, b - a - 1) == id && line.substr(b + 1) == secret) return line.substr(0, a);
  }
  return "";
}

// A tmpfs without a size limit reports zero total blocks, which is how a served mount looks.
int MakeMount() {
  int fs = fsopen("tmpfs", FSOPEN_CLOEXEC);
  if (fs < 0) return -1;
  if (fsconfig(fs, FSCONFIG_SET_STRING, "size", "0", 0) < 0 ||
      fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) < 0) {
    close(fs);
    return -1;
  }
  int mnt = fsmount(fs, FSMOUNT_CLOEXEC, 0);
  close(fs);
  return mnt;
}

int RunDaemon(const std::map<std::string, std::string>& flags, const Knobs& knobs, int ready_fd) {
  const std::string mountpoint = flags.at("--mountpoint");
  const std::string name = flags.at("--name");
  const bool nydus = flags.at("--src") == "nydus";
  const auto started = std::chrono::steady_clock::now();

  if (knobs.Has("ignore_sigterm")) {
    signal(SIGTERM, SIG_IGN);
  } else {
    struct sigaction sa {};
    sa.sa_handler = OnTerm;
    sigaction(SIGTERM, &sa, nullptr);
  }

  int log = open(flags.at("--log-file").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  auto logf = [&](const std::string& line) {
    if (log >= 0) WriteAll(log, line);
  };
  logf(LogLine("INFO", "brisvel_fs daemon started name=" + name + " pid=" + std::to_string(getpid())));
  if (auto lines = knobs.Text("log_lines")) {
    std::string text = *lines;
    if (!text.empty() && text.back() != '\n') text += "\n";
    logf(text);
  }

  knobs.Record("pids", std::to_string(getpid()) + "\n", O_APPEND);
  if (!WriteFile(flags.at("--pid-file"), std::to_string(getpid()) + "\n")) {
    (void)!write(ready_fd, "E", 1);
    return 1;
  }
  (void)!write(ready_fd, "R", 1);
  close(ready_fd);

  const long exit_after = knobs.Millis("exit_after_ms");
  const long ready_delay = knobs.Millis("ready_delay_ms");
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
        .count();
  };
  bool mounted = false;
  while (true) {
    if (g_term) {
      if (mounted) umount2(mountpoint.c_str(), MNT_DETACH);
      logf(LogLine("INFO", "brisvel_fs daemon stopped name=" + name));
      return 0;
    }
    if ((exit_after >= 0 && elapsed_ms() >= exit_after) || knobs.Has("crash")) {
      logf(LogLine("ERROR", "brisvel_fs daemon crashed name=" + name));
      Crash(mountpoint, mounted, 3);
    }
    if (!mounted && elapsed_ms() >= std::max(ready_delay, 0L) && !knobs.Has("hold_ready")) {
      int mnt = MakeMount();
      if (mnt < 0) {
        logf(LogLine("ERROR", std::string("make mount failed err=") + strerror(errno)));
        return 1;
      }
      if (nydus) {
        Untar(flags.at("--bootstrap"), mnt);
      } else {
        int fd = openat(mnt, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
          WriteAll(fd, knobs.Text("content").value_or(""));
          close(fd);
        }
      }
      if (move_mount(mnt, "", AT_FDCWD, mountpoint.c_str(), MOVE_MOUNT_F_EMPTY_PATH) < 0) {
        logf(LogLine("ERROR", std::string("move mount failed err=") + strerror(errno)));
        return 1;
      }
      close(mnt);
      mounted = true;
      logf(LogLine("INFO", "mount ready mountpoint=" + mountpoint));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int Mount(int argc, char** argv) {
  // "mount" and the rest: 20 arguments for oss, 22 for nydus.
  if (argc - 1 != 20 && argc - 1 != 22) return Fail("mount takes 20 or 22 arguments, got " + std::to_string(argc - 1));
  std::map<std::string, std::string> flags;
  bool daemon = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--daemon") {
      daemon = true;
      continue;
    }
    if (a.rfind("--", 0) != 0 || i + 1 >= argc) return Fail("unexpected argument " + a);
    flags[a] = argv[++i];
  }
  if (!daemon) return Fail("--daemon is required");
  for (const char* req : {"--log-file", "--pid-file", "--name", "--mountpoint", "--src", "--cfg", "--chunk-db-dir",
                          "--image-meta-dir"}) {
    if (!flags.count(req)) return Fail(std::string("missing ") + req);
  }
  const std::string src = flags["--src"];
  if (src == "nydus") {
    if (!flags.count("--cache-dir") || !flags.count("--bootstrap")) return Fail("nydus needs --cache-dir and --bootstrap");
  } else if (src == "oss") {
    if (!flags.count("--cache-file")) return Fail("oss needs --cache-file");
  } else {
    return Fail("unknown --src " + src);
  }

  Knobs knobs(flags["--name"]);
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(argv[i]) + "\n";
  knobs.Record("argv", args, O_TRUNC);
  knobs.Record("launches", "launch\n", O_APPEND);
  knobs.Record("launcher_pids", std::to_string(getpid()) + "\n", O_APPEND);
  if (knobs.Has("fail_launch")) return Fail("launch failed (knob)");
  if (knobs.Has("hang_launch")) {
    while (true) pause();
  }

  auto cfg_text = ReadAll(flags["--cfg"]);
  if (!cfg_text) return Fail("cannot read cfg " + flags["--cfg"]);
  nlohmann::json cfg;
  try {
    cfg = nlohmann::json::parse(*cfg_text);
  } catch (const std::exception&) {
    return Fail("cfg is not JSON");
  }
  if (!cfg.is_object() || !cfg.contains("type") || !cfg["type"].is_string()) return Fail("cfg needs a \"type\"");
  if (src == "nydus") {
    struct stat st;
    if (stat(flags["--bootstrap"].c_str(), &st) != 0) return Fail("bootstrap missing: " + flags["--bootstrap"]);
  } else if (auto keys = knobs.Text("access_keys")) {
    const std::string label = GrantedLabel(cfg, *keys);
    knobs.Record("served_with", (label.empty() ? "denied" : label) + "\n", O_APPEND);
    if (label.empty()) return Fail("access denied");
  }

  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return Fail("pipe");
  pid_t pid = fork();
  if (pid < 0) return Fail("fork");
  if (pid == 0) {
    close(p[0]);
    setsid();
    if (chdir("/") != 0) _exit(1);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) close(null);
    _exit(RunDaemon(flags, knobs, p[1]));
  }
  close(p[1]);
  char c = 0;
  ssize_t n;
  do {
    n = read(p[0], &c, 1);
  } while (n < 0 && errno == EINTR);
  close(p[0]);
  if (n != 1 || c != 'R') {
    waitpid(pid, nullptr, WNOHANG);
    return Fail("daemon did not start");
  }
  return 0;
}

int ChunkCommand(const std::string& cmd, int argc, char** argv) {
  if (argc != 4 || std::string(argv[2]) != "--chunk-db-dir") return Fail(cmd + " takes --chunk-db-dir DIR");
  const std::string dir = argv[3];
  auto exit_code = [&](const std::string& file) {
    auto t = ReadAll(dir + "/" + file);
    return t ? atoi(t->c_str()) : 0;
  };
  if (cmd == "stats-chunk") {
    fputs(ReadAll(dir + "/stats-chunk.stdout").value_or("{}").c_str(), stdout);
    fputs(ReadAll(dir + "/stats-chunk.stderr").value_or("").c_str(), stderr);
    return exit_code("stats-chunk.exit");
  }
  WriteFile(dir + "/gc-chunk.calls", "gc\n", O_APPEND);
  fputs(ReadAll(dir + "/gc-chunk.output").value_or("").c_str(), stdout);
  return exit_code("gc-chunk.exit");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail("usage: brisvel_fs mount|stats-chunk|gc-chunk ...");
  const std::string cmd = argv[1];
  if (cmd == "mount") return Mount(argc, argv);
  if (cmd == "stats-chunk" || cmd == "gc-chunk") return ChunkCommand(cmd, argc, argv);
  return Fail("unknown command " + cmd);
}
