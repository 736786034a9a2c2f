// The virtio-fs share against the kernel (tmpfs, binds, propagation) and the fake virtiofsd, each
// test in mount and network namespaces of its own; cgroups below a uniquely named cgroup of its own.
#include "pkg/runtime/firecracker/virtiofs.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include "internal/util/cgroup_mode.h"
#include "internal/util/scope_guard.h"
#include "pkg/cgroupmanager/cgroup_ops.h"
#include "test/fakes/firecracker/knobs.h"
#include "test/support/command.h"
#include "test/support/files.h"
#include "test/support/fixtures.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::runtime::firecracker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The mountinfo lines whose mount point is `path`.
std::vector<std::string> mountLines(const std::string& path) {
  // The mount point is the fifth field of a mountinfo line, so the four before it are read only to
  // be skipped. Mounts stacked on one path give a line each, which lets a result of exactly one
  // also rule out a second mount on top.
  std::istringstream in(testsupport::ReadText("/proc/self/mountinfo"));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    f >> id >> parent >> dev >> root >> point;
    if (point == path) out.push_back(line);
  }
  return out;
}

// Pure parsing and path checks, run without root. The unified attachment is tested in an ordinary
// temporary directory, so the process ID 4242 need not exist.
TEST(VirtioFSUnit, ExportPathsAndStatLines) {
  EXPECT_EQ(*firecrackerVirtioFSExportPath("/s", "mounts/0001"), "/s/mounts/0001");
  EXPECT_EQ(firecrackerVirtioFSExportPath("/s", "../x").error().Message(),
            "virtio-fs export path \"../x\" escapes its root");
  // "." stays inside the root but names the root itself, and a bind there would cover the whole
  // staging tree, so it is refused like "../x".
  EXPECT_EQ(firecrackerVirtioFSExportPath("/s", ".").error().Message(),
            "virtio-fs export path \".\" escapes its root");
  EXPECT_EQ(firecrackerVirtioFSExportPath("/s", "/x").error().Message(),
            "invalid virtio-fs export path \"/x\"");
  EXPECT_EQ(firecrackerVirtioFSExportPath("/s", "").error().Message(),
            "invalid virtio-fs export path \"\"");
  // A process name may itself contain ")", so the fields must be counted from the last one: S, 1,
  // 4242, and the third is the group. Counted from the first ")", the fields would be "b)", "S",
  // "1" and the group would come out as 1.
  EXPECT_EQ(*firecrackerProcessGroupFromStat("42 (a) b) S 1 4242 4242 0"), 4242);
  EXPECT_EQ(firecrackerProcessGroupFromStat("42 (a").error().Message(), "malformed process stat");
  EXPECT_EQ(firecrackerProcessGroupFromStat("42 (a) S 1").error().Message(),
            "process stat lacks process group");
  // The field is present and numeric here, yet a group of 1 is still refused, with a message of
  // its own.
  EXPECT_EQ(firecrackerProcessGroupFromStat("42 (a) S 1 1 1").error().Message(),
            "invalid process group \"1\"");
  // The process ID is acceptable here, so the empty path alone causes the refusal. The last check
  // of this test is the reverse, a good path with process ID 1, and gets the same message.
  EXPECT_EQ(attachFirecrackerProcess("", 100).Message(), "invalid Firecracker cgroup attachment");

  // The unified branch below an injected mount point, and a host without cgroups.
  testsupport::TempDir v2;
  fs::create_directories(v2.Sub("pool/sbox"));
  // No cgroup.procs exists beforehand. In a plain directory the write leaves an ordinary file,
  // which shows the exact bytes: the digits without a newline.
  EXPECT_FALSE(attachFirecrackerProcess("/pool/sbox", 4242, {util::Unified, v2.path()}));
  EXPECT_EQ(testsupport::ReadText(v2.Sub("pool/sbox/cgroup.procs")), "4242");
  EXPECT_EQ(attachFirecrackerProcess("/pool/sbox", 4242, {util::Unavailable, v2.path()}).Message(),
            "cgroup mode 0 is unavailable");
  EXPECT_EQ(attachFirecrackerProcess("/x", 1).Message(), "invalid Firecracker cgroup attachment");
}

// Stages two exports and reads the result back from the kernel, then goes through a repeated
// staging, a repeated clean-up and the refused export lists. All of it uses the same path, so each
// part relies on the one before having left the expected state.
TEST(VirtioFSRoot, StagingTreeAndItsRefusals) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    fs::create_directories(dir.Sub("root/etc"));
    fs::create_directories(dir.Sub("data"));
    testsupport::WriteText(dir.Sub("data/f"), "data");
    const std::string shared = dir.Sub("shared");
    ASSERT_FALSE(prepareFirecrackerVirtioFSShared(
        shared, {{dir.Sub("root"), "rootfs"}, {dir.Sub("data"), "mounts/0001"}}));
    auto top = mountLines(shared);
    ASSERT_EQ(top.size(), 1u);
    // What follows " - " in a mountinfo line is the filesystem type, the source and the superblock
    // options. The size and mode checked below are found among the latter, nosuid and nodev among
    // the options of the mount itself.
    EXPECT_NE(top[0].find(" - tmpfs tmpfs "), std::string::npos) << top[0];
    EXPECT_NE(top[0].find("nosuid,nodev"), std::string::npos) << top[0];
    EXPECT_NE(top[0].find("size=1024k,mode=700"), std::string::npos) << top[0];
    // The kernel prints "shared:N" only for a mount in a peer group. Without it, binds made below
    // the share do not propagate to other mount namespaces.
    EXPECT_EQ(top[0].find("shared:"), std::string::npos) << "not private: " << top[0];
    for (const char* leaf : {"/rootfs", "/mounts/0001"}) {
      auto lines = mountLines(shared + leaf);
      ASSERT_EQ(lines.size(), 1u) << leaf;
      // Read-only is an option of the bind, not of the filesystem behind it: the exported
      // directory stays writable at its own path.
      EXPECT_NE(lines[0].find(" ro,nodev"), std::string::npos) << lines[0];
    }
    EXPECT_EQ(testsupport::ReadText(shared + "/mounts/0001/f"), "data");
    EXPECT_NE(::open((shared + "/mounts/0001/new").c_str(), O_CREAT | O_WRONLY, 0600), 0);
    EXPECT_EQ(errno, EROFS);

    // A second staging in the same place fails and removes nothing.
    EXPECT_TRUE(prepareFirecrackerVirtioFSShared(shared, {{dir.Sub("root"), "rootfs"}})
                    .Message()
                    .starts_with("create virtio-fs shared directory: "));
    // Still exactly one mount: the failed call neither stacked a second tmpfs nor took down the
    // first one in its error path.
    EXPECT_EQ(mountLines(shared).size(), 1u);
    // The clean-up runs twice.
    firecrackerVirtioFSState state{0, dir.Sub("virtiofs.sock"), shared};
    // The state has process ID 0, so there is no virtiofsd to stop and the clean-up is left with
    // the mounts and the directory.
    ASSERT_FALSE(cleanupFirecrackerVirtioFS(&state, FAKE_VIRTIOFSD_PATH));
    EXPECT_FALSE(fs::exists(shared));
    // The source file outlives the staging tree, so only the bind was removed and not what it
    // showed.
    EXPECT_EQ(testsupport::ReadText(dir.Sub("data/f")), "data");
    ASSERT_FALSE(cleanupFirecrackerVirtioFS(&state, FAKE_VIRTIOFSD_PATH));

    // Each list is refused for a different reason. "mounts/../rootfs" differs from "rootfs" as
    // text but resolves to the same place, so duplicates must be compared after normalising.
    struct Case {
      std::vector<firecrackerVirtioFSExport> exports;
      std::string want_prefix;
    } cases[] = {
        {{{dir.Sub("root"), "rootfs"}, {dir.Sub("data"), "mounts/../rootfs"}},
         "duplicate virtio-fs export path \"mounts/../rootfs\""},
        {{{dir.Sub("data/f"), "rootfs"}},
         "validate virtio-fs export " + dir.Sub("data/f") + ": " + dir.Sub("data/f") + " is not a directory"},
        {{}, "virtio-fs export list is empty"},
    };
    for (const auto& c : cases) {
      auto err = prepareFirecrackerVirtioFSShared(shared, c.exports);
      EXPECT_TRUE(err.Message().starts_with(c.want_prefix)) << err.Message();
      // The clean-up above removed the directory, so anything found here was left by the refused
      // call. A leftover would also make the next case fail on creating the directory instead of
      // on its own error.
      EXPECT_TRUE(mountLines(shared).empty());
      EXPECT_FALSE(fs::exists(shared));
    }
  });
}

// Runs the fake virtiofsd on a plain "shared" directory, with no staging mounts. The environment
// names a control file that steers the fake and a log that records its options; a test writes the
// knobs first and then calls Start.
class VirtiofsdRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.Sub("shared"));
    ::setenv(fakes::firecracker::kControlEnv, dir_.Sub("control.json").c_str(), 1);
    ::setenv(fakes::firecracker::kLogEnv, dir_.Sub("requests.log").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(fakes::firecracker::kControlEnv);
    ::unsetenv(fakes::firecracker::kLogEnv);
  }
  void SetKnobs(const std::string& json) {
    // The knobs are nested under the program's name: {"fork_child":true} becomes
    // {"virtiofsd":{"fork_child":true}}. The stream is a temporary, so the file is complete and
    // closed when the statement ends, before any start reads it. Each call replaces the earlier
    // knobs.
    std::ofstream(dir_.Sub("control.json")) << R"({"virtiofsd":)" << json << "}";
  }
  errord::Result<firecrackerVirtioFSStarted> Start(const util::Context& ctx) {
    return startFirecrackerVirtioFS(ctx, FAKE_VIRTIOFSD_PATH, dir_.Sub("shared"),
                                    dir_.Sub("virtiofs.sock"), -1, -1);
  }
  testsupport::TempDir dir_;
};

// Three ways for a start to end without a socket. Each must come back as an error of its own, not
// as a wait for the full startup limit.
TEST_F(VirtiofsdRoot, EarlyExitsAndAShortContext) {
  SetKnobs(R"({"exit_before_socket":1})");
  EXPECT_EQ(Start(util::Background()).error().Message(),
            "virtiofsd exited before creating its socket: exit status 1");
  // Exit status 0 is as much a failure as 1 when no socket was created. The wait's result is then
  // success, so the message has no cause to append.
  SetKnobs(R"({"exit_before_socket":0})");
  EXPECT_EQ(Start(util::Background()).error().Message(),
            "virtiofsd exited before creating its socket");
  SetKnobs(R"({"never_socket":true,"fork_child":true})");
  // 100 ms is far below the 15 s of firecrackerVirtioFSStartup, so the context ends the wait first
  // and its error is the one reported.
  auto [ctx, cancel] = util::WithTimeout(util::Background(), 100ms);
  auto res = Start(ctx);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "wait for virtiofsd socket: context deadline exceeded");
}

// Follows one virtiofsd through its life: start, identity, cgroup, stop. The order matters, since
// the identity and cgroup checks need it running and the cgroup can be removed only once it is
// empty.
TEST_F(VirtiofsdRoot, ServesIdentifiesJoinsTheCgroupAndStops) {
  CORVALOD_REQUIRE_ROOT();
  // A leftover file already occupies the socket path. A start that only looked for the name would
  // take it for the socket, and binding a Unix socket to an existing path fails, so the start has
  // to deal with it first.
  testsupport::WriteText(dir_.Sub("virtiofs.sock"), "stale");
  SetKnobs(R"({"fork_child":true})");
  auto started = Start(util::Background());
  ASSERT_TRUE(started) << started.error().Message();
  const auto& state = started->state;
  EXPECT_EQ(state.SocketPath, dir_.Sub("virtiofs.sock"));
  // What virtiofsd made of its command line: a read-only share of the staging tree without
  // submount announcements, in a namespace sandbox, with path-based migration that aborts.
  const auto logged = nlohmann::json::parse(testsupport::ReadText(dir_.Sub("requests.log")));
  // The whole object is compared, so an option too many fails the test just as a missing one does.
  EXPECT_EQ(logged["options"], (nlohmann::json{{"shared-dir", dir_.Sub("shared")},
                                               {"socket-path", dir_.Sub("virtiofs.sock")},
                                               {"readonly", true},
                                               {"no-announce-submounts", true},
                                               {"sandbox", "namespace"},
                                               {"inode-file-handles", "never"},
                                               {"migration-mode", "find-paths"},
                                               {"migration-on-error", "abort"}}));
  EXPECT_TRUE(firecrackerVirtioFSProcessMatches(&state, FAKE_VIRTIOFSD_PATH));
  // The copies keep the live process ID and change one path each. Both the socket and the
  // directory must therefore be part of the identity, or a signal could reach the virtiofsd of
  // another sandbox.
  auto other_socket = state;
  other_socket.SocketPath = dir_.Sub("other.sock");
  EXPECT_FALSE(firecrackerVirtioFSProcessMatches(&other_socket, FAKE_VIRTIOFSD_PATH));
  auto other_dir = state;
  other_dir.SharedDir = dir_.Sub("elsewhere");
  EXPECT_FALSE(firecrackerVirtioFSProcessMatches(&other_dir, FAKE_VIRTIOFSD_PATH));
  EXPECT_FALSE(firecrackerVirtioFSProcessMatches(&state, "/bin/sleep"));

  // Leader and its forked child join a cgroup of the test's own: in the v1 hierarchies, or in the
  // unified tree on a host with cgroup v2 alone.
  const std::string name = "/corvalod-fc-test-" + std::to_string(::getpid());
  // Constructed before the cgroup is created, so its destructor also runs when one of the
  // assertions below returns early.
  testsupport::CgroupTreeGuard guard(name);
  auto ops = cgroupmanager::newCgroupOps(util::HostCgroupLayout().mode);
  ASSERT_TRUE(ops) << ops.error().Message();
  ASSERT_FALSE((*ops)->create(name, {}));
  // The process ID also serves as the group ID, because virtiofsd leads its own group. That is how
  // the forked child is found and moved along with it.
  ASSERT_FALSE(attachFirecrackerVirtioFSProcessGroup(name, state.PID));
  auto group = firecrackerProcessGroupPIDs(state.PID);
  ASSERT_TRUE(group);
  // Two members: the leader and the child that the fork_child knob asked for.
  EXPECT_EQ(group->size(), 2u);
  std::string procs;
  if ((*ops)->mode() == cgroupmanager::Unified) {
    procs = testsupport::ReadText(std::string(util::kCgroupMount) + name + "/cgroup.procs");
  } else {
    auto hs = cgroupmanager::v1Locate(name);
    ASSERT_TRUE(hs && !hs->empty());
    procs = testsupport::ReadText((*hs)[0].path + name + "/cgroup.procs");
  }
  for (int64_t pid : *group) {
    EXPECT_NE(procs.find(std::to_string(pid) + "\n"), std::string::npos) << procs;
  }
  stopFirecrackerVirtioFS(&state, FAKE_VIRTIOFSD_PATH);
  // Blocks until the process was reaped, so the identity check after it cannot still see a process
  // on its way out.
  EXPECT_FALSE(started->process->wait()) << "SIGTERM ends it with 0";
  EXPECT_FALSE(firecrackerVirtioFSProcessMatches(&state, FAKE_VIRTIOFSD_PATH));
  (void)(*ops)->kill(name);
  // The kernel refuses to remove a cgroup that still has a live process, so success also shows
  // that the forked child is gone.
  EXPECT_FALSE((*ops)->remove(name));
}

// A persisted ID may outlive its process. In both cases here the ID still exists in /proc, so
// existence alone must not count as a match.
TEST(VirtioFSIdentity, ZombiesAndReusedIDsDoNotMatch) {
  // A process that ended but was not reaped.
  pid_t zombie = ::fork();
  // _exit skips the exit handlers and buffered output that the child inherited from the test
  // process.
  if (zombie == 0) ::_exit(0);
  std::this_thread::sleep_for(50ms);  // only narrows the test: a live child fails the exe test too
  firecrackerVirtioFSState state{zombie, "/s.sock", "/shared"};
  EXPECT_FALSE(firecrackerVirtioFSProcessMatches(&state, FAKE_VIRTIOFSD_PATH));
  // A failed identity check counts as already gone: the call reports success and sends nothing.
  EXPECT_FALSE(signalFirecrackerVirtioFS(&state, FAKE_VIRTIOFSD_PATH, SIGKILL));
  int st;
  ::waitpid(zombie, &st, 0);
  // An ID that belongs to another program now: this test process.
  state.PID = ::getpid();
  EXPECT_FALSE(firecrackerVirtioFSProcessMatches(&state, FAKE_VIRTIOFSD_PATH));
  // Gone means that this virtiofsd is gone, not that the ID is free. A wait for the ID itself
  // would never succeed here, since it belongs to the running test.
  EXPECT_TRUE(waitFirecrackerVirtioFS(&state, FAKE_VIRTIOFSD_PATH, 0ms));
  EXPECT_FALSE(firecrackerVirtioFSProcessMatches(nullptr, FAKE_VIRTIOFSD_PATH));
}

// Checks two edges of the identity test with processes whose command line the test chooses: an
// executable replaced on disk still matches, while one missing fixed argument does not.
TEST(VirtioFSIdentity, ReplacedExecutableMatchesAndAMissingArgumentDoesNot) {
  testsupport::TempDir dir;
  // A shell under virtiofsd's name keeps any command line we give it while its child sleeps.
  const std::string program = dir.Sub("virtiofsd");
  // A real binary is copied because /proc names the interpreter as the executable of a script,
  // which would never match the program's path.
  fs::copy_file("/bin/dash", program);
  firecrackerVirtioFSState state{0, dir.Sub("v.sock"), dir.Sub("shared")};
  // Each shell leads a group of its own, its sleeping child with it: both go when the test ends.
  std::vector<pid_t> groups;
  // Declared after the vector it captures by reference, so it runs while the vector still exists.
  // The negative ID addresses the whole group.
  util::ScopeGuard kill_groups([&] {
    for (pid_t g : groups) ::kill(-g, SIGKILL);
  });
  auto start = [&](std::vector<std::string> args) -> std::unique_ptr<util::Process> {
    // The trailing "true" keeps sleep from being the last command, which a shell may exec in its
    // own place and so lose the executable and command line under test. Arguments after the script
    // are only its positional parameters and change nothing.
    std::vector<std::string> argv{program, "-c", "sleep 100; true"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = util::Start(util::Background(), util::Command{.args = argv,
                                                           .stdout_to = util::Output::Null(),
                                                           .stderr_to = util::Output::Null(),
                                                           .new_process_group = true});
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return nullptr;
    // Recorded before the wait below, so the shell is killed even when its command line never
    // appears.
    groups.push_back((*p)->Pid());
    // Until the exec is through, the ID shows this test's own executable and command line.
    if (!testsupport::WaitForCommandLine((*p)->Pid(), argv)) return nullptr;
    return std::move(*p);
  };
  auto full = start(firecrackerVirtioFSArgs(state.SharedDir, state.SocketPath));
  ASSERT_TRUE(full);
  state.PID = full->Pid();
  // With a timeout of 0 this is a single look, and false means still there. The match holds
  // although "-c" and the script stand before the fixed arguments.
  EXPECT_TRUE(waitFirecrackerVirtioFS(&state, program, 0ms) == false);
  // Replaced on disk after the start: /proc names the old file "(deleted)".
  fs::copy_file("/bin/dash", dir.Sub("new"));
  // A rename swaps the directory entry and leaves the running file alone. Writing into the file
  // itself would fail with ETXTBSY while the shell executes it.
  fs::rename(dir.Sub("new"), program);
  EXPECT_TRUE(firecrackerVirtioFSProcessMatches(&state, program));

  auto args = firecrackerVirtioFSArgs(state.SharedDir, state.SocketPath);
  args.erase(std::find(args.begin(), args.end(), "--readonly"));
  // This shell starts from the new file, so its executable matches without any "(deleted)" and the
  // missing --readonly alone decides the result.
  auto lacking = start(args);
  ASSERT_TRUE(lacking);
  firecrackerVirtioFSState other = state;
  other.PID = lacking->Pid();
  EXPECT_FALSE(firecrackerVirtioFSProcessMatches(&other, program));
}

}  // namespace
}  // namespace corvalod::runtime::firecracker
