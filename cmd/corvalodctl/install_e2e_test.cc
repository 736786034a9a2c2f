// `cmake --install` of this build: the programs, the configuration and the files beside it, and the
// service unit, where a host expects them, with their modes, the configuration and the unit naming
// what was installed, an operator's files kept over a second install, and the unit accepted by
// `systemd-analyze verify` where systemd's tools are installed.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "test/support/command.h"
#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::ReadText;

testsupport::CommandResult Install(const std::string& prefix, const std::string& destdir = "") {
  std::vector<std::string> argv = {"env", "DESTDIR=" + destdir, "cmake", "--install",
                                   CORVALOD_BUILD_DIR, "--prefix", prefix};
  return testsupport::RunCommand(argv);
}

unsigned Mode(const std::string& path) {
  struct stat st = {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

std::string Deploy(const std::string& rel) { return ReadText(std::string(CORVALOD_SOURCE_DIR) + "/deploy/" + rel); }

// The value of `key` in the [Service] line of `unit` that starts with it ("ExecStart=").
std::string UnitValue(const std::string& unit, const std::string& key) {
  const size_t at = unit.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + key.size() + 2;
  return unit.substr(start, unit.find('\n', start) - start);
}

// Below a DESTDIR with the default prefix: every file, its mode, and what the configuration and the
// unit name is what the install put there.
TEST(InstallTest, PutsEveryFileWhereTheConfigurationAndTheUnitNameIt) {
  testsupport::TempDir dir;
  const std::string stage = dir.Sub("stage");
  auto installed = Install("/usr/local", stage);
  ASSERT_TRUE(installed.ok()) << installed.output;
  const std::string root = stage + "/usr/local";

  // The four programs and no stand-in of a test.
  EXPECT_EQ(Names(root + "/bin"),
            (std::set<std::string>{"corvalod", "corvalodctl", "runc-shim", "stdio-relay"}));
  for (const auto& name : Names(root + "/bin")) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root + "/bin/" + name))) << name;
    EXPECT_EQ(Mode(root + "/bin/" + name), 0755u) << name;
  }
  const std::string etc = root + "/etc/corvalod";
  EXPECT_EQ(Names(etc), (std::set<std::string>{"config.toml", "base-spec.json", "image"}));
  EXPECT_EQ(Names(etc + "/image"), (std::set<std::string>{"nydus_template.json", "oss_template.json",
                                                          "oss_auths.json", "registry_auths.json"}));
  const std::vector<std::pair<std::string, unsigned>> modes = {
      {"config.toml", 0644},           {"base-spec.json", 0644},
      {"image/nydus_template.json", 0644}, {"image/oss_template.json", 0644},
      {"image/oss_auths.json", 0600},  {"image/registry_auths.json", 0600}};
  for (const auto& [rel, mode] : modes) EXPECT_EQ(Mode(etc + "/" + rel), mode) << rel;
  EXPECT_EQ(ReadText(etc + "/base-spec.json"), Deploy("base-spec.json"));
  EXPECT_EQ(ReadText(etc + "/image/oss_auths.json"), Deploy("image/oss_auths.json"));

  // The configuration's programs and files are the installed ones.
  toml::table config;
  ASSERT_NO_THROW(config = toml::parse_file(etc + "/config.toml"));
  const std::vector<std::pair<std::string, std::string>> named = {
      {"plugin.runtime.runc.shim_binary", "/usr/local/bin/runc-shim"},
      {"plugin.runtime.runsc.stdio_relay_binary", "/usr/local/bin/stdio-relay"},
      {"plugin.image.oss_template", "/usr/local/etc/corvalod/image/oss_template.json"},
      {"plugin.image.nydus_template", "/usr/local/etc/corvalod/image/nydus_template.json"},
      {"plugin.image.oss_auths_path", "/usr/local/etc/corvalod/image/oss_auths.json"},
      {"plugin.image.registry_auths_path", "/usr/local/etc/corvalod/image/registry_auths.json"}};
  for (const auto& [key, path] : named) {
    EXPECT_EQ(config.at_path(key).value_or(std::string()), path) << key;
    EXPECT_TRUE(fs::is_regular_file(stage + path)) << key << " " << path;
  }
  // Every program path of the configuration is either installed or another package's.
  EXPECT_EQ(config.at_path("plugin.runtime.runtime_binary.runc").value_or(std::string()),
            "/usr/sbin/runc");

  const std::string unitPath = root + "/lib/systemd/system/corvalod.service";
  EXPECT_EQ(Mode(unitPath), 0644u);
  const std::string unit = ReadText(unitPath);
  EXPECT_EQ(UnitValue(unit, "ExecStart"),
            "/usr/local/bin/corvalod -root /usr/local/etc/corvalod -socket "
            "/run/corvalod/corvalod.sock -log-file /var/log/corvalod/corvalod.log");
  for (const char* line : {"Type=notify", "Delegate=yes", "KillMode=process", "Restart=always"}) {
    EXPECT_THAT(unit, HasSubstr(std::string("\n") + line + "\n"));
  }
  // The daemon's state folder, where the shipped configuration keeps rootDir and storeDir.
  EXPECT_EQ(config["rootDir"].value_or(std::string()), "/var/lib/corvalod/root");
  EXPECT_EQ(UnitValue(unit, "StateDirectory"), "corvalod");
}

// A second install keeps what the operator changed in etc and puts the shipped file beside it; a
// file it never changed is up to date, and the unit is the package's.
TEST(InstallTest, KeepsTheOperatorsFiles) {
  testsupport::TempDir dir;
  const std::string stage = dir.Sub("stage");
  auto first = Install("/usr/local", stage);
  ASSERT_TRUE(first.ok()) << first.output;
  const std::string etc = stage + "/usr/local/etc/corvalod";
  const std::string shipped = ReadText(etc + "/config.toml");
  std::ofstream(etc + "/config.toml", std::ios::app) << "# the operator's\n";
  std::ofstream(etc + "/image/registry_auths.json") << R"({"auths": {"r.example": {"auth": "c2VjcmV0"}}})";
  const std::string unitPath = stage + "/usr/local/lib/systemd/system/corvalod.service";
  std::ofstream(unitPath, std::ios::app) << "# changed\n";

  auto second = Install("/usr/local", stage);
  ASSERT_TRUE(second.ok()) << second.output;
  EXPECT_EQ(ReadText(etc + "/config.toml"), shipped + "# the operator's\n");
  EXPECT_EQ(ReadText(etc + "/config.toml.new"), shipped);
  EXPECT_EQ(ReadText(etc + "/image/registry_auths.json"),
            R"({"auths": {"r.example": {"auth": "c2VjcmV0"}}})");
  EXPECT_EQ(Mode(etc + "/image/registry_auths.json"), 0600u);
  EXPECT_EQ(Mode(etc + "/image/registry_auths.json.new"), 0600u);
  EXPECT_FALSE(fs::exists(etc + "/base-spec.json.new"));
  EXPECT_EQ(ReadText(unitPath).find("# changed"), std::string::npos);
  EXPECT_THAT(second.output, HasSubstr("Kept: " + etc + "/config.toml"));
}

// The prefix /usr keeps its configuration in /etc, as packages do.
TEST(InstallTest, ThePrefixUsrConfiguresInEtc) {
  testsupport::TempDir dir;
  const std::string stage = dir.Sub("stage");
  auto installed = Install("/usr", stage);
  ASSERT_TRUE(installed.ok()) << installed.output;
  EXPECT_FALSE(fs::exists(stage + "/usr/etc"));
  toml::table config;
  ASSERT_NO_THROW(config = toml::parse_file(stage + "/etc/corvalod/config.toml"));
  EXPECT_EQ(config.at_path("plugin.runtime.runc.shim_binary").value_or(std::string()), "/usr/bin/runc-shim");
  EXPECT_EQ(config.at_path("plugin.image.oss_auths_path").value_or(std::string()),
            "/etc/corvalod/image/oss_auths.json");
  const std::string unit = ReadText(stage + "/usr/lib/systemd/system/corvalod.service");
  EXPECT_THAT(UnitValue(unit, "ExecStart"), ::testing::StartsWith("/usr/bin/corvalod -root /etc/corvalod "));
}

// systemd's own check of the installed unit: an install into a prefix of the test's (no DESTDIR),
// so the programs the unit names exist where it names them.
TEST(InstallTest, SystemdAcceptsTheUnit) {
  if (testsupport::RunCommand({"sh", "-c", "command -v systemd-analyze"}).status != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed here (Debian package systemd)";
  }
  testsupport::TempDir dir;
  const std::string prefix = dir.Sub("opt");
  auto installed = Install(prefix);
  ASSERT_TRUE(installed.ok()) << installed.output;
  const std::string unit = prefix + "/lib/systemd/system/corvalod.service";
  EXPECT_THAT(ReadText(unit), HasSubstr("ExecStart=" + prefix + "/bin/corvalod -root " + prefix + "/etc/corvalod "));
  auto verified = testsupport::RunCommand({"systemd-analyze", "verify", unit});
  EXPECT_EQ(verified.status, 0) << verified.output;
  // It reports what it ignores (an unknown key or value) without failing.
  EXPECT_EQ(verified.output, "");
}

}  // namespace
}  // namespace corvalod
