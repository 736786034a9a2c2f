// The daemon binary as a process: command line, socket handling, health, metrics, signals and
// exit statuses. Every test runs in its own network and mount namespaces (the metrics port and
// the sockets never meet the host's) with its own temporary directories.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "test/support/client/api_client.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using HealthStatus = grpc::health::v1::HealthCheckResponse;

std::string ReadText(const std::string& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// One daemon process with its own directories.
class Daemon {
 public:
  explicit Daemon(const testsupport::TempDir& dir) : dir_(dir) {
    fs::create_directories(dir_.Sub("conf"));
    std::ofstream(dir_.Sub("conf/config.toml"))
        << "rootDir = \"" << dir_.Sub("state/root") << "\"\n"
        << "storeDir = \"" << dir_.Sub("state/store") << "\"\n"
        << "[plugin.image]\nroot = \"" << dir_.Sub("state/image") << "\"\n";
  }
  ~Daemon() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  std::string socket() const { return dir_.Sub("api.sock"); }
  std::string logFile() const { return dir_.Sub("log/corvalod.log"); }
  std::string log() const { return ReadText(logFile()); }
  std::string out() const { return ReadText(dir_.Sub("stdout")); }
  std::string err() const { return ReadText(dir_.Sub("stderr")); }

  // The usual flags, then `extra` (later flags win).
  void start(const std::vector<std::string>& extra = {}, int inheritFd = -1) {
    std::vector<std::string> args = {CORVALOD_BINARY, "-root", dir_.Sub("conf"), "-socket",
                                     socket(), "-log-file", logFile()};
    args.insert(args.end(), extra.begin(), extra.end());
    startRaw(args, inheritFd);
  }

  void startRaw(const std::vector<std::string>& args, int inheritFd = -1) {
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      int o = open(dir_.Sub("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(dir_.Sub("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      if (inheritFd >= 0) {
        dup2(inheritFd, 3);
      } else {
        close(3);
      }
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }

  // The exit status, or -1 when the process is still running after `limit`.
  int waitExit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // The working directory of the next start; empty keeps the test's.
  std::string cwd;
  void signal(int sig) const { kill(pid_, sig); }

  std::unique_ptr<testsupport::ApiClient> dial(const std::string& path) {
    auto client = testsupport::ApiClient::Dial(path, std::chrono::seconds(20));
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().Message()) << "\n" << log();
    return client ? std::move(*client) : nullptr;
  }

 private:
  const testsupport::TempDir& dir_;
  pid_t pid_ = -1;
};

// A socket path of exactly `length` bytes below `dir`, in a directory that does not exist yet.
std::string PathOfLength(const std::string& dir, size_t length) {
  std::string base = dir + "/new/";
  std::string name = "s";
  EXPECT_LT(base.size() + 5, length);
  name += std::string(length - base.size() - 1 - 5, 'x');
  return base + name + ".sock";
}

TEST(DaemonE2ETest, CommandLineOutcomes) {
  testsupport::RunIsolated([] {
    {
      testsupport::TempDir dir;
      Daemon d(dir);
      d.start({"-http-address", "127.0.0.1:1", "-version"});
      EXPECT_EQ(d.waitExit(), 0);
      const std::string out = d.out();
      EXPECT_THAT(out, ::testing::StartsWith(std::string(CORVALOD_BINARY) + ":\n  Version:  v0.1.0\n"));
      EXPECT_THAT(out, HasSubstr("\n  runsc integration: external-runsc\n\n"));
      EXPECT_EQ(Count(out, "\n"), 5);
      EXPECT_FALSE(fs::exists(dir.Sub("log")));  // no log file, no directory
      EXPECT_FALSE(fs::exists(dir.Sub("state")));
    }
    {
      testsupport::TempDir dir;
      Daemon d(dir);
      d.start({"-no-such-flag"});
      EXPECT_EQ(d.waitExit(), 2);
      EXPECT_THAT(d.err(), HasSubstr("flag provided but not defined: -no-such-flag"));
      EXPECT_THAT(d.err(), HasSubstr("Usage of"));
    }
    {
      testsupport::TempDir dir;
      Daemon d(dir);
      d.start({"-config", dir.Sub("missing.toml")});
      EXPECT_EQ(d.waitExit(), 1);
      EXPECT_THAT(d.log(), HasSubstr("level=fatal msg=\"Failed to create Sandbox service\""));
      EXPECT_FALSE(fs::exists(d.socket()));
    }
  });
}

// Logging that cannot use its file falls back to standard error and the daemon runs on; an
// unknown level means info.
TEST(DaemonE2ETest, LoggingFallsBackToStandardError) {
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    Daemon d(dir);
    std::ofstream(dir.Sub("blocker")) << "a file where the log directory should be";
    d.start({"-log-file", dir.Sub("blocker/sub/corvalod.log"), "-log-level", "verbose",
             "-http-address", ""});
    auto client = d.dial(d.socket());
    ASSERT_NE(client, nullptr);
    d.signal(SIGTERM);
    EXPECT_EQ(d.waitExit(), 0);
    const std::string err = d.err();
    EXPECT_THAT(err, HasSubstr("level=warning msg=\"failed to configure logging\" error="));
    EXPECT_THAT(err, HasSubstr("msg=\"sandbox service shutdown complete\""));
    EXPECT_THAT(err, ::testing::Not(HasSubstr("level=debug")));
  });
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    Daemon d(dir);
    d.start({"-log-level", "verbose", "-http-address", ""});
    ASSERT_NE(d.dial(d.socket()), nullptr);
    d.signal(SIGTERM);
    EXPECT_EQ(d.waitExit(), 0);
    EXPECT_THAT(d.log(), HasSubstr("msg=\"set log level to info\""));
  });
}

TEST(DaemonE2ETest, ReplacesAStaleSocketIgnoresUsr1AndShutsDownOnceOnSigterm) {
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    Daemon d(dir);
    std::ofstream(d.socket()) << "left by a killed daemon";
    d.start();
    auto client = d.dial(d.socket());
    ASSERT_NE(client, nullptr);
    struct stat st;
    ASSERT_EQ(lstat(d.socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    // Not ready before the registry's first housekeeping pass.
    auto health = client->Check("sandbox");
    ASSERT_TRUE(health.ok()) << health.status.error_message();
    EXPECT_EQ(health.response.status(), HealthStatus::NOT_SERVING);
    auto whole = client->Check("");
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole.response.status(), HealthStatus::NOT_SERVING);

    // The metrics endpoint answers, with the health check observed.
    httplib::Client http("127.0.0.1", 23001);
    auto res = http.Get("/metrics");
    ASSERT_TRUE(res) << "metrics endpoint did not answer";
    EXPECT_EQ(res->status, 200);
    EXPECT_THAT(res->body, HasSubstr("sandbox_internal_sandbox_action_latency_ms_his"));

    d.signal(SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(d.alive());
    EXPECT_TRUE(client->Check("sandbox").ok());

    d.signal(SIGTERM);
    d.signal(SIGTERM);
    EXPECT_EQ(d.waitExit(), 0) << d.log();
    EXPECT_FALSE(fs::exists(fs::symlink_status(d.socket())));
    const std::string log = d.log();
    EXPECT_EQ(Count(log, "msg=\"received signal, shutting down\" signal=terminated"), 1) << log;
    EXPECT_EQ(Count(log, "sandbox service shutdown complete"), 1) << log;
  });
}

// The service's construction is held at the metadata store, whose lock the test keeps.
TEST(DaemonE2ETest, Usr1DuringConstructionLeavesTheDaemonRunning) {
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    Daemon d(dir);
    fs::create_directories(dir.Sub("state/store"));
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
    std::ofstream(dir.Sub("state/store/.pod_host")) << host;
    const int db = open(dir.Sub("state/store/metadata.db").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(db, 0);
    ASSERT_EQ(flock(db, LOCK_EX), 0);
    d.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(d.alive()) << d.err();
    EXPECT_FALSE(fs::exists(d.socket())) << "construction was not held";
    d.signal(SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(d.alive());
    flock(db, LOCK_UN);
    close(db);
    auto client = d.dial(d.socket());
    ASSERT_NE(client, nullptr);
    d.signal(SIGTERM);
    EXPECT_EQ(d.waitExit(), 0) << d.log();
  });
}

TEST(DaemonE2ETest, EmptyRootReadsTheConfigurationInTheWorkingDirectory) {
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    Daemon d(dir);
    d.cwd = dir.Sub("conf");
    d.start({"-root", ""});
    auto client = d.dial(d.socket());
    ASSERT_NE(client, nullptr) << d.err();
    EXPECT_TRUE(fs::exists(dir.Sub("state/store/metadata.db"))) << "another configuration was read";
    d.signal(SIGTERM);
    EXPECT_EQ(d.waitExit(), 0) << d.log();
  });
}

TEST(DaemonE2ETest, SocketPathLengthLimit) {
  testsupport::RunIsolated([] {
    {
      testsupport::TempDir dir;
      Daemon d(dir);
      const std::string path = PathOfLength(dir.path(), 106);
      ASSERT_EQ(path.size(), 106u);
      d.start({"-socket", path, "-http-address", ""});
      auto client = d.dial(path);
      ASSERT_NE(client, nullptr);
      EXPECT_TRUE(client->Check("").ok());
      struct stat st;
      ASSERT_EQ(stat(fs::path(path).parent_path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0755u);
      d.signal(SIGTERM);
      EXPECT_EQ(d.waitExit(), 0);
      EXPECT_FALSE(fs::exists(path));
    }
    {
      testsupport::TempDir dir;
      Daemon d(dir);
      const std::string path = PathOfLength(dir.path(), 107);
      d.start({"-socket", path, "-http-address", ""});
      EXPECT_EQ(d.waitExit(), 1);
      const std::string log = d.log();
      EXPECT_THAT(log, HasSubstr("level=fatal msg=\"failed to serve grpc\""));
      EXPECT_THAT(log, HasSubstr("unix socket path too long (> 106)"));
      EXPECT_FALSE(fs::exists(path));
    }
  });
}

TEST(DaemonE2ETest, ServesOnAnInheritedDescriptorAndLeavesItsSocketAlone) {
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    Daemon d(dir);
    const std::string path = dir.Sub("inherited.sock");
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(fd, 16), 0);
    d.start({"-socket", "", "-log-level", "debug", "-http-address", ""}, fd);
    close(fd);
    auto client = d.dial(path);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(client->Check("sandbox").ok());
    EXPECT_THAT(d.log(), HasSubstr("msg=\"serving api on socket\" socket=\"[inherited from parent]\""));
    d.signal(SIGINT);
    EXPECT_EQ(d.waitExit(), 0);
    EXPECT_TRUE(fs::exists(path));  // the parent's socket file stays
    EXPECT_THAT(d.log(), HasSubstr("signal=interrupt"));
  });
}

TEST(DaemonE2ETest, InheritedDescriptorThatIsNoListenerIsFatal) {
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    Daemon d(dir);
    int fd = open(dir.Sub("conf/config.toml").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    d.start({"-socket", "", "-http-address", ""}, fd);
    close(fd);
    EXPECT_EQ(d.waitExit(), 1);
    EXPECT_THAT(d.log(), HasSubstr("level=fatal msg=\"failed to serve grpc\""));
  });
}

// The first housekeeping pass reports about 35 s after the registry's loop has started.
TEST(DaemonE2ETest, HealthTurnsServingAfterTheFirstHousekeepingPass) {
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    Daemon d(dir);
    d.start({"-http-address", ""});
    auto client = d.dial(d.socket());
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Check("sandbox").response.status(), HealthStatus::NOT_SERVING);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool serving = false;
    while (!serving && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      serving = client->Check("sandbox").response.status() == HealthStatus::SERVING;
    }
    ASSERT_TRUE(serving) << d.log();
    EXPECT_EQ(client->Check("").response.status(), HealthStatus::SERVING);
    d.signal(SIGTERM);
    EXPECT_EQ(d.waitExit(), 0);
  });
}

}  // namespace
}  // namespace corvalod
