// corvalodctl against a daemon binary of its own with real runc sandboxes, in the test's own
// network and mount namespaces, with its own folders and cgroup root: every command a user runs,
// the errors they see, the line of the README that starts a sandbox, run as the README has it, and
// the readiness the daemon reports to a service manager.

#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/util/unique_fd.h"
#include "test/support/client/api_client.h"
#include "test/support/daemon.h"
#include "test/support/files.h"
#include "test/support/fixtures.h"
#include "test/support/isolation.h"
#include "test/support/runc_daemon.h"
#include "test/support/temp_dir.h"

extern char** environ;

namespace corvalod {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ReadText;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "status " << o.status << "\nstdout: " << o.out << "\nstderr: " << o.err;
}

// A program the test started: its output files, and Finish, which waits for it.
struct Launched {
  pid_t pid = -1;
  std::string out, err;

  Outcome Finish() const {
    Outcome o;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
      o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    o.out = ReadText(out);
    o.err = ReadText(err);
    return o;
  }
};

// Starts `argv` (argv[0] a path) in `cwd` with the test's environment, less CORVALOD_SOCKET, plus
// `env`; its standard output and error are kept apart.
Launched Launch(const std::vector<std::string>& argv, const testsupport::TempDir& dir,
                const std::map<std::string, std::string>& env = {}, const std::string& cwd = "") {
  static int serial = 0;
  Launched l;
  l.out = dir.Sub("spawn-" + std::to_string(++serial) + ".out");
  l.err = l.out.substr(0, l.out.size() - 4) + ".err";
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (name != "CORVALOD_SOCKET" && !env.contains(name)) envText.push_back(entry);
  }
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int outFd = ::open(l.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int errFd = ::open(l.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  l.pid = ::fork();
  if (l.pid == 0) {
    if ((!cwd.empty() && ::chdir(cwd.c_str()) != 0) || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) {
      ::_exit(127);
    }
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(outFd);
  ::close(errFd);
  return l;
}

Outcome Spawn(const std::vector<std::string>& argv, const testsupport::TempDir& dir,
              const std::map<std::string, std::string>& env = {}, const std::string& cwd = "") {
  return Launch(argv, dir, env, cwd).Finish();
}

// A datagram socket standing in for the service manager's NOTIFY_SOCKET.
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& path) {
    fd_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd_.Get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)), 0);
  }
  // Every datagram received so far, one line each.
  std::string Received() {
    char buf[512];
    for (ssize_t n; (n = ::recv(fd_.Get(), buf, sizeof(buf), 0)) > 0;) {
      received_ += std::string(buf, static_cast<size_t>(n)) + "\n";
    }
    return received_;
  }

 private:
  util::UniqueFd fd_;
  std::string received_;
};

// The README's lines between its markers that start a sandbox with the client: the indented
// (code) lines, as a shell reads them.
std::string ReadmeQuickstart() {
  std::istringstream readme(ReadText(std::string(CORVALOD_SOURCE_DIR) + "/README.md"));
  std::string script;
  bool inside = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.find("<!-- client quickstart: begin") != std::string::npos) inside = true;
    if (line.find("<!-- client quickstart: end") != std::string::npos) break;
    if (inside && line.starts_with("    ")) script += line.substr(4) + "\n";
  }
  return script;
}

class CtlE2E {
 public:
  CtlE2E(const testsupport::TempDir& dir, const std::string& cgroupRoot)
      : dir_(dir),
        daemon_(dir, CORVALOD_BINARY,
                testsupport::RuncDaemonConfig(dir, {.shim = RUNC_SHIM_PATH,
                                                    .ipRange = "10.219.0.1/22",
                                                    .cgroupRoot = cgroupRoot,
                                                    .maxInstances = 4})),
        notify_(dir.Sub("notify.sock")) {
    // The layout the README's lines expect, below repo/: the client where a build puts it, the
    // daemon's socket where scripts/run-daemon.sh has it.
    fs::create_directories(dir.Sub("repo/build/cmd/corvalodctl"));
    fs::create_directories(dir.Sub("repo/run"));
    fs::create_symlink(CORVALODCTL_BINARY, dir.Sub("repo/build/cmd/corvalodctl/corvalodctl"));
    fs::create_directories(dir.Sub("tmp"));
    daemon_.SetEnv("NOTIFY_SOCKET", dir.Sub("notify.sock"));
  }

  std::string Socket() const { return dir_.Sub("repo/run/corvalod.sock"); }
  std::string Tmp() const { return dir_.Sub("tmp"); }
  testsupport::DaemonProcess& daemon() { return daemon_; }
  NotifyListener& notify() { return notify_; }

  bool Start() {
    daemon_.Start({"-socket", Socket(), "-log-level", "debug"});
    auto dialed = testsupport::ApiClient::Dial(Socket(), 60s);
    EXPECT_TRUE(dialed.has_value()) << daemon_.Diagnostics();
    return dialed.has_value();
  }

  // corvalodctl --socket <the daemon's> ARGS, its output folders below Tmp().
  Launched LaunchCtl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {CORVALODCTL_BINARY, "--socket", Socket()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Launch(argv, dir_, {{"TMPDIR", Tmp()}});
  }
  Outcome Ctl(const std::vector<std::string>& args) { return LaunchCtl(args).Finish(); }

  // The client's output folders left below Tmp().
  std::vector<std::string> OutputFolders() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(Tmp())) found.push_back(e.path().string());
    return found;
  }

 private:
  const testsupport::TempDir& dir_;
  testsupport::DaemonProcess daemon_;
  NotifyListener notify_;
};

// A workload that runs until its Delete's SIGTERM, which it answers at once (as the first process
// of its namespace it has no default action for it, and would be killed only after the grace).
const std::string kUntilTerm = "trap 'exit 0' TERM; while :; do sleep 1; done";

nlohmann::json ParseJSON(const std::string& text) {
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << text;
  return parsed;
}

TEST(CorvalodctlE2ETest, DrivesADaemonOfItsOwn) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    std::random_device rd;
    const std::string cgroupRoot = "/corvalod-ctl-e2e-" + std::to_string(rd() % 1000000);
    const testsupport::CgroupTreeGuard cgroups{cgroupRoot};
    std::string why;
    ASSERT_TRUE(testsupport::MakeBusyboxRootfs(dir.Sub("busybox"), &why)) << why;
    const std::string busybox = dir.Sub("busybox");
    testsupport::LeftoverGuard leftovers(dir, cgroupRoot);
    CtlE2E t(dir, cgroupRoot);
    ASSERT_TRUE(t.Start());
    auto& d = t.daemon();

    // A run in the foreground shows both streams as the sandbox wrote them, exits with its code
    // and, with --rm, leaves neither the sandbox nor the client's output folder.
    auto ran = t.Ctl({"run", "--rm", "--rootfs", busybox, "--", "/bin/sh", "-c",
                      "echo to stdout; echo to stderr >&2; exit 3"});
    EXPECT_EQ(ran.status, 3) << ran << d.Diagnostics();
    EXPECT_EQ(ran.out, "to stdout\n");
    EXPECT_EQ(ran.err, "to stderr\n");
    EXPECT_THAT(t.OutputFolders(), ::testing::IsEmpty());

    // The README's lines, as written, from a folder laid out as a checkout with its daemon.
    const std::string quickstart = ReadmeQuickstart();
    ASSERT_THAT(quickstart, HasSubstr("build/cmd/corvalodctl/corvalodctl")) << "no quickstart";
    auto readme = Spawn({"/bin/bash", "-eu", "-c", quickstart}, dir, {{"TMPDIR", t.Tmp()}},
                        dir.Sub("repo"));
    EXPECT_EQ(readme.status, 3) << readme << "\n" << quickstart;
    EXPECT_EQ(readme.out, "hello from the sandbox\n") << quickstart;

    // Detached, with a label, a memory limit and an identifier of its own.
    auto started = t.Ctl({"run", "-d", "--id", "sbox-ctl-a", "-l", "app=ctl", "-m", "64m",
                          "--rootfs", busybox, "/bin/sh", "-c", "echo started; " + kUntilTerm});
    ASSERT_EQ(started.status, 0) << started << d.Diagnostics();
    EXPECT_EQ(started.out, "sbox-ctl-a\n");
    auto other = t.Ctl({"start", "--name", "sbox-ctl-b", "--rootfs", busybox, "--", "/bin/sh",
                        "-c", "exit 7"});
    ASSERT_EQ(other.status, 0) << other;
    EXPECT_EQ(other.out, "sbox-ctl-b\n");

    auto waited = t.Ctl({"wait", "sbox-ctl-b"});
    EXPECT_EQ(waited.status, 0) << waited;
    EXPECT_EQ(waited.out, "7\n");

    auto table = t.Ctl({"ps"});
    ASSERT_EQ(table.status, 0) << table;
    EXPECT_THAT(table.out, StartsWith("ID  "));
    EXPECT_THAT(table.out, ::testing::ContainsRegex("\nsbox-ctl-a +runc +running +[0-9-]+ [0-9:]+ +-\n"));
    EXPECT_THAT(table.out, ::testing::ContainsRegex("\nsbox-ctl-b +runc +exited +[0-9-]+ [0-9:]+ +7\n"));

    auto listed = t.Ctl({"ps", "-o", "json"});
    ASSERT_EQ(listed.status, 0) << listed;
    const auto all = ParseJSON(listed.out);
    ASSERT_TRUE(all.is_array());
    ASSERT_EQ(all.size(), 2u) << listed.out;
    std::map<std::string, nlohmann::json> byId;
    for (const auto& s : all) byId[s.at("id").get<std::string>()] = s;
    const auto& a = byId["sbox-ctl-a"];
    EXPECT_EQ(a.at("state"), "running");
    EXPECT_EQ(a.at("runtime"), "runc");
    // Every field is there, a running sandbox's exit code too (its value is the daemon's).
    EXPECT_TRUE(a.at("exit_code").is_number_integer());
    EXPECT_EQ(a.at("finished_at"), 0);
    EXPECT_EQ(a.at("labels").at("app"), "ctl");
    EXPECT_GT(a.at("started_at").get<int64_t>(), 0);
    EXPECT_EQ(byId["sbox-ctl-b"].at("state"), "exited");
    EXPECT_EQ(byId["sbox-ctl-b"].at("exit_code"), 7);
    // Its output went to a folder of the client's, where the daemon wrote it.
    const std::string aOut = a.at("stdout").get<std::string>();
    EXPECT_THAT(aOut, StartsWith(t.Tmp() + "/corvalodctl-"));
    for (int i = 0; i < 600 && ReadText(aOut).empty(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ReadText(aOut), "started\n");

    auto quiet = t.Ctl({"ps", "-q", "--label", "app=ctl"});
    EXPECT_EQ(quiet.out, "sbox-ctl-a\n") << quiet;

    auto inspected = t.Ctl({"inspect", "sbox-ctl-a"});
    ASSERT_EQ(inspected.status, 0) << inspected;
    const auto one = ParseJSON(inspected.out);
    for (const char* key : {"id", "runtime", "state", "started_at", "labels", "stdout", "stderr"}) {
      EXPECT_EQ(one.at(key), a.at(key)) << key;
    }

    auto stats = t.Ctl({"stats", "sbox-ctl-a"});
    ASSERT_EQ(stats.status, 0) << stats;
    const auto counters = ParseJSON(stats.out);
    EXPECT_EQ(counters.at("memory_limit_bytes"), 64u << 20) << stats.out;
    EXPECT_GT(counters.at("memory_usage_bytes").get<uint64_t>(), 0u) << stats.out;

    // A policy from a file reaches the daemon: this one has no access control, so a valid
    // policy is refused for that, an invalid one for what is wrong with it; a file the client
    // cannot read as a policy never leaves it.
    const std::string valid = dir.Sub("valid.json"), invalid = dir.Sub("invalid.json"),
                      unreadable = dir.Sub("unreadable.json");
    std::ofstream(valid) << R"({"schema_version": 2, "traffic": {
        "ingress_default_action": "NETWORK_POLICY_ACTION_DENY",
        "egress_default_action": "NETWORK_POLICY_ACTION_ALLOW"}})";
    std::ofstream(invalid) << R"({"schemaVersion": 7})";
    std::ofstream(unreadable) << R"({"traffic": {"default": "allow"}})";
    auto applied = t.Ctl({"policy", "sbox-ctl-a", valid});
    EXPECT_EQ(applied.status, 125) << applied;
    EXPECT_THAT(applied.err, HasSubstr("FAILED_PRECONDITION: network ACL is disabled"));
    auto refused = t.Ctl({"policy", "sbox-ctl-a", invalid});
    EXPECT_EQ(refused.status, 125) << refused;
    EXPECT_THAT(refused.err, HasSubstr("INVALID_ARGUMENT: invalid network policy"));
    auto unread = t.Ctl({"policy", "sbox-ctl-a", unreadable});
    EXPECT_EQ(unread.status, 125) << unread;
    EXPECT_THAT(unread.err, HasSubstr("read network policy " + unreadable));

    // runc has no checkpoints: the daemon says so, to a checkpoint and to a restore alike.
    auto checkpoint = t.Ctl({"checkpoint", "sbox-ctl-a", dir.Sub("ck")});
    EXPECT_EQ(checkpoint.status, 125) << checkpoint;
    EXPECT_THAT(checkpoint.err, HasSubstr("checkpoint sandbox sbox-ctl-a: "));
    auto restore = t.Ctl({"restore", dir.Sub("ck"), "--rootfs", busybox, "--", "/bin/true"});
    EXPECT_EQ(restore.status, 125) << restore;
    EXPECT_THAT(restore.err, HasSubstr("start sandbox sbox-"));

    // rm refuses a running sandbox without -f, and deletes what it is given with it.
    auto running = t.Ctl({"rm", "sbox-ctl-a"});
    EXPECT_EQ(running.status, 125) << running;
    EXPECT_THAT(running.err, HasSubstr("sandbox sbox-ctl-a is running"));
    auto removed = t.Ctl({"rm", "-f", "sbox-ctl-a", "sbox-ctl-b"});
    EXPECT_EQ(removed.status, 0) << removed;
    EXPECT_EQ(removed.out, "sbox-ctl-a\nsbox-ctl-b\n");
    EXPECT_EQ(t.Ctl({"ps", "-q"}).out, "");
    EXPECT_THAT(t.OutputFolders(), ::testing::IsEmpty());

    // A time-out stops the wait; with --rm the sandbox goes too.
    auto timedOut = t.Ctl({"run", "--rm", "--timeout", "2s", "--id", "sbox-ctl-c", "--rootfs",
                           busybox, "--", "/bin/sh", "-c", kUntilTerm});
    EXPECT_EQ(timedOut.status, 124) << timedOut;
    EXPECT_THAT(timedOut.err, HasSubstr("sandbox sbox-ctl-c still runs after 2s"));
    EXPECT_EQ(t.Ctl({"ps", "-q"}).out, "");

    // An interrupt stops following; with --rm the sandbox goes, without it it keeps running.
    for (const bool remove : {true, false}) {
      SCOPED_TRACE(remove ? "--rm" : "no --rm");
      std::vector<std::string> args = {"run", "--id", "sbox-ctl-d", "--rootfs", busybox, "--",
                                       "/bin/sh", "-c", "echo up; " + kUntilTerm};
      if (remove) args.insert(args.begin() + 1, "--rm");
      const Launched run = t.LaunchCtl(args);
      for (int i = 0; i < 600 && ReadText(run.out) != "up\n"; ++i) std::this_thread::sleep_for(100ms);
      ASSERT_EQ(ReadText(run.out), "up\n") << ReadText(run.err) << d.Diagnostics();
      ::kill(run.pid, SIGINT);
      const Outcome interrupted = run.Finish();
      EXPECT_EQ(interrupted.status, 128 + SIGINT) << interrupted;
      EXPECT_EQ(t.Ctl({"ps", "-q"}).out, remove ? "" : "sbox-ctl-d\n");
    }
    EXPECT_THAT(t.Ctl({"rm", "-f", "sbox-ctl-d"}).out, "sbox-ctl-d\n");
    EXPECT_THAT(t.OutputFolders(), ::testing::IsEmpty());

    // What a user gets wrong: the daemon's code and message, status 125.
    const std::vector<std::pair<std::vector<std::string>, std::string>> mistakes = {
        {{"inspect", "sbox-nosuch"}, "sandbox sbox-nosuch: NOT_FOUND: not found"},
        {{"wait", "sbox-nosuch"}, "wait for sandbox sbox-nosuch: NOT_FOUND"},
        {{"rm", "sbox-nosuch"}, "sandbox sbox-nosuch: NOT_FOUND"},
        {{"stats", "sbox-nosuch"}, "NOT_FOUND"},
        {{"run", "--rootfs", busybox, "-v", "/tmp:etc", "--", "/bin/true"},
         "INVALID_ARGUMENT: mount target \"etc\" must be an absolute clean path below the root"},
        {{"run", "--rootfs", busybox, "--id", "nobox", "--", "/bin/true"}, "INVALID_ARGUMENT"},
        {{"run", "--rootfs", busybox, "--runtime", "nosuch", "--", "/bin/true"}, "nosuch"},
        {{"run", "--bogus", "--", "/bin/true"}, "unknown option --bogus for \"run\""},
        {{"run", "-d", "--rm", "--rootfs", busybox, "--", "/bin/true"},
         "--rm needs a run in the foreground"},
    };
    for (const auto& [args, message] : mistakes) {
      auto wrong = t.Ctl(args);
      EXPECT_EQ(wrong.status, 125) << args[0] << " " << args[1] << "\n" << wrong;
      EXPECT_THAT(wrong.err, HasSubstr(message)) << wrong;
    }
    EXPECT_THAT(t.OutputFolders(), ::testing::IsEmpty()) << "a refused Start keeps no folder";
    EXPECT_EQ(t.Ctl({"rm", "-f", "sbox-nosuch"}).status, 0);

    // Readiness: health turns SERVING after the first housekeeping pass, and the service
    // manager's socket hears it once.
    Outcome health;
    for (int i = 0; i < 240; ++i) {
      health = t.Ctl({"health"});
      if (health.status == 0) break;
      EXPECT_EQ(health.status, 1) << health;
      EXPECT_EQ(health.out, "NOT_SERVING\n");
      std::this_thread::sleep_for(500ms);
    }
    ASSERT_EQ(health.status, 0) << health << d.Diagnostics();
    EXPECT_EQ(health.out, "SERVING\n");
    for (int i = 0; i < 100 && t.notify().Received().empty(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(t.notify().Received(), "READY=1\n");
    auto runtimes = t.Ctl({"runtimes", "-o", "json"});
    ASSERT_EQ(runtimes.status, 0) << runtimes;
    EXPECT_EQ(ParseJSON(runtimes.out).at(0).at("runtime_class"), "runc") << runtimes.out;
    EXPECT_THAT(t.Ctl({"runtimes"}).out, StartsWith("RUNTIME  CHECKPOINT/RESTORE\nrunc     no\n"));

    EXPECT_EQ(d.Stop(120s), 0) << d.Diagnostics();
    EXPECT_EQ(t.notify().Received(), "READY=1\nSTOPPING=1\n");
  });
}

// A client that reaches no daemon says which socket it tried and where that path came from.
TEST(CorvalodctlE2ETest, NamesTheSocketItTried) {
  testsupport::TempDir dir;
  const std::string missing = dir.Sub("missing.sock");
  std::ofstream(dir.Sub("plain")) << "not a socket";
  struct Case {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{CORVALODCTL_BINARY, "--socket", missing, "ps"}, {},
       "no daemon answers on socket " + missing + " (given with --socket): No such file or directory"},
      {{CORVALODCTL_BINARY, "inspect", "sbox-x"}, {{"CORVALOD_SOCKET", dir.Sub("plain")}},
       "no daemon answers on socket " + dir.Sub("plain") + " (from CORVALOD_SOCKET): not a socket"},
  };
  for (const auto& c : cases) {
    auto o = Spawn(c.argv, dir, c.env);
    EXPECT_EQ(o.status, 125) << o;
    EXPECT_EQ(o.err, "corvalodctl: " + c.message + "\n");
  }
  // version needs no daemon.
  auto version = Spawn({CORVALODCTL_BINARY, "--socket", missing, "version"}, dir);
  EXPECT_EQ(version.status, 0) << version;
  EXPECT_THAT(version.out, StartsWith("corvalodctl:\n  Version:  v0.1.0\n"));

  // A socket without a daemon behind it (one a killed daemon left) refuses the connection.
  const std::string left = dir.Sub("left.sock");
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, left.data(), left.size());
  ASSERT_EQ(::bind(fd.Get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)), 0);
  auto refused = Spawn({CORVALODCTL_BINARY, "--socket", left, "ps"}, dir);
  EXPECT_EQ(refused.status, 125) << refused;
  EXPECT_THAT(refused.err, HasSubstr(left + " (given with --socket): Connection refused"));
}

}  // namespace
}  // namespace corvalod
