/*
 * Checks the JSON form of an image process in both directions. Table cases compare the exact text
 * and read it back, and further cases cover bytes that are not UTF-8, wrong types, nulls and
 * unknown keys.
 */
#include "pkg/imagemanager/imageconfig/process.h"

#include <gtest/gtest.h>

namespace corvalod::imageconfig {
namespace {

TEST(ImageProcessTest, JsonLeavesOutEmptyMembers) {
  struct Case {
    Process process;
    const char* text;
  };
  const Case cases[] = {
      {Process{}, "{}"},
      {Process{.Entrypoint = {"/bin/sh", "-c"},
               .Cmd = {"echo <a&b>"},
               .Cwd = "/app",
               .User = "1000:1000"},
       R"({"entrypoint":["/bin/sh","-c"],"cmd":["echo <a&b>"],"cwd":"/app","user":"1000:1000"})"},
      {Process{.Cmd = {"run"}}, R"({"cmd":["run"]})"},
      {Process{.User = "nobody"}, R"({"user":"nobody"})"},
  };
  for (const auto& c : cases) {
    // Comparing the text itself also pins the key order and the unescaped "<a&b>".
    EXPECT_EQ(MarshalProcess(c.process), c.text);
    auto back = UnmarshalProcess(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.process);
  }
}

TEST(ImageProcessTest, InvalidUtf8FromAnImageIsReplaced) {
  Process p{.Cmd = {std::string("a\xff", 2)}};
  auto back = UnmarshalProcess(MarshalProcess(p));
  ASSERT_TRUE(back.has_value());
  // The lone byte 0xff comes back as U+FFFD, three bytes in UTF-8, so this round trip is lossy by
  // design.
  EXPECT_EQ(back->Cmd, std::vector<std::string>{"a\xEF\xBF\xBD"});
}

TEST(ImageProcessTest, RefusesWrongTypes) {
  // The last two inputs fail outside the members: "[]" is valid JSON but no object, and "{" does
  // not parse.
  for (const char* text :
       {R"({"cmd":"sh"})", R"({"entrypoint":[1]})", R"({"cwd":[]})", "[]", "{"}) {
    EXPECT_FALSE(UnmarshalProcess(text).has_value()) << text;
  }
  // The null "cmd" counts as absent and "Env" is ignored, which leaves only Cwd set.
  auto p = UnmarshalProcess(R"({"cmd":null,"cwd":"/","Env":["A=1"]})");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, Process{.Cwd = "/"});
}

}  // namespace
}  // namespace corvalod::imageconfig
