// The batched walk of RemoveTree: its cost grows with the entries of a folder, not with their
// square (shown by what it reads, not by timing it), and it still removes everything, and only
// that, where directory offsets do not survive removals (ramfs), across many batches, below
// thousands of levels and beside mounts in the middle of a batch.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/util/fsutil.h"
#include "internal/util/unique_fd.h"
#include "test/support/files.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::util {
namespace {

using ::testing::HasSubstr;

bool LstatExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Makes `count` empty folders in `dir` (made when missing).
void MakeSiblings(const std::string& dir, int count) {
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(mkdirat(fd.Get(), ("s" + std::to_string(i)).c_str(), 0755), 0) << i;
  }
}

// A file system of its own in a temporary folder: "tmpfs" (its directory offsets survive
// removals on this kernel) or "ramfs" (its offsets are positions, which every removal before them
// moves, so the walk's seeks pass over entries). Both are quick to fill with many entries.
void MountScratch(const std::string& at, const char* type) {
  ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
  ASSERT_EQ(mount(type, at.c_str(), type, 0, std::string(type) == "tmpfs" ? "size=512m,nr_inodes=0" : nullptr), 0)
      << type;
}

// Counted rather than timed (bench/rmtree_bench times it against rm -rf on a disk).
TEST(RemoveTreeWalkTest, ReadsAWideFolderInLinearTime) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    for (const char* type : {"tmpfs", "ramfs"}) {
      SCOPED_TRACE(type);
      testsupport::TempDir tmp;
      const std::string fs = tmp.Sub("fs");
      MountScratch(fs, type);
      RemoveTreeStats small, big;
      MakeSiblings(fs + "/small", 20'000);
      ASSERT_FALSE(RemoveTree(fs + "/small", {.stats = &small}));
      MakeSiblings(fs + "/big", 200'000);
      ASSERT_FALSE(RemoveTree(fs + "/big", {.stats = &big}));
      EXPECT_FALSE(LstatExists(fs + "/small"));
      EXPECT_FALSE(LstatExists(fs + "/big"));
      // Every folder once, the top included.
      EXPECT_EQ(small.removed, 20'001u);
      EXPECT_EQ(big.removed, 200'001u);

      // Each folder is read about once: its own entries and, for each subfolder, "." and "..".
      EXPECT_GE(small.entriesRead, 20'000u);
      EXPECT_LT(big.entriesRead, 12 * small.entriesRead) << small.entriesRead << " then " << big.entriesRead;
      EXPECT_LT(big.reads, 12 * small.reads) << small.reads << " then " << big.reads;
      ASSERT_EQ(umount2(fs.c_str(), MNT_DETACH), 0);
    }
  });
}

// Wakes at the first removal in `dir` and asks `stop` to stop. The tree is large enough that the
// rest of it takes seconds, against the microseconds the watcher needs to wake.
TEST(RemoveTreeWalkTest, AStopFromAnotherThreadEndsABigRemoval) {
  testsupport::TempDir dir;
  const std::string tree = dir.Sub("tree");
  MakeSiblings(tree, 30'000);
  UniqueFd watch(inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(watch);
  const int wd = inotify_add_watch(watch.Get(), tree.c_str(), IN_DELETE);
  ASSERT_GE(wd, 0);

  std::stop_source stop;
  std::jthread watcher([&] {
    alignas(inotify_event) char buf[4096];
    if (read(watch.Get(), buf, sizeof(buf)) > 0) stop.request_stop();
  });
  auto err = RemoveTree(tree, {.stop = stop.get_token()});
  inotify_rm_watch(watch.Get(), wd);  // wakes the watcher if no removal did
  watcher.join();
  EXPECT_TRUE(errord::Is(err, ErrRemoveStopped)) << err.Message().substr(0, 300);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("remove " + tree + ": removal stopped"));
  struct stat st {};
  ASSERT_EQ(stat(tree.c_str(), &st), 0);
  EXPECT_GT(st.st_nlink, 2u) << "nothing was left for the next removal";
  EXPECT_LT(st.st_nlink, 30'002u) << "nothing was removed";

  EXPECT_FALSE(RemoveTree(tree, {.stop = std::stop_source().get_token()}));
  EXPECT_FALSE(LstatExists(tree));
}

// Where a case makes its tree, and what it must leave.
struct World {
  std::string top;      // the tree to remove
  std::string outside;  // a folder on the same file system, outside the tree
  std::vector<std::string> mounts;  // made by the case, below `top`: each must stay, and be named
};

std::string Name(const char* prefix, int i, size_t width) {
  std::string n = prefix + std::to_string(i);
  if (n.size() < width) n.append(width - n.size(), 'x');
  return n;
}

// Fills the folder open at `fd` with `count` entries of names `width` long: files, links to
// `outside` (which must survive), empty folders and folders with a file and a folder in them.
void FillMixed(int fd, int count, size_t width, const std::string& outside) {
  for (int i = 0; i < count; ++i) {
    const std::string n = Name("e", i, width);
    switch (i % 4) {
      case 0: {
        UniqueFd f(openat(fd, n.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(f) << n;
        break;
      }
      case 1:
        ASSERT_EQ(symlinkat(outside.c_str(), fd, n.c_str()), 0) << n;
        break;
      case 2:
        ASSERT_EQ(mkdirat(fd, n.c_str(), 0755), 0) << n;
        break;
      default: {
        ASSERT_EQ(mkdirat(fd, n.c_str(), 0700), 0) << n;
        UniqueFd sub(openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(sub);
        ASSERT_EQ(mkdirat(sub.Get(), "inner", 0755), 0);
        UniqueFd f(openat(sub.Get(), "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0400));
        ASSERT_TRUE(f);
      }
    }
  }
}

void WideMixed(World& w) {
  ASSERT_EQ(mkdir(w.top.c_str(), 0755), 0);
  UniqueFd fd(open(w.top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // About 1.2 MB of entries: dozens of 32 KiB batches, more than the kept entries may take.
  FillMixed(fd.Get(), 6000, 180, w.outside);
}

// 5,000 levels (10,000 bytes of path, past PATH_MAX); the first 200 hold 60 entries of 200-byte
// names each beside the way down, enough that what the levels above keep of their batches
// reaches its bound and the deeper ones read on from offsets.
void DeepAndWide(World& w) {
  ASSERT_EQ(mkdir(w.top.c_str(), 0755), 0);
  UniqueFd fd(open(w.top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  for (int level = 0; level < 5000; ++level) {
    if (level < 200) {
      FillMixed(fd.Get(), 60, 200, w.outside);
    } else if (level % 100 == 0) {
      UniqueFd f(openat(fd.Get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      ASSERT_TRUE(f);
    }
    ASSERT_EQ(mkdirat(fd.Get(), "d", 0755), 0) << level;
    UniqueFd next(openat(fd.Get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(next) << level;
    fd = std::move(next);
  }
}

// A wide folder with a bind mount of the same file system and a tmpfs at entries in the middle
// of batches; both stay, with their content, and everything else goes.
void MountsInAWideFolder(World& w) {
  WideMixed(w);
  const std::string bind = w.top + "/" + Name("e", 2002, 180);    // an empty folder
  const std::string tmpfs = w.top + "/" + Name("e", 4503, 180);   // a folder with content
  ASSERT_EQ(mount(w.outside.c_str(), bind.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(mount("tmpfs", tmpfs.c_str(), "tmpfs", 0, "size=1m"), 0);
  testsupport::WriteText(tmpfs + "/scratch", "keep me too");
  w.mounts = {bind, tmpfs};
}

TEST(RemoveTreeWalkTest, RemovesEveryShapeOnEveryFileSystem) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    struct Case {
      const char* name;
      void (*make)(World&);
    };
    const Case cases[] = {
        {"wide and mixed", WideMixed},
        {"deep with wide levels", DeepAndWide},
        {"mounts in a wide folder", MountsInAWideFolder},
    };
    // The temporary folder's own file system (ext4 here), a tmpfs and a ramfs.
    for (const char* type : {"", "tmpfs", "ramfs"}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " on " + (*type ? type : "the temporary folder's file system"));
        testsupport::TempDir tmp;
        std::string fs = tmp.path();
        if (*type) {
          fs = tmp.Sub("fs");
          MountScratch(fs, type);
        }
        World w{.top = fs + "/tree", .outside = fs + "/outside"};
        ASSERT_EQ(mkdir(w.outside.c_str(), 0755), 0);
        testsupport::WriteText(w.outside + "/data", "keep me");
        c.make(w);
        if (::testing::Test::HasFatalFailure()) return;

        auto err = RemoveTree(w.top);
        EXPECT_EQ(testsupport::ReadText(w.outside + "/data"), "keep me");
        if (w.mounts.empty()) {
          EXPECT_FALSE(err) << err.Message().substr(0, 300);
          EXPECT_FALSE(LstatExists(w.top));
          continue;
        }
        EXPECT_TRUE(errord::Is(err, ErrStillMounted)) << err.Message().substr(0, 300);
        for (const auto& m : w.mounts) EXPECT_THAT(err.Message(), HasSubstr("remove " + m + ": still mounted"));
        EXPECT_EQ(testsupport::ReadText(w.mounts[1] + "/scratch"), "keep me too");
        EXPECT_TRUE(LstatExists(w.mounts[0] + "/data"));
        // Nothing but the two mount points is left in the tree.
        std::vector<std::string> left;
        DIR* d = opendir(w.top.c_str());
        ASSERT_NE(d, nullptr);
        while (const dirent* ent = readdir(d)) {
          const std::string n = ent->d_name;
          if (n != "." && n != "..") left.push_back(w.top + "/" + n);
        }
        closedir(d);
        EXPECT_THAT(left, ::testing::UnorderedElementsAreArray(w.mounts));
        for (const auto& m : w.mounts) ASSERT_EQ(umount2(m.c_str(), MNT_DETACH), 0);
        EXPECT_FALSE(RemoveAllOneFilesystem(w.top));
        EXPECT_FALSE(LstatExists(w.top));
      }
    }
  });
}

}  // namespace
}  // namespace corvalod::util
