/*
 * Checks the parser's rules, its exact error messages and the joining of the configuration path.
 * Each case starts from a fresh Flags, because parsing changes only the fields whose flags it
 * meets.
 */
#include "cmd/corvalod/flags.h"

#include <gtest/gtest.h>

namespace corvalod::cmd {
namespace {

TEST(Flags, GoFlagRules) {
  Flags f;
  // The empty word after -socket must be stored as its value rather than skipped, and -version
  // must leave -log-level to be read as a flag.
  auto r = ParseFlags({"--root=/r", "-socket", "", "-version", "-log-level", "DEBUG", "rest",
                       "-config", "ignored"},
                      &f);
  EXPECT_EQ(r.kind, ParseOutcome::kOk);
  EXPECT_EQ(f.root, "/r");
  EXPECT_EQ(f.socket, "");
  EXPECT_TRUE(f.version);
  EXPECT_EQ(f.log_level, "DEBUG");
  EXPECT_EQ(f.config, "");  // parsing stopped at "rest"
  // A flag that is not given keeps its initial value.
  EXPECT_EQ(f.http_address, "127.0.0.1:23001");

  struct Case {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    std::string message;
  };
  // Messages are compared whole, so a change of wording in the parser fails here. In the "--" case
  // the undefined -nope is never looked up.
  Case cases[] = {
      {{"-nope"}, ParseOutcome::kError, "flag provided but not defined: -nope"},
      {{"-root"}, ParseOutcome::kError, "flag needs an argument: -root"},
      {{"-version=maybe"}, ParseOutcome::kError,
       "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---x"}, ParseOutcome::kError, "bad flag syntax: ---x"},
      {{"-h"}, ParseOutcome::kHelp, ""},
      {{"--help"}, ParseOutcome::kHelp, ""},
      {{"--", "-nope"}, ParseOutcome::kOk, ""},
      {{"-version=false"}, ParseOutcome::kOk, ""},
  };
  for (const auto& c : cases) {
    Flags g;
    auto got = ParseFlags(c.args, &g);
    EXPECT_EQ(got.kind, c.kind) << c.args[0];
    EXPECT_EQ(got.message, c.message);
  }
  EXPECT_NE(Usage("corvalod").find("-pprof-address string"), std::string::npos);
}

TEST(FlagsTest, ConfigPathJoinsRootAsAPath) {
  struct Case {
    std::string root, config, want;
  };
  // The cases cover a root with and without a trailing slash, "/" itself, and a config that wins
  // over any root.
  for (const Case& c : {Case{"", "", "config.toml"}, Case{"/etc/c", "", "/etc/c/config.toml"},
                        Case{"/etc/c/", "", "/etc/c/config.toml"}, Case{"/", "", "/config.toml"},
                        Case{"", "x.toml", "x.toml"}, Case{"/etc/c", "/y.toml", "/y.toml"}}) {
    Flags f;
    f.root = c.root;
    f.config = c.config;
    EXPECT_EQ(ConfigPathOf(f), c.want) << c.root << " " << c.config;
  }
}

}  // namespace
}  // namespace corvalod::cmd
