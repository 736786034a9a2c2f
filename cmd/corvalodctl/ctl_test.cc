// The client's command-line grammar, the readers of the values users write, the Start request
// made of them, and the output files it follows and removes; no daemon is involved.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/corvalodctl/cli.h"
#include "cmd/corvalodctl/follow.h"
#include "cmd/corvalodctl/requests.h"
#include "test/support/temp_dir.h"

namespace corvalod::ctl {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Words = std::vector<std::string>;

// Rows are built with designated initializers, which must follow the order of these fields, so a
// new field's place decides where rows may name it. A field a row leaves out keeps its default
// here and is still checked, except where the loop skips it.
struct ParseCase {
  std::string name;
  Words words;
  // A pointer, so that an unset variable (null) and one set to "" are separate inputs; the rows
  // expect the default socket from both.
  const char* env = nullptr;  // CORVALOD_SOCKET
  // Expected outcome; `error` not empty: the parse fails with a message holding it.
  std::string error;
  std::string command;  // "" for the general help
  bool help = false;
  Words args;
  // Keyed by the option's long name whichever form was typed, with its values in the order given.
  // A boolean is stored as "true", and --name lands under "id".
  std::map<std::string, Words> values;
  std::string socket = DefaultSocket();
  SocketSource source = SocketSource::kDefault;
};

// The rows pin where options end. For run, the first plain word ends them, so "echo --rm" keeps
// --rm as an argument; rm reads options anywhere, so "a -f b" gives the arguments a and b; restore
// takes one folder, then options again, then a command. In "-dm64", d is a boolean, so reading
// goes on to m, which takes the rest, "64". In "-e=C=3" only the first "=" is dropped, leaving
// "C=3".
TEST(ParseCommandLineTest, Table) {
  const std::vector<ParseCase> cases = {
      {.name = "nothing is the general help", .words = {}, .help = true},
      {.name = "--help", .words = {"--help"}, .help = true},
      {.name = "help of a command", .words = {"help", "run"}, .command = "run", .help = true},
      {.name = "--help after a command", .words = {"rm", "x", "--help"}, .command = "rm", .help = true},
      {.name = "help of no command", .words = {"help", "nosuch"}, .error = "unknown command \"nosuch\""},
      {.name = "--version", .words = {"--version"}, .command = "version"},
      {.name = "socket from the flag over the environment",
       .words = {"--socket", "/s.sock", "ps"}, .env = "/env.sock", .command = "ps",
       .socket = "/s.sock", .source = SocketSource::kFlag},
      {.name = "--socket=", .words = {"--socket=/t.sock", "ps"}, .command = "ps",
       .socket = "/t.sock", .source = SocketSource::kFlag},
      {.name = "socket from the environment", .words = {"ps"}, .env = "/env.sock", .command = "ps",
       .socket = "/env.sock", .source = SocketSource::kEnvironment},
      {.name = "an empty environment variable is the default", .words = {"ps"}, .env = "",
       .command = "ps"},
      {.name = "--socket without a value", .words = {"--socket"}, .error = "needs a value"},
      {.name = "--socket empty", .words = {"--socket=", "ps"}, .error = "--socket is empty"},
      {.name = "unknown global option", .words = {"-x", "ps"}, .error = "unknown option -x"},
      {.name = "unknown command", .words = {"launch"}, .error = "unknown command \"launch\""},
      {.name = "alias", .words = {"ls", "-q"}, .command = "ps", .values = {{"quiet", {"true"}}}},
      {.name = "run: the command after --, its own flags its own",
       .words = {"run", "--rootfs", "/r", "--rm", "-d", "--", "echo", "-n", "hi"},
       .command = "run", .args = {"echo", "-n", "hi"},
       .values = {{"rootfs", {"/r"}}, {"rm", {"true"}}, {"detach", {"true"}}}},
      {.name = "run: the first argument starts the command",
       .words = {"run", "--rootfs=/r", "echo", "--rm"}, .command = "run", .args = {"echo", "--rm"},
       .values = {{"rootfs", {"/r"}}}},
      {.name = "every form of a value",
       .words = {"run", "-e", "A=1", "-eB=2", "-e=C=3", "--env", "D=4", "--env=E=5", "true"},
       .command = "run", .args = {"true"},
       .values = {{"env", {"A=1", "B=2", "C=3", "D=4", "E=5"}}}},
      {.name = "short booleans joined, then one that takes the next word",
       .words = {"run", "-dm", "64", "x"}, .command = "run", .args = {"x"},
       .values = {{"detach", {"true"}}, {"memory", {"64"}}}},
      {.name = "a joined value", .words = {"run", "-dm64", "x"}, .command = "run", .args = {"x"},
       .values = {{"detach", {"true"}}, {"memory", {"64"}}}},
      {.name = "--name is --id", .words = {"run", "--name", "sbox-a", "x"}, .command = "run",
       .args = {"x"}, .values = {{"id", {"sbox-a"}}}},
      {.name = "options among the arguments of rm", .words = {"rm", "a", "-f", "b"},
       .command = "rm", .args = {"a", "b"}, .values = {{"force", {"true"}}}},
      {.name = "restore: options after the folder, then the command",
       .words = {"restore", "/ck", "--rootfs", "/r", "sh", "--rm"}, .command = "restore",
       .args = {"/ck", "sh", "--rm"}, .values = {{"rootfs", {"/r"}}}},
      {.name = "stdin as an argument", .words = {"policy", "sbox-a", "-"}, .command = "policy",
       .args = {"sbox-a", "-"}},
      {.name = "unknown long option", .words = {"ps", "--bogus"},
       .error = "unknown option --bogus for \"ps\""},
      {.name = "unknown short option in a cluster", .words = {"rm", "-fx", "a"},
       .error = "unknown option -x for \"rm\""},
      {.name = "a boolean with a value", .words = {"run", "--rm=yes", "x"},
       .error = "option --rm takes no value"},
      {.name = "a value missing at the end", .words = {"run", "--rootfs"},
       .error = "option --rootfs needs a value (DIR|IMAGE)"},
      {.name = "one value given twice", .words = {"run", "--rootfs", "/a", "--rootfs", "/b", "x"},
       .error = "option --rootfs is given more than once"},
      {.name = "run without a command", .words = {"run", "--rootfs", "/a"},
       .error = "\"run\" needs [--] COMMAND [ARG...]"},
      {.name = "rm without an identifier", .words = {"rm", "-f"}, .error = "\"rm\" needs ID [ID...]"},
      {.name = "too many arguments", .words = {"inspect", "a", "b"},
       .error = "\"inspect\" takes ID, got 2 arguments"},
      {.name = "no arguments taken", .words = {"ps", "x"},
       .error = "\"ps\" takes no arguments, got \"x\""},
  };
  for (const auto& c : cases) {
    // All rows share the same assertions, so this trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    auto inv = ParseCommandLine(c.words, c.env);
    if (!c.error.empty()) {
      // Stops the test before error() is read from a result that holds a value.
      ASSERT_FALSE(inv.has_value());
      EXPECT_THAT(inv.error().Message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(inv.has_value()) << inv.error().Message();
    // General help has no command, so the pointer is tested before its name is read, and "" stands
    // for that case.
    EXPECT_EQ(inv->command ? std::string(inv->command->name) : "", c.command);
    EXPECT_EQ(inv->help, c.help);
    EXPECT_EQ(inv->socket, c.socket);
    EXPECT_EQ(inv->socket_source, c.source);
    // Arguments and options are not compared for help: "rm x --help" has an argument x that its
    // row doesn't list.
    if (c.help) continue;
    EXPECT_EQ(inv->options.args, c.args);
    // Copied into the row's own map type, so the comparison doesn't depend on how the parser
    // stores its options.
    std::map<std::string, Words> values(inv->options.values.begin(), inv->options.values.end());
    EXPECT_EQ(values, c.values);
  }
}

// Every command answers --help with a usage line that names it and every option it takes.
TEST(ParseCommandLineTest, EveryCommandHasHelp) {
  // Walks the program's own command table, so a command added there is checked without a new row
  // here.
  for (const auto& command : Commands()) {
    SCOPED_TRACE(std::string(command.name));
    // No required argument is given, yet the parse must succeed: --help comes before the argument
    // count, even for run, which otherwise needs a COMMAND.
    auto inv = ParseCommandLine({std::string(command.name), "--help"}, nullptr);
    ASSERT_TRUE(inv.has_value());
    EXPECT_TRUE(inv->help);
    const std::string help = CommandHelp(command);
    EXPECT_THAT(help, HasSubstr("Usage:  corvalodctl " + std::string(command.name)));
    for (const auto& o : command.options) EXPECT_THAT(help, HasSubstr("--" + std::string(o.name)));
    // The newline and two spaces tie the name to the start of a line in the command list, so a
    // mention inside other text doesn't count.
    EXPECT_THAT(GeneralHelp(), HasSubstr("\n  " + std::string(command.name)));
  }
}

// One row for a reader of a single value, with T the type of the result. In a row, {} makes `want`
// an empty optional, not a zero, so {"0", {}} says that "0" is refused.
template <typename T>
struct ValueCase {
  std::string text;
  std::optional<T> want;  // none: refused
};

// Whole cores are multiplied by 1000 and rounded: "2.0005" is 2000.5 and becomes 2001, while
// "0.0004" is 0.4, rounds to 0 and is refused like any zero. With the suffix m the number is
// already in millicores and must be whole, so "1.5m" is refused. Exponents and "inf" are refused
// too, though common number parsers accept them.
TEST(ValueReadersTest, Millicores) {
  const std::vector<ValueCase<int64_t>> cases = {
      {"0.5", 500}, {"1", 1000}, {"1.5", 1500}, {"250m", 250}, {"2.0005", 2001},
      {"0", {}},    {"0m", {}},  {"0.0004", {}}, {"-1", {}},  {"1e3", {}},
      {"inf", {}},  {"", {}},    {"m", {}},      {"1.5m", {}}, {".5", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseMillicores(c.text);
    // A refusal becomes an empty optional, so this one comparison checks both the value and
    // whether there should be one.
    EXPECT_EQ(got ? std::optional(*got) : std::nullopt, c.want) << c.text;
    if (!got) {
      // The message must name the flag, since the same command line can hold several values.
      EXPECT_THAT(got.error().Message(), HasSubstr("--cpus")) << c.text;
    }
  }
}

// A bare number is in MiB and units step by 1024, in either case: "1.5G" is 1.5 * 1024 = 1536 and
// "1t" is 1024 * 1024 = 1048576. Unlike --cpus nothing is rounded: the result must be a whole
// number of MiB above zero, so "1024k" is 1 but "512k" and "0.5m" are refused.
TEST(ValueReadersTest, MemoryMiB) {
  const std::vector<ValueCase<int64_t>> cases = {
      {"64", 64},        {"64m", 64},      {"64M", 64},    {"64MiB", 64}, {"64mb", 64},
      {"2g", 2048},      {"1.5G", 1536},   {"1024k", 1},   {"1t", 1048576},
      {"1048576b", 1},   {"512k", {}},     {"1.5", {}},    {"0", {}},     {"0.5m", {}},
      {"10x", {}},       {"", {}},         {"g", {}},      {"-1m", {}},   {"1e3m", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseMemoryMiB(c.text);
    EXPECT_EQ(got ? std::optional(*got) : std::nullopt, c.want) << c.text;
  }
}

// Results are in milliseconds and a bare number is in seconds. Parts with units add up: "1h30m" is
// 3600000 + 1800000 = 5400000, and "1m0.5s" is 60000 + 500. A bare number counts only when it
// stands alone, so "1h30" is refused, and so is a total of zero.
TEST(ValueReadersTest, Durations) {
  const std::vector<ValueCase<int64_t>> cases = {
      {"30", 30000},    {"1.5", 1500},  {"90s", 90000}, {"5m", 300000}, {"1h30m", 5400000},
      {"250ms", 250},   {"1m0.5s", 60500}, {"0", {}},   {"0s", {}},     {"5x", {}},
      {"m", {}},        {"", {}},       {"-1s", {}},    {"1h30", {}},   {"s5", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // count() drops the unit, so the rows hold only while the reader returns milliseconds.
    EXPECT_EQ(got ? std::optional(got->count()) : std::nullopt, c.want) << c.text;
  }
}

// Accepted forms end up as protocol:port:port with the ports in the order given. A missing
// protocol becomes tcp, and a "/UDP" suffix is put in lower case and moved to the front. The first
// of three parts is read as a protocol, so an address there is refused, and an empty suffix, as in
// "8080:80/", doesn't fall back to tcp.
TEST(ValueReadersTest, Ports) {
  const std::vector<ValueCase<std::string>> cases = {
      {"8080:80", "tcp:8080:80"},
      {"53:53/UDP", "udp:53:53"},
      {"udp:8080:80", "udp:8080:80"},
      {"6:8080:80", "6:8080:80"},  // a protocol by number, as the daemon takes it
      {"8080", {}},
      {"a:80", {}},
      {"8080:80/", {}},
      {"127.0.0.1:8080:80", {}},
      {"1:2:3:4", {}},
  };
  for (const auto& c : cases) {
    auto got = ParsePublish(c.text);
    EXPECT_EQ(got ? std::optional(*got) : std::nullopt, c.want) << c.text;
  }
}

TEST(ValueReadersTest, Volumes) {
  // A relative host path is joined to the second argument and then normalized: /work/data/../in
  // becomes /work/in. With no mode given the mount is writable.
  auto rw = ParseVolume("data/../in:/mnt/in", "/work");
  ASSERT_TRUE(rw.has_value()) << rw.error().Message();
  EXPECT_EQ(rw->type(), "bind");
  EXPECT_EQ(rw->host_path(), "/work/in");
  EXPECT_EQ(rw->target(), "/mnt/in");
  EXPECT_THAT(rw->options(), ElementsAre("rbind", "rw"));
  // An absolute host path ignores the working folder, and its trailing slash is dropped.
  auto ro = ParseVolume("/srv/:/srv:ro", "/work");
  ASSERT_TRUE(ro.has_value());
  EXPECT_EQ(ro->host_path(), "/srv");
  EXPECT_THAT(ro->options(), ElementsAre("rbind", "ro"));
  // In turn: no target, an empty target, an empty host path, an unknown mode, and one part too
  // many.
  for (const char* bad : {"/a", "/a:", ":/b", "/a:/b:rx", "/a:/b:ro:x"}) {
    EXPECT_FALSE(ParseVolume(bad, "/work").has_value()) << bad;
  }
}

// The world of the tests below: the working folder /work, where only /work/folder is a
// directory, HOME set, and the files a test hands in.
StartContext FakeHost(std::map<std::string, std::string> files = {}) {
  StartContext ctx;
  ctx.cwd = "/work";
  // Compares the exact string, so a root given as "folder" is found only if it is made absolute
  // before the question is asked.
  ctx.is_directory = [](const std::string& p) { return p == "/work/folder"; };
  ctx.getenv = [](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return std::string("/home/u");
    return std::nullopt;
  };
  // `files` is captured by value because the function outlives this call's parameter. Keys are
  // absolute paths: a policy given as p.json is looked up as /work/p.json.
  ctx.read_file = [files](const std::string& p) -> errord::Result<std::string> {
    auto it = files.find(p);
    if (it == files.end()) return errord::Unexpected(errord::Error::New("no such file"));
    return it->second;
  };
  // A fixed identifier lets a test tell a generated one from one given with --id.
  ctx.new_id = [] { return std::string("sbox-new"); };
  return ctx;
}

// Goes through the real parser, so tests are written as command lines. A parse error and a builder
// error come back the same way, and a caller sees only the message.
errord::Result<v1::StartRequest> StartOf(const Words& words, const StartContext& ctx) {
  auto inv = ParseCommandLine(words, nullptr);
  if (!inv) return errord::Unexpected(inv.error());
  return BuildStartRequest(inv->options, inv->options.args, ctx);
}

TEST(BuildStartRequestTest, EveryOption) {
  // Mixes the two spellings of field names that protobuf's JSON form accepts, camelCase and the
  // snake_case of the schema; both must be read.
  const std::string policy =
      R"({"schemaVersion": 2, "traffic": {"ingress_default_action": "NETWORK_POLICY_ACTION_DENY",
          "egressDefaultAction": "NETWORK_POLICY_ACTION_ALLOW"}})";
  auto req = StartOf({"run", "--id", "sbox-x", "--runtime", "runsc", "--rootfs", "rootfs",
                      "--read-only", "--cpus", "1.5", "-m", "2g", "-e", "A=1", "-e", "B=",
                      "-e", "HOME", "-e", "UNSET", "-w", "/app", "-v", "in:/in:ro", "-p",
                      "8080:80", "-l", "team=a", "--network-policy", "p.json", "--stdout",
                      "out/o.txt", "--stderr", "/var/e.txt", "--", "sh", "-c", "exit 3"},
                     FakeHost({{"/work/p.json", policy}}));
  ASSERT_TRUE(req.has_value()) << req.error().Message();
  EXPECT_EQ(req->sandbox_id(), "sbox-x");
  EXPECT_EQ(req->runtime(), "runsc");
  // "rootfs" names no folder and looks like no path: an image reference.
  EXPECT_EQ(req->rootfs().type(), v1::IMAGE);
  EXPECT_EQ(req->rootfs().image_url(), "rootfs");
  EXPECT_TRUE(req->rootfs().readonly());
  EXPECT_THAT(req->command(), ElementsAre("sh", "-c", "exit 3"));
  EXPECT_EQ(req->cwd(), "/app");
  std::map<std::string, std::string> envs(req->envs().begin(), req->envs().end());
  // "-e NAME" without "=" takes the client's own value: HOME becomes /home/u, and UNSET, which has
  // none, is left out. "B=" is different: it sets an empty value.
  EXPECT_EQ(envs, (std::map<std::string, std::string>{{"A", "1"}, {"B", ""}, {"HOME", "/home/u"}}));
  std::map<std::string, double> resources(req->resources().begin(), req->resources().end());
  // CPU is sent in millicores (1.5 * 1000) and memory in MiB (2 * 1024).
  EXPECT_EQ(resources, (std::map<std::string, double>{{"CPU", 1500}, {"Memory", 2048}}));
  // Must stop the test on a wrong count, since mounts(0) may not be read from an empty list.
  ASSERT_EQ(req->mounts_size(), 1);
  EXPECT_EQ(req->mounts(0).host_path(), "/work/in");
  EXPECT_THAT(req->ports(), ElementsAre("tcp:8080:80"));
  EXPECT_EQ(req->labels().at("team"), "a");
  EXPECT_EQ(req->network_policy().schema_version(), 2u);
  EXPECT_EQ(req->network_policy().traffic().ingress_default_action(), v1::NETWORK_POLICY_ACTION_DENY);
  EXPECT_EQ(req->network_policy().traffic().egress_default_action(), v1::NETWORK_POLICY_ACTION_ALLOW);
  // A relative output path is joined to the client's working folder, while an absolute one is sent
  // as it is.
  EXPECT_EQ(req->stdout(), "/work/out/o.txt");
  EXPECT_EQ(req->stderr(), "/var/e.txt");
}

TEST(BuildStartRequestTest, DefaultsAndRoots) {
  // The fake host has no folder /work/r: the leading "./" alone makes this a local path.
  auto plain = StartOf({"start", "--rootfs", "./r/", "true"}, FakeHost());
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_EQ(plain->sandbox_id(), "sbox-new");
  EXPECT_EQ(plain->runtime(), kDefaultRuntime);
  EXPECT_EQ(plain->rootfs().type(), v1::LOCAL);
  EXPECT_EQ(plain->rootfs().path(), "/work/r");
  EXPECT_FALSE(plain->rootfs().readonly());
  EXPECT_THAT(plain->resources(), IsEmpty());  // the daemon's defaults
  EXPECT_EQ(plain->stdout(), "");
  // Presence is checked, not content, since an unset message would read the same as an empty one.
  EXPECT_FALSE(plain->has_network_policy());

  // "folder" is local only because such a directory exists; the other two are local by their
  // spelling. Paths are normalized before they are sent, so ".." from /work is "/".
  const std::vector<std::pair<std::string, std::string>> roots = {
      {"folder", "/work/folder"}, {"/abs/../root", "/root"}, {"..", "/"}};
  for (const auto& [given, path] : roots) {
    auto req = StartOf({"run", "--rootfs", given, "true"}, FakeHost());
    ASSERT_TRUE(req.has_value()) << given;
    EXPECT_EQ(req->rootfs().type(), v1::LOCAL) << given;
    EXPECT_EQ(req->rootfs().path(), path) << given;
  }
  // A slash inside the name isn't enough to make it a path.
  auto image = StartOf({"run", "--rootfs", "registry.example/busybox:1.36", "true"}, FakeHost());
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->rootfs().type(), v1::IMAGE);
  EXPECT_EQ(image->rootfs().image_url(), "registry.example/busybox:1.36");
}

// Each row has one thing wrong, and the message must quote the value as the user typed it:
// none.json, not /work/none.json. The bad.json row stops after the colon, leaving the wording of
// the reason open.
TEST(BuildStartRequestTest, Refusals) {
  const std::vector<std::pair<Words, std::string>> cases = {
      {{"run", "true"}, "--rootfs is required"},
      {{"run", "--rootfs", "/r", "--cpus", "x", "true"}, "invalid --cpus \"x\""},
      {{"run", "--rootfs", "/r", "-m", "1x", "true"}, "invalid --memory \"1x\""},
      {{"run", "--rootfs", "/r", "-v", "/a", "true"}, "invalid --volume \"/a\""},
      {{"run", "--rootfs", "/r", "-p", "80", "true"}, "invalid --publish \"80\""},
      {{"run", "--rootfs", "/r", "-l", "=a", "true"}, "invalid --label \"=a\""},
      {{"run", "--rootfs", "/r", "--stdout=", "true"}, "--stdout is empty"},
      {{"run", "--rootfs", "/r", "--network-policy", "none.json", "true"},
       "read network policy none.json: no such file"},
      {{"run", "--rootfs", "/r", "--network-policy", "bad.json", "true"},
       "read network policy bad.json: "},
  };
  for (const auto& [words, error] : cases) {
    // bad.json is well-formed JSON with an unknown field, so it is refused for "nosuch": a
    // misspelled rule must not be dropped silently.
    auto req = StartOf(words, FakeHost({{"/work/bad.json", R"({"traffic": {"nosuch": 1}})"}}));
    ASSERT_FALSE(req.has_value()) << error;
    EXPECT_THAT(req.error().Message(), HasSubstr(error));
  }
}

// Reads until read() returns 0 or fails. The descriptor must be non-blocking when a write end is
// still open, as an empty pipe then gives an error instead of waiting forever.
std::string Slurp(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The follower shows what the sandbox appends, not what a named file held before, reads a file
// that appears later from its start, and reads a file named for both streams once.
TEST(OutputFollowerTest, ShowsOnlyWhatIsAppended) {
  testsupport::TempDir dir;
  const std::string old = dir.Sub("old"), later = dir.Sub("later");
  // The unnamed stream is closed at the end of the statement, which puts the text in the file
  // before the follower looks; the writes below rely on this too.
  std::ofstream(old) << "from before\n";
  int out[2], err[2];
  ASSERT_EQ(pipe2(out, O_NONBLOCK), 0);
  ASSERT_EQ(pipe2(err, O_NONBLOCK), 0);
  // `old` is listed for both pipes and the first entry wins, so its text goes to out and not to
  // err. `later` doesn't exist yet, which must be no error.
  OutputFollower follower({{old, out[1]}, {later, err[1]}, {old, err[1]}});
  follower.Pump();
  std::ofstream(old, std::ios::app) << "one\n";
  std::ofstream(later) << "two\n";
  follower.Pump();
  // A third round shows that the position is kept between calls: "one" must not be printed again.
  std::ofstream(old, std::ios::app) << "three\n";
  follower.Pump();
  EXPECT_EQ(Slurp(out[0]), "one\nthree\n");
  EXPECT_EQ(Slurp(err[0]), "two\n");
  for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
}

// rm removes an output folder only when it is the client's and the sandbox's.
TEST(OutputFolderTest, RemovedOnlyWithItsOwnSandbox) {
  testsupport::TempDir dir;
  // Must come before Create, which makes its folder under TMPDIR; this keeps it inside the test's
  // own directory.
  ASSERT_EQ(setenv("TMPDIR", dir.path().c_str(), 1), 0);
  auto folder = OutputFolder::Create("sbox-a");
  ASSERT_TRUE(folder.has_value()) << folder.error().Message();
  EXPECT_EQ(fs::path(folder->path()).parent_path(), fs::path(dir.path()));
  // Mode 0700: other users can't list the folder or reach the output in it.
  EXPECT_EQ(fs::status(folder->path()).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(fs::is_regular_file(folder->Stdout()));
  EXPECT_TRUE(fs::is_regular_file(folder->Stderr()));

  // The result is true when a removal failed, not when it was done. A folder that is refused,
  // removed or already gone gives false, so what happened on disk is checked separately.
  EXPECT_FALSE(RemoveOutputFolderOf(folder->Stdout(), "sbox-b"));
  EXPECT_TRUE(fs::exists(folder->Stdout())) << "another sandbox's name";
  // A file the client didn't make must survive, so the folder can't be removed and the call
  // reports that.
  std::ofstream(folder->path() + "/more") << "x";
  EXPECT_TRUE(RemoveOutputFolderOf(folder->Stdout(), "sbox-a")) << "a folder with more in it";
  EXPECT_TRUE(fs::exists(dir.Sub(fs::path(folder->path()).filename().string() + "/more")));
  fs::remove(folder->path() + "/more");

  // A folder of another name, with a marker in it, is not the client's.
  fs::create_directories(dir.Sub("mine"));
  // The marker holds the matching identifier, so only the folder's name can be the reason for
  // leaving it alone.
  std::ofstream(dir.Sub("mine/.corvalodctl")) << "sbox-a";
  std::ofstream(dir.Sub("mine/stdout")) << "keep";
  EXPECT_FALSE(RemoveOutputFolderOf(dir.Sub("mine/stdout"), "sbox-a"));
  EXPECT_TRUE(fs::exists(dir.Sub("mine/stdout")));

  auto again = OutputFolder::Create("sbox-c");
  ASSERT_TRUE(again.has_value());
  // Either output file leads to the folder: this call starts from the stderr path where the
  // earlier ones used stdout.
  EXPECT_FALSE(RemoveOutputFolderOf(again->Stderr(), "sbox-c"));
  EXPECT_FALSE(fs::exists(again->path()));
  EXPECT_FALSE(RemoveOutputFolderOf(again->Stderr(), "sbox-c")) << "gone is no error";
  // The environment belongs to the whole process, so later tests would otherwise get a TMPDIR that
  // is deleted with `dir`.
  unsetenv("TMPDIR");
}

}  // namespace
}  // namespace corvalod::ctl
