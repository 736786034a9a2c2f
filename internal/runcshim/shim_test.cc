// The shim built here over a stand-in runc: when it runs `runc start` and when it gives up.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/util/process.h"
#include "pkg/runtime/runc/exit_record.h"
#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::runcshim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ReadText;

// A runc that logs each command to "calls" in `dir`. `create` starts a `sleep` as the container's
// init (left to the shim, the subreaper), writes its pid file and then "created"; with the file
// "remove-bundle" in `dir` the pid file is a fifo, and the bundle is removed as soon as the shim
// has read the pid from it. `start` ends the init with TERM (and logs whether the hold was still
// there), `delete` kills it.
void WriteFakeRunc(const std::string& path, const std::string& dir) {
  std::ofstream(path) << "#!/bin/sh\n"
                         "dir=" << dir << "\n"
                         "while [ $# -gt 0 ]; do\n"
                         "  case \"$1\" in --root|--log|--log-format) shift 2 ;; *) break ;; esac\n"
                         "done\n"
                         "cmd=$1; shift\n"
                         "echo \"$cmd\" >> \"$dir/calls\"\n"
                         "case \"$cmd\" in\n"
                         "create)\n"
                         "  bundle=$2; pidfile=$4\n"
                         "  echo \"$bundle\" > \"$dir/bundle\"\n"
                         "  sleep 1000 </dev/null >/dev/null 2>&1 &\n"
                         "  init=$!\n"
                         "  echo $init > \"$dir/init.pid\"\n"
                         "  if [ -e \"$dir/remove-bundle\" ]; then\n"
                         "    mkfifo \"$pidfile\"\n"
                         "    ( printf %s $init > \"$pidfile\"; rm -rf \"$bundle\" ) "
                         "</dev/null >/dev/null 2>&1 &\n"
                         "  else\n"
                         "    printf %s $init > \"$pidfile\"\n"
                         "  fi\n"
                         "  : > \"$dir/created\" ;;\n"
                         "start)\n"
                         "  [ -e \"$(cat \"$dir/bundle\")/runc-start.hold\" ] && "
                         "echo 'start while held' >> \"$dir/calls\"\n"
                         "  kill $(cat \"$dir/init.pid\") ;;\n"
                         "delete)\n"
                         "  kill -9 $(cat \"$dir/init.pid\") 2>/dev/null ;;\n"
                         "esac\n"
                         "exit 0\n";
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

enum class Hold {
  kNone,           // no hold: the start is not held
  kReleased,       // the daemon's release: the hold renamed once the container exists
  kBundleRemoved,  // the bundle, hold and all, removed under the waiting shim
  kUnreadable,     // the hold turns into a path that cannot be looked up (a symbolic link loop)
};

struct Outcome {
  int shimExit = -1;
  std::string calls;
  std::optional<runtime::runc::ExitRecord> record;
};

Outcome RunShimWith(Hold hold) {
  testsupport::TempDir dir;
  const std::string fakeDir = dir.Sub("fake");
  const std::string bundle = dir.Sub("bundle");
  fs::create_directories(fakeDir);
  fs::create_directories(bundle);
  const std::string fake = dir.Sub("runc");
  WriteFakeRunc(fake, fakeDir);
  const std::string holdFile = bundle + "/" + runtime::runc::kStartHoldFile;
  if (hold != Hold::kNone) std::ofstream(holdFile).flush();
  if (hold == Hold::kBundleRemoved) std::ofstream(fakeDir + "/remove-bundle").flush();

  Outcome out;
  auto shim = util::Start(
      util::Background(),
      util::Command{.args = {RUNC_SHIM_PATH, "--binary", fake, "--root", dir.Sub("state"),
                             "--bundle", bundle, "--id", "sbox-shim", "--stdout", "",
                             "--stderr", ""},
                    .stdout_to = util::Output::Null(),
                    .stderr_to = util::Output::File(dir.Sub("shim.err"))});
  EXPECT_TRUE(shim.has_value()) << shim.error().Message();
  if (!shim) return out;
  if (hold == Hold::kReleased || hold == Hold::kUnreadable) {
    for (int i = 0; i < 3000 && !fs::exists(fakeDir + "/created"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(fs::exists(fakeDir + "/created"));
    if (hold == Hold::kReleased) {
      fs::rename(holdFile, bundle + "/" + runtime::runc::kStartReleaseFile);
    } else {
      // Swapped in whole, so the shim sees either the hold or the loop.
      fs::create_symlink(runtime::runc::kStartHoldFile, holdFile + ".loop");
      fs::rename(holdFile + ".loop", holdFile);
    }
  }
  auto [ctx, cancel] = util::WithTimeout(util::Background(), 60s);
  auto status = (*shim)->Wait(ctx);
  cancel();
  EXPECT_TRUE(status.has_value()) << "the shim did not end";
  if (status) out.shimExit = status->exit_code;
  out.calls = ReadText(fakeDir + "/calls");
  if (auto record = runtime::runc::ReadExit(bundle + "/" + runtime::runc::kExitFile)) {
    out.record = *record;
  }
  // The init, whatever became of the shim, if it still runs.
  if (const int init = std::atoi(testsupport::ReadTrimmed(fakeDir + "/init.pid").c_str());
      init > 1 && ReadText("/proc/" + std::to_string(init) + "/cmdline") ==
                      std::string("sleep\0" "1000\0", 11)) {
    kill(init, SIGKILL);
  }
  return out;
}

TEST(RuncShimTest, StartsOnTheDaemonsReleaseOnly) {
  for (Hold hold : {Hold::kNone, Hold::kReleased}) {
    SCOPED_TRACE(static_cast<int>(hold));
    const Outcome out = RunShimWith(hold);
    EXPECT_EQ(out.shimExit, 0);
    EXPECT_EQ(out.calls, "create\nstart\n");
    ASSERT_TRUE(out.record.has_value());
    EXPECT_TRUE(out.record->Started);
    EXPECT_EQ(out.record->ExitCode, 128 + SIGTERM);
  }
}

// A hold that goes without the daemon's release, or that the shim cannot look at, is no release:
// the shim deletes the container as when the hold stays too long.
TEST(RuncShimTest, AHoldGoneAnyOtherWayGivesTheStartUp) {
  {
    const Outcome out = RunShimWith(Hold::kBundleRemoved);
    EXPECT_EQ(out.shimExit, 1);
    EXPECT_EQ(out.calls, "create\ndelete\n");
  }
  {
    const Outcome out = RunShimWith(Hold::kUnreadable);
    EXPECT_EQ(out.shimExit, 1);
    EXPECT_EQ(out.calls, "create\ndelete\n");
    ASSERT_TRUE(out.record.has_value());
    EXPECT_FALSE(out.record->Started);
    EXPECT_THAT(out.record->RuntimeError, HasSubstr("runc start hold "));
  }
}

}  // namespace
}  // namespace corvalod::runcshim
