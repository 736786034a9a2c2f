#include "internal/util/garbage.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/util/garbage_test_support.h"
#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::util {
namespace {

using namespace std::chrono_literals;
using testsupport::WriteText;
using garbagetest::CountIn;
using garbagetest::Exists;
using garbagetest::MakeTree;
using garbagetest::MakeWideTree;

struct Bin {
  std::shared_ptr<GarbageBin> bin;
  std::atomic<int> errors{0};
};

std::unique_ptr<Bin> OpenBin(const std::string& dir) {
  auto b = std::make_unique<Bin>();
  auto opened = GarbageBin::Open({.dirs = {dir}, .onError = [p = b.get()](const errord::Error&) { ++p->errors; }});
  EXPECT_TRUE(opened) << opened.error().Message();
  if (opened) b->bin = *opened;
  return b;
}

TEST(GarbageBinTest, MovesATreeAsideAndRemovesItBehind) {
  testsupport::TempDir dir;
  const std::string garbage = dir.Sub("_garbage");
  auto b = OpenBin(garbage);
  ASSERT_TRUE(b->bin);
  if (b->bin->Dirs().empty()) GTEST_SKIP() << "the temporary folder is on a memory file system";
  struct stat st {};
  ASSERT_EQ(stat(garbage.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const std::string tree = dir.Sub("tree");
  garbagetest::MakeTree(tree, 100);
  ASSERT_FALSE(b->bin->Discard(tree));
  // Gone from its place at once, waiting in the bin until the task runs.
  EXPECT_FALSE(garbagetest::Exists(tree));
  EXPECT_EQ(garbagetest::CountIn(garbage), 1u);
  EXPECT_FALSE(b->bin->WaitEmpty(0ms));

  // A missing path and a plain file need no bin.
  EXPECT_FALSE(b->bin->Discard(dir.Sub("missing")));
  EXPECT_FALSE(b->bin->Discard(dir.Sub("missing/below")));
  WriteText(dir.Sub("file"), "x");
  EXPECT_FALSE(b->bin->Discard(dir.Sub("file")));
  EXPECT_FALSE(garbagetest::Exists(dir.Sub("file")));

  b->bin->Start();
  EXPECT_TRUE(b->bin->WaitEmpty(60s));
  // Trees discarded while the task waits are removed as well.
  garbagetest::MakeTree(tree, 10);
  ASSERT_FALSE(b->bin->Discard(tree));
  EXPECT_FALSE(garbagetest::Exists(tree));
  EXPECT_TRUE(b->bin->WaitEmpty(60s));
  b->bin->Stop();
  EXPECT_EQ(b->errors.load(), 0);
}

// A task stopped in the middle of a removal leaves the rest in the bin folder; a bin opened later
// over the same folder (the next start of the daemon) finishes it.
TEST(GarbageBinTest, AStoppedRemovalIsFinishedByTheNextBin) {
  testsupport::TempDir dir;
  const std::string garbage = dir.Sub("_garbage");
  {
    auto b = OpenBin(garbage);
    ASSERT_TRUE(b->bin);
    if (b->bin->Dirs().empty()) GTEST_SKIP() << "the temporary folder is on a memory file system";
    garbagetest::MakeTree(dir.Sub("tree"), 5000);
    ASSERT_FALSE(b->bin->Discard(dir.Sub("tree")));
    b->bin->Start();
    b->bin->Stop();  // at once: whatever it reached, it ends without an error
    EXPECT_EQ(b->errors.load(), 0);
    b->bin->Stop();  // twice is harmless
  }
  // Something an earlier run left there under a name of its own is swept as well.
  garbagetest::MakeTree(garbage + "/left-by-a-crash", 3);
  auto next = OpenBin(garbage);
  ASSERT_TRUE(next->bin);
  EXPECT_GE(garbagetest::CountIn(garbage), 1u);
  next->bin->Start();
  EXPECT_TRUE(next->bin->WaitEmpty(120s));
  EXPECT_EQ(next->errors.load(), 0);
}

// A remover that holds every removal until Open (a stop ends the hold with ErrRemoveStopped, as
// RemoveTree ends), then removes for real; it counts the removals under way.
class RemovalGate {
 public:
  GarbageBin::Remover Remover() {
    return [this](const std::string& path, const RemoveTreeOptions& options) -> errord::Error {
      {
        std::unique_lock lock(mu_);
        most_ = std::max(most_, ++inside_);
        cv_.notify_all();
        const bool opened = cv_.wait(lock, options.stop, [&] { return open_; });
        --inside_;
        if (!opened) return errord::Errorf("remove %s: %w", path, errord::Error(ErrRemoveStopped));
      }
      return RemoveTree(path, options);
    };
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True once `n` removals are held at the same time.
  bool AwaitInside(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return inside_ >= n; });
  }
  size_t Most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
  size_t inside_ = 0;
  size_t most_ = 0;
};

// What a paced bin told its owner.
struct Told {
  std::atomic<size_t> mostBacklog{0};
  std::atomic<uint64_t> background{0};
  std::atomic<uint64_t> pushedBack{0};
  std::atomic<int> errors{0};
};

std::shared_ptr<GarbageBin> OpenPaced(const std::string& dir, GarbageBin::Options options, Told& told) {
  options.dirs = {dir};
  options.onError = [&told](const errord::Error&) { ++told.errors; };
  options.onBacklog = [&told](size_t n) {
    size_t seen = told.mostBacklog.load();
    while (n > seen && !told.mostBacklog.compare_exchange_weak(seen, n)) {
    }
  };
  options.onRemoved = [&told](uint64_t n, bool pushedBack) { (pushedBack ? told.pushedBack : told.background) += n; };
  auto opened = GarbageBin::Open(std::move(options));
  EXPECT_TRUE(opened) << opened.error().Message();
  return opened ? *opened : nullptr;
}

// True once the bin knows of no tree (what it told of their removal told as well).
bool AwaitNoBacklog(GarbageBin& bin) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (bin.Backlog() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Each tree of MakeTree(root, 3): three folders, a file in each, and the top.
constexpr uint64_t kSmallTreeEntries = 7;

// Workers held by a slow remover: a bin of bound 3 with 2 workers. What an earlier run (or the
// time before Start) left counts; once the backlog is at its bound, a Discard removes its tree in
// place and the bin holds no more; once the workers have removed the backlog, trees go in again.
TEST(GarbageBinTest, AtItsBoundTheBinPushesBackOntoTheDiscard) {
  testsupport::TempDir dir;
  const std::string garbage = dir.Sub("_garbage");
  RemovalGate gate;
  Told told;
  auto bin = OpenPaced(garbage, {.workers = 2, .maxEntries = 3, .minFreePercent = 0, .remove = gate.Remover()}, told);
  ASSERT_TRUE(bin);
  if (bin->Dirs().empty()) GTEST_SKIP() << "the temporary folder is on a memory file system";

  // Before Start nothing drains the bin, and nothing pushes back: all four go in.
  for (int i = 0; i < 4; ++i) {
    const std::string tree = dir.Sub("early" + std::to_string(i));
    MakeTree(tree, 3);
    ASSERT_FALSE(bin->Discard(tree));
    EXPECT_FALSE(Exists(tree));
  }
  EXPECT_EQ(CountIn(garbage), 4u);

  bin->Start();
  // Both workers on a tree of their own at once.
  ASSERT_TRUE(gate.AwaitInside(2));
  EXPECT_EQ(bin->Backlog(), 4u);
  for (int i = 0; i < 5; ++i) {
    const std::string tree = dir.Sub("late" + std::to_string(i));
    MakeTree(tree, 3);
    ASSERT_FALSE(bin->Discard(tree)) << i;
    EXPECT_FALSE(Exists(tree)) << i;
  }
  EXPECT_EQ(CountIn(garbage), 4u);
  EXPECT_EQ(told.pushedBack.load(), 5 * kSmallTreeEntries);
  // A caller that comes back later keeps its tree.
  const std::string kept = dir.Sub("kept");
  MakeTree(kept, 3);
  auto err = bin->Discard(kept, {}, GarbageBin::WhenFull::kKeep);
  EXPECT_TRUE(errord::Is(err, ErrGarbageBinFull)) << err.Message();
  EXPECT_TRUE(Exists(kept + "/d2/f"));

  gate.Open();
  ASSERT_TRUE(AwaitNoBacklog(*bin));
  EXPECT_EQ(CountIn(garbage), 0u);
  EXPECT_EQ(told.background.load(), 4 * kSmallTreeEntries);
  EXPECT_EQ(gate.Most(), 2u);
  // Room again: the kept tree goes in.
  ASSERT_FALSE(bin->Discard(kept, {}, GarbageBin::WhenFull::kKeep));
  EXPECT_FALSE(Exists(kept));
  EXPECT_TRUE(AwaitNoBacklog(*bin));
  bin->Stop();
  EXPECT_EQ(told.mostBacklog.load(), 4u);  // what came before Start, never more
  EXPECT_EQ(told.pushedBack.load(), 5 * kSmallTreeEntries);
  EXPECT_EQ(told.errors.load(), 0);
}

// The file system's free figures: with a watermark above what it has free, one tree may wait and
// the next is removed in place, whatever the bound of trees.
TEST(GarbageBinTest, BelowItsFreeWatermarkTheBinTakesOneTreeAtATime) {
  testsupport::TempDir dir;
  const std::string garbage = dir.Sub("_garbage");
  RemovalGate gate;
  Told told;
  auto bin = OpenPaced(garbage, {.workers = 1, .maxEntries = 100, .minFreePercent = 100, .remove = gate.Remover()}, told);
  ASSERT_TRUE(bin);
  if (bin->Dirs().empty()) GTEST_SKIP() << "the temporary folder is on a memory file system";
  bin->Start();
  for (int i = 0; i < 3; ++i) {
    const std::string tree = dir.Sub("t" + std::to_string(i));
    MakeTree(tree, 3);
    ASSERT_FALSE(bin->Discard(tree));
    EXPECT_FALSE(Exists(tree));
  }
  EXPECT_EQ(CountIn(garbage), 1u);
  EXPECT_EQ(told.pushedBack.load(), 2 * kSmallTreeEntries);
  gate.Open();
  EXPECT_TRUE(bin->WaitEmpty(60s));
  bin->Stop();
  EXPECT_EQ(told.errors.load(), 0);
}

// The shutdown: when it stops the push-back, a Discard that is removing its tree in place (here
// from its first removal on, seen through inotify) moves the rest into the bin, and every Discard
// after it goes in whatever the backlog; its Stop ends workers held in a removal at once; the next
// bin over the folder removes what is left.
TEST(GarbageBinTest, TheShutdownTakesEveryTreeInAndStopsWithABacklog) {
  constexpr int kWide = 5000;
  testsupport::TempDir dir;
  const std::string garbage = dir.Sub("_garbage");
  uint64_t removedInPlace = 0;
  {
    RemovalGate gate;
    Told told;
    auto bin = OpenPaced(garbage, {.workers = 2, .maxEntries = 2, .minFreePercent = 0, .remove = gate.Remover()}, told);
    ASSERT_TRUE(bin);
    if (bin->Dirs().empty()) GTEST_SKIP() << "the temporary folder is on a memory file system";
    bin->Start();
    for (int i = 0; i < 2; ++i) {
      MakeTree(dir.Sub("t" + std::to_string(i)), 3);
      ASSERT_FALSE(bin->Discard(dir.Sub("t" + std::to_string(i))));
    }
    ASSERT_TRUE(gate.AwaitInside(2));

    const std::string wide = dir.Sub("wide");
    ASSERT_EQ(MakeWideTree(wide, kWide), 0);
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, wide.c_str(), IN_DELETE), 0);
    std::jthread shutdown([&] {
      alignas(inotify_event) char buf[4096];
      if (read(watch, buf, sizeof(buf)) > 0) bin->StopPushingBack();
    });
    auto err = bin->Discard(wide);
    shutdown.join();
    close(watch);
    ASSERT_FALSE(err) << err.Message().substr(0, 300);
    EXPECT_FALSE(Exists(wide));
    removedInPlace = told.pushedBack.load();
    EXPECT_GT(removedInPlace, 0u);
    EXPECT_LT(removedInPlace, uint64_t{kWide});
    EXPECT_EQ(CountIn(garbage), 3u);  // the rest of the wide tree went in

    for (int i = 2; i < 6; ++i) {
      MakeTree(dir.Sub("t" + std::to_string(i)), 3);
      ASSERT_FALSE(bin->Discard(dir.Sub("t" + std::to_string(i))));
    }
    EXPECT_EQ(CountIn(garbage), 7u);
    EXPECT_EQ(told.pushedBack.load(), removedInPlace);
    bin->Stop();  // never opened: the held removals end with the stop
    EXPECT_EQ(CountIn(garbage), 7u);
    EXPECT_EQ(bin->Backlog(), 7u);
    EXPECT_EQ(told.errors.load(), 0);
  }
  Told told;
  auto next = OpenPaced(garbage, {}, told);
  ASSERT_TRUE(next);
  next->Start();
  EXPECT_TRUE(next->WaitEmpty(120s));  // the backlog is known once the workers have listed the folder
  EXPECT_TRUE(AwaitNoBacklog(*next));
  next->Stop();
  // Every entry removed once: in place before the shutdown, or by the next bin.
  EXPECT_EQ(told.background.load() + removedInPlace, 6 * kSmallTreeEntries + kWide + 1);
}

// A tree whose removal fails stays in the backlog and is tried again after the interval.
TEST(GarbageBinTest, AFailedTreeIsTriedAgain) {
  testsupport::TempDir dir;
  const std::string garbage = dir.Sub("_garbage");
  std::atomic<int> tries{0};
  Told told;
  auto bin = OpenPaced(garbage,
                       {.retryInterval = 50ms,
                        .workers = 2,
                        .remove = [&](const std::string& path, const RemoveTreeOptions& options) -> errord::Error {
                          if (tries++ == 0) return errord::Errorf("remove %s: %w", path, errord::Error::FromErrno(EBUSY));
                          return RemoveTree(path, options);
                        }},
                       told);
  ASSERT_TRUE(bin);
  if (bin->Dirs().empty()) GTEST_SKIP() << "the temporary folder is on a memory file system";
  MakeTree(dir.Sub("tree"), 3);
  ASSERT_FALSE(bin->Discard(dir.Sub("tree")));
  bin->Start();
  EXPECT_TRUE(bin->WaitEmpty(60s));
  bin->Stop();
  EXPECT_EQ(tries.load(), 2);
  EXPECT_EQ(told.errors.load(), 1);
  EXPECT_EQ(bin->Backlog(), 0u);
}

}  // namespace
}  // namespace corvalod::util
