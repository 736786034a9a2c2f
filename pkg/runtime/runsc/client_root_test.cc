// The runsc client against the fake runsc of test/fakes (for what this machine's runsc lacks) and
// against the real runsc through the wrapper that maps the client's command lines to its old
// build; each test in its own network namespace, with a real TAP device.
#include "pkg/runtime/runsc/client.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "internal/util/process.h"
#include "internal/util/strings.h"
#include "pkg/networkmanager/netlink/netlink.h"
#include "pkg/runtime/default_seccomp.h"
#include "pkg/runtime/runsc/root_test_tap.h"
#include "test/fakes/runsc/sandbox_guard.h"
#include "test/support/files.h"
#include "test/support/fixtures.h"
#include "test/support/isolation.h"
#include "test/support/stdio_probe.h"
#include "test/support/temp_dir.h"

namespace corvalod::runtime::runsc {
namespace {

using roottest::MakeTap;

using namespace std::chrono_literals;
using json = nlohmann::json;

int OpenFdCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;
}

NetworkConfig Network(const networkmanager::HostInterface& tap) {
  return NetworkConfig{.Interface = tap,
                       .LinkAddress = {0x02, 0xfc, 10, 1, 0, 2},
                       .IP = {10, 1, 0, 2},
                       .Mask = {255, 255, 255, 0},
                       .Gateway = {10, 1, 0, 1}};
}

std::vector<json> ArgvLog(const std::string& root) {
  std::vector<json> out;
  std::ifstream in(root + "/fake-runsc.argv");
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

bool Contains(const json& argv, const std::string& arg) {
  for (const auto& a : argv) {
    if (a == arg) return true;
  }
  return false;
}

void WriteBundle(const std::string& bundle, const json& args) {
  std::filesystem::create_directories(bundle);
  testsupport::WriteText(bundle + "/config.json", json{{"process", {{"args", args}}}}.dump());
}

// The PIDs of processes whose command line mentions `needle`.
std::vector<std::string> ProcessesMentioning(const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = testsupport::ReadText("/proc/" + pid + "/cmdline");
    if (cmdline.find(needle) != std::string::npos) out.push_back(pid);
  }
  return out;
}

TEST(ClientFakeRunsc, CreateStartWaitCheckpointRestoreDelete) {
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    const std::string root = dir.Sub("root");
    fakes::FakeRunscSandboxGuard guard(root);
    WriteBundle(dir.Sub("bundle"), {"/bin/sh", "-c", "echo out-$0; exit 3", "x"});
    testsupport::WriteText(dir.Sub("kvm"), "");
    const auto tap = MakeTap("tapfake0");
    auto c = NewClientWithOptions(FAKE_RUNSC_PATH, root,
                                  Options{.Platform = "kvm", .FilestoreDir = dir.Sub("fs"),
                                          .OverlayTmpfsSize = "1g", .IgnoreCgroups = true,
                                          .PlatformDevicePath = dir.Sub("kvm"),
                                          .StdioRelay = STDIO_RELAY_PATH});
    const int fds_before = OpenFdCount();
    auto ctx = util::Background();
    StartArgs a{.ID = "sbox-f1", .BundleDir = dir.Sub("bundle"),
                .UserStdout = dir.Sub("out/stdout"), .UserStderr = dir.Sub("out/stderr"),
                .Network = Network(tap)};
    ASSERT_FALSE(c->Create(ctx, a));
    EXPECT_TRUE(Contains(ArgvLog(root).back(), "--overlay2=root:dir=" + dir.Sub("fs") + ",size=1g"));
    auto err = c->Start(ctx, a);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(testsupport::ReadText(root + "/sbox-f1.tap"), "tapfake0");
    // The record as the stand-in took it (it checks every member): the sandbox's address, its
    // subnet route, the guest MAC 02:fc:0a:01:00:02 and the default route through 10.1.0.1.
    const auto netargs = json::parse(testsupport::ReadText(root + "/sbox-f1.netargs.json"));
    const auto& link = netargs["FDBasedLinks"][0];
    EXPECT_EQ(link["Name"], "tapfake0");
    EXPECT_EQ(link["Addresses"], json::parse(R"([{"Address":"10.1.0.2","PrefixLen":24}])"));
    EXPECT_EQ(link["Routes"][0]["Destination"], json::parse(R"({"IP":"10.1.0.0","Mask":"////AA=="})"));
    EXPECT_EQ(link["LinkAddress"], "AvwKAQAC");
    EXPECT_EQ(netargs["Defaultv4Gateway"]["Route"]["Gateway"], "10.1.0.1");
    EXPECT_EQ(netargs["Defaultv4Gateway"]["Name"], "tapfake0");
    std::vector<std::string> methods;
    std::istringstream requests(testsupport::ReadText(root + "/sbox-f1.requests"));
    for (std::string line; std::getline(requests, line);) {
      methods.push_back(json::parse(line)["request"]["method"]);
    }
    EXPECT_EQ(methods, (std::vector<std::string>{"containerManager.SetNetworkArgs",
                                                 "containerManager.StartRoot"}));
    auto list = c->ListJSON(ctx);
    ASSERT_TRUE(list);
    EXPECT_EQ(json::parse(*list)[0]["status"], "running");
    auto code = c->Wait(ctx, "sbox-f1");
    ASSERT_TRUE(code) << code.error().Message();
    EXPECT_EQ(*code, 3);
    // The output reaches the file through the relay, which has it all once it answers.
    EXPECT_TRUE(syncStdioRelay(ctx, dir.Sub("bundle"), kStdioRelaySyncWait));
    EXPECT_EQ(testsupport::ReadTrimmed(dir.Sub("out/stdout")), "out-x");
    EXPECT_EQ(testsupport::OwnerAndMode(dir.Sub("out/stdout")), "644 0:0");

    ASSERT_FALSE(c->Checkpoint(ctx, "sbox-f1", dir.Sub("ck"), true, false));
    EXPECT_TRUE(Contains(ArgvLog(root).back(), "--compression=flate-best-speed"));
    ASSERT_FALSE(c->Delete(ctx, "sbox-f1", false));

    // A restore sends the image, both page files and the platform device, in that order.
    testsupport::WriteText(dir.Sub("ck/pages_meta.img"), "m");
    testsupport::WriteText(dir.Sub("ck/pages.img"), "p");
    a.ID = "sbox-f2";
    ASSERT_FALSE(c->Create(ctx, a));
    err = c->Restore(ctx, a, dir.Sub("ck/checkpoint.img"));
    ASSERT_FALSE(err) << err.Message();
    const auto restored = json::parse(testsupport::ReadText(root + "/sbox-f2.restore.json"));
    EXPECT_EQ(restored["fds"], json({dir.Sub("ck/checkpoint.img"), dir.Sub("ck/pages_meta.img"),
                                     dir.Sub("ck/pages.img"), dir.Sub("kvm")}));
    EXPECT_EQ(restored["arg"], json::parse(R"({"HavePagesFile":true,"HaveDeviceFile":true,)"
                                           R"("Background":false,"use_checkpoint_gofer":false})"));
    code = c->Wait(ctx, "sbox-f2");
    ASSERT_TRUE(code) << code.error().Message();
    EXPECT_EQ(*code, 3);
    ASSERT_FALSE(c->Delete(ctx, "sbox-f2", true));

    // runsc does not know the sandbox: only a forced delete succeeds.
    EXPECT_FALSE(c->Delete(ctx, "sbox-gone", true));
    err = c->Delete(ctx, "sbox-gone", false);
    EXPECT_EQ(err.Message(),
              "runsc delete sbox-gone failed: exit status 1: container \"sbox-gone\" does not exist\n");
    EXPECT_EQ(OpenFdCount(), fds_before);
    EXPECT_EQ(ProcessesMentioning(root), std::vector<std::string>{});
  });
}

// Standard output and error into one file: each write lands at the file's end, whichever stream
// made it, so neither overwrites what the other wrote.
TEST(ClientFakeRunsc, OneFileForBothStreamsKeepsEveryLine) {
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    const std::string root = dir.Sub("root");
    fakes::FakeRunscSandboxGuard guard(root);
    WriteBundle(dir.Sub("bundle"),
                {"/bin/sh", "-c", "echo first; echo second-line >&2; echo third"});
    const auto tap = MakeTap("tapfake2");
    auto c = NewClientWithOptions(FAKE_RUNSC_PATH, root,
                                  Options{.FilestoreDir = dir.Sub("fs"), .StdioRelay = STDIO_RELAY_PATH});
    auto ctx = util::Background();
    // Something from before the Start, which the Start truncates away.
    testsupport::WriteText(dir.Sub("out/both"), "stale text that is longer than the output\n");
    StartArgs a{.ID = "sbox-both", .BundleDir = dir.Sub("bundle"),
                .UserStdout = dir.Sub("out/both"), .UserStderr = dir.Sub("out/both"),
                .Network = Network(tap)};
    ASSERT_FALSE(c->Create(ctx, a));
    auto err = c->Start(ctx, a);
    ASSERT_FALSE(err) << err.Message();
    auto code = c->Wait(ctx, "sbox-both");
    ASSERT_TRUE(code) << code.error().Message();
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(syncStdioRelay(ctx, dir.Sub("bundle"), kStdioRelaySyncWait));
    // The two streams reach the file through two pipes, so only each stream's own order holds.
    const std::string text = testsupport::ReadText(dir.Sub("out/both"));
    const auto parts = util::Split(text, '\n');
    std::vector<std::string> lines(parts.begin(), parts.end());
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"", "first", "second-line", "third"}));
    ASSERT_FALSE(c->Delete(ctx, "sbox-both", true));
  });
}

TEST(ClientFakeRunsc, FailuresOfTheCommandAndTheControlSocket) {
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    const std::string root = dir.Sub("root");
    fakes::FakeRunscSandboxGuard guard(root);
    const std::string knobs = root + "/fake-runsc.knobs";
    WriteBundle(dir.Sub("bundle"), {"/bin/sleep", "100"});
    const auto tap = MakeTap("tapfake1");
    auto c = NewClientWithOptions(FAKE_RUNSC_PATH, root,
                                  Options{.FilestoreDir = dir.Sub("fs"), .StdioRelay = STDIO_RELAY_PATH});
    auto ctx = util::Background();
    StartArgs a{.ID = "sbox-k1", .BundleDir = dir.Sub("bundle"), .UserStderr = dir.Sub("stderr"),
                .Network = Network(tap)};
    const int fds_before = OpenFdCount();
    std::filesystem::create_directories(root);

    // A failed create quotes the tail of its stderr file, or nothing for /dev/null.
    std::string noise = std::string(10000 - 4096, 'a') + "\n" + std::string(4095, 'b');
    testsupport::WriteText(knobs, json{{"fail", {{"create", noise}}}}.dump());
    EXPECT_EQ(c->Create(ctx, a).Message(),
              "runsc create sbox-k1 failed: exit status 1: " + std::string(4095, 'b'));
    a.UserStderr = "/dev/null";
    EXPECT_EQ(c->Create(ctx, a).Message(), "runsc create sbox-k1 failed: exit status 1");

    // A command that hangs is killed when the context ends, with the context's own error.
    testsupport::WriteText(knobs, R"({"hang":["create","checkpoint"]})");
    {
      auto [limited, cancel] = util::WithTimeout(ctx, 200ms);
      EXPECT_EQ(c->Create(limited, a).Message(), "context deadline exceeded");
      cancel();
    }

    struct Case {
      std::string knobs;
      std::string want;
    };
    const Case cases[] = {
        {R"({"urpc_fail":{"containerManager.StartRoot":"boom"}})",
         "start root container sbox-k1: boom"},
        {R"({"urpc_close":["containerManager.SetNetworkArgs"]})",
         R"(set network arguments for sbox-k1: urpc method "containerManager.SetNetworkArgs" failed: EOF)"},
        {R"({"urpc_reply_fds":{"containerManager.SetNetworkArgs":3,"containerManager.StartRoot":2}})",
         ""},
    };
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.knobs);
      testsupport::WriteText(knobs, "{}");
      ASSERT_FALSE(c->Create(ctx, a));
      testsupport::WriteText(knobs, tc.knobs);
      EXPECT_EQ(c->Start(ctx, a).Message(), tc.want);
      testsupport::WriteText(knobs, "{}");
      if (tc.want.empty()) {
        // A Wait blocked on the control socket ends with its context.
        auto [limited, cancel] = util::WithTimeout(ctx, 200ms);
        auto code = c->Wait(limited, a.ID);
        cancel();
        ASSERT_FALSE(code);
        EXPECT_TRUE(errord::IsDeadlineExceeded(code.error())) << code.error().Message();
      }
      ASSERT_FALSE(c->Delete(ctx, a.ID, true));
    }
    EXPECT_EQ(OpenFdCount(), fds_before);
    EXPECT_EQ(ProcessesMentioning(root), std::vector<std::string>{});
  });
}

TEST(OpenTAP, AttachesToARealTap) {
  testsupport::RunIsolated([] {
    const auto tap = MakeTap("taptest0");
    const int before = OpenFdCount();
    {
      auto f = OpenTAP(tap);
      ASSERT_TRUE(f) << f.error().Message();
      EXPECT_EQ((*f)->name, "runsc-tap-device-fd");
      EXPECT_NE(fcntl((*f)->fd.Get(), F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(fcntl((*f)->fd.Get(), F_GETFD) & FD_CLOEXEC, 0);
      ifreq req = {};
      ASSERT_EQ(ioctl((*f)->fd.Get(), TUNGETIFF, &req), 0);
      EXPECT_STREQ(req.ifr_name, "taptest0");
      EXPECT_EQ(req.ifr_flags & (IFF_TAP | IFF_NO_PI | IFF_VNET_HDR | IFF_MULTI_QUEUE),
                IFF_TAP | IFF_NO_PI);
    }
    auto tooLong = OpenTAP({.Name = "tap0123456789abc"});
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().Message(), "build TAP request for tap0123456789abc: invalid argument");
    EXPECT_EQ(OpenFdCount(), before);
  });
}

// The machine's runsc (an old build, through the wrapper): create, list, the control socket's
// StartRoot and Wait, its refusal of SetNetworkArgs, the state marked running, and delete, on a
// specification that carries the built-in seccomp filter.
TEST(ClientRealRunsc, CreateControlSocketStateAndDelete) {
  CORVALOD_REQUIRE_ROOT();
  if (!util::LookPath("runsc")) GTEST_SKIP() << "runsc is not installed";
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    const std::string root = dir.Sub("root");
    const std::string bundle = dir.Sub("bundle");
    std::string why;
    ASSERT_TRUE(testsupport::MakeBusyboxRootfs(bundle + "/rootfs", &why)) << why;
    json spec = {
        {"ociVersion", "1.0.2-dev"},
        {"process",
         {{"terminal", false},
          {"user", {{"uid", 0}, {"gid", 0}}},
          {"args", {"/bin/sleep", "1000"}},
          {"env", {"PATH=/bin"}},
          {"cwd", "/"}}},
        {"root", {{"path", "rootfs"}, {"readonly", true}}},
        {"hostname", "runsc-test"},
        {"mounts", {{{"destination", "/proc"}, {"type", "proc"}, {"source", "proc"}}}},
        {"linux",
         {{"namespaces",
           {{{"type", "pid"}}, {{"type", "network"}}, {{"type", "ipc"}}, {{"type", "uts"}},
            {{"type", "mount"}}}}}}};
    // The built-in base's seccomp filter, as the daemon writes it: runsc takes it and its
    // workload still starts (runsc's own kernel answers the workload's calls).
    spec["linux"]["seccomp"] =
        json::parse(MarshalSpec(Spec{.linux = Linux{.seccomp = DefaultSeccomp()}}))["linux"]["seccomp"];
    testsupport::WriteText(bundle + "/config.json", spec.dump());
    auto c = NewClientWithOptions(RUNSC_WRAPPER_PATH, root,
                                  Options{.Platform = "systrap", .FilestoreDir = dir.Sub("fs"),
                                          .IgnoreCgroups = true, .StdioRelay = STDIO_RELAY_PATH});
    std::filesystem::create_directories(dir.Sub("fs"));
    auto ctx = util::Background();
    const std::string id = "sbox-r1";
    const std::string devNull = testsupport::OwnerAndMode("/dev/null");
    struct Cleanup {
      std::function<void()> f;
      ~Cleanup() { f(); }
    } cleanup{[&] { (void)c->Delete(ctx, id, true); }};
    auto err = c->Create(ctx, StartArgs{.ID = id, .BundleDir = bundle,
                                        .UserStderr = dir.Sub("stderr")});
    ASSERT_FALSE(err) << err.Message();
    auto list = c->ListJSON(ctx);
    ASSERT_TRUE(list) << list.error().Message();
    const auto listed = json::parse(*list);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], id);
    EXPECT_EQ(listed[0]["status"], "created");

    // This build names no socket in its state file; it listens on an abstract name.
    auto conn = connectRPC(std::string("\0runsc-sandbox.", 15) + id + std::string(1, '\0'));
    ASSERT_TRUE(conn) << conn.error().Message();
    err = (*conn)->Call("containerManager.SetNetworkArgs", callArg{.Arg = json::object()}, nullptr);
    EXPECT_TRUE(IsRemoteError(err));
    EXPECT_EQ(err.Message(), "unknown method");
    err = callContextWithTimeout(ctx, **conn, "containerManager.StartRoot", kControlCallTimeout,
                                 callArg{.Arg = id}, nullptr);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_FALSE((*conn)->Close());

    // Marked running while it runs: runsc's own list then says so, and nothing else changed.
    const auto before = json::parse(testsupport::ReadText(c->stateFilePath(id)));
    err = c->markStateRunning(id);
    EXPECT_FALSE(err) << err.Message();
    auto after = json::parse(testsupport::ReadText(c->stateFilePath(id)));
    EXPECT_EQ(after["status"], "running");
    after["status"] = before["status"];
    EXPECT_EQ(after, before);
    list = c->ListJSON(ctx);
    ASSERT_TRUE(list) << list.error().Message();
    EXPECT_EQ(json::parse(*list)[0]["status"], "running");

    // Wait reports the real end: killed by SIGKILL.
    conn = connectRPC(std::string("\0runsc-sandbox.", 15) + id + std::string(1, '\0'));
    ASSERT_TRUE(conn) << conn.error().Message();
    auto kill = util::Run(ctx, util::Command{.args = {"runsc", "--root", root, "kill", id, "KILL"}});
    EXPECT_FALSE(kill.err) << kill.err.Message() << kill.stderr_data;
    uint32_t status = 0;
    callResultSink sink{.Decode = [&](const json& v) {
      status = v.get<uint32_t>();
      return errord::Error();
    }};
    err = callContext(ctx, **conn, "containerManager.Wait", callArg{.Arg = id}, &sink);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(waitStatusExitCode(status), 137);
    EXPECT_FALSE((*conn)->Close());

    err = c->Delete(ctx, id, true);
    EXPECT_FALSE(err) << err.Message();
    err = c->Delete(ctx, id, false);
    EXPECT_NE(err.Message().find("does not exist"), std::string::npos) << err.Message();
    EXPECT_FALSE(c->Delete(ctx, id, true));
    EXPECT_EQ(ProcessesMentioning(root), std::vector<std::string>{});
    // runsc gave the files of its standard streams to the sandbox's user: none was the host's.
    EXPECT_EQ(testsupport::OwnerAndMode("/dev/null"), devNull);
    EXPECT_EQ(testsupport::OwnerAndMode(dir.Sub("stderr")), "644 0:0");
  });
}

}  // namespace
}  // namespace corvalod::runtime::runsc
