/*
 * Checks the log rescue from its smallest step to the whole path. The classification tests call
 * classifyLogLine on single strings, the fixture runs processDaemonLog directly on a file it has
 * written, and the last test goes through rescueDaemonLog and a real task thread. Results are read
 * from captured program log lines, and the tests also check that the staged file is gone
 * afterwards.
 */
#include "pkg/imagemanager/brisvelfs/log_rescue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::imagemanager::brisvelfs {
namespace {

using testsupport::WriteText;
using ::testing::HasSubstr;

// Covers the timestamp, the exact level word and the cut between message and key. A line without a
// level must also leave message and key empty.
TEST(ClassifyLogLine, Table) {
  struct Case {
    const char* line;
    rescuedLevel level;
    const char* message;
    const char* key;
  } cases[] = {
      {"2026-01-02T03:04:05.123Z WARN slow fetch chunk=12 ms=300", rescuedLevel::kWarn,
       "WARN slow fetch chunk=12 ms=300", "WARN slow fetch"},
      {"WARN slow fetch chunk=7", rescuedLevel::kWarn, "WARN slow fetch chunk=7", "WARN slow fetch"},
      {"2026-01-02T03:04:05.1Z \t ERROR  broken pipe  ", rescuedLevel::kError, "ERROR  broken pipe",
       "ERROR  broken pipe"},
      {"ERROR a=b", rescuedLevel::kError, "ERROR a=b", "ERROR"},
      // Only pairs at the very end go: "x" breaks the run.
      {"WARN k=v x z=1", rescuedLevel::kWarn, "WARN k=v x z=1", "WARN k=v x"},
      {"WARN path=/a=b", rescuedLevel::kWarn, "WARN path=/a=b", "WARN"},
      {"WARN =v", rescuedLevel::kWarn, "WARN =v", "WARN =v"},
      // A timestamp without fractional seconds or without "Z" stays, so the line has no level.
      {"2026-01-02T03:04:05Z WARN x", rescuedLevel::kNone, "", ""},
      {"2026-01-02T03:04:05.5 WARN x", rescuedLevel::kNone, "", ""},
      {"WARNING x", rescuedLevel::kNone, "", ""},
      {"warn x", rescuedLevel::kNone, "", ""},
      {"INFO x", rescuedLevel::kNone, "", ""},
      {"WARN", rescuedLevel::kNone, "", ""},
      {"", rescuedLevel::kNone, "", ""},
  };
  for (const auto& c : cases) {
    classifiedLine got = classifyLogLine(c.line);
    EXPECT_EQ(got.level, c.level) << c.line;
    EXPECT_EQ(got.message, c.message) << c.line;
    EXPECT_EQ(got.key, c.key) << c.line;
  }
}

// Measures no time; it passes by finishing with the right keys. The first line has one huge token
// before the pair, the second a run of 100000 pairs that must be walked back to the level word.
TEST(ClassifyLogLine, MegabyteLineIsLinear) {
  std::string line = "WARN " + std::string(1 << 20, 'a') + " k=v";
  // The four characters cut off are the blank and "k=v".
  EXPECT_EQ(classifyLogLine(line).key.size(), line.size() - 4);
  std::string pairs = "WARN";
  for (int i = 0; i < 100000; i++) pairs += " k=v";
  EXPECT_EQ(classifyLogLine(pairs).key, "WARN");
}

class ProcessDaemonLogTest : public ::testing::Test {
 protected:
  // Runs the reading on the test's own thread, so the captured lines are complete when it returns.
  // The check that the file is gone applies to each test that uses it, the one with a reading
  // error included.
  std::vector<std::string> run(const std::string& content) {
    const std::string path = dir_.Sub("staged.log");
    WriteText(path, content);
    logging::Capture cap;
    processDaemonLog(path, logging::WithField("daemon_id", "abc"));
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the staged file stays";
    return cap.Lines();
  }
  testsupport::TempDir dir_;
};

// The three warnings differ in timestamp, line ending and chunk number, yet share the key "WARN
// retry". The error has no newline after it, so it is taken only at the end of the file.
TEST_F(ProcessDaemonLogTest, CountsEachKindOnce) {
  auto lines = run(
      "2026-01-02T03:04:05.1Z WARN retry chunk=1\r\n"
      "INFO mounted\n"
      "WARN retry chunk=2\n"
      "2026-01-02T03:04:06.2Z WARN retry chunk=3\n"
      "ERROR backend gone");
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  std::string warn, error, summary;
  // Picks lines by level rather than position, since the output follows key order: the error comes
  // out before the warning that preceded it in the input.
  for (const auto& l : lines) {
    if (l.find("level=warning") != std::string::npos) warn = l;
    if (l.find("level=error") != std::string::npos) error = l;
    if (l.find("level=info") != std::string::npos) summary = l;
  }
  EXPECT_THAT(warn, HasSubstr("msg=\"WARN retry chunk=1\""));
  EXPECT_THAT(warn, HasSubstr("occurrences=3"));
  EXPECT_THAT(warn, HasSubstr("source=brisvel_fs"));
  EXPECT_THAT(warn, HasSubstr("daemon_id=abc"));
  EXPECT_THAT(error, HasSubstr("msg=\"ERROR backend gone\""));
  // The count is written only when it is above one.
  EXPECT_THAT(error, ::testing::Not(HasSubstr("occurrences")));
  EXPECT_THAT(summary, HasSubstr("daemon log extraction: 1 unique WARN, 1 unique ERROR (from 3 total WARN, 1 total ERROR)"));
}

// "WARNING c" has no blank after "WARN", so it does not count. With no entries there is no summary
// line either.
TEST_F(ProcessDaemonLogTest, NothingForInformationalLogs) {
  EXPECT_TRUE(run("INFO a\nDEBUG b\nWARNING c\n").empty());
}

// The x line is 1048586 bytes, 10 over the limit. "WARN first" was counted before it and is still
// reported, while "WARN after" is never classified, so the total is 1.
TEST_F(ProcessDaemonLogTest, OverlongLineEndsReadingButKeepsWhatCameBefore) {
  auto lines = run("WARN first\n" + std::string((1 << 20) + 10, 'x') + "\nWARN after\n");
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  // The reading error is logged before the entries, hence its place at the front.
  EXPECT_THAT(lines[0], HasSubstr("error reading staged daemon log"));
  EXPECT_THAT(lines[1], HasSubstr("msg=\"WARN first\""));
  EXPECT_THAT(lines[2], HasSubstr("1 unique WARN, 0 unique ERROR (from 1 total WARN, 0 total ERROR)"));
}

TEST(RescueDaemonLog, MovesTheLogAndSkipsAMissingOne) {
  testsupport::TempDir dir;
  // The rescue does not create this directory; without it the second rename would fail too.
  ASSERT_EQ(::mkdir(dir.Sub(kLogStagingDir).c_str(), 0755), 0);
  rescueTasks tasks;
  const logging::Level level = logging::GetLevel();
  // The failed move is reported at Debug level, so the capture needs that level to see it.
  logging::SetLevel(logging::Level::kDebug);
  logging::Capture cap;
  const std::string log = dir.Sub("daemon.log");
  rescueDaemonLog(dir.path(), "id1", log, logging::Entry(), tasks);  // no log yet
  WriteText(log, "ERROR boom\n");
  rescueDaemonLog(dir.path(), "id1", log, logging::Entry(), tasks);
  rescueDaemonLog(dir.path(), "id1", "", logging::Entry(), tasks);
  // The entries are written by the task's thread, so the lines and the deleted file can be checked
  // only after this.
  tasks.Wait();
  // Restored before the checks, so a failed ASSERT cannot leave Debug on for later tests.
  logging::SetLevel(level);
  EXPECT_NE(::access(log.c_str(), F_OK), 0);
  EXPECT_NE(::access(dir.Sub("daemon_log_staging/id1.log").c_str(), F_OK), 0);
  auto lines = cap.Lines();
  // One line for the failed move, then the error and its summary; the empty path adds none.
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], HasSubstr("skipping daemon log extraction: rename failed"));
  EXPECT_THAT(lines[1], HasSubstr("msg=\"ERROR boom\""));
}

}  // namespace
}  // namespace corvalod::imagemanager::brisvelfs
