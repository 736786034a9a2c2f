/*
 * Tests the pieces of the Kata handler that need neither root nor a real shim: the logger URI, the
 * liveness and identity checks of processes, the dialing of sockets, the host checks and the
 * answers for sandboxes nobody started. They work on temporary folders, small scripts and
 * short-lived local processes. Errors are compared by their text, in full or by a part, so a
 * change of wording in the handler has to be made here too. An errord::Error is true when it holds
 * a failure, a Result when it holds a value.
 */
#include "pkg/runtime/kata/handler.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/util/fileutil.h"
#include "internal/util/process.h"
#include "test/support/command.h"
#include "test/support/temp_dir.h"

namespace corvalod::runtime::kata {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The arguments are stdout first and stderr second, but the query is sorted by key, so stderr
// leads.
TEST(KataLoggerURI, EncodesTheQuerySorted) {
  auto uri = sandboxLoggerURI("/usr/local/bin/sandbox-logger", "/x", "/y");
  ASSERT_TRUE(uri);
  EXPECT_EQ(*uri, "binary:///usr/local/bin/sandbox-logger?stderr=%2Fy&stdout=%2Fx");
  // The path is cleaned first: "/opt//log/../bin" becomes "/opt/bin". A space turns into %20 in
  // the path but into + in the query, and & into %26, since a bare one would end the parameter. An
  // empty target keeps its key.
  uri = sandboxLoggerURI("/opt//log/../bin/my logger", "/a b&c", "");
  ASSERT_TRUE(uri);
  EXPECT_EQ(*uri, "binary:///opt/bin/my%20logger?stderr=&stdout=%2Fa+b%26c");
  auto rel = sandboxLoggerURI("sandbox-logger", "", "");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Message(), R"(logger binary path "sandbox-logger" is not absolute)");
}

TEST(KataLiveness, StatTextsAndPids) {
  EXPECT_TRUE(kataProcessStatAlive("12 (sh) S 1 2"));
  // A program name may itself contain ")", so the state is the letter after the last one: here Z,
  // a zombie, which counts as dead. Stopping at the first ")" would read "b".
  EXPECT_FALSE(kataProcessStatAlive("12 (a) b) Z 1 2"));
  EXPECT_TRUE(kataProcessStatAlive("12 (sh) R"));
  // A text without a readable state counts as alive, so a process is not given up on a doubt.
  EXPECT_TRUE(kataProcessStatAlive("no end of name"));
  EXPECT_TRUE(kataProcessStatAlive("12 (sh) "));
  EXPECT_TRUE(kataProcessAlive(::getpid()));
  EXPECT_FALSE(kataProcessAlive(0));
  EXPECT_FALSE(kataProcessAlive(-1));
  // No process has this ID, so the answer is "not alive"; the next line gets true, since a live
  // process outlasts a timeout of zero.
  EXPECT_FALSE(waitForKataProcess(0, 1s));
  EXPECT_TRUE(waitForKataProcess(::getpid(), 0ms));

  EXPECT_EQ(parseKataShimPid(" 42\n"), 42);
  // The parser accepts a negative number; refusing it as a process ID is left to the caller.
  EXPECT_EQ(parseKataShimPid("-3"), -3);
  // Inner spaces and hexadecimal are refused, and 99999999999 does not fit an int, whose largest
  // value is 2147483647.
  for (const char* bad : {"", "abc", "4 2", "0x10", "99999999999"}) {
    EXPECT_FALSE(parseKataShimPid(bad)) << bad;
  }
  // This test is no shim: its executable is not the shim program's.
  EXPECT_FALSE(kataShimCmdlineMatches(::getpid(), "/usr/bin/containerd-shim-kata-v2", "x"));
}

// The shim is configured through a link under another name, and runs as the link's target with
// that target as argv[0], as a shim that re-executes itself does: it is still the shim.
TEST(KataLiveness, AShimConfiguredThroughALinkIsKnownByItsExecutable) {
  testsupport::TempDir dir;
  char buf[PATH_MAX];
  // /bin/sh is often a link itself, so it is resolved first: `real` must be the path the kernel
  // reports for the running process.
  ASSERT_NE(::realpath("/bin/sh", buf), nullptr);
  const std::string real = buf;
  const std::string link = dir.Sub("containerd-shim-kata-v2");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  // The words after the -c text become the shell's $0 and parameters. The shell makes no use of
  // them, but they give its command line the "-id k1" that the check looks for.
  util::Command cmd{.args = {real, "-c", "sleep 30", "sh", "-id", "k1"}};
  cmd.stdout_to = util::Output::Null();
  cmd.stderr_to = util::Output::Null();
  auto p = util::Start(util::Background(), cmd);
  ASSERT_TRUE(p) << p.error().Message();
  // Until the exec is through, the ID shows this test's own executable and command line.
  ASSERT_TRUE(testsupport::WaitForCommandLine((*p)->Pid(), cmd.args));
  EXPECT_TRUE(kataShimCmdlineMatches((*p)->Pid(), link, "k1"));
  EXPECT_TRUE(kataShimCmdlineMatches((*p)->Pid(), real, "k1"));
  // The right program with another sandbox's ID is no match, and on the next line neither is the
  // right ID with another program.
  EXPECT_FALSE(kataShimCmdlineMatches((*p)->Pid(), link, "k2"));
  EXPECT_FALSE(kataShimCmdlineMatches((*p)->Pid(), "/bin/true", "k1"));
  (void)(*p)->Signal(SIGKILL);
  (void)(*p)->Wait(util::Background());
}

TEST(KataShimDial, PrefixesAndEmptyAddresses) {
  testsupport::TempDir dir;
  const std::string path = dir.Sub("s.sock");
  auto l = util::UnixListener::Listen(path);
  ASSERT_TRUE(l);
  EXPECT_TRUE(connectKataShim(path));
  // White space around the address, such as the newline at the end of a file, is trimmed before
  // the prefix is removed.
  EXPECT_TRUE(connectKataShim(" unix://" + path + "\n"));
  // Only in the abstract namespace, with and without a trailing NUL.
  auto a1 = util::UnixListener::Listen(std::string(1, '\0') + dir.Sub("a1"));
  // In the abstract namespace the length of a name counts, so a trailing NUL makes a different
  // name. That is why both spellings have to be tried.
  auto a2 = util::UnixListener::Listen(std::string(1, '\0') + dir.Sub("a2") + std::string(1, '\0'));
  ASSERT_TRUE(a1 && a2);
  EXPECT_TRUE(connectKataShim("unix://" + dir.Sub("a1")));
  EXPECT_TRUE(connectKataShim(dir.Sub("a2")));

  // All three come down to nothing once trimmed and freed of the prefix, and are refused before
  // any dial.
  for (const char* empty : {"", "  ", "unix://"}) {
    auto c = connectKataShim(empty);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "empty shim socket address");
  }
  auto none = connectKataShim(dir.Sub("none.sock"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message().rfind("dial " + dir.Sub("none.sock") + ": dial unix ", 0), 0u)
      << none.error().Message();
  // The error starts with the failure on the path and adds the one on the abstract name, so
  // neither attempt is hidden.
  EXPECT_NE(none.error().Message().find("(abstract socket: "), std::string::npos);
}

TEST(KataHost, ChecksInOrder) {
  testsupport::TempDir dir;
  const std::string exe = dir.Sub("exe"), plain = dir.Sub("plain");
  std::ofstream(exe) << "#!/bin/sh\n";
  ::chmod(exe.c_str(), 0755);
  std::ofstream(plain) << "x";
  // The baseline that passes: a regular file as the configuration, a character device in place of
  // KVM and an executable logger. Each case below spoils it.
  config::KataConfig ok{.ConfigPath = plain, .KVMDevice = "/dev/null", .LoggerBinary = exe};
  EXPECT_FALSE(validateKataHost(exe, ok));

  struct Case {
    std::string binary;
    std::function<void(config::KataConfig&)> edit;
    std::string want;
  };
  // A folder usually has its execute bits set, yet it is refused as a binary like the plain file.
  const std::vector<Case> cases = {
      {dir.Sub("none"), nullptr, "kata shim binary: stat " + dir.Sub("none") + ": no such file or directory"},
      {plain, nullptr, "kata shim binary " + plain + " is not executable"},
      {dir.path(), nullptr, "kata shim binary " + dir.path() + " is not executable"},
      {exe, [](config::KataConfig& c) { c.ConfigPath.clear(); }, "kata config path is empty"},
      {exe, [&](config::KataConfig& c) { c.ConfigPath = dir.path(); },
       "kata config " + dir.path() + " is not a regular file"},
      {exe, [&](config::KataConfig& c) { c.LoggerBinary = plain; },
       "sandbox logger binary " + plain + " is not executable"},
      {exe, [&](config::KataConfig& c) { c.KVMDevice = dir.Sub("kvm"); },
       "kata requires KVM device " + dir.Sub("kvm") + ": stat " + dir.Sub("kvm") +
           ": no such file or directory"},
      {exe, [&](config::KataConfig& c) { c.KVMDevice = plain; },
       "kata KVM path " + plain + " is not a character device"},
      // The first failure wins: a bad config hides a bad logger.
      {exe, [&](config::KataConfig& c) {
         c.ConfigPath.clear();
         c.LoggerBinary = plain;
       }, "kata config path is empty"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one edit does not carry over to the next.
    config::KataConfig k = ok;
    if (c.edit) c.edit(k);
    EXPECT_EQ(validateKataHost(c.binary, k).Message(), c.want);
  }
  // An empty configuration shows each default at once.
  const auto d = applyKataDefaults({});
  EXPECT_EQ(d.ConfigPath, kataDefaultConfigPath);
  EXPECT_EQ(d.KVMDevice, "/dev/kvm");
  EXPECT_EQ(d.DANConfigDir, "/run/kata-containers/dans");
  EXPECT_EQ(d.LoggerBinary, "/usr/local/bin/sandbox-logger");
}

TEST(KataHandler, UnknownSandboxes) {
  testsupport::TempDir dir;
  std::ofstream(dir.Sub("shim")) << "#!/bin/sh\nexit 0\n";
  ::chmod(dir.Sub("shim").c_str(), 0755);
  // Built from ready fields, so neither the host checks nor the recovery run, and the sandbox root
  // need not exist. The loader stays null.
  Handler h(Handler::Fields{.binary = dir.Sub("shim"),
                            .sandboxRoot = dir.Sub("containers"),
                            .sharedRoot = dir.Sub("shared")});
  auto ctx = util::Background();
  auto w = h.Wait(ctx, "nope");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "kata shim for nope is not available");
  EXPECT_TRUE(h.List(ctx)->empty());
  // The delete command cannot start in a bundle that does not exist.
  auto del = h.Delete(ctx, "nope");
  ASSERT_TRUE(del);
  EXPECT_NE(del.Message().find("no such file or directory"), std::string::npos) << del.Message();
  // Nothing is left of it: callers take it as deleted.
  EXPECT_TRUE(errord::IsNotFound(del));
  // An ID that would lead out of the sandbox root is refused while the bundle path is formed,
  // before anything is deleted.
  EXPECT_EQ(h.Delete(ctx, "../x").Message().rfind("resolve kata sandbox bundle: ", 0), 0u);
  auto start = h.Start(ctx, StartConfig{.ID = "a"});
  // The missing root filesystem is reported before the loader, null here, would be needed.
  EXPECT_EQ(start.Message(), "kata rootfs is required");
  fs::create_directories(dir.Sub("shared/b/x"));
  EXPECT_FALSE(h.cleanupSharedPath("b"));
  EXPECT_FALSE(fs::exists(dir.Sub("shared/b")));
  // Removing a folder that is already gone is a success, so a clean-up can be repeated.
  EXPECT_FALSE(h.cleanupSharedPath("b"));

  fs::create_directories(dir.Sub("containers/c"));
  EXPECT_FALSE(isKataRuntimeBundle(dir.Sub("containers/c")));
  std::ofstream(dir.Sub("containers/c/runtime.json")) << R"({"runtime":"kata"})";
  EXPECT_TRUE(isKataRuntimeBundle(dir.Sub("containers/c")));
  // Valid JSON of the wrong shape: an array has no "runtime" key, so the bundle is not taken for a
  // Kata one.
  std::ofstream(dir.Sub("containers/c/runtime.json")) << R"(["kata"])";
  EXPECT_FALSE(isKataRuntimeBundle(dir.Sub("containers/c")));
  EXPECT_FALSE(kataShimStateExists(dir.Sub("containers/c")));
  // One of the state files is enough, whatever it contains.
  std::ofstream(dir.Sub("containers/c/address")) << "x";
  EXPECT_TRUE(kataShimStateExists(dir.Sub("containers/c")));
}

}  // namespace
}  // namespace corvalod::runtime::kata
