#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/util/garbage.h"
#include "internal/util/garbage_test_support.h"
#include "test/support/command.h"
#include "test/support/files.h"
#include "test/support/garbage_bin.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::util {
namespace {

using testsupport::WriteText;

// What the bin must not take: a tree holding a mount keeps its mount where it is and is otherwise
// removed in place, with the caller's options; a tree on tmpfs is removed in place, never left
// charging the memory of whoever wrote it; a tree on a file system without a bin folder as well.
TEST(GarbageBinTest, RemovesInPlaceWhatItMustNotMove) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    const std::string garbage = dir.Sub("_garbage");
    auto b = testsupport::OpenBin({garbage});
    ASSERT_TRUE(b);
    if (b->Dirs().empty()) GTEST_SKIP() << "the temporary folder is on a memory file system";

    const std::string bundle = dir.Sub("bundle");
    garbagetest::MakeTree(bundle, 3);
    ASSERT_EQ(mkdir((bundle + "/mnt").c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", (bundle + "/mnt").c_str(), "tmpfs", 0, "size=1m"), 0);
    WriteText(bundle + "/mnt/keep", "x");
    auto err = b->Discard(bundle);
    EXPECT_TRUE(errord::Is(err, ErrStillMounted)) << err.Message();
    EXPECT_TRUE(garbagetest::Exists(bundle + "/mnt/keep"));
    EXPECT_FALSE(garbagetest::Exists(bundle + "/d0"));
    EXPECT_EQ(garbagetest::CountIn(garbage), 0u);
    ASSERT_EQ(umount2((bundle + "/mnt").c_str(), MNT_DETACH), 0);

    const std::string mem = dir.Sub("mem");
    ASSERT_EQ(mkdir(mem.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", mem.c_str(), "tmpfs", 0, "size=4m"), 0);
    garbagetest::MakeTree(mem + "/tree", 10);
    EXPECT_FALSE(b->Discard(mem + "/tree"));
    EXPECT_FALSE(garbagetest::Exists(mem + "/tree"));
    EXPECT_EQ(garbagetest::CountIn(garbage), 0u);

    // A bin folder on tmpfs is passed over.
    auto onMem = testsupport::OpenBin({mem + "/_garbage"});
    ASSERT_TRUE(onMem);
    EXPECT_TRUE(onMem->Dirs().empty());
    ASSERT_EQ(umount2(mem.c_str(), MNT_DETACH), 0);
  });
}

// An ext4 of the test's own at `at`, small enough in inodes that the churn below would fill it
// if the bin let its backlog grow: 1 KiB blocks, about 32768 inodes, its image on a tmpfs (in the
// test's mount namespace) so that the host disk's load does not set the pace.
void MountSmallExt4(const testsupport::TempDir& dir, const std::string& at) {
  const std::string backing = dir.Sub("backing");
  ASSERT_EQ(mkdir(backing.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
  ASSERT_EQ(mount("tmpfs", backing.c_str(), "tmpfs", 0, "size=300m"), 0) << strerror(errno);
  const std::string image = backing + "/fs.img";
  auto made = testsupport::RunCommand({"truncate", "-s", "256M", image});
  ASSERT_TRUE(made.ok()) << made.output;
  made = testsupport::RunCommand({"mkfs.ext4", "-q", "-F", "-b", "1024", "-N", "32768", image});
  ASSERT_TRUE(made.ok()) << made.output;
  made = testsupport::RunCommand({"mount", "-t", "ext4", "-o", "loop,nodiscard", image, at});
  ASSERT_TRUE(made.ok()) << made.output;
}

// Real wide trees, built and discarded by three threads against a bin of one worker, which
// removes a tree about as fast as one thread builds it: the churn outruns it. With a bound of
// trees the bin never holds more than the bound; with a watermark of free inodes on a file
// system far too small for the whole churn, no builder runs out of inodes. Either way every
// Discard succeeds, and every entry is removed once, by the worker or in place.
TEST(GarbageBinTest, AChurnOfWideTreesStaysWithinItsBound) {
  CORVALOD_REQUIRE_ROOT();
  constexpr int kBuilders = 3;
  constexpr int kTreesEach = 8;
  constexpr int kFolders = 3000;
  struct Case {
    const char* name;
    size_t maxEntries;
    unsigned minFreePercent;
  };
  for (const Case& c : {Case{"a bound of trees", 3, 0}, Case{"a watermark of free inodes", 1000, 60}}) {
    SCOPED_TRACE(c.name);
    testsupport::RunIsolated([&] {
      testsupport::TempDir dir;
      const std::string fs = dir.Sub("fs");
      MountSmallExt4(dir, fs);
      if (testing::Test::HasFatalFailure()) return;
      std::atomic<size_t> mostBacklog{0};
      std::atomic<uint64_t> background{0}, pushedBack{0};
      std::atomic<int> binErrors{0};
      auto opened = GarbageBin::Open({.dirs = {fs + "/_garbage"},
                                      .onError = [&](const errord::Error&) { ++binErrors; },
                                      .workers = 1,
                                      .maxEntries = c.maxEntries,
                                      .minFreePercent = c.minFreePercent,
                                      .onBacklog =
                                          [&](size_t n) {
                                            size_t seen = mostBacklog.load();
                                            while (n > seen && !mostBacklog.compare_exchange_weak(seen, n)) {
                                            }
                                          },
                                      .onRemoved = [&](uint64_t n, bool pushed) { (pushed ? pushedBack : background) += n; }});
      ASSERT_TRUE(opened) << opened.error().Message();
      auto bin = *opened;
      ASSERT_EQ(bin->Dirs().size(), 1u);
      bin->Start();

      std::atomic<bool> churning{true};
      std::atomic<uint64_t> fewestFreeInodes{UINT64_MAX};
      std::jthread sampler([&] {
        while (churning.load()) {
          struct statfs st {};
          if (statfs(fs.c_str(), &st) == 0 && st.f_ffree < fewestFreeInodes.load()) fewestFreeInodes = st.f_ffree;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
      std::vector<std::string> failures(kBuilders);
      {
        std::vector<std::jthread> builders;
        for (int b = 0; b < kBuilders; ++b) {
          builders.emplace_back([&, b] {
            for (int i = 0; i < kTreesEach; ++i) {
              const std::string tree = fs + "/b" + std::to_string(b) + "-" + std::to_string(i);
              if (int e = garbagetest::MakeWideTree(tree, kFolders); e != 0) {
                failures[b] = tree + ": " + strerror(e);
                return;
              }
              if (auto err = bin->Discard(tree)) {
                failures[b] = err.Message();
                return;
              }
              if (garbagetest::Exists(tree)) {
                failures[b] = tree + " is still there";
                return;
              }
            }
          });
        }
      }
      churning = false;
      sampler.join();
      for (const auto& f : failures) EXPECT_EQ(f, "");
      EXPECT_TRUE(bin->WaitEmpty(std::chrono::seconds(120)));
      bin->Stop();
      struct statfs st {};
      ASSERT_EQ(statfs(fs.c_str(), &st), 0);
      std::printf("[ churn    ] %s: at most %zu trees waiting; %llu entries removed by the worker, %llu in place; "
                  "fewest free inodes %llu of %llu\n",
                  c.name, mostBacklog.load(), static_cast<unsigned long long>(background.load()),
                  static_cast<unsigned long long>(pushedBack.load()),
                  static_cast<unsigned long long>(fewestFreeInodes.load()), static_cast<unsigned long long>(st.f_files));
      if (c.minFreePercent == 0) {
        EXPECT_LE(mostBacklog.load(), c.maxEntries);
      }
      // A tree's folders and its top; nothing removed twice, nothing left uncounted.
      EXPECT_EQ(background.load() + pushedBack.load(), uint64_t{kBuilders} * kTreesEach * (kFolders + 1));
      EXPECT_EQ(binErrors.load(), 0);
      ASSERT_EQ(umount2(fs.c_str(), MNT_DETACH), 0);
    });
  }
}

}  // namespace
}  // namespace corvalod::util
