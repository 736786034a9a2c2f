// The daemon binary as a process: command line, socket handling, health, metrics, signals and
// exit statuses. Every test runs in its own network and mount namespaces (the metrics port and
// the sockets never meet the host's) with its own temporary directories.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
#include "test/support/daemon.h"
#include "test/support/files.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using HealthStatus = grpc::health::v1::HealthCheckResponse;

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// The daemon binary with its own directories, and a client of its socket.
class Daemon : public testsupport::DaemonProcess {
 public:
  explicit Daemon(const testsupport::TempDir& dir) : DaemonProcess(dir, CORVALOD_BINARY) {}

  std::unique_ptr<testsupport::ApiClient> dial(const std::string& path) {
    auto client = testsupport::ApiClient::Dial(path, std::chrono::seconds(20));
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().Message()) << Diagnostics();
    return client ? std::move(*client) : nullptr;
  }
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
      d.Start({"-http-address", "127.0.0.1:1", "-version"});
      EXPECT_EQ(d.WaitExit(), 0);
      const std::string out = d.Out();
      EXPECT_THAT(out, ::testing::StartsWith(std::string(CORVALOD_BINARY) + ":\n  Version:  v0.1.0\n"));
      EXPECT_THAT(out, HasSubstr("\n  runsc integration: external-runsc\n\n"));
      EXPECT_EQ(Count(out, "\n"), 5);
      EXPECT_FALSE(fs::exists(dir.Sub("log")));  // no log file, no directory
      EXPECT_FALSE(fs::exists(dir.Sub("state")));
    }
    {
      testsupport::TempDir dir;
      Daemon d(dir);
      d.Start({"-no-such-flag"});
      EXPECT_EQ(d.WaitExit(), 2);
      EXPECT_THAT(d.Err(), HasSubstr("flag provided but not defined: -no-such-flag"));
      EXPECT_THAT(d.Err(), HasSubstr("Usage of"));
    }
    {
      testsupport::TempDir dir;
      Daemon d(dir);
      d.Start({"-config", dir.Sub("missing.toml")});
      EXPECT_EQ(d.WaitExit(), 1);
      EXPECT_THAT(d.Log(), HasSubstr("level=fatal msg=\"Failed to create Sandbox service\""));
      EXPECT_FALSE(fs::exists(d.Socket()));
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
    d.Start({"-log-file", dir.Sub("blocker/sub/corvalod.log"), "-log-level", "verbose",
             "-http-address", ""});
    auto client = d.dial(d.Socket());
    ASSERT_NE(client, nullptr);
    d.Signal(SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
    const std::string err = d.Err();
    EXPECT_THAT(err, HasSubstr("level=warning msg=\"failed to configure logging\" error="));
    EXPECT_THAT(err, HasSubstr("msg=\"sandbox service shutdown complete\""));
    EXPECT_THAT(err, ::testing::Not(HasSubstr("level=debug")));
  });
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    Daemon d(dir);
    d.Start({"-log-level", "verbose", "-http-address", ""});
    ASSERT_NE(d.dial(d.Socket()), nullptr);
    d.Signal(SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
    EXPECT_THAT(d.Log(), HasSubstr("msg=\"set log level to info\""));
  });
}

TEST(DaemonE2ETest, ReplacesAStaleSocketIgnoresUsr1AndShutsDownOnceOnSigterm) {
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    Daemon d(dir);
    std::ofstream(d.Socket()) << "left by a killed daemon";
    d.Start({"-pprof-address", "127.0.0.1:23002"});
    auto client = d.dial(d.Socket());
    ASSERT_NE(client, nullptr);
    struct stat st;
    ASSERT_EQ(lstat(d.Socket().c_str(), &st), 0);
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
    // A body beyond the servers' limit is refused, not read into memory.
    auto big = http.Post("/metrics", std::string(2 << 20, 'x'), "text/plain");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
    // A profile longer than the write limit is refused at once.
    httplib::Client pprof("127.0.0.1", 23002);
    auto longProfile = pprof.Get("/debug/pprof/profile?seconds=3600");
    ASSERT_TRUE(longProfile) << "the profile route did not answer";
    EXPECT_EQ(longProfile->status, 400);
    EXPECT_EQ(longProfile->body, "profile duration exceeds server's WriteTimeout\n");

    d.Signal(SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(d.Alive());
    EXPECT_TRUE(client->Check("sandbox").ok());

    d.Signal(SIGTERM);
    d.Signal(SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0) << d.Log();
    EXPECT_FALSE(fs::exists(fs::symlink_status(d.Socket())));
    const std::string log = d.Log();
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
    d.Start();
    // Construction is under way once the daemon has the store's file open (it then waits for the
    // lock): on a loaded machine that can take far longer than any fixed pause.
    // The program is checked first: until the exec, the child still holds the test's own
    // descriptor of the file.
    const std::string proc = "/proc/" + std::to_string(d.Pid());
    bool opened = false;
    for (int i = 0; i < 400 && !opened && d.Alive(); ++i) {
      std::error_code ec;
      if (fs::read_symlink(proc + "/exe", ec).filename() != "corvalod") {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      for (const auto& entry : fs::directory_iterator(proc + "/fd", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(entry.path(), link_ec).filename() == "metadata.db") opened = true;
      }
      if (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(opened) << "the daemon never opened its store\n" << d.Err();
    ASSERT_TRUE(d.Alive()) << d.Err();
    EXPECT_FALSE(fs::exists(d.Socket())) << "construction was not held";
    d.Signal(SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(d.Alive()) << "exit status " << d.WaitExit(std::chrono::milliseconds(0)) << "\n"
                           << d.Diagnostics();
    flock(db, LOCK_UN);
    close(db);
    auto client = d.dial(d.Socket());
    ASSERT_NE(client, nullptr);
    d.Signal(SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0) << d.Log();
  });
}

TEST(DaemonE2ETest, EmptyRootReadsTheConfigurationInTheWorkingDirectory) {
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    Daemon d(dir);
    d.SetWorkingDirectory(dir.Sub("conf"));
    d.Start({"-root", ""});
    auto client = d.dial(d.Socket());
    ASSERT_NE(client, nullptr) << d.Err();
    EXPECT_TRUE(fs::exists(dir.Sub("state/store/metadata.db"))) << "another configuration was read";
    d.Signal(SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0) << d.Log();
  });
}

TEST(DaemonE2ETest, SocketPathLengthLimit) {
  testsupport::RunIsolated([] {
    {
      testsupport::TempDir dir;
      Daemon d(dir);
      const std::string path = PathOfLength(dir.path(), 106);
      ASSERT_EQ(path.size(), 106u);
      d.Start({"-socket", path, "-http-address", ""});
      auto client = d.dial(path);
      ASSERT_NE(client, nullptr);
      EXPECT_TRUE(client->Check("").ok());
      struct stat st;
      ASSERT_EQ(stat(fs::path(path).parent_path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0755u);
      d.Signal(SIGTERM);
      EXPECT_EQ(d.WaitExit(), 0);
      EXPECT_FALSE(fs::exists(path));
    }
    {
      testsupport::TempDir dir;
      Daemon d(dir);
      const std::string path = PathOfLength(dir.path(), 107);
      d.Start({"-socket", path, "-http-address", ""});
      EXPECT_EQ(d.WaitExit(), 1);
      const std::string log = d.Log();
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
    d.Start({"-socket", "", "-log-level", "debug", "-http-address", ""}, fd);
    close(fd);
    auto client = d.dial(path);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(client->Check("sandbox").ok());
    EXPECT_THAT(d.Log(), HasSubstr("msg=\"serving api on socket\" socket=\"[inherited from parent]\""));
    d.Signal(SIGINT);
    EXPECT_EQ(d.WaitExit(), 0);
    EXPECT_TRUE(fs::exists(path));  // the parent's socket file stays
    EXPECT_THAT(d.Log(), HasSubstr("signal=interrupt"));
  });
}

TEST(DaemonE2ETest, InheritedDescriptorThatIsNoListenerIsFatal) {
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    Daemon d(dir);
    int fd = open(dir.Sub("conf/config.toml").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    d.Start({"-socket", "", "-http-address", ""}, fd);
    close(fd);
    EXPECT_EQ(d.WaitExit(), 1);
    EXPECT_THAT(d.Log(), HasSubstr("level=fatal msg=\"failed to serve grpc\""));
  });
}

// A second daemon over the state of a running one is refused before it wipes or sweeps anything,
// whether it shares the image root (whose own lock is taken later) or has one of its own.
TEST(DaemonE2ETest, ASecondDaemonOverTheSameStateIsRefused) {
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    Daemon first(dir);
    first.Start({"-http-address", ""});
    auto client = first.dial(first.Socket());
    ASSERT_NE(client, nullptr);
    const std::string config = testsupport::ReadText(dir.Sub("conf/config.toml"));
    for (bool sharedImageRoot : {true, false}) {
      SCOPED_TRACE(sharedImageRoot ? "shared image root" : "image root of its own");
      testsupport::TempDir otherDir;
      Daemon second(otherDir);
      // Its own configuration directory, socket and log over the first one's rootDir and
      // storeDir.
      std::string text = config;
      if (!sharedImageRoot) {
        const std::string image = dir.Sub("state/image");
        text.replace(text.find(image), image.size(), otherDir.Sub("state/image"));
      }
      testsupport::WriteText(otherDir.Sub("conf/config.toml"), text);
      second.Start({"-http-address", ""});
      EXPECT_EQ(second.WaitExit(), 1) << second.Diagnostics();
      EXPECT_THAT(second.Log(), HasSubstr("another daemon holds the state lock " +
                                          dir.Sub("state/root/.corvalod.lock")))
          << second.Diagnostics();
      EXPECT_FALSE(fs::exists(second.Socket()));
    }
    EXPECT_TRUE(client->Check("").ok());
    EXPECT_TRUE(fs::exists(dir.Sub("state/store/.pod_host")));
    EXPECT_EQ(first.Stop(), 0) << first.Log();
    // Its lock ends with it: the next daemon over this state starts.
    first.Start({"-http-address", ""});
    auto again = first.dial(first.Socket());
    ASSERT_NE(again, nullptr);
    // The socket accepts a moment before the server answers on it.
    bool serving = false;
    for (int i = 0; i < 400 && !serving; ++i) {
      serving = again->Check("").ok();
      if (!serving) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(serving) << first.Diagnostics();
    EXPECT_EQ(first.Stop(), 0) << first.Diagnostics();
  });
}

// The first housekeeping pass reports about 35 s after the registry's loop has started.
TEST(DaemonE2ETest, HealthTurnsServingAfterTheFirstHousekeepingPass) {
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    Daemon d(dir);
    d.Start({"-http-address", ""});
    auto client = d.dial(d.Socket());
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Check("sandbox").response.status(), HealthStatus::NOT_SERVING);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool serving = false;
    while (!serving && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      serving = client->Check("sandbox").response.status() == HealthStatus::SERVING;
    }
    ASSERT_TRUE(serving) << d.Log();
    EXPECT_EQ(client->Check("").response.status(), HealthStatus::SERVING);
    d.Signal(SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
  });
}

}  // namespace
}  // namespace corvalod
