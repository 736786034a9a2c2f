/*
 * Exercises the runsc client up to the point where it would need a live sandbox: the command lines
 * it builds, its reading and rewriting of state files, the files it opens for a restore, and the
 * calls it refuses. Cases that touch the disk work in a TempDir, which doubles as the client's
 * root directory when a state file is involved. An Error is true when it holds a failure while a
 * Result is true when it holds a value, so ASSERT_FALSE means success on the first and failure on
 * the second.
 */
#include "pkg/runtime/runsc/client.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fstream>

#include <gtest/gtest.h>

#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::runtime::runsc {
namespace {

using Args = std::vector<std::string>;

// The listing includes the descriptor opendir holds while it is read, so one is taken off: with
// only 0, 1 and 2 open, four entries are counted and 3 is returned. Callers compare two counts,
// and a difference means a descriptor was left open.
int OpenFdCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;
}

TEST(Client, CommandLines) {
  Options kvm{.Platform = "kvm", .FilestoreDir = "/fs", .OverlayTmpfsSize = "10g",
              .DebugLogPath = "/log/runsc.txt", .IgnoreCgroups = true};
  auto c = NewClientWithOptions("runsc", "/r", kvm);
  const Args global = {"--root", "/r", "--platform=kvm", "--ignore-cgroups"};
  // head is taken by value, so global stays unchanged for the next expectation.
  auto with = [](Args head, const Args& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  StartArgs a{.ID = "sbox-1", .BundleDir = "/b"};
  // The order matters as much as the content: global flags come first, the flags used for create
  // alone follow them, then the subcommand with its own flags, and the container id is last.
  EXPECT_EQ(c->createArgs(a),
            with(global, {"-network=sandbox", "--net-raw", "-debug-log=/log/runsc.txt",
                          "--overlay2=root:dir=/fs,size=10g", "create", "--bundle", "/b", "sbox-1"}));
  EXPECT_EQ(c->checkpointArgs("sbox-1", "/ck", true, true),
            with(global, {"checkpoint", "--compression=flate-best-speed", "--leave-running",
                          "--image-path", "/ck", "sbox-1"}));
  EXPECT_EQ(c->deleteArgs("sbox-1", true), with(global, {"delete", "--force", "sbox-1"}));
  EXPECT_EQ(c->listArgs(), with(global, {"list", "--format", "json"}));

  // With no platform, overlay size, log path or cgroup flag set, each matching argument must
  // vanish instead of appearing with an empty value.
  auto plain = NewClientWithOptions("runsc", "/r", Options{.FilestoreDir = "/fs"});
  EXPECT_EQ(plain->createArgs(a), (Args{"--root", "/r", "-network=sandbox", "--net-raw",
                                        "--overlay2=root:dir=/fs", "create", "--bundle", "/b",
                                        "sbox-1"}));
  // A RootOverlay in the start arguments replaces the overlay derived from FilestoreDir. Index 4
  // is its place after --root, /r, -network=sandbox and --net-raw.
  a.RootOverlay = "root:self";
  EXPECT_EQ(plain->createArgs(a)[4], "--overlay2=root:self");
  EXPECT_EQ(plain->checkpointArgs("x", "/ck", false, false),
            (Args{"--root", "/r", "checkpoint", "--compression=none", "--image-path", "/ck", "x"}));
  EXPECT_EQ(plain->deleteArgs("x", false), (Args{"--root", "/r", "delete", "x"}));
  EXPECT_EQ(plain->stateFilePath("x"), "/r/x_sandbox:x.state");
}

TEST(Client, WaitStatusExitCodes) {
  EXPECT_EQ(waitStatusExitCode(0), 0);
  // In a wait status the exit code sits in the second byte, so 0x0100 is a normal exit with code
  // 1.
  EXPECT_EQ(waitStatusExitCode(0x0100), 1);
  // A death by signal is reported as 128 plus the signal number: 128 + 9 = 137.
  EXPECT_EQ(waitStatusExitCode(9), 137);
  // Low byte 0x7f marks a stopped process, neither exited nor killed; such a status is passed
  // through unchanged, and 0x137f is 4991.
  EXPECT_EQ(waitStatusExitCode(0x137f), 4991);
}

TEST(Client, OutputSnippetIsTheTrimmedTail) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/stderr";
  std::string text(10000 - 4096, 'a');
  // The tail is built to be exactly 4096 bytes: 3 of leading white space, 4089 of z and 4 of
  // trailing white space. A snippet that read one byte more would begin with an a, and one that
  // did not trim would keep the white space.
  text += "\n  " + std::string(4096 - 7, 'z') + " \n\t ";
  ASSERT_EQ(text.size(), 10000u);
  testsupport::WriteText(path, text);
  EXPECT_EQ(readOutputSnippet(path), std::string(4096 - 7, 'z'));
  for (const std::string& none : std::vector<std::string>{"", "/dev/null", dir.path() + "/missing"}) {
    EXPECT_EQ(readOutputSnippet(none), "") << none;
  }
}

TEST(Client, RestoreFilesNeedBothPageFiles) {
  testsupport::TempDir dir;
  const std::string image = dir.path() + "/checkpoint.img";
  testsupport::WriteText(image, "img");
  // Taken after the image is written and before anything is opened, so both later comparisons
  // measure only what openRestoreFiles leaves behind.
  const int before = OpenFdCount();
  {
    auto files = openRestoreFiles(image);
    ASSERT_TRUE(files) << files.error().Message();
    EXPECT_FALSE(files->HavePagesFile);
    EXPECT_EQ(files->Files.size(), 1u);
  }
  testsupport::WriteText(dir.path() + "/pages.img", "p");
  auto one = openRestoreFiles(image);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Message(),
            "incomplete checkpoint page files: pages_meta.img exists=false, pages.img exists=true");
  // The failed call had a valid image beside the lone pages.img; whatever it opened before giving
  // up must be closed again, even though its result is still in scope.
  EXPECT_EQ(OpenFdCount(), before);
  testsupport::WriteText(dir.path() + "/pages_meta.img", "m");
  {
    auto both = openRestoreFiles(image);
    ASSERT_TRUE(both) << both.error().Message();
    EXPECT_TRUE(both->HavePagesFile);
    ASSERT_EQ(both->Files.size(), 3u);
    // The position carries the meaning: the image is first, then the metadata, then the pages.
    EXPECT_EQ(both->Files[1]->name, dir.path() + "/pages_meta.img");
    EXPECT_EQ(both->Files[2]->name, dir.path() + "/pages.img");
  }
  EXPECT_EQ(OpenFdCount(), before);
  auto missing = openRestoreFiles(dir.path() + "/none/checkpoint.img");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("open checkpoint image: ")) << missing.error().Message();
}

TEST(Client, StateFileWithoutSocketFailsBeforeAnyConnection) {
  testsupport::TempDir dir;
  auto c = NewClientWithOptions("runsc", dir.path(), Options{.FilestoreDir = "/fs"});
  int connects = 0;
  // Replaces the connection step with one that counts and fails, so that reaching it would show
  // both in the counter and in the message.
  c->connectControl = [&](const std::string&) -> errord::Result<std::unique_ptr<controlRPC>> {
    ++connects;
    return errord::Error::New("unexpected connect");
  };
  const std::string path = c->stateFilePath("sbox-1");
  testsupport::WriteText(path, R"({"id":"sbox-1","status":"created","sandbox":{"id":"sbox-1","pid":5}})");
  StartArgs a{.ID = "sbox-1", .BundleDir = "/b"};
  // Restore refuses a missing interface before it looks at the state file, so one has to be set to
  // get as far as the check under test.
  a.Network.Interface = networkmanager::HostInterface{.Name = "tap0"};
  const std::string want = "load runsc state for sbox-1: state file " + path +
                           " does not contain sandbox.controlSocketPath";
  EXPECT_EQ(c->Start(util::Background(), a).Message(), want);
  EXPECT_EQ(c->Restore(util::Background(), a, "/ck/checkpoint.img").Message(), want);
  auto w = c->Wait(util::Background(), "sbox-1");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), want);
  EXPECT_EQ(connects, 0);

  auto missing = c->Wait(util::Background(), "sbox-2");
  ASSERT_FALSE(missing);
  // The errno must survive the wrapping, so that callers can tell a missing state file from a
  // broken one.
  EXPECT_TRUE(errord::IsErrno(missing.error(), ENOENT));
  testsupport::WriteText(path, "{not json");
  EXPECT_TRUE(c->Start(util::Background(), a).Message().starts_with(
      "load runsc state for sbox-1: parse runsc state " + path + ": "));
}

TEST(Client, MarkStateRunningKeepsEveryOtherMember) {
  testsupport::TempDir dir;
  auto c = NewClientWithOptions("runsc", dir.path(), Options{});
  const std::string path = c->stateFilePath("sbox-1");
  // 18446744073709551615 is the largest unsigned 64-bit value and would lose digits as a double.
  // The comparison below is on the raw text, so member order and spacing count too.
  testsupport::WriteText(
      path, R"({"id":"sbox-1","status":"created","big":18446744073709551615,"nested":{"a":[1,"x",null]},"sandbox":{"controlSocketPath":"/s"}})");
  // A mode set on purpose, to show that the rewritten file takes over the old file's permissions.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  ASSERT_FALSE(c->markStateRunning("sbox-1"));
  EXPECT_EQ(testsupport::ReadText(path),
            R"({"id":"sbox-1","status":"running","big":18446744073709551615,"nested":{"a":[1,"x",null]},"sandbox":{"controlSocketPath":"/s"}})");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Valid JSON that is not an object has no status to change: the call must fail and leave the
  // file as it was.
  testsupport::WriteText(path, "[1]");
  EXPECT_TRUE(c->markStateRunning("sbox-1").Message().starts_with("parse runsc state " + path));
  EXPECT_EQ(testsupport::ReadText(path), "[1]");
}

TEST(Client, StateFileReplacementLeavesNoTemporaryFileOnFailure) {
  testsupport::TempDir dir;
  const std::string path = dir.Sub("sbox-1_sandbox:sbox-1.state");
  // The name of the temporary file, as the directory saw it created.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch has to exist before the replacement starts. IN_CREATE does not report the final
  // rename, so the first event is the temporary file.
  ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
  ASSERT_FALSE(replaceRunscStateFile(path, "{}", 0640));
  EXPECT_EQ(testsupport::ReadText(path), "{}");
  alignas(struct inotify_event) char buf[4096];
  // The descriptor is non-blocking, so if no file was created this returns -1 and fails the
  // assertion below instead of hanging.
  const ssize_t n = ::read(watch, buf, sizeof(buf));
  ::close(watch);
  ASSERT_GT(n, 0);
  const auto* ev = reinterpret_cast<const struct inotify_event*>(buf);
  ASSERT_GT(ev->len, 0u);
  const std::string created = ev->name;
  EXPECT_TRUE(created.starts_with("sbox-1_sandbox:sbox-1.state.tmp-")) << created;
  EXPECT_GT(created.size(), std::string("sbox-1_sandbox:sbox-1.state.tmp-").size()) << created;
  // A rename onto a directory that is not empty fails after the temporary file was written.
  const std::string blocked = dir.Sub("blocked.state");
  std::filesystem::create_directories(blocked + "/keep");
  errord::Error err = replaceRunscStateFile(blocked, "{}", 0640);
  EXPECT_TRUE(err);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"blocked.state", "sbox-1_sandbox:sbox-1.state"}));
}

TEST(Client, RefusesEmptyInputBeforeRunning) {
  // Neither path exists, so a call that got past its argument checks would fail with some other
  // message.
  auto c = NewClientWithOptions("/nonexistent/runsc", "/nonexistent/root", Options{});
  auto ctx = util::Background();
  EXPECT_EQ(c->Create(ctx, StartArgs{}).Message(), "container id is empty");
  // Each call fills in one more field than the last, which pins the order of the checks as well as
  // their wording.
  EXPECT_EQ(c->Create(ctx, StartArgs{.ID = "x"}).Message(), "bundle dir is empty for x");
  EXPECT_EQ(c->Create(ctx, StartArgs{.ID = "x", .BundleDir = "/b"}).Message(),
            "filestore directory is empty for x");
  EXPECT_EQ(c->Restore(ctx, StartArgs{}, "/ck").Message(), "container id is empty");
  EXPECT_EQ(c->Restore(ctx, StartArgs{.ID = "x"}, "").Message(),
            "checkpoint image path is empty for x");
  EXPECT_EQ(c->Restore(ctx, StartArgs{.ID = "x"}, "/ck").Message(), "network interface is nil for x");
  EXPECT_EQ(c->Checkpoint(ctx, "", "/ck", false, false).Message(), "container id is empty");
  EXPECT_EQ(c->Checkpoint(ctx, "x", "", false, false).Message(),
            "checkpoint image directory is empty for x");
  EXPECT_TRUE(isRunscNotFound("loading container \"x\": file does not exist"));
  EXPECT_TRUE(isRunscNotFound("container not found"));
  EXPECT_FALSE(isRunscNotFound("permission denied"));
}

TEST(Client, PlatformDeviceOnlyOnKvm) {
  testsupport::TempDir dir;
  auto systrap = NewClientWithOptions("runsc", dir.path(), Options{.Platform = "systrap"});
  auto none = systrap->openPlatformDevice();
  ASSERT_TRUE(none);
  // Success with a null pointer means that no device is needed, which callers must keep apart from
  // a failed open.
  EXPECT_EQ(*none, nullptr);
  // The device path is overridden so that the result does not depend on whether the host has KVM.
  auto kvm = NewClientWithOptions(
      "runsc", dir.path(),
      Options{.Platform = "kvm", .PlatformDevicePath = dir.path() + "/no-kvm"});
  auto missing = kvm->openPlatformDevice();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "open " + dir.path() + "/no-kvm: no such file or directory");
}

}  // namespace
}  // namespace corvalod::runtime::runsc
