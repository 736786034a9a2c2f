/*
 * Checks the instance's exit record, its state file, the /proc identity test and the exit paths
 * against real processes. Where a live VMM is needed, startShell runs a shell that carries the
 * VMM's flags and returns once its command line can be read. The reaper test then puts that pid
 * into a sampleState record, because the functions under test find their process through the
 * record and compare it with /proc. State files are written below a temporary bundle directory,
 * and waitCommand runs on the test's own thread, so its results can be read as soon as it returns.
 */
#include "pkg/runtime/firecracker/instance.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/firecrackerproto/protocol.h"
#include "internal/util/fileutil.h"
#include "internal/util/path.h"
#include "test/support/command.h"
#include "test/support/temp_dir.h"

namespace corvalod::runtime::firecracker {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// The PID is made up, so a test that signals or waits for a VMM must first replace it with the pid
// of a process it started. The bundle is a parameter because the state file is written below it.
firecrackerPersistedState sampleState(const std::string& bundle) {
  firecrackerPersistedState s;
  s.ID = "sbox-1";
  s.PID = 4242;
  s.BundlePath = bundle;
  s.APIPath = "/run/x/api.sock";
  s.VsockPath = "/run/x/agent.vsock";
  s.OverlayPath = "/fs/.firecracker/sbox-1/overlay.ext4";
  s.CreatedAt = "2026-12-15T08:00:00.5Z";
  return s;
}

TEST(FirecrackerInstance, FinishRecordsTheFirstExitOnceAndDeletingStopsPersisting) {
  firecrackerInstance inst(sampleState("/b"));
  EXPECT_FALSE(inst.done());
  EXPECT_FALSE(inst.waitDoneFor(1ms));
  const auto first = system_clock::time_point(std::chrono::seconds(1'800'000'000));
  EXPECT_TRUE(inst.finish({first, 3}));
  // Both the time and the code differ from the first call's, so an overwrite of either one would
  // show in the checks below.
  EXPECT_FALSE(inst.finish({first + 5s, 137}));
  EXPECT_TRUE(inst.done());
  EXPECT_TRUE(inst.waitDone(util::Background()));
  EXPECT_EQ(inst.result().ExitCode, 3);
  EXPECT_EQ(inst.result().ExitedAt, first);
  const auto s = inst.snapshot();
  EXPECT_TRUE(s.Exited);
  EXPECT_EQ(s.ExitCode, 3);
  EXPECT_EQ(s.ExitedAt, firecrackerTimeText(first));

  // An exit alone does not stop persisting, since the state file has to carry the exit code; the
  // deleting mark does.
  EXPECT_TRUE(inst.shouldPersist());
  inst.markDeleting();
  EXPECT_FALSE(inst.shouldPersist());

  inst.setBaseMemory("/ckpt/mem", true);
  EXPECT_EQ(inst.snapshot().BaseMemoryPath, "/ckpt/mem");
  // Losing the lineage clears the path and the incremental flag together, so no later reader finds
  // a flag without its base.
  inst.markBaseMemoryLineageLost();
  EXPECT_EQ(inst.snapshot().BaseMemoryPath, "");
  EXPECT_FALSE(inst.snapshot().BaseMemoryIncremental);
  EXPECT_TRUE(inst.snapshot().BaseMemoryLineageLost);
}

TEST(FirecrackerInstance, StateFileIsByteExactAndReadLeniently) {
  testsupport::TempDir dir;
  ASSERT_EQ(::mkdir(dir.Sub("firecracker").c_str(), 0700), 0);
  auto s = sampleState(dir.path());
  s.VirtioFS = std::make_shared<const firecrackerVirtioFSState>(
      firecrackerVirtioFSState{7, "/run/x/virtiofs.sock", "/fs/.firecracker/sbox-1/virtiofs"});
  firecrackerInstance inst(s);
  // These values go in through the instance and are absent from `s`, so the file can hold them
  // only if persistInstance writes the instance's current state.
  inst.setMemoryMiB(512);
  inst.setVcpus(2);
  inst.markConfigured();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE demands success; a Result
  // is the other way round and is true when it holds a value.
  ASSERT_FALSE(persistInstance(inst));
  const std::string path = dir.Sub("firecracker/state.json");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Fields still at their zero value, such as the base memory path, the exit code and the false
  // flags, have no key here: a VM that has not exited gets no "exited" line.
  const std::string want = "{\n"
                           "  \"id\": \"sbox-1\",\n"
                           "  \"pid\": 4242,\n"
                           "  \"bundle_path\": \"" + dir.path() + "\",\n"
                           "  \"api_path\": \"/run/x/api.sock\",\n"
                           "  \"vsock_path\": \"/run/x/agent.vsock\",\n"
                           "  \"overlay_path\": \"/fs/.firecracker/sbox-1/overlay.ext4\",\n"
                           "  \"virtio_fs\": {\n"
                           "    \"pid\": 7,\n"
                           "    \"socket_path\": \"/run/x/virtiofs.sock\",\n"
                           "    \"shared_dir\": \"/fs/.firecracker/sbox-1/virtiofs\"\n"
                           "  },\n"
                           "  \"created_at\": \"2026-12-15T08:00:00.5Z\",\n"
                           "  \"memory_mib\": 512,\n"
                           "  \"vcpus\": 2,\n"
                           "  \"configured\": true\n"
                           "}";
  EXPECT_EQ(*util::ReadFile(path), want);
  auto back = readFirecrackerState(dir.path());
  ASSERT_TRUE(back) << back.error().Message();
  // Encoding the decoded record again compares the fields written above in one step, the nested
  // share included.
  EXPECT_EQ(encodeFirecrackerState(*back), want);

  // Unknown keys are ignored, missing ones stay zero.
  ASSERT_FALSE(util::AtomicWriteFile(path, R"({"id":"a","pid":9,"future":[1]})", 0600));
  back = readFirecrackerState(dir.path());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->ID, "a");
  EXPECT_EQ(back->PID, 9);
  EXPECT_EQ(back->VirtioFS, nullptr);

  ASSERT_FALSE(util::AtomicWriteFile(path, "not json", 0600));
  back = readFirecrackerState(dir.path());
  ASSERT_FALSE(back);
  // Only the prefix is compared, because the text after it comes from the JSON parser.
  EXPECT_NE(back.error().Message().find("decode " + path + ": "), std::string::npos)
      << back.error().Message();

  back = readFirecrackerState(dir.Sub("missing"));
  ASSERT_FALSE(back);
  // The errno has to survive: Handler::Delete takes ENOENT as "no state file" and cleans up
  // without one, while another read error makes it fail.
  EXPECT_TRUE(errord::IsErrno(back.error(), ENOENT)) << back.error().Message();
}

// The shell's executable with its links resolved: the program path a handler keeps, which
// /proc/<pid>/exe names.
const std::string& Shell() {
  static const std::string path = [] {
    char buf[PATH_MAX];
    return std::string(::realpath("/bin/sh", buf) != nullptr ? buf : "/bin/sh");
  }();
  return path;
}

// A stand-in VMM: /bin/sh (a link on Debian, so the executable's resolved path is exercised)
// sleeping with the VMM's flags after its script.
std::unique_ptr<util::Process> startShell(std::vector<std::string> flags, const std::string& program = Shell()) {
  // After a -c script the shell takes the next word as $0 and the rest as positional parameters,
  // so the flags show in /proc without being acted on. The trailing ":" keeps a shell from
  // replacing itself with sleep, which would change both the executable and the command line.
  std::vector<std::string> args{program, "-c", "sleep 30; :", "sh"};
  args.insert(args.end(), flags.begin(), flags.end());
  util::Command cmd{.args = args};
  cmd.stdout_to = util::Output::Null();
  cmd.stderr_to = util::Output::Null();
  // As leader of its own group the shell is signalled together with its sleep child, and the test
  // process stays out of that group.
  cmd.new_process_group = true;
  auto p = util::Start(util::Background(), cmd);
  EXPECT_TRUE(p) << p.error().Message();
  if (!p) return nullptr;
  // Until the exec is through, the ID shows this test's own executable and command line.
  if (!testsupport::WaitForCommandLine((*p)->Pid(), args)) return nullptr;
  return std::move(*p);
}

TEST(FirecrackerInstance, IdentityTestChecksExecutableAPISocketAndID) {
  auto split = startShell({"--api-sock", "/run/x/api.sock", "--id", "sbox-1"});
  auto joined = startShell({"--api-sock=/run//x/./api.sock", "--id=sbox-1"});
  auto overridden = startShell({"--id", "sbox-1", "--api-sock", "/run/x/api.sock", "--id=other"});
  testsupport::TempDir link;
  ASSERT_EQ(::symlink(Shell().c_str(), link.Sub("vmm").c_str()), 0);
  auto linked = startShell({"--api-sock", "/run/x/api.sock", "--id", "sbox-1"}, link.Sub("vmm"));
  ASSERT_TRUE(split && joined && overridden && linked);
  // `program`, `api` and `id` are what the caller asks for; the process's own flags are what they
  // are held against. Paths are compared after lexical cleaning on both sides, so
  // "/run//x/./api.sock" on the command line equals "/run/x/api.sock/" in the query, but links are
  // not resolved.
  struct Case {
    const char* name;
    int64_t pid;
    std::string program, api, id;
    bool want;
  } cases[] = {
      {"split flags", split->Pid(), Shell(), "/run/x/api.sock", "sbox-1", true},
      {"joined flags, lexically equal path", joined->Pid(), util::Dir(Shell()) + "//./" + util::Base(Shell()),
       "/run/x/api.sock/", "sbox-1", true},
      {"other sandbox ID", split->Pid(), Shell(), "/run/x/api.sock", "sbox-2", false},
      {"other API socket", split->Pid(), Shell(), "/run/y/api.sock", "sbox-1", false},
      {"other program", split->Pid(), "/bin/bash", "/run/x/api.sock", "sbox-1", false},
      // Run through a link: the executable is the link's target, not the link's path.
      {"program path is a link", linked->Pid(), link.Sub("vmm"), "/run/x/api.sock", "sbox-1", false},
      {"later --id wins", overridden->Pid(), Shell(), "/run/x/api.sock", "sbox-1", false},
      {"pid 0", 0, Shell(), "/run/x/api.sock", "sbox-1", false},
      {"pid 1", 1, Shell(), "/run/x/api.sock", "sbox-1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firecrackerProcessMatches(c.pid, c.program, c.api, c.id), c.want) << c.name;
  }

  // A zombie fails; so does a reaped pid. The handle's pidfd lets us kill without reaping.
  const pid_t pid = split->Pid();
  ASSERT_FALSE(split->Signal(SIGKILL));
  // Waits up to 5 s (500 times 10 ms) for the kill to take effect. In /proc/<pid>/stat the state
  // letter follows the command name's closing parenthesis, hence ") Z".
  for (int i = 0; i < 500; i++) {
    auto stat = util::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat && stat->find(") Z") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  // The pid cannot be reused before it is reaped, so this check is about the killed shell itself;
  // Wait then reaps it for the second check.
  EXPECT_FALSE(firecrackerProcessMatches(pid, Shell(), "/run/x/api.sock", "sbox-1"));
  ASSERT_TRUE(split->Wait(util::Background()));
  EXPECT_FALSE(firecrackerProcessMatches(pid, Shell(), "/run/x/api.sock", "sbox-1"));
}

TEST(FirecrackerInstance, HostExitCodeAndRuntimeDirectoryRefusal) {
  using R = errord::Result<util::ExitStatus>;
  EXPECT_EQ(firecrackerHostExitCode(R(util::ExitStatus{.exit_code = 0})), 0);
  EXPECT_EQ(firecrackerHostExitCode(R(util::ExitStatus{.exit_code = 4})), 4);
  // A death by signal becomes 128 plus the signal number, here 128 + 9 = 137. Without a signal the
  // exit code passes through, even -1, and a failed wait gives 255.
  EXPECT_EQ(firecrackerHostExitCode(R(util::ExitStatus{.exit_code = -1, .signal = 9})), 137);
  EXPECT_EQ(firecrackerHostExitCode(R(util::ExitStatus{.exit_code = -1})), -1);
  EXPECT_EQ(firecrackerHostExitCode(R(errord::Unexpected(errord::Errorf("wait failed")))), 255);

  testsupport::TempDir root;
  const std::string dir = firecrackerproto::HostRuntimeDirectory(root.path(), "sbox-1");
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/api.sock") << "x";
  // The socket's parent is "elsewhere", not the sandbox's runtime directory, so the call must
  // refuse before it removes anything.
  auto err = cleanupRuntimeDirectory(root.path(), "sbox-1", root.Sub("elsewhere/api.sock"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "refuse to remove inconsistent Firecracker socket directory " +
                               root.Sub("elsewhere") + " for sbox-1");
  EXPECT_TRUE(std::filesystem::exists(dir));
  // The doubled slash disappears in cleaning, so the parent is the expected directory and the
  // removal goes ahead.
  ASSERT_FALSE(cleanupRuntimeDirectory(root.path(), "sbox-1", dir + "//api.sock"));
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(FirecrackerInstance, ReaperRecordsHostCodeUnlessTheGuestReportedFirst) {
  const firecrackerPrograms programs{.firecrackerPath = Shell(), .virtiofsdPath = ""};
  testsupport::TempDir dir;
  ASSERT_EQ(::mkdir(dir.Sub("firecracker").c_str(), 0700), 0);
  // Killed with no guest report: 137, written to the state file.
  {
    auto s = sampleState(dir.path());
    // The flags must repeat the record's socket and ID, or the identity test fails and no signal
    // is sent.
    auto vmm = startShell({"--api-sock", s.APIPath, "--id", s.ID});
    ASSERT_TRUE(vmm);
    s.PID = vmm->Pid();
    auto inst = std::make_shared<firecrackerInstance>(s);
    // Success alone does not show that a signal went out, since a failed identity test also
    // returns success; the 137 below does. Killing first also spares waitCommand the 30 s sleep.
    ASSERT_FALSE(signalFirecrackerProcess(s, programs.firecrackerPath, SIGKILL));
    waitCommand(programs, inst, std::move(vmm));
    ASSERT_TRUE(inst->done());
    EXPECT_EQ(inst->result().ExitCode, 137);
    auto back = readFirecrackerState(dir.path());
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_TRUE(back->Exited);
    EXPECT_EQ(back->ExitCode, 137);
  }
  // The guest's 3 came first; a sandbox being deleted: the code stays 3, no file is written, and
  // stopInstance of a gone VMM changes nothing.
  {
    // The first case left a state file behind; it has to go so that its absence at the end means
    // something.
    std::filesystem::remove(dir.Sub("firecracker/state.json"));
    auto s = sampleState(dir.path());
    auto vmm = startShell({"--api-sock", s.APIPath, "--id", s.ID});
    ASSERT_TRUE(vmm);
    s.PID = vmm->Pid();
    auto inst = std::make_shared<firecrackerInstance>(s);
    inst->markDeleting();
    // Stands in for the guest's report, which takes the one exit slot before the host's view can.
    EXPECT_TRUE(inst->finish({system_clock::now(), 3}));
    // The shell is still running here, and `force` skips the 2 s grace. It stays unreaped until
    // waitCommand below, whose own finding must not replace the 3.
    EXPECT_FALSE(stopInstance(programs, *inst, true));
    waitCommand(programs, inst, std::move(vmm));
    EXPECT_FALSE(firecrackerProcessMatches(s.PID, Shell(), s.APIPath, s.ID));
    EXPECT_EQ(inst->result().ExitCode, 3);
    // waitCommand reaped the VMM, yet the deleting mark kept it from writing a record into a
    // bundle that is being removed.
    EXPECT_FALSE(std::filesystem::exists(dir.Sub("firecracker/state.json")));
  }
}

}  // namespace
}  // namespace corvalod::runtime::firecracker
