/*
 * Tests the daemon passes on a hand-set record type, and the chunk-database code on plain strings
 * and a shell script that plays the external program. GCPassTest builds a gcTable over its own
 * map, with callbacks that note removals, replay usage values and return a fixed time, so the
 * passes run without real daemons or disks. ChunkCycleTest keeps the script and its data in a
 * temporary directory and reads back a file of calls to see which commands ran and in what order.
 * Tests that check messages create a logging::Capture before the call they watch.
 */
#include "pkg/imagemanager/brisvelfs/gc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <regex>

#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::imagemanager::brisvelfs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// What the passes read of a record, set by hand.
struct fakeDaemon {
  bool alive = false;
  bool mounting = false;
  bool failed = false;
  // Compared with kNow. The default of zero lies far in the past, so a record without an expiry
  // counts as expired.
  int64_t expiry = 0;
  // Tells a record the pass skipped from one whose unmount was tried.
  int unmounts = 0;
  // A mount request that arrives while garbage collection unmounts clears the flag.
  bool mountDuringUnmount = false;
};
// The pass templates call these functions unqualified, and they are found through the argument's
// type. They must stay in the same namespace as fakeDaemon, or the templates will not compile.
bool gcAlive(const fakeDaemon& d) { return d.alive; }
bool gcMounting(const fakeDaemon& d) { return d.mounting; }
bool gcMountFailed(const fakeDaemon& d) { return d.failed; }
int64_t gcExpiredAt(const fakeDaemon& d) { return d.expiry; }
// With the flag cleared, the process stays alive and the result is false. gcDaemons ignores the
// result and reads the flag again under the table's lock, which is how it notices the new mount.
bool gcUnmountForGC(fakeDaemon& d) {
  d.unmounts++;
  if (d.mountDuringUnmount) d.failed = false;
  if (!d.failed) return false;
  d.alive = false;
  return true;
}
logging::Entry gcLogFields(const fakeDaemon&) { return logging::Entry(); }

// A fixed time lets the tests sit exactly on the border: kNow has expired, kNow + 1 has not.
constexpr int64_t kNow = 1'000'000;

class GCPassTest : public ::testing::Test {
 protected:
  // The test keeps its own reference: a pass that removes the record drops the table's.
  fakeDaemon& add(const std::string& id, fakeDaemon d) {
    daemons_[id] = std::make_shared<fakeDaemon>(d);
    kept_.push_back(daemons_[id]);
    return *daemons_[id];
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& [id, d] : daemons_) out.push_back(id);
    return out;
  }
  // Each measurement takes the next value; the last one repeats.
  void usages(std::deque<double> values) { usage_ = std::move(values); }

  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<fakeDaemon>> daemons_;
  std::vector<std::shared_ptr<fakeDaemon>> kept_;
  std::vector<std::string> removed_;
  // Below kDiskPressureHigh, so the disk-pressure pass does nothing unless a test sets higher
  // values.
  std::deque<double> usage_{10};
  // The table holds references to mu_ and daemons_, so it is declared after them.
  gcTable<fakeDaemon> table_{mu_, daemons_,
                             [this](fakeDaemon& d) {
                               // The callback gets the record without its id and looks it up by
                               // address. This works only because the passes call `remove` before
                               // they erase the entry.
                               for (const auto& [id, p] : daemons_) {
                                 if (p.get() == &d) removed_.push_back(id);
                               }
                             },
                             [this]() -> errord::Result<double> {
                               double v = usage_.front();
                               // The last value is never popped, since front() on an empty deque
                               // is undefined. With {91, -1} the first call gives 91, and each
                               // later one fails.
                               if (usage_.size() > 1) usage_.pop_front();
                               // A negative value stands for a failed measurement.
                               if (v < 0) return errord::Errorf("statfs failed");
                               return v;
                             },
                             [] { return kNow; }};
};

TEST_F(GCPassTest, ExpiryPassTakesFourPerCycle) {
  // dead0 expires exactly at kNow and is still due, because the pass spares only expiries later
  // than now.
  for (int i = 0; i < 6; i++) add("dead" + std::to_string(i), {.expiry = kNow - i});
  add("alive", {.alive = true, .expiry = kNow - 10});
  add("future", {.expiry = kNow + 1});
  add("starting", {.mounting = true, .expiry = kNow - 10});
  gcDaemons(table_);
  // Six of the nine records are due. The first cycle takes four and leaves five; the second takes
  // the other two and leaves the three that must stay.
  EXPECT_EQ(removed_.size(), 4u);
  EXPECT_EQ(daemons_.size(), 5u);
  gcDaemons(table_);
  EXPECT_EQ(removed_.size(), 6u);
  EXPECT_THAT(ids(), UnorderedElementsAre("alive", "future", "starting"));
}

TEST_F(GCPassTest, FailedMountsGoUnlessAMountClearedTheFlag) {
  // The expiries in the future keep the expiry step at the end of gcDaemons from removing these
  // records, so a removal can only come from the failed mount.
  fakeDaemon& running = add("running", {.alive = true, .failed = true, .expiry = kNow + 100});
  add("dead", {.failed = true, .expiry = kNow + 100});
  fakeDaemon& rescued = add("rescued", {.alive = true, .failed = true, .expiry = kNow + 100, .mountDuringUnmount = true});
  // A start that still runs is left alone even with its flag set.
  fakeDaemon& starting = add("starting", {.mounting = true, .failed = true, .expiry = kNow - 1});
  gcDaemons(table_);
  EXPECT_THAT(removed_, UnorderedElementsAre("running", "dead"));
  // "running" is unmounted first and then removed, as its flag is still set. "dead" has no
  // process, so it is removed without an unmount.
  EXPECT_EQ(running.unmounts, 1);
  EXPECT_EQ(rescued.unmounts, 1);
  EXPECT_EQ(starting.unmounts, 0);
  EXPECT_THAT(ids(), UnorderedElementsAre("rescued", "starting"));
}

TEST_F(GCPassTest, DiskPressureRemovesEarliestExpiryFirstUntilBelowLow) {
  add("c", {.expiry = kNow + 30});
  add("a", {.expiry = kNow + 10});
  add("b", {.expiry = kNow + 20});
  add("d", {.expiry = kNow + 40});
  // These two have expiry zero and would sort first if the pass did not filter them out.
  add("alive", {.alive = true});
  add("starting", {.mounting = true});
  usages({95, 85, 84.99});
  logging::Capture cap;
  gcDaemonsByDiskPressure(table_);
  // 85 after the first removal goes on; 84.99 stops.
  EXPECT_THAT(removed_, ElementsAre("a", "b"));
  EXPECT_THAT(cap.Lines().back(), HasSubstr("disk pressure GC completed, cleaned 2 inactive daemons"));
}

TEST_F(GCPassTest, DiskPressureThresholdsAndFailures) {
  add("a", {.expiry = kNow + 10});
  add("b", {.expiry = kNow + 20});
  // Exactly 90 does not start the pass, which needs more than kDiskPressureHigh.
  usages({90});
  gcDaemonsByDiskPressure(table_);
  EXPECT_TRUE(removed_.empty()) << "90 % is not above the threshold";

  usages({-1});
  gcDaemonsByDiskPressure(table_);
  EXPECT_TRUE(removed_.empty());

  // A failed re-measurement ends the pass; the daemon removed before it still counts.
  usages({91, -1});
  logging::Capture cap;
  gcDaemonsByDiskPressure(table_);
  EXPECT_THAT(removed_, ElementsAre("a"));
  auto lines = cap.Lines();
  // Stops the test here if there are too few lines, because the index below would run out of
  // range.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[lines.size() - 2], HasSubstr("failed to re-check disk usage: statfs failed"));
  EXPECT_THAT(lines.back(), HasSubstr("cleaned 1 inactive daemons"));
}

TEST_F(GCPassTest, DiskPressureWithoutDeadDaemons) {
  add("alive", {.alive = true});
  // Usage is high enough to start the pass, so it is the empty list of candidates that ends it.
  usages({99});
  logging::Capture cap;
  gcDaemonsByDiskPressure(table_);
  EXPECT_TRUE(removed_.empty());
  EXPECT_THAT(cap.Lines().back(), HasSubstr("no inactive daemons available for cleanup"));
}

TEST_F(GCPassTest, NothingWhileRecoveryIsPending) {
  // Failed, not alive and long expired: at 99 % usage either pass would remove this record, so
  // only the pending recovery protects it.
  add("dead", {.failed = true});
  usages({99});
  logging::Capture cap;
  gcCycle(table_, [] { return true; });
  EXPECT_TRUE(removed_.empty());
  // The total is logged before the early return, and a single line shows that neither pass went on
  // to log anything.
  ASSERT_EQ(cap.Lines().size(), 1u);
  EXPECT_THAT(cap.Lines()[0], HasSubstr("try gc daemons, total daemons number: 1"));
  gcCycle(table_, [] { return false; });
  // One entry only: the disk-pressure pass erases the record, and gcDaemons then finds an empty
  // table.
  EXPECT_THAT(removed_, ElementsAre("dead"));
}

// ---- the chunk database -----------------------------------------------------------------------

TEST(ChunkDB, FormatBytes) {
  // The values sit on the unit borders, such as 1023 and 1024. The last is 1024 times 3 TB and
  // stays in TB, as there is no larger unit.
  struct Case {
    int64_t n;
    const char* text;
  } cases[] = {{-5, "-5 B"},          {0, "0 B"},
               {1023, "1023 B"},       {1024, "1.00 KB"},
               {1536, "1.50 KB"},      {1048576, "1.00 MB"},
               {int64_t{1} << 30, "1.00 GB"}, {int64_t{1} << 40, "1.00 TB"},
               {int64_t{3} << 50, "3072.00 TB"}};
  for (const auto& c : cases) EXPECT_EQ(formatBytes(c.n), c.text) << c.n;
}

TEST(ChunkDB, StripANSIAndUsage) {
  // ESC "[K" goes although it has no digits. The last ESC "[" is followed by a blank, not a
  // letter, so it stays in the text.
  EXPECT_EQ(stripANSI("\x1b[31merror\x1b[0m: \x1b[1;32mok\x1b[K done \x1b[ x"), "error: ok done \x1b[ x");
  struct Case {
    const char* text;
    bool ok;
    double v;
  } cases[] = {{"80", true, 80}, {"80.5", true, 80.5}, {"  12.25%", true, 12.25}, {"", false, 0}, {"abc", false, 0}};
  for (const auto& c : cases) {
    auto v = parseUsagePercent(c.text);
    ASSERT_EQ(bool(v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(*v, c.v);
    }
  }
}

TEST(ChunkDB, ParseAndFormatStats) {
  auto s = parseChunkDBStats(
      R"({"chunks":{"total_count":7},"readers":{"current":1,"max":8,"stale_cleared":2},)"
      R"("storage":{"usage_percent":"42.5","used_size_bytes":1536,"free_size_bytes":0,"total_size_bytes":2048,"x":1},)"
      R"("access_time":{"oldest_epoch_secs":0,"newest_epoch_secs":0},"extra":true})");
  ASSERT_TRUE(s) << s.error().Message();
  const std::string text = formatChunkDBStats(*s);
  EXPECT_THAT(text, HasSubstr("chunks=7, readers=1/8(stale_cleared=2), usage=42.5%, used=1.50 KB, free=0 B, total=2.00 KB"));
  // Only the shape is checked, because the time is local: epoch 0 falls in 1969 or 1970 depending
  // on the zone.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(access_time=\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ~ \d{4}-)"))) << text;
  EXPECT_TRUE(parseChunkDBStats("{}"));
  EXPECT_FALSE(parseChunkDBStats(R"({"storage":{"usage_percent":80.5}})"));
  EXPECT_FALSE(parseChunkDBStats("not json"));
}

// A program in place of brisvel_fs for the chunk commands: it answers stats-chunk with the file
// "stats" and notes every call in "calls".
class ChunkCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.Sub("brisvel_fs");
    // Each call appends its arguments as one line to "calls". stats-chunk writes a coloured note
    // to standard error and the "stats" file to standard output; gc-chunk exits with 3 when
    // "gcfail" exists. The doubled backslashes leave \033 for the shell's printf to turn into ESC.
    testsupport::WriteText(bin_, "#!/bin/sh\n"
                                 "echo \"$*\" >> " + dir_.Sub("calls") + "\n"
                                 "case \"$1\" in\n"
                                 "stats-chunk) printf '\\033[33mnote\\033[0m' >&2; cat " + dir_.Sub("stats") + ";;\n"
                                 "gc-chunk) echo collected; [ -e " + dir_.Sub("gcfail") + " ] && exit 3; exit 0;;\n"
                                 "esac\n");
    // The script is started by its path, so it needs the execute bit.
    ASSERT_EQ(::chmod(bin_.c_str(), 0755), 0);
  }
  // The usage is written as a JSON string, since parseChunkDBStats refuses a bare number there.
  void stats(const std::string& usage) {
    testsupport::WriteText(dir_.Sub("stats"), R"({"storage":{"usage_percent":")" + usage + R"("}})");
  }
  std::string calls() { return testsupport::ReadText(dir_.Sub("calls")); }

  testsupport::TempDir dir_;
  std::string bin_;
};

TEST_F(ChunkCycleTest, CollectsAboveEightyPercent) {
  stats("80");
  chunkDBCleanupCycle(util::Background(), bin_, "/db");
  EXPECT_EQ(calls(), "stats-chunk --chunk-db-dir /db\n");
  stats("80.5");
  logging::Capture cap;
  chunkDBCleanupCycle(util::Background(), bin_, "/db");
  // "calls" keeps growing within a test: the first line comes from the cycle at 80, the other
  // three are the look, the collection and the second look at 80.5.
  EXPECT_EQ(calls(), "stats-chunk --chunk-db-dir /db\nstats-chunk --chunk-db-dir /db\ngc-chunk --chunk-db-dir /db\n"
                     "stats-chunk --chunk-db-dir /db\n");
  std::string all;
  for (const auto& l : cap.Lines()) all += l + "\n";
  EXPECT_THAT(all, HasSubstr("ChunkDB usage (80.50%) exceeds 80%, triggering cleanup"));
  EXPECT_THAT(all, HasSubstr("gc-chunk completed successfully, output: collected"));
  EXPECT_THAT(all, HasSubstr("ChunkDB stats after cleanup: "));
}

TEST_F(ChunkCycleTest, Failures) {
  stats("");
  logging::Capture cap;
  chunkDBCleanupCycle(util::Background(), bin_, "/db");
  EXPECT_THAT(cap.Lines().back(), HasSubstr("failed to parse usage percent ''"));

  testsupport::WriteText(dir_.Sub("stats"), "garbage");
  auto s = checkChunkDBStats(util::Background(), bin_, "/db");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), HasSubstr("failed to parse stats-chunk output: "));
  // The script coloured this note, so plain "note" shows that the escape sequences were stripped.
  EXPECT_THAT(s.error().Message(), HasSubstr(", stdout: garbage, stderr: note"));

  // Only the file's existence matters to the script, not its content.
  testsupport::WriteText(dir_.Sub("gcfail"), "");
  auto err = gcChunkDB(util::Background(), bin_, "/db");
  // The newline from echo stays, because stripANSI removes nothing but escape sequences.
  EXPECT_EQ(err.Message(), "failed to run gc-chunk: exit status 3, output: collected\n");

  // No program exists at this path, so the run itself fails and nothing is parsed.
  auto missing = checkChunkDBStats(util::Background(), dir_.Sub("nothing"), "/db");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("failed to run stats-chunk: "));
}

}  // namespace
}  // namespace corvalod::imagemanager::brisvelfs
