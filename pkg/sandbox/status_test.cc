/*
 * Pins down the sandbox status from three sides: its exact JSON text and what the decoder accepts,
 * the storage that keeps memory and file in step, and the pure rules that turn timestamps and
 * runtime reports into a state. Tests that touch the disk use a temporary directory of their own,
 * so no status passes from one test to another. Inside the longer storage test the order of
 * updates matters, because each step builds on the file and version counter left by the one
 * before. A last test covers the RFC 3339 time formatter.
 */
#include "pkg/sandbox/status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/util/rfc3339.h"
#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::sandbox {
namespace {

using ::testing::HasSubstr;

using testsupport::ReadText;
using testsupport::WriteText;

TEST(StatusFileTest, EncodesCompactDocumentInFieldOrder) {
  Status s;
  s.Pid = -1;
  s.StartedAt = "2026-12-15T08:00:00.123456789Z";
  s.FinishedAt = "2026-12-15T08:00:01.5Z";
  s.ExitCode = 137;
  s.OOMKilled = true;
  s.Unknown = true;  // never stored
  // The text is compared byte for byte, so key order, the lower-case oom_killed key and the lack
  // of spaces are all part of the format.
  auto text = EncodeStatus(s);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"Version":"v1","Pid":-1,"StartedAt":"2026-12-15T08:00:00.123456789Z",)"
            R"("FinishedAt":"2026-12-15T08:00:01.5Z","ExitCode":137,"oom_killed":true,"Resources":null})");

  // A false OOM flag drops its key, while a zero Pid and an empty FinishedAt are still written.
  // The memory limit is 2^32, beyond 32 bits, and must come out as a bare number, where protobuf's
  // own JSON mapping would quote a 64-bit value.
  Status plain;
  plain.StartedAt = "2026-12-15T08:00:00Z";
  plain.Resources.emplace();
  plain.Resources->set_cpu_shares(512);
  plain.Resources->set_memory_limit_in_bytes(4294967296);
  text = EncodeStatus(plain);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"Version":"v1","Pid":0,"StartedAt":"2026-12-15T08:00:00Z","FinishedAt":"","ExitCode":0,)"
            R"("Resources":{"cpu_shares":512,"memory_limit_in_bytes":4294967296}})");

  auto back = DecodeStatus(*text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_TRUE(back->status.Equal(plain));
}

// An explicit null for Resources must leave the optional empty rather than produce an empty
// message, since the two encode differently.
TEST(StatusFileTest, DecodeMatchesKeysWithoutCaseAndIgnoresUnknownKeys) {
  auto s = DecodeStatus(
      R"({"version":"v1","PID":42,"startedat":"1","FINISHEDAT":"2","exitcode":-3,"OOM_Killed":true,"Extra":[1,2],"Resources":null})");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->status.Pid, 42);
  EXPECT_EQ(s->status.StartedAt, "1");
  EXPECT_EQ(s->status.FinishedAt, "2");
  EXPECT_EQ(s->status.ExitCode, -3);
  EXPECT_TRUE(s->status.OOMKilled);
  EXPECT_FALSE(s->status.Resources.has_value());
}

TEST(StatusFileTest, DecodeRefusesBadDocuments) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  // Each want is a fragment of the expected message, mostly the key at fault. The exit code
  // 4294967296 is 2^32: cut down to 32 bits it would become 0 and read as a clean exit, so it has
  // to be refused instead.
  const Case cases[] = {
      {"not json", "{oops", "parse"},
      {"not an object", "[1]", "cannot unmarshal array"},
      {"other version", R"({"Version":"v2"})", "unsupported version"},
      {"no version", R"({"Pid":1})", "unsupported version"},
      {"pid as text", R"({"Version":"v1","Pid":"1"})", "Pid"},
      {"fractional exit code", R"({"Version":"v1","ExitCode":1.5})", "ExitCode"},
      {"exit code beyond 32 bits", R"({"Version":"v1","ExitCode":4294967296})", "ExitCode"},
      {"oom flag as number", R"({"Version":"v1","oom_killed":1})", "oom_killed"},
      {"resources as list", R"({"Version":"v1","Resources":[]})", "Resources"},
      {"resource of wrong type", R"({"Version":"v1","Resources":{"cpu_shares":"x"}})", "cpu_shares"},
  };
  for (const auto& c : cases) {
    auto s = DecodeStatus(c.text);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_THAT(s.error().Message(), HasSubstr(c.want)) << c.name;
  }
}

TEST(StatusFileTest, LoadStatusOfMissingFileStartsNowAndWritesNothing) {
  testsupport::TempDir dir;
  auto before = std::chrono::system_clock::now();
  auto storage = LoadStatus(dir.path());
  ASSERT_TRUE(storage.has_value()) << storage.error().Message();
  Status s = (*storage)->Get();
  EXPECT_EQ(s.Pid, 0);
  EXPECT_EQ(s.ExitCode, 0);
  EXPECT_EQ(s.FinishedAt, "");
  // A fresh status counts as running even with Pid 0, because the state follows from the
  // timestamps and the Unknown flag.
  EXPECT_EQ(s.State(), v1::SANDBOX_STATE_RUNNING);
  // Whole seconds and a zone.
  EXPECT_TRUE(std::regex_match(s.StartedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << s.StartedAt;
  // Only the first ten characters, the date, are compared, as the clock may move on between the
  // two readings.
  EXPECT_EQ(s.StartedAt.substr(0, 10), util::FormatRFC3339(before).substr(0, 10));
  EXPECT_NE(access(dir.Sub("status").c_str(), F_OK), 0);
}

TEST(StatusFileTest, LoadStatusErrorsQuoteTheContent) {
  testsupport::TempDir dir;
  WriteText(dir.Sub("status"), R"({"Version":"v0"})");
  auto storage = LoadStatus(dir.path());
  ASSERT_FALSE(storage.has_value());
  EXPECT_EQ(storage.error().Message(),
            R"(failed to decode status "{\"Version\":\"v0\"}": unsupported version)");

  // A directory in place of the file exists but cannot be read. That has to surface as an error,
  // unlike a missing file, which gives a fresh status.
  testsupport::TempDir other;
  ASSERT_EQ(mkdir(other.Sub("status").c_str(), 0755), 0);  // unreadable as a file
  storage = LoadStatus(other.path());
  ASSERT_FALSE(storage.has_value());
  EXPECT_THAT(storage.error().Message(), HasSubstr("failed to read status from \"" + other.Sub("status") + "\""));
}

TEST(StatusStorageTest, UpdateSyncWritesOnlyRealChanges) {
  testsupport::TempDir dir;
  auto loaded = LoadStatus(dir.path());
  ASSERT_TRUE(loaded.has_value());
  auto& storage = *loaded;
  const std::string file = dir.Sub("status");
  // The start time comes from the clock, so it is kept here to build the expected file text
  // further down.
  const Status initial = storage->Get();

  // Unchanged: nothing written.
  EXPECT_FALSE(storage->UpdateSync([](const Status& s) -> errord::Result<Status> { return s; }));
  EXPECT_NE(access(file.c_str(), F_OK), 0);
  EXPECT_EQ(storage->Version(), 0u);

  // A failing update changes nothing and passes its error through.
  auto err = storage->UpdateSync(
      [](const Status&) -> errord::Result<Status> { return errord::Unexpected(errord::Error::New("boom")); });
  EXPECT_EQ(err.Message(), "boom");
  EXPECT_NE(access(file.c_str(), F_OK), 0);

  // A change is written atomically with mode 0600, whatever the umask.
  mode_t old = umask(0077 ^ 0777);
  // The mask now in force is 0077 ^ 0777 = 0700, which strips the owner's bits. A file merely
  // created with 0600 would end up as 0600 & ~0700 = 0, so the check below passes only if the mode
  // is set explicitly.
  err = storage->UpdateSync([](const Status& s) -> errord::Result<Status> {
    Status n = s;
    n.Pid = 7;
    return n;
  });
  // The umask belongs to the whole process, so it is restored before any assertion can leave the
  // test early.
  umask(old);
  ASSERT_FALSE(err) << err.Message();
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadText(file), R"({"Version":"v1","Pid":7,"StartedAt":")" + initial.StartedAt +
                             R"(","FinishedAt":"","ExitCode":0,"Resources":null})");
  // The counter stands at 1 after three calls: neither the unchanged update nor the failed one
  // moved it.
  EXPECT_EQ(storage->Version(), 1u);

  // Differing only in huge-page limits is no change.
  ASSERT_FALSE(storage->UpdateSync([](const Status& s) -> errord::Result<Status> {
    Status n = s;
    // Resources must be present first, since going from none to some is a change in itself. The
    // next update then differs in the huge-page limit alone.
    n.Resources.emplace();
    n.Resources->set_cpu_shares(2);
    return n;
  }));
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  struct timespec mtime = st.st_mtim;
  // The pause lets the file clock advance, so that a needless rewrite would show up as a different
  // modification time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  err = storage->UpdateSync([](const Status& s) -> errord::Result<Status> {
    Status n = s;
    auto* h = n.Resources->add_hugepage_limits();
    h->set_page_size("2MB");
    h->set_limit(1);
    return n;
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(storage->Get().Resources->hugepage_limits_size(), 0);  // no change: the held status stays
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, mtime.tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, mtime.tv_nsec);

  // A reload gives the same status back.
  auto again = LoadStatus(dir.path());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE((*again)->Get().Equal(storage->Get()));
}

TEST(StatusStorageTest, FailedWriteKeepsTheHeldStatus) {
  testsupport::TempDir dir;
  // The directory "gone" is not created, so the write must fail. The storage is built directly to
  // get such a path past LoadStatus.
  auto storage = std::make_shared<statusStorage>(dir.Sub("gone/status"), Status{});
  auto err = storage->UpdateSync([](const Status& s) -> errord::Result<Status> {
    Status n = s;
    n.ExitCode = 9;
    return n;
  });
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("failed to checkpoint status to \"" + dir.Sub("gone/status") + "\": "));
  // Memory must not run ahead of the disk: the new status and version take effect only once the
  // write has succeeded.
  EXPECT_EQ(storage->Get().ExitCode, 0);
  EXPECT_EQ(storage->Version(), 0u);
}

TEST(StatusStorageTest, UpdateIfVersionRefusesAMovedStatus) {
  testsupport::TempDir dir;
  statusStorage storage(dir.Sub("status"), Status{});
  // The version seen is 0 and the update below moves it to 1, so the conditional call made with 0
  // comes too late.
  uint64_t seen = storage.Version();
  ASSERT_FALSE(storage.UpdateSync([](const Status& s) -> errord::Result<Status> {
    Status n = s;
    n.FinishedAt = "x";
    return n;
  }));
  // The flag shows that the version is compared before the callback runs, so a refused update has
  // no side effects.
  bool called = false;
  auto err = storage.UpdateSyncIfVersion(seen, [&](const Status& s) -> errord::Result<Status> {
    called = true;
    return s;
  });
  EXPECT_TRUE(errord::Is(err, ErrStatusChanged));
  EXPECT_FALSE(called);
  EXPECT_FALSE(storage.UpdateSyncIfVersion(storage.Version(),
                                           [](const Status& s) -> errord::Result<Status> { return s; }));
}

TEST(StatusTest, StateRule) {
  struct Case {
    bool unknown;
    std::string started;
    std::string finished;
    v1::SandboxState want;
  };
  // The rows fix the precedence. Unknown wins over everything, then a finish time means exited,
  // and only then does the start time count, where "0" means unknown. So start "0" with a finish
  // time is still exited.
  const Case cases[] = {
      {false, "2026-12-15T08:00:00Z", "", v1::SANDBOX_STATE_RUNNING},
      {false, "2026-12-15T08:00:00Z", "2026-12-15T08:00:01Z", v1::SANDBOX_STATE_EXITED},
      {false, "0", "", v1::SANDBOX_STATE_UNKNOWN},
      {false, "0", "2026-12-15T08:00:01Z", v1::SANDBOX_STATE_EXITED},
      {true, "2026-12-15T08:00:00Z", "2026-12-15T08:00:01Z", v1::SANDBOX_STATE_UNKNOWN},
  };
  for (const auto& c : cases) {
    Status s;
    s.Unknown = c.unknown;
    s.StartedAt = c.started;
    s.FinishedAt = c.finished;
    EXPECT_EQ(s.State(), c.want) << c.started << " " << c.finished << " " << c.unknown;
  }
}

TEST(StatusTest, UpdateStatusByStateFollowsTheRuntimeReport) {
  Status base;
  base.Pid = -1;
  base.StartedAt = "old";
  base.FinishedAt = "2026-12-15T08:00:01Z";
  base.ExitCode = 3;
  base.OOMKilled = true;

  // With no report, or with "created", even the pid 10 in the report is ignored and the base comes
  // back unchanged.
  EXPECT_TRUE(UpdateStatusByState(nullptr, base).Equal(base));
  runtime::State created{"sbox-1", 10, "created", "c"};
  EXPECT_TRUE(UpdateStatusByState(&created, base).Equal(base));

  runtime::State running{"sbox-1", 10, "running", "2026-12-15T07:00:00.25Z"};
  // A running report clears the finish time and sets the exit code to -1, undoing an exit recorded
  // earlier. The OOM flag survives.
  Status r = UpdateStatusByState(&running, base);
  EXPECT_EQ(r.Pid, 10);
  EXPECT_EQ(r.StartedAt, "2026-12-15T07:00:00.25Z");
  EXPECT_EQ(r.FinishedAt, "");
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_TRUE(r.OOMKilled);

  runtime::State stopped{"sbox-1", 11, "stopped", "c2"};
  Status s = UpdateStatusByState(&stopped, base);
  EXPECT_EQ(s.Pid, 11);
  EXPECT_EQ(s.StartedAt, "c2");
  EXPECT_EQ(s.FinishedAt, "2026-12-15T08:00:01Z");  // kept
  EXPECT_EQ(s.ExitCode, 3);
  // With no finish time recorded, a stopped report has to supply one; otherwise the sandbox would
  // not count as exited.
  Status fresh = UpdateStatusByState(&stopped, Status{});
  EXPECT_FALSE(fresh.FinishedAt.empty());
  EXPECT_EQ(fresh.State(), v1::SANDBOX_STATE_EXITED);
}

// The second argument is the zone offset in seconds east of UTC: 7200 turns 08:00 into
// 10:00+02:00, and -19800 turns it into 02:30-05:30. Trailing zeros of the fraction are dropped,
// so 120 ns, or .000000120, becomes .00000012.
TEST(TimeTextTest, RFC3339Forms) {
  using namespace std::chrono;
  system_clock::time_point whole = system_clock::time_point(seconds(1797321600));  // 2026-12-15T08:00:00Z
  EXPECT_EQ(util::FormatRFC3339Nano(whole, 0), "2026-12-15T08:00:00Z");
  EXPECT_EQ(util::FormatRFC3339Nano(whole + milliseconds(500), 0), "2026-12-15T08:00:00.5Z");
  EXPECT_EQ(util::FormatRFC3339Nano(whole + nanoseconds(120), 0), "2026-12-15T08:00:00.00000012Z");
  EXPECT_EQ(util::FormatRFC3339Nano(whole, 2 * 3600), "2026-12-15T10:00:00+02:00");
  EXPECT_EQ(util::FormatRFC3339Nano(whole, -(5 * 3600 + 30 * 60)), "2026-12-15T02:30:00-05:30");
}

}  // namespace
}  // namespace corvalod::sandbox
