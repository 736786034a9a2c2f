/*
 * Checks the marker writer on real temporary directories: exact bytes, file mode, replacement,
 * JSON escaping and the error for an absent bundle. Each test has its own directory and reads the
 * result back from disk. The process umask is the one shared setting touched, and it is put back
 * right after the call under test.
 */
#include "pkg/runtime/internal/common/runtime_marker.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::runtime::common {
namespace {

using testsupport::ReadText;

TEST(RuntimeMarkerTest, WritesTheExactMarkerAndReplacesItWhole) {
  // Under mask 077 a plain create with 0644 would leave 0600, so the second round shows that the
  // mode does not depend on the umask.
  for (mode_t mask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    testsupport::TempDir bundle;
    const std::string marker = bundle.Sub("runtime.json");
    mode_t old = ::umask(mask);
    errord::Error first = WriteSandboxRuntimeMarker(bundle.path(), "runc");
    ::umask(old);
    ASSERT_FALSE(first) << first.Message();
    EXPECT_EQ(ReadText(marker), R"({"runtime":"runc"})");
    // The object is exactly 18 bytes; a trailing newline would make it 19.
    EXPECT_EQ(ReadText(marker).size(), 18u);
    struct stat st {};
    ASSERT_EQ(::stat(marker.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // A shorter name leaves nothing of the longer one behind.
    ASSERT_FALSE(WriteSandboxRuntimeMarker(bundle.path(), "firecracker"));
    ASSERT_FALSE(WriteSandboxRuntimeMarker(bundle.path(), "kata"));
    EXPECT_EQ(ReadText(marker), R"({"runtime":"kata"})");
    // Only the marker is left in the bundle.
    int entries = 0;
    // A temporary file left over from one of the three writes would show up here.
    for (const auto& e : std::filesystem::directory_iterator(bundle.path())) {
      ++entries;
      EXPECT_EQ(e.path().filename(), "runtime.json");
    }
    EXPECT_EQ(entries, 1);
  }
}

TEST(RuntimeMarkerTest, NamesAreEncodedAsJsonStrings) {
  testsupport::TempDir bundle;
  ASSERT_FALSE(WriteSandboxRuntimeMarker(bundle.path(), "a\"b\\c\n"));
  EXPECT_EQ(ReadText(bundle.Sub("runtime.json")), R"({"runtime":"a\"b\\c\n"})");
  // Bytes that are not UTF-8 are replaced, never a crash.
  ASSERT_FALSE(WriteSandboxRuntimeMarker(bundle.path(), "r\xffn"));
  // The single byte FF comes back as U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(ReadText(bundle.Sub("runtime.json")), "{\"runtime\":\"r\xef\xbf\xbdn\"}");
}

TEST(RuntimeMarkerTest, MissingBundleDirectoryFails) {
  testsupport::TempDir dir;
  EXPECT_TRUE(WriteSandboxRuntimeMarker(dir.Sub("absent"), "runc"));
  // The failed write must not have created the bundle directory on its way.
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("absent")));
}

}  // namespace
}  // namespace corvalod::runtime::common
