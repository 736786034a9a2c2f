// The tiers of the README's layout section, enforced: every library gets the whole source tree as
// its include path, so an include that reaches a tier above would compile and link. This test
// reads the tier table from README.md and checks every `#include "..."` of the tree against it.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::testsupport {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using testsupport::ReadText;

// Folder prefix -> tier, from the rows "| N name | `folder`, `folder` | ... |".
using Tiers = std::map<std::string, int>;

// Only rows with a digit right after "| " count, which drops the heading and the dashed line. A
// folder listed twice keeps the tier of its last row.
Tiers ParseTiers(const std::string& readme) {
  Tiers tiers;
  std::istringstream lines(readme);
  for (std::string line; std::getline(lines, line);) {
    // "| 2 subsystems | `pkg`, `test/fakes` | ... |": a digit opens the first cell.
    if (!line.starts_with("| ") || line.size() < 3 || !std::isdigit(line[2])) continue;
    // The search starts at 1 to pass the row's opening bar. In "| 2 subsystems | `pkg`,
    // `test/fakes` | x |" `first` is 15, and the cell between `first` and `second` holds the
    // folders; backticks in later columns are not read.
    const auto first = line.find('|', 1);
    const auto second = first == std::string::npos ? first : line.find('|', first + 1);
    if (second == std::string::npos) continue;
    const int tier = std::stoi(line.substr(2));
    const std::string cell = line.substr(first + 1, second - first - 1);
    // Takes the backticks in pairs, so the commas and spaces between folders don't matter; one
    // without a partner ends the row.
    for (size_t open = cell.find('`'); open != std::string::npos;) {
      const size_t close = cell.find('`', open + 1);
      if (close == std::string::npos) break;
      tiers[cell.substr(open + 1, close - open - 1)] = tier;
      open = cell.find('`', close + 1);
    }
  }
  return tiers;
}

// The target of a line `#include "target"` (spaces allowed around the '#'), or nothing.
std::optional<std::string> QuotedInclude(const std::string& line) {
  // The '#' must be the first thing on the line besides blanks. Commented-out includes therefore
  // don't count, nor do the fixture strings further down in this file, whose lines open with a
  // quote or a brace.
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos || line[i] != '#') return std::nullopt;
  i = line.find_first_not_of(" \t", i + 1);
  if (i == std::string::npos || line.compare(i, 7, "include") != 0) return std::nullopt;
  i = line.find_first_not_of(" \t", i + 7);
  // Angle-bracket includes end here, as does `#include_next`, whose '_' follows the seven letters
  // compared above.
  if (i == std::string::npos || line[i] != '"') return std::nullopt;
  const size_t end = line.find('"', i + 1);
  if (end == std::string::npos) return std::nullopt;
  return line.substr(i + 1, end - i - 1);
}

// The tier of the longest listed folder that holds `dir`.
std::optional<int> TierOf(const Tiers& tiers, const std::string& dir) {
  std::optional<int> found;
  size_t best = 0;
  for (const auto& [prefix, tier] : tiers) {
    // The added "/" makes the match end at a folder boundary: "pkg/errordx" is held by "pkg" but
    // not by "pkg/errord".
    const bool holds = dir == prefix || dir.starts_with(prefix + "/");
    // For "service/netglue" both "service" (7 characters, tier 4) and "service/netglue" (15, tier
    // 3) match, and the longer one wins, so a subfolder can sit in another tier than its parent.
    if (holds && prefix.size() >= best) {
      best = prefix.size();
      found = tier;
    }
  }
  return found;
}

bool IsSource(const fs::path& p) {
  const std::string ext = p.extension();
  return ext == ".h" || ext == ".cc" || ext == ".c" || ext == ".hpp";
}

// The package that owns `dir`'s internal folder: "pkg/runtime" for "pkg/runtime/internal/common".
// Top-level `internal/` is the daemon's own and open to the whole tree.
std::optional<std::string> InternalOwner(const std::string& dir) {
  // The leading slash leaves a top-level "internal/util" without an owner. For
  // "pkg/runtime/internal/common" `at` is 11, and the first 11 characters are the owner.
  const auto at = dir.find("/internal");
  if (at == std::string::npos) return std::nullopt;
  const auto end = at + std::string("/internal").size();
  // The folder must be named exactly "internal"; "pkg/internals" has no owner.
  if (end != dir.size() && dir[end] != '/') return std::nullopt;
  return dir.substr(0, at);
}

// Every violation below `root`, one line each: "file: includes \"x\" (tier a -> tier b)".
std::vector<std::string> Violations(const fs::path& root, const Tiers& tiers) {
  std::set<std::string> tops;  // our own top folders; includes outside them are external
  // "test/fakes" gives "test", so all of test/ is scanned, and a folder there that the table
  // doesn't place is reported rather than passed over.
  for (const auto& [prefix, tier] : tiers) tops.insert(prefix.substr(0, prefix.find('/')));

  std::vector<std::string> out;
  for (const auto& top : tops) {
    // A listed folder may be absent, as in the small trees of the test below; the iterator would
    // throw on it.
    if (!fs::is_directory(root / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      if (!entry.is_regular_file() || !IsSource(entry.path())) continue;
      // Paths are made relative to `root` with forward slashes so that they compare directly with
      // the table's folder names.
      const std::string file = fs::relative(entry.path(), root).generic_string();
      const std::string dir = fs::path(file).parent_path().generic_string();
      const auto from = TierOf(tiers, dir);
      if (!from) {
        out.push_back(file + ": its folder is in no tier");
        // Without a tier of its own the file's includes have nothing to be compared with, so it
        // yields this one line only.
        continue;
      }
      // Tests and their helpers ("x_test.cc", "rpc_test_harness.h"), test/ and bench/.
      const bool test_code = fs::path(file).filename().string().find("_test") != std::string::npos ||
                             top == "test" || top == "bench";
      std::istringstream lines(ReadText(entry.path()));
      for (std::string line; std::getline(lines, line);) {
        const auto included = QuotedInclude(line);
        if (!included) continue;
        const std::string& target = *included;
        const std::string target_dir = fs::path(target).parent_path().generic_string();
        // A target without a slash, such as "store.h", has no folder to place and is skipped, as
        // is one whose first folder is not ours, such as "grpc/x/y.h".
        if (!tops.contains(target.substr(0, target.find('/'))) || target_dir.empty()) continue;
        const std::string quoted = "includes \"" + target + "\"";
        const auto to = TierOf(tiers, target_dir);
        if (!to) {
          out.push_back(file + ": " + quoted + ", a folder in no tier");
        } else if (*to > *from) {
          out.push_back(file + ": " + quoted + " (tier " + std::to_string(*from) + " -> tier " +
                        std::to_string(*to) + ")");
        }
        // The checks from here on stand apart from the tier check, so one include can give several
        // lines.
        if (!test_code && target.starts_with("test/")) {
          out.push_back(file + ": " + quoted + ", test support in code that is no test");
        }
        // The owner's folder and everything below it may include its internals: "pkg/runtime/runc"
        // may use "pkg/runtime/internal/common", while "pkg/store" may not.
        if (auto owner = InternalOwner(target_dir);
            owner && dir != *owner && !dir.starts_with(*owner + "/")) {
          out.push_back(file + ": " + quoted + ", internal to " + *owner);
        }
      }
    }
  }
  // Directory iteration has no fixed order; sorting keeps the result the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

// Nine folders in six tiers, with nested ones ("pkg/errord" in "pkg", "service/netglue" in
// "service") placed in lower tiers than their parents.
const char kTable[] =
    "| tier | folders | what |\n"
    "| --- | --- | --- |\n"
    "| 0 base | `pkg/errord`, `internal/util`, `test/support` | x |\n"
    "| 1 contracts | `api` | x |\n"
    "| 2 subsystems | `pkg`, `test/fakes` | x |\n"
    "| 3 service parts | `service/netglue` | x |\n"
    "| 4 service | `service` | x |\n"
    "| 5 programs | `cmd` | x |\n";

TEST(IncludeTiersTest, ReadsTheTableAndPicksTheLongestFolder) {
  // The text before the table has a bar too, to show that only lines opening with "| " are read as
  // rows.
  const Tiers tiers = ParseTiers(std::string("# Layout\n\nText | with a bar.\n\n") + kTable);
  EXPECT_EQ(tiers.size(), 9u);
  EXPECT_EQ(TierOf(tiers, "pkg/errord"), 0);
  EXPECT_EQ(TierOf(tiers, "pkg/errordx"), 2);
  EXPECT_EQ(TierOf(tiers, "pkg/runtime/runc"), 2);
  EXPECT_EQ(TierOf(tiers, "api/runtime/v1"), 1);
  EXPECT_EQ(TierOf(tiers, "service/netglue"), 3);
  EXPECT_EQ(TierOf(tiers, "service"), 4);
  EXPECT_EQ(TierOf(tiers, "service/other"), 4);
  // "internal/util" is listed but "internal" is not, so a sibling folder has no parent to fall
  // back on.
  EXPECT_EQ(TierOf(tiers, "internal/other"), std::nullopt);
}

// Each row: a file and its content in a small tree, and what the check says of it.
TEST(IncludeTiersTest, FlagsUpwardTestSupportInternalAndUnplacedIncludes) {
  struct Case {
    const char* file;
    const char* content;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"pkg/runtime/handler.cc",
       "#include \"pkg/errord/errord.h\"\n#include \"api/runtime/v1/api.h\"\n"
       "#include \"pkg/store/store.h\"\n#include <grpcpp/grpcpp.h>\n#include \"grpc/x/y.h\"\n",
       {}},
      {"pkg/runtime/handler.cc",
       "// a comment\n#include \"service/service.h\"\n",
       {"pkg/runtime/handler.cc: includes \"service/service.h\" (tier 2 -> tier 4)"}},
      {"service/netglue/network_glue.cc", "#include \"service/start.h\"\n",
       {"service/netglue/network_glue.cc: includes \"service/start.h\" (tier 3 -> tier 4)"}},
      {"pkg/errord/errord.cc",
       "  #  include \"api/runtime/v1/api.h\"\n",
       {"pkg/errord/errord.cc: includes \"api/runtime/v1/api.h\" (tier 0 -> tier 1)"}},
      {"service/start.cc", "#include \"cmd/corvalod/daemon.h\"\n",
       {"service/start.cc: includes \"cmd/corvalod/daemon.h\" (tier 4 -> tier 5)"}},
      {"pkg/store/store.cc", "#include \"test/support/temp_dir.h\"\n",
       {"pkg/store/store.cc: includes \"test/support/temp_dir.h\", test support in code that is "
        "no test"}},
      {"pkg/store/store_test.cc",
       "#include \"test/support/temp_dir.h\"\n#include \"test/fakes/fake.h\"\n", {}},
      {"pkg/store/store_test_harness.h", "#include \"test/support/temp_dir.h\"\n", {}},
      {"pkg/errord/errord_test.cc", "#include \"test/fakes/fake.h\"\n",
       {"pkg/errord/errord_test.cc: includes \"test/fakes/fake.h\" (tier 0 -> tier 2)"}},
      {"pkg/runtime/runc/handler.cc", "#include \"pkg/runtime/internal/common/marker.h\"\n", {}},
      {"pkg/store/store.cc", "#include \"pkg/runtime/internal/common/marker.h\"\n",
       {"pkg/store/store.cc: includes \"pkg/runtime/internal/common/marker.h\", internal to "
        "pkg/runtime"}},
      {"internal/other/x.cc", "#include \"pkg/errord/errord.h\"\n",
       {"internal/other/x.cc: its folder is in no tier"}},
      {"cmd/corvalod/main.cc", "#include \"internal/other/x.h\"\n",
       {"cmd/corvalod/main.cc: includes \"internal/other/x.h\", a folder in no tier"}},
  };
  const Tiers tiers = ParseTiers(kTable);
  for (const auto& c : cases) {
    // A new tree for each row, since Violations scans everything below the root and would also
    // report the files of earlier rows.
    TempDir dir;
    const fs::path file = fs::path(dir.path()) / c.file;
    fs::create_directories(file.parent_path());
    // The unnamed stream closes at the end of this statement, so the content is on disk before
    // Violations reads it.
    std::ofstream(file) << c.content;
    EXPECT_EQ(Violations(dir.path(), tiers), c.want) << c.file << ":\n" << c.content;
  }
}

TEST(IncludeTiersTest, TheTreeKeepsTheReadmesTiers) {
  const fs::path root = CORVALOD_SOURCE_DIR;
  const Tiers tiers = ParseTiers(ReadText(root / "README.md"));
  // Has to stop the test: with an empty table there would be no top folders to scan, and the check
  // at the end would pass without reading a file.
  ASSERT_GE(tiers.size(), 5u) << "no tier table found in README.md";
  // These spot checks tie the parsed table to known folders, so that a misread row shows up here
  // and not as a long list of violations.
  EXPECT_EQ(TierOf(tiers, "pkg/errord"), 0);
  EXPECT_EQ(TierOf(tiers, "service/fsmanager"), 3);
  EXPECT_EQ(TierOf(tiers, "service"), 4);
  EXPECT_THAT(Violations(root, tiers), IsEmpty());
}

}  // namespace
}  // namespace corvalod::testsupport
