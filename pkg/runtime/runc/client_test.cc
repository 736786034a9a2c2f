/*
 * Runs Client against a shell script written for each test, checking the arguments it passes and
 * how it turns output and exit codes into values or errors. The scripts sit in a temporary
 * directory and log or print what the test expects. The last test needs no script: it takes the
 * error of a program path that does not exist, then feeds plain error texts to IsNotFound and
 * IsNotRunning.
 */
#include "pkg/runtime/runc/client.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "test/support/temp_dir.h"

namespace corvalod::runtime::runc {
namespace {

// A stand-in runc that prints what it is told; the client never signals it, so a script serves.
std::string FakeRunc(const testsupport::TempDir& dir, const std::string& body) {
  const std::string path = dir.Sub("runc");
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  // The stream above is a temporary, closed at the end of its statement, so the script is complete
  // before it runs; a newly created file has no execute bit.
  chmod(path.c_str(), 0755);
  return path;
}

TEST(RuncClientTest, FailureTextCarriesTrimmedOutputs) {
  testsupport::TempDir dir;
  struct Case {
    std::string body, want;
  } cases[] = {
      {"exit 1", "exit status 1"},
      {"echo '  out  '; echo ' err ' >&2; exit 2", "exit status 2: out\nerr"},
      {"echo err >&2; exit 1", "exit status 1: err"},
      {"echo '   '; exit 1", "exit status 1"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same script, since opening the stream truncates it.
    Client client(FakeRunc(dir, c.body), "/state");
    auto err = client.Kill(util::Background(), "sbox-1", "TERM", true);
    EXPECT_EQ(err.Message(), c.want) << c.body;
  }
}

TEST(RuncClientTest, ArgumentsAndDecoding) {
  testsupport::TempDir dir;
  const std::string args = dir.Sub("args");
  // "$1" and "$2" are "--root" and "/state", so "$3" is the subcommand. Delete and kill match no
  // branch: they are only logged and exit 0.
  Client client(FakeRunc(dir, "echo \"$@\" >> " + args + R"(
case "$3" in
  list) [ -f )" + dir.Sub("empty") + R"( ] && echo null || echo '[{"id":"sbox-a","pid":12,"status":"running","bundle":"/b","created":"2026-12-15T08:00:00.1Z","owner":""}]' ;;
  state) echo '{"id":"sbox-a","pid":0,"status":"stopped","bundle":"/b","created":"c"}' ;;
esac)"),
                "/state");
  auto listed = client.List(util::Background());
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], (State{"sbox-a", 12, "running", "/b", "2026-12-15T08:00:00.1Z"}));
  // From now on the script answers list with "null", which has to decode as no containers, not as
  // an error.
  std::ofstream(dir.Sub("empty")) << "";
  listed = client.List(util::Background());
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_TRUE(listed->empty());

  auto state = client.State(util::Background(), "sbox-a");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->status, "stopped");
  EXPECT_FALSE(client.Delete(util::Background(), "sbox-a", true));
  EXPECT_FALSE(client.Kill(util::Background(), "sbox-a", "KILL", true));
  std::ifstream in(args);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The log is in call order, and pins "--force" before the ID and the signal after it.
  EXPECT_EQ(all,
            "--root /state list --format json\n--root /state list --format json\n"
            "--root /state state sbox-a\n--root /state delete --force sbox-a\n"
            "--root /state kill --all sbox-a KILL\n");
}

TEST(RuncClientTest, NotFoundComesFromRuncNeverFromAMissingProgram) {
  Client missing("/no/such/runc", "/state");
  auto err = missing.Delete(util::Background(), "sbox-1", true);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("no such file or directory"), std::string::npos) << err.Message();
  // The text alone would match "no such file"; taking it for a missing container would make a
  // failed delete look done.
  EXPECT_FALSE(runc::IsNotFound(err));
  EXPECT_FALSE(runc::IsNotRunning(err));

  struct Case {
    const char* text;
    bool notFound, notRunning;
  } cases[] = {
      {"exit status 1: container does not exist", true, true},
      {"Container Not Found", true, true},
      {"open /x: No such file or directory", true, true},
      {"exit status 1: container not running", false, true},
      {"cannot kill: container is stopped", false, true},
      {"permission denied", false, false},
  };
  for (const auto& c : cases) {
    // Made from text alone, so only the wording decides. Each not-found text also counts as not
    // running, but not the reverse.
    const auto e = errord::Error::New(c.text);
    EXPECT_EQ(runc::IsNotFound(e), c.notFound) << c.text;
    EXPECT_EQ(runc::IsNotRunning(e), c.notRunning) << c.text;
  }
  EXPECT_FALSE(runc::IsNotFound({}));
  EXPECT_FALSE(runc::IsNotRunning({}));
}

}  // namespace
}  // namespace corvalod::runtime::runc
