/*
 * Pins how registry credential files are read, from key clean-up through parsing to loading from
 * disk. The parse cases compare whole maps, so an entry that should have been dropped fails them
 * just as a missing one does. The error cases check that one bad entry refuses the file and that
 * no message carries credential text. The load cases use a temporary directory and check the
 * prefixes that loading puts before read and parse errors.
 */
#include "pkg/imagemanager/registryauth/registryauth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::registryauth {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The rows cover what is cut and what stays: a port is kept, a "/v1" or "/v2/" path goes with the
// scheme, and any other path stays with its doubled slashes collapsed.
TEST(NormalizeKeyTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://reg.example:5000/v2/", "reg.example:5000"},
      {"https://reg.example/v1", "reg.example"},
      {"http://reg.example/", "reg.example"},
      {"reg.example/", "reg.example"},
      {"  reg.example  ", "reg.example"},
      {"https://reg.example//team/app//", "reg.example/team/app"},
      {"reg.example:5000/team", "reg.example:5000/team"},
      {"HTTPS://reg.example/v2", "HTTPS://reg.example/v2"},  // scheme match is case-sensitive
      {"https:///v2", "https:///v2"},                        // no host: kept as written
      {"   ", ""},
  };
  // The input is streamed into the failure text because the rows have no names of their own.
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeKey(in), want) << in;
}

// The entries differ in how the member name is spelled, so the expected map shows which spelling
// wins.
TEST(ParseTest, AuthsSectionAndEntries) {
  // "AUTHS" in any case takes its entries alone; the sibling number is ignored, not refused.
  auto config = Parse(R"({"AuThS": {
      "https://a.example/v2/": {"auth": "bG93ZXI="},
      "b.example": {"Auth": "dXBwZXI=", "auth": "bG93ZXI="},
      "c.example": {"Auth": "", "auth": "bG93ZXI="},
      "d.example": {"AUTH": "Zm9sZA==", "auth": "bG93ZXI="},
      "e.example": null,
      "   ": {"auth": "c2tpcA=="}
    }, "credsStore": 7})");
  ASSERT_TRUE(config) << config.error().Message();
  // The exact spelling "Auth" beats "auth", but an empty "Auth" gives way to it, and "AUTH" also
  // wins over "auth". A null entry is kept with an empty credential, while the blank key is
  // missing from the map.
  EXPECT_EQ(*config, (Config{{"a.example", {"bG93ZXI="}},
                             {"b.example", {"dXBwZXI="}},
                             {"c.example", {"bG93ZXI="}},
                             {"d.example", {"Zm9sZA=="}},
                             {"e.example", {""}}}));

  // Without "auths" every member is an entry; among names that normalise alike the last
  // non-empty credential in sorted order wins and an empty one never replaces it.
  config = Parse(R"({"https://r.example/v2/": {"auth": "Zmlyc3Q="},
                     "r.example": {"auth": "c2Vjb25k"},
                     "r.example/": {"auth": ""}})");
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ(*config, (Config{{"r.example", {"c2Vjb25k"}}}));
}

TEST(ParseTest, BadInputRefusesWholeFile) {
  // A string, a number and an array are tried, since an entry must be an object or null. Two of
  // them hold credential-like text that the message must not repeat.
  for (const char* value : {R"("c2VjcmV0")", "42", R"(["c2VjcmV0"])"}) {
    // The valid "ok.example" entry is there to show that it does not rescue the file.
    auto config = Parse(std::string(R"({"auths": {"ok.example": {"auth": "b2s="}, "bad.example": )") +
                        value + "}}");
    ASSERT_FALSE(config) << value;
    EXPECT_THAT(config.error().Message(), HasSubstr(R"(invalid auth entry for "bad.example")"));
    EXPECT_THAT(config.error().Message(), Not(HasSubstr("c2VjcmV0")));
  }
  auto section = Parse(R"({"auths": ["x"]})");
  ASSERT_FALSE(section);
  EXPECT_THAT(section.error().Message(), HasSubstr("invalid auths section: "));
  // A syntax error names the position, never the text around it (it may be a credential).
  auto syntax = Parse(R"({"auths": {"r": {"auth": c2VjcmV0}}})");
  ASSERT_FALSE(syntax);
  EXPECT_THAT(syntax.error().Message(), Not(HasSubstr("c2Vj")));
  // An array at the top level is refused as well, although it is valid JSON.
  EXPECT_FALSE(Parse("[1]"));
}

TEST(LoadTest, Errors) {
  testsupport::TempDir dir;
  auto missing = Load(dir.Sub("none.json"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("failed to read registry auths file: "));
  // The errno must survive the wrapping, so that callers can tell a missing file from other
  // failures.
  EXPECT_TRUE(errord::IsErrno(missing.error(), ENOENT));

  // With no "auths" member, "r" is itself an entry, and the number 1 is no valid value for it.
  testsupport::WriteText(dir.Sub("bad.json"), R"({"r": 1})");
  auto bad = Load(dir.Sub("bad.json"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(),
              HasSubstr(R"(failed to parse registry auths file: invalid auth entry for "r")"));

  testsupport::WriteText(dir.Sub("good.json"), R"({"auths": {"r:5000": {"auth": "dTpw"}}})");
  auto good = Load(dir.Sub("good.json"));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->at("r:5000").Auth, "dTpw");
}

}  // namespace
}  // namespace corvalod::registryauth
