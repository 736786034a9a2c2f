// The tree removals on what a sandbox can build in its writable layer: a chain of directories far
// deeper than a recursion's stack or a descriptor per level allows.
#include "pkg/runtime/internal/common/mount_tree.h"

#include <dirent.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "internal/util/fsutil.h"
#include "test/support/files.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::runtime::common {
namespace {

namespace fs = std::filesystem;

int OpenDescriptors() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// The tree goes where removing a directory costs no device I/O, when there is such a place: on a
// file system mounted with "discard" each rmdir waits for the device, and 100,000 of them would
// take minutes.
void PreferMemoryBackedTemp() {
  struct statfs st {};
  if (statfs("/dev/shm", &st) == 0 && st.f_type == TMPFS_MAGIC && access("/dev/shm", W_OK) == 0) {
    setenv("TMPDIR", "/dev/shm", 1);
  }
}

// A failure's text can name a path 200 KB long.
std::string Head(const errord::Error& err) { return err.Message().substr(0, 1000); }

// Every removal helper, on 100,000 levels with the descriptor limit at 256, in a child of its own
// so the limit (and a crash of a recursive walk) stays there. A link at the bottom leads out of
// the tree and is removed, not followed.
TEST(TreeRemovalTest, HundredThousandLevelsWithFewDescriptors) {
  struct Case {
    const char* name;
    std::function<errord::Error(const std::string&)> remove;
    bool keepsTop;
  };
  const Case cases[] = {
      {"RemoveAllOneFilesystem", [](const std::string& p) { return util::RemoveAllOneFilesystem(p); }, false},
      {"RemoveContentsOneFilesystem", [](const std::string& p) { return util::RemoveContentsOneFilesystem(p); },
       true},
      {"RemoveTree, first error", [](const std::string& p) { return util::RemoveTree(p, {.stopAtFirstError = true}); },
       false},
      {"RemoveTreeNoMounts", [](const std::string& p) { return RemoveTreeNoMounts(p); }, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::RunInChild([&] {
      const struct rlimit low {256, 256};
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
      PreferMemoryBackedTemp();
      testsupport::TempDir dir;
      testsupport::WriteText(dir.Sub("precious"), "keep");
      const std::string top = dir.Sub("tree");
      std::string why;
      const int bottom = testsupport::MakeDeepTree(top, 100000, &why);
      ASSERT_GE(bottom, 0) << why;
      ASSERT_EQ(symlinkat(dir.Sub("precious").c_str(), bottom, "out"), 0);
      close(bottom);

      const int before = OpenDescriptors();
      const errord::Error err = tc.remove(top);
      EXPECT_FALSE(err) << Head(err);
      EXPECT_EQ(OpenDescriptors(), before);
      EXPECT_EQ(fs::exists(top), tc.keepsTop);
      if (tc.keepsTop) {
        EXPECT_TRUE(fs::is_empty(top));
      }
      EXPECT_EQ(testsupport::ReadText(dir.Sub("precious")), "keep");
    });
  }
}

}  // namespace
}  // namespace corvalod::runtime::common
