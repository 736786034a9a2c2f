/*
 * Tests the logger's line format, level handling and capture, then the rotating file's backups and
 * their names. The logger tests share process-wide state, so the one that changes the level sets
 * it to info before it ends. The rotation test runs against a real directory and waits for the
 * background thread before looking at the results.
 */
#include "internal/logging/logging.h"

#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "internal/logging/rotating_file.h"
#include "test/support/temp_dir.h"

namespace corvalod::logging {
namespace {

namespace fs = std::filesystem;

TEST(Logging, LineFormatQuotesAndSortsFields) {
  // The fields go in with error first and come out with TRACEID first, because the sort is by
  // byte. Only the time and msg hold spaces, so only they are quoted.
  EXPECT_EQ(FormatLine("2025-03-05 14:07:09.042", Level::kWarning, "failed to remove socket /x",
                       {{"error", "boom"}, {"TRACEID", "ab12"}, {"socket", "/run/a.sock"}}),
            "time=\"2025-03-05 14:07:09.042\" level=warning msg=\"failed to remove socket /x\" "
            "TRACEID=ab12 error=boom socket=/run/a.sock");
  struct Case {
    std::string in, want;
  };
  // Covers the plain set, a space, escapes, the empty value that stays bare, and "=", which must
  // be quoted or the pair would be ambiguous.
  Case cases[] = {{"plain-text_1.2/x@y^z+", "plain-text_1.2/x@y^z+"},
                  {"a b", "\"a b\""},
                  {"say \"hi\"\n", R"("say \"hi\"\n")"},
                  {"", ""},
                  {"k=v", "\"k=v\""}};
  for (const auto& c : cases) EXPECT_EQ(QuoteValue(c.in), c.want);
}

TEST(Logging, LevelsParseInAnyCase) {
  struct Case {
    std::string in;
    Level want;
  };
  // Both "warn" and "WARNING" must give kWarning, though LevelName prints only "warning".
  Case cases[] = {{"TRACE", Level::kTrace}, {"Debug", Level::kDebug}, {"info", Level::kInfo},
                  {"warn", Level::kWarning}, {"WARNING", Level::kWarning},
                  {"error", Level::kError},  {"fatal", Level::kFatal}, {"panic", Level::kPanic}};
  for (const auto& c : cases) {
    auto got = ParseLevel(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_FALSE(ParseLevel("verbose").has_value());
  EXPECT_EQ(LevelName(Level::kWarning), "warning");
}

TEST(Logging, EntriesAndPlainSpdlogShareTheFormat) {
  // Must exist before the first entry, since it holds only lines written after its sink was added.
  Capture cap;
  SetLevel(Level::kDebug);
  WithField("socket", "/run/x.sock").Debugf("serving api on socket");
  WithError(errord::Error::New("bad thing")).Warnf("failed to remove socket %s", "/x");
  // Dropped because trace is below the debug level set above.
  Tracef("not shown %d", 1);
  spdlog::info("plain line");
  SetLevel(Level::kInfo);
  Debugf("hidden");
  auto lines = cap.Lines();
  // Of five calls, Tracef and the last Debugf are filtered out, which leaves two entries and the
  // plain spdlog line.
  ASSERT_EQ(lines.size(), 3u);
  // The clock is real, so only the shape of the time is checked.
  std::regex time_re(R"(^time="\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}" )");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, time_re)) << l;
  EXPECT_NE(lines[0].find("level=debug msg=\"serving api on socket\" socket=/run/x.sock"),
            std::string::npos);
  EXPECT_NE(lines[1].find("level=warning msg=\"failed to remove socket /x\" error=\"bad thing\""),
            std::string::npos);
  EXPECT_NE(lines[2].find("level=info msg=\"plain line\""), std::string::npos);
}

std::string Gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, n);
  gzclose(gz);
  return out;
}

TEST(RotatingFile, RotatesCompressesAndKeepsBackups) {
  testsupport::TempDir dir;
  std::string path = dir.Sub("logs/corvalod.log");
  RotatingFile::Options opts;
  // One 61-byte line fits, but a second would make 122 bytes, so each write after the first
  // rotates and each file holds a single line.
  opts.max_bytes = 100;
  opts.max_backups = 2;
  auto file = RotatingFile::Open(path, opts);
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string line(60, 'a');
  line += '\n';
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE((*file)->Write(line).ok());
    (*file)->WaitIdle();
    // Distinct backup names need distinct milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  (*file)->WaitIdle();
  std::vector<std::string> gz;
  for (const auto& de : fs::directory_iterator(dir.Sub("logs"))) {
    std::string name = de.path().filename().string();
    // Skips the live log, which isn't compressed.
    if (name.ends_with(".gz")) gz.push_back(de.path().string());
  }
  // Four writes of 61 bytes into 100-byte files: three rotations, two backups kept.
  ASSERT_EQ(gz.size(), 2u);
  std::regex name_re(R"(corvalod-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz$)");
  for (const auto& g : gz) {
    EXPECT_TRUE(std::regex_search(g, name_re)) << g;
    EXPECT_EQ(Gunzip(g), line);
  }
}

TEST(RotatingFile, BackupNameInUTC) {
  // The expected text is in UTC, so the result doesn't depend on the machine's time zone, and 42
  // ms must be padded to 042.
  auto t = std::chrono::system_clock::from_time_t(1741183629) + std::chrono::milliseconds(42);
  EXPECT_EQ(BackupName("/var/log/corvalod.log", t), "/var/log/corvalod-2025-03-05T14-07-09.042.log");
}

}  // namespace
}  // namespace corvalod::logging
