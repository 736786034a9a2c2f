#include "test/support/isolation.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/command.h"
#include "test/support/temp_dir.h"

namespace corvalod::testsupport {
namespace {

using ::testing::HasSubstr;

std::string UniqueName(const std::string& prefix) {
  std::random_device rd;
  return prefix + std::to_string(getpid() % 10000) + "x" + std::to_string(rd() % 10000);
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class IsolationTest : public ::testing::Test {
 protected:
  void SetUp() override { RequireRoot(); }
};

TEST_F(IsolationTest, BridgeAndMountStayInside) {
  TempDir dir;
  const std::string bridge = UniqueName("cvtbr");
  const std::string mnt = dir.Sub("mnt");
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);

  RunIsolated([&] {
    CommandResult add = RunCommand({"ip", "link", "add", bridge, "type", "bridge"});
    ASSERT_TRUE(add.ok()) << add.output;
    EXPECT_TRUE(RunCommand({"ip", "link", "show", bridge}).ok());
    // The fresh sysfs shows this namespace's devices.
    EXPECT_TRUE(Exists("/sys/class/net/" + bridge));
    EXPECT_TRUE(Exists("/sys/class/net/lo"));

    ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
    EXPECT_TRUE(IsMountPoint(mnt));
    std::ofstream(mnt + "/inside") << "x";
    EXPECT_TRUE(Exists(mnt + "/inside"));
  });

  EXPECT_FALSE(RunCommand({"ip", "link", "show", bridge}).ok());
  EXPECT_FALSE(Exists("/sys/class/net/" + bridge));
  EXPECT_FALSE(IsMountPoint(mnt));
  EXPECT_FALSE(Exists(mnt + "/inside"));
}

TEST_F(IsolationTest, EnvironmentInside) {
  std::vector<std::string> host_cgroups;
  for (const auto& mp : MountPoints()) {
    if (mp.starts_with("/sys/fs/cgroup")) host_cgroups.push_back(mp);
  }
  std::vector<std::string> host_devices;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net")) {
    const std::string name = e.path().filename().string();
    if (name != "lo") host_devices.push_back(name);
  }
  RunIsolated([&] {
    for (const char* p : {"/run", "/run/netns", "/run/corvalod", "/sys"}) {
      EXPECT_TRUE(IsMountPoint(p)) << p;
    }
    // The host's cgroup hierarchies are still mounted under the fresh sysfs.
    for (const auto& mp : host_cgroups) EXPECT_TRUE(IsMountPoint(mp)) << mp;
    EXPECT_TRUE(IsMountPoint("/sys/fs/bpf"));
    // Loopback is up, and none of the host's devices is visible (a kernel may add its fallback
    // tunnel devices to every namespace, so the list is not checked for being loopback alone).
    CommandResult lo = RunCommand({"ip", "-o", "link", "show", "lo"});
    ASSERT_TRUE(lo.ok()) << lo.output;
    EXPECT_THAT(lo.output, HasSubstr(",UP"));
    for (const auto& dev : host_devices) {
      EXPECT_FALSE(Exists("/sys/class/net/" + dev)) << dev;
    }
    // "ip netns" works against the private /run/netns.
    CommandResult ns = RunCommand({"ip", "netns", "add", "cvt-inner"});
    EXPECT_TRUE(ns.ok()) << ns.output;
  });
  EXPECT_FALSE(Exists("/run/netns/cvt-inner"));
}

TEST_F(IsolationTest, ChildOutcomeReachesParent) {
  // A failed expectation inside the body: the child must end with a non-zero status. The failure
  // is recorded in the child only, so this test itself stays green.
  IsolatedStatus failed = RunIsolatedStatus([] {
    // Make the child's failure recognisable in the output.
    ADD_FAILURE() << "deliberate failure inside the isolated child (expected)";
  });
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.Describe(), "exit status 1");

  IsolatedStatus threw = RunIsolatedStatus([] { throw std::runtime_error("deliberate (expected)"); });
  EXPECT_EQ(threw.Describe(), "exit status 1");

  IsolatedStatus crashed = RunIsolatedStatus([] { kill(getpid(), SIGKILL); });
  EXPECT_FALSE(crashed.ok());
  EXPECT_THAT(crashed.Describe(), HasSubstr("signal"));

  IsolatedStatus passed = RunIsolatedStatus([] { EXPECT_TRUE(true); });
  EXPECT_TRUE(passed.ok()) << passed.Describe();

  IsolatedStatus skipped = RunIsolatedStatus([] { GTEST_SKIP() << "deliberate skip"; });
  EXPECT_TRUE(skipped.skipped()) << skipped.Describe();
}

TEST_F(IsolationTest, TempDirRemovalDetachesMountsFirst) {
  RunIsolated([] {
    TempDir source;
    const std::string keep = source.Sub("keep");
    std::ofstream(keep) << "precious";
    std::string victim_path;
    {
      TempDir victim;
      victim_path = victim.path();
      const std::string bind = victim.Sub("bind");
      const std::string stacked = victim.Sub("stacked");
      ASSERT_EQ(mkdir(bind.c_str(), 0755), 0);
      ASSERT_EQ(mkdir(stacked.c_str(), 0755), 0);
      // A bind mount of another directory on the same file system: removal that crossed it
      // would delete the source's contents.
      ASSERT_EQ(mount(source.path().c_str(), bind.c_str(), nullptr, MS_BIND, nullptr), 0);
      ASSERT_EQ(mount("tmpfs", stacked.c_str(), "tmpfs", 0, "size=1m"), 0);
      ASSERT_EQ(mount("tmpfs", stacked.c_str(), "tmpfs", 0, "size=1m"), 0);
      std::ofstream(victim.Sub("plain")) << "x";
    }
    EXPECT_FALSE(Exists(victim_path));
    EXPECT_TRUE(Exists(keep));
    for (const auto& mp : MountPoints()) EXPECT_THAT(mp, ::testing::Not(HasSubstr(victim_path)));
  });
}

}  // namespace
}  // namespace corvalod::testsupport
