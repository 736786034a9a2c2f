/*
 * Pins down the configuration module's contract from the outside: which text each helper accepts,
 * what it turns it into, and the exact wording of refusals. The first tests call the normalisers,
 * validators, ID check and constants directly. The later ones pass TOML text through Decode, and
 * the last ones go through LoadFile, which adds the path to an error. Results that carry a value
 * are checked with has_value() before they are read, while validators return an error that is true
 * on failure, so EXPECT_FALSE there means "accepted". The full example and its checker mirror each
 * other and have to change together.
 */
#include "config/config.h"

#include <cmath>
#include <fstream>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/temp_dir.h"

namespace corvalod::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

// Surrounding white space goes, tabs and newlines included, and letters are lowered: "\tkvm\n"
// gives "kvm". Text that is blank after trimming is no error but selects the default, "systrap".
TEST(NormalizeTest, RunscPlatform) {
  struct Case {
    std::string in;
    std::string want;
  };
  for (const Case& c : {Case{" Systrap ", "systrap"}, Case{"", "systrap"}, Case{"  ", "systrap"},
                        Case{"KVM", "kvm"}, Case{"\tkvm\n", "kvm"}}) {
    auto got = NormalizeRunscPlatform(c.in);
    // Stops the test before *got is read from a failed result; the input is printed because all
    // cases share this line.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  auto bad = NormalizeRunscPlatform(" ptrace");
  ASSERT_FALSE(bad.has_value());
  // The value is quoted as given, before trimming.
  EXPECT_EQ(bad.error().Message(), "runsc platform must be \"systrap\" or \"kvm\", got \" ptrace\"");
}

// Follows the same trimming and lowering as the platform, but a blank value gives "quota",
// although the message lists "shares" first. "cpuset" stands for a plausible word that is not one
// of the two modes.
TEST(NormalizeTest, CPULimitMode) {
  struct Case {
    std::string in;
    std::string want;
  };
  for (const Case& c : {Case{"SHARES", "shares"}, Case{"", "quota"}, Case{" Quota ", "quota"}}) {
    auto got = NormalizeCPULimitMode(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  auto bad = NormalizeCPULimitMode("cpuset");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "cpu_limit_mode must be \"shares\" or \"quota\", got \"cpuset\"");
}

// The lower bound belongs to the range, so exactly 1 passes, and a ratio as large as 1e9 is still
// accepted.
TEST(ValidateFilestoreOvercommitRatioTest, Cases) {
  EXPECT_FALSE(ValidateFilestoreOvercommitRatio(1));
  EXPECT_FALSE(ValidateFilestoreOvercommitRatio(1.5));
  EXPECT_FALSE(ValidateFilestoreOvercommitRatio(1e9));
  struct Bad {
    double v;
    std::string shown;
  };
  // NaN and +Inf need the finiteness check: NaN compares false with everything and +Inf is greater
  // than 1, so a test for "less than 1" alone would let both through. The shown text also fixes
  // the number format: -2 appears as "-2", without trailing zeros, and the special values as
  // "NaN", "+Inf" and "-Inf".
  for (const Bad& b : {Bad{0.999, "0.999"}, Bad{0, "0"}, Bad{-2, "-2"},
                       Bad{std::numeric_limits<double>::quiet_NaN(), "NaN"},
                       Bad{std::numeric_limits<double>::infinity(), "+Inf"},
                       Bad{-std::numeric_limits<double>::infinity(), "-Inf"}}) {
    errord::Error err = ValidateFilestoreOvercommitRatio(b.v);
    ASSERT_TRUE(err) << b.shown;
    EXPECT_EQ(err.Message(), "filestore_overcommit_ratio must be finite and at least 1.0, got " + b.shown);
  }
}

TEST(ValidateGarbageConfigTest, Cases) {
  // A configuration with nothing set is valid. The next line sits on all three upper bounds at
  // once, which are inclusive, and the one after shows that a free percentage of 0 is a legal
  // setting.
  EXPECT_FALSE(ValidateGarbageConfig({}));
  EXPECT_FALSE(ValidateGarbageConfig({.Workers = 64, .MaxEntries = 1000000, .MinFreePercent = 99}));
  EXPECT_FALSE(ValidateGarbageConfig({.MinFreePercent = 0}));
  struct Bad {
    GarbageConfig in;
    std::string message;
  };
  // Each case breaks one field and leaves the others at their defaults, so the message can come
  // from one check alone. The order of the checks among themselves is therefore not fixed here.
  // Values lie just outside the range where possible: 65 for a limit of 64, 100 for a limit of 99.
  for (const Bad& b : {Bad{{.Workers = -1}, "plugin.garbage.workers must be between 0 and 64, got -1"},
                       Bad{{.Workers = 65}, "plugin.garbage.workers must be between 0 and 64, got 65"},
                       Bad{{.MaxEntries = -3}, "plugin.garbage.max_entries must be between 0 and 1000000, got -3"},
                       Bad{{.MinFreePercent = 100}, "plugin.garbage.min_free_percent must be between 0 and 99, got 100"},
                       Bad{{.MinFreePercent = -1}, "plugin.garbage.min_free_percent must be between 0 and 99, got -1"}}) {
    errord::Error err = ValidateGarbageConfig(b.in);
    ASSERT_TRUE(err) << b.message;
    EXPECT_EQ(err.Message(), b.message);
  }
}

// An ID is the exact lower-case prefix "sbox-" and at least one more character, with no slash,
// backslash or control character. The rule looks at decoded UTF-8 code points, not at bytes, which
// is why C2 85 is refused as U+0085 while a lone 85 passes as a replacement character.
TEST(IsValidSandboxIDTest, Table) {
  using namespace std::string_literals;
  struct Case {
    std::string id;
    bool want;
    const char* why;
  };
  // In the truncated case E2 announces a three-byte sequence, but C2 cannot continue it. E2 alone
  // becomes U+FFFD and decoding resumes at C2, so the control character C2 85 is still found;
  // skipping three bytes at once would hide it. The NUL case is put together from std::string
  // pieces because a plain literal would end at the NUL when converted.
  const Case cases[] = {
      {"sbox-", false, "prefix alone"},
      {"sbox", false, "shorter than the prefix"},
      {"", false, "empty"},
      {"sbox-a", true, "one letter"},
      {"sbox-7c9e6679-7425-40de-944b-e07fc1f90ae7", true, "generated form"},
      {"SBOX-a", false, "prefix in capitals"},
      {"xsbox-a", false, "prefix not at the start"},
      {"sbox-a/b", false, "slash"},
      {"sbox-a/", false, "trailing slash"},
      {"sbox-a\\b", false, "backslash"},
      {"sbox-a\nb", false, "newline"},
      {"sbox-a\t", false, "tab"},
      {"sbox-a\x7f", false, "DEL"},
      {"sbox-a"s + '\0' + "b", false, "NUL inside"},
      {"sbox-\xc2\x85", false, "U+0085 (C1 control)"},
      {"sbox-\xc2\x9f", false, "U+009F (last C1 control)"},
      {"sbox-\xc2\xa0", true, "U+00A0 (first code point after C1)"},
      {"sbox-\xe2\xc2\x85", false, "truncated sequence, then a C1 control"},
      {"sbox-\x85", true, "lone continuation byte reads as U+FFFD"},
      {"sbox-\xc0\x80", true, "overlong NUL reads as U+FFFD twice"},
      {"sbox-\xff", true, "invalid byte reads as U+FFFD"},
      {"sbox-\xc3\xa9t\xc3\xa9", true, "non-ASCII letters"},
      {"sbox- a", true, "space"},
      {"sbox-..", true, "dots after the prefix"},
      {"sbox-.", true, "one dot after the prefix"},
  };
  for (const Case& c : cases) {
    // The reason is printed instead of the ID, since many of these IDs hold unprintable bytes.
    EXPECT_EQ(IsValidSandboxID(c.id), c.want) << c.why;
    // The checked type is made exactly when the rule accepts, and keeps the bytes it was given.
    const std::optional<SandboxID> parsed = SandboxID::Parse(c.id);
    EXPECT_EQ(parsed.has_value(), c.want) << c.why;
    // EXPECT does not stop the test, so this guard keeps an empty optional from being dereferenced
    // for refused IDs or after a mismatch above.
    if (parsed) {
      EXPECT_EQ(parsed->str(), c.id) << c.why;
    }
  }
}

// The known runtimes share one resource list, whose order is checked too. An unknown name gives an
// empty list, not an error. The size check makes the test fail when a fifth runtime is added
// without being listed here.
TEST(RuntimeResourcesTest, Table) {
  for (const char* rt : {"runsc", "kata", "runc", "firecracker"}) {
    EXPECT_THAT(RuntimeResourcesOf(rt), ElementsAre("cgroup", "interface")) << rt;
  }
  EXPECT_THAT(RuntimeResourcesOf("wasm"), IsEmpty());
  EXPECT_EQ(RuntimeResources().size(), 4u);
}

// The overlay default is 10 GiB (10 * 1024^3), which does not fit in 32 bits. The time limit is
// converted to milliseconds first, so the check holds whatever unit the constant is declared in.
TEST(ConstantsTest, Values) {
  EXPECT_EQ(AnnotationKey("resource-cgroup"), "sandbox.corvalod.io/resource-cgroup");
  EXPECT_EQ(DefaultFirecrackerOverlayBytes, 10737418240ULL);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(HouseKeepingMaxCostTime).count(),
            5000);
}

// Without a [plugin.runtime] table the ratio still becomes 1.0. A plain zero would be refused by
// ValidateFilestoreOvercommitRatio, so the default has to be set even when the table is absent.
TEST(DecodeTest, WithoutRuntimeTable) {
  auto c = Decode(R"(
rootDir = "/var/lib/corvalod"
[plugin.resource]
max_instance_num = 10
)");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_THAT(c->PluginConfig.RuntimeConfig.RuntimeBinary, IsEmpty());
  EXPECT_EQ(c->PluginConfig.RuntimeConfig.FilestoreOvercommitRatio, 1.0);
  EXPECT_EQ(c->PluginConfig.ResourceConfig.MaxInstanceNum, 10);
  EXPECT_EQ(c->RootDir, "/var/lib/corvalod");
  EXPECT_EQ(c->StoreDir, "");
}

// Empty text is a valid TOML document. The free percentage stays unset here, a state distinct from
// 0, which the full example sets on purpose.
TEST(DecodeTest, EmptyDocument) {
  auto c = Decode("");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->PluginConfig.RuntimeConfig.FilestoreOvercommitRatio, 1.0);
  EXPECT_EQ(c->PluginConfig.ResourceConfig.MaxInstanceNum, 0);
  EXPECT_FALSE(c->PluginConfig.GarbageConfig.MinFreePercent.has_value());
}

// A value of the wrong type makes the whole decode fail and is not replaced by a default.
TEST(DecodeTest, WrongTypesNameTheKey) {
  struct Case {
    std::string doc;
    std::string key;
  };
  // Besides plain mix-ups of string, integer and boolean, the cases cover a scalar or an array of
  // tables where a table belongs, a fraction for an integer, and numbers outside the field's
  // range. 4294967296 is 2^32, one more than an unsigned 32-bit field can hold. An entry of a
  // free-form table is named down to its own key, as in runtime_binary.runc.
  const Case cases[] = {
      {"[plugin.resource]\nmax_instance_num = \"x\"\n", "plugin.resource.max_instance_num"},
      {"rootDir = 5\n", "rootDir"},
      {"[plugin.network]\nenable_network_acl = \"yes\"\n", "plugin.network.enable_network_acl"},
      {"[plugin.runtime]\nfilestore_overcommit_ratio = \"2\"\n",
       "plugin.runtime.filestore_overcommit_ratio"},
      {"[plugin.runtime.runtime_binary]\nrunc = 1\n", "plugin.runtime.runtime_binary.runc"},
      {"[plugin.runtime]\nruntime_binary = \"runc\"\n", "plugin.runtime.runtime_binary"},
      {"plugin = 1\n", "plugin"},
      {"[[plugin.image]]\nroot = \"/x\"\n", "plugin.image"},
      {"[plugin.resource]\npids_max = 1.5\n", "plugin.resource.pids_max"},
      {"[plugin.runtime.firecracker]\ndefault_vcpu_count = -1\n",
       "plugin.runtime.firecracker.default_vcpu_count"},
      {"[plugin.runtime.firecracker]\ndefault_memory_mib = 4294967296\n",
       "plugin.runtime.firecracker.default_memory_mib"},
      {"[plugin.runtime.firecracker]\ndefault_overlay_size_bytes = -5\n",
       "plugin.runtime.firecracker.default_overlay_size_bytes"},
      {"[plugin.garbage]\nmin_free_percent = \"5\"\n", "plugin.garbage.min_free_percent"},
      {"[plugin.runtime.runc]\nshm_size_bytes = \"64m\"\n", "plugin.runtime.runc.shm_size_bytes"},
  };
  for (const Case& c : cases) {
    auto got = Decode(c.doc);
    ASSERT_FALSE(got.has_value()) << c.doc;
    // The parentheses make the match complete: "(plugin.runtime.runtime_binary)" is not found in a
    // message about "(plugin.runtime.runtime_binary.runc)".
    EXPECT_THAT(got.error().Message(), HasSubstr("(" + c.key + ")")) << c.doc;
  }
}

// The table header on the second line is never closed. Lines are counted from 1.
TEST(DecodeTest, SyntaxErrorGivesLine) {
  auto got = Decode("rootDir = \"/a\"\n[plugin\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), HasSubstr("line 2"));
}

// Unknown names are skipped at the root, inside known tables and as whole tables, whatever type
// they hold. max_instance_number shows that a near match is not taken for max_instance_num, since
// its string would then fail to decode. The integer 2 is accepted for a floating-point field.
TEST(DecodeTest, UnknownKeysIgnoredAndIntegerRatio) {
  auto c = Decode(R"(
color = "blue"
[plugin]
extra = [1, 2]
[plugin.runtime]
filestore_overcommit_ratio = 2
mystery = { a = 1 }
[plugin.unknown_table]
x = 1
[plugin.resource]
max_instance_num = 3
max_instance_number = "not ours"
)");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->PluginConfig.RuntimeConfig.FilestoreOvercommitRatio, 2.0);
  EXPECT_EQ(c->PluginConfig.ResourceConfig.MaxInstanceNum, 3);
}

// Table and key names that differ from the expected ones only in letter case are accepted when the
// exact name is absent. StoreDir comes after storeDir here, so a decoder that let the last
// spelling win would give "/other".
TEST(DecodeTest, LetterCaseFallback) {
  auto c = Decode(R"(
RootDir = "/folded"
storeDir = "/exact"
StoreDir = "/other"
[Plugin.Resource]
Max_Instance_Num = 7
)");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->RootDir, "/folded");
  EXPECT_EQ(c->StoreDir, "/exact");  // the exact name wins over a folded one
  EXPECT_EQ(c->PluginConfig.ResourceConfig.MaxInstanceNum, 7);
}

// Each value below is checked again in ExpectFullExample. The three kvm_device entries differ
// (/dev/kvm, /dev/kvm0, /dev/kvm1), so a value read from a neighbouring table is noticed.
constexpr const char* kFullExample = R"(
rootDir = "/home/vostrel/corvalod/root"
storeDir = "/home/vostrel/corvalod/store"

[plugin.network]
ip_range = "10.88.0.1/16"
nat_backend = "bpfnat"
enable_local_dnat = true
bpfnat_device = "eth0"
enable_network_acl = true
dns_proxy_concurrency_limit = 512
dns_proxy_per_sandbox_concurrency_limit = 16

[plugin.runtime]
resolv_conf_path = "/etc/corvalod/resolv.conf"
image_lib_dir = "/var/lib/images"
filestore_dir = "/data/filestore"
filestore_dir_size = "100G"
filestore_overcommit_ratio = 1.5
filestore_xfs_enabled = true
loop_device_dir = "/dev/loops"
overlay_tmpfs_size = "2G"

[plugin.runtime.runtime_binary]
runsc = "/usr/bin/runsc"
runc = "/usr/sbin/runc"
kata = "/opt/kata/bin/containerd-shim-kata-v2"
firecracker = "/usr/bin/firecracker"

[plugin.runtime.basic_spec]
runc = "/etc/corvalod/runc-spec.json"

[plugin.runtime.runsc]
platform = "KVM"
stdio_relay_binary = "/usr/bin/stdio-relay"

[plugin.runtime.kata]
config_path = "/etc/kata/configuration.toml"
kvm_device = "/dev/kvm"
dan_config_dir = "/run/kata/dan"
logger_binary = "/usr/bin/kata-logger"

[plugin.runtime.runc]
state_root = "/run/corvalod/runc"
shim_binary = "/usr/bin/containerd-shim-runc-v2"
kvm_device = "/dev/kvm0"
shm_size_bytes = 134217728

[plugin.runtime.firecracker]
writable_io_engine = "Async"
writable_cache_type = "Writeback"
kernel_image_path = "/opt/fc/vmlinux"
initrd_path = "/opt/fc/initrd"
kernel_args = "console=ttyS0"
kvm_device = "/dev/kvm1"
default_vcpu_count = 2
default_memory_mib = 1024
default_overlay_size_bytes = 21474836480
shrink_before_checkpoint = true
checkpoint_mode = "full"
virtiofs_enabled = true
virtiofsd_path = "/usr/libexec/virtiofsd"

[plugin.resource]
max_instance_num = 200
cpu_limit_mode = "shares"
disable_cgroup = true
cgroup_root_name = "corvalod"
cgroup_cache_size = 8
pids_max = -1
interface_cache_size = 4
start_concurrency = 3
start_queue_limit = 50

[plugin.node_resource]
provider = "static"
sock_path = "/run/corvalod/node.sock"

[plugin.image]
root = "/var/lib/corvalod/images"
brisvel_fs_bin = "/usr/bin/brisvel_fs"
oss_template = "/etc/corvalod/oss.json"
nydus_template = "/etc/corvalod/nydus.json"
nydus_suffix = "_nydus"
oss_auths_path = "/etc/corvalod/oss-auths.json"
registry_auths_path = "/etc/corvalod/registry-auths.json"
cgroup_memory_limit = "512M"

[plugin.garbage]
workers = 3
max_entries = 40
min_free_percent = 0
)";

// Uses EXPECT throughout, so one run reports every field that went wrong instead of stopping at
// the first.
void ExpectFullExample(const Config& c) {
  EXPECT_EQ(c.RootDir, "/home/vostrel/corvalod/root");
  EXPECT_EQ(c.StoreDir, "/home/vostrel/corvalod/store");

  const NetworkConfig& n = c.PluginConfig.NetworkConfig;
  EXPECT_EQ(n.IPRange, "10.88.0.1/16");
  EXPECT_EQ(n.NatBackend, "bpfnat");
  EXPECT_TRUE(n.EnableLocalDNAT);
  EXPECT_EQ(n.BpfnatDevice, "eth0");
  EXPECT_TRUE(n.EnableNetworkACL);
  EXPECT_EQ(n.DNSProxyConcurrencyLimit, 512);
  EXPECT_EQ(n.DNSProxyPerSandboxConcurrencyLimit, 16);

  const RuntimeConfig& r = c.PluginConfig.RuntimeConfig;
  // ElementsAre compares in iteration order, so this relies on the container being sorted by key:
  // runsc comes first in the document but last here.
  EXPECT_THAT(r.RuntimeBinary,
              ElementsAre(Pair("firecracker", "/usr/bin/firecracker"),
                          Pair("kata", "/opt/kata/bin/containerd-shim-kata-v2"),
                          Pair("runc", "/usr/sbin/runc"), Pair("runsc", "/usr/bin/runsc")));
  EXPECT_THAT(r.BasicSpec, ElementsAre(Pair("runc", "/etc/corvalod/runc-spec.json")));
  EXPECT_EQ(r.ResolvConfPath, "/etc/corvalod/resolv.conf");
  EXPECT_EQ(r.ImageLibDir, "/var/lib/images");
  EXPECT_EQ(r.FilestoreDir, "/data/filestore");
  EXPECT_EQ(r.FilestoreDirSize, "100G");
  EXPECT_EQ(r.FilestoreOvercommitRatio, 1.5);
  EXPECT_TRUE(r.FilestoreXFSEnabled);
  EXPECT_EQ(r.LoopDeviceDir, "/dev/loops");
  EXPECT_EQ(r.OverlayTmpfsSize, "2G");
  EXPECT_EQ(r.Runsc.Platform, "KVM");  // decoding does not normalise
  EXPECT_EQ(r.Runsc.StdioRelayBinary, "/usr/bin/stdio-relay");
  EXPECT_EQ(r.Kata.ConfigPath, "/etc/kata/configuration.toml");
  EXPECT_EQ(r.Kata.KVMDevice, "/dev/kvm");
  EXPECT_EQ(r.Kata.DANConfigDir, "/run/kata/dan");
  EXPECT_EQ(r.Kata.LoggerBinary, "/usr/bin/kata-logger");
  EXPECT_EQ(r.Runc.StateRoot, "/run/corvalod/runc");
  EXPECT_EQ(r.Runc.ShimBinary, "/usr/bin/containerd-shim-runc-v2");
  EXPECT_EQ(r.Runc.KVMDevice, "/dev/kvm0");
  // 128 MiB, that is 128 * 1024 * 1024.
  EXPECT_EQ(r.Runc.ShmSizeBytes, 134217728u);
  const FirecrackerConfig& f = r.Firecracker;
  EXPECT_EQ(f.WritableIOEngine, "Async");
  EXPECT_EQ(f.WritableCacheType, "Writeback");
  EXPECT_EQ(f.KernelImagePath, "/opt/fc/vmlinux");
  EXPECT_EQ(f.InitrdPath, "/opt/fc/initrd");
  EXPECT_EQ(f.KernelArgs, "console=ttyS0");
  EXPECT_EQ(f.KVMDevice, "/dev/kvm1");
  EXPECT_EQ(f.DefaultVCPUCount, 2u);
  EXPECT_EQ(f.DefaultMemoryMiB, 1024u);
  // 20 GiB, which overflows 32 bits and is twice DefaultFirecrackerOverlayBytes, so neither a
  // truncated value nor the default can pass for it.
  EXPECT_EQ(f.DefaultOverlaySizeBytes, 21474836480ULL);
  EXPECT_TRUE(f.ShrinkBeforeCheckpoint);
  EXPECT_EQ(f.CheckpointMode, "full");
  EXPECT_TRUE(f.VirtioFSEnabled);
  EXPECT_EQ(f.VirtioFSDPath, "/usr/libexec/virtiofsd");

  const ResourceConfig& rs = c.PluginConfig.ResourceConfig;
  EXPECT_EQ(rs.MaxInstanceNum, 200);
  EXPECT_EQ(rs.CPULimitMode, "shares");
  EXPECT_TRUE(rs.DisableCgroup);
  EXPECT_EQ(rs.CgroupRootName, "corvalod");
  EXPECT_EQ(rs.CgroupCacheSize, 8);
  // A negative number is accepted here, unlike for the unsigned Firecracker fields.
  EXPECT_EQ(rs.PidsMax, -1);
  EXPECT_EQ(rs.InterfaceCacheSize, 4);
  EXPECT_EQ(rs.StartConcurrency, 3);
  EXPECT_EQ(rs.StartQueueLimit, 50);
  // The text holds seven fields in the order checked above, without names. StartConcurrency and
  // StartQueueLimit are not part of it.
  EXPECT_EQ(FormatResourceConfig(rs), "{200 shares true corvalod 8 -1 4}");

  EXPECT_EQ(c.PluginConfig.NodeResourceConfig.Provider, "static");
  EXPECT_EQ(c.PluginConfig.NodeResourceConfig.SockPath, "/run/corvalod/node.sock");

  const ImageManagerConfig& i = c.PluginConfig.ImageManagerConfig;
  EXPECT_EQ(i.ImageManagerRoot, "/var/lib/corvalod/images");
  EXPECT_EQ(i.BrisvelFsBin, "/usr/bin/brisvel_fs");
  EXPECT_EQ(i.OSSTemplate, "/etc/corvalod/oss.json");
  EXPECT_EQ(i.NydusTemplate, "/etc/corvalod/nydus.json");
  EXPECT_EQ(i.NydusSuffix, "_nydus");
  EXPECT_EQ(i.OSSAuthsPath, "/etc/corvalod/oss-auths.json");
  EXPECT_EQ(i.RegistryAuthsPath, "/etc/corvalod/registry-auths.json");
  EXPECT_EQ(i.CgroupMemoryLimit, "512M");

  const GarbageConfig& g = c.PluginConfig.GarbageConfig;
  EXPECT_EQ(g.Workers, 3);
  EXPECT_EQ(g.MaxEntries, 40);
  // Comparing with a filled optional fails for an unset field as well as for another number.
  EXPECT_EQ(g.MinFreePercent, std::optional<int64_t>(0));  // 0 is kept: it turns the watermark off
}

TEST(LoadFileTest, FullExampleDecodesEveryTable) {
  testsupport::TempDir dir;
  const std::string path = dir.Sub("config.toml");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before LoadFile opens it.
  std::ofstream(path) << kFullExample;
  auto c = LoadFile(path);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  ExpectFullExample(*c);
}

// Covers a file that cannot be opened, a path that is no regular file, and content that does not
// decode. The path must appear in all three messages.
TEST(LoadFileTest, ErrorsNameTheFile) {
  testsupport::TempDir dir;
  auto missing = LoadFile(dir.Sub("absent.toml"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(), HasSubstr("open " + dir.Sub("absent.toml") + ": "));
  // The errno survives the added text, so a caller can tell a missing file from other failures
  // without parsing the message.
  EXPECT_TRUE(errord::IsErrno(missing.error(), ENOENT));

  // On Linux a directory can be opened for reading and fails at the first read, so the test asks
  // for the path but not for the word "open".
  auto is_dir = LoadFile(dir.path());
  ASSERT_FALSE(is_dir.has_value());
  EXPECT_THAT(is_dir.error().Message(), HasSubstr(dir.path()));

  const std::string bad = dir.Sub("bad.toml");
  std::ofstream(bad) << "[plugin.resource]\nmax_instance_num = \"x\"\n";
  auto decoded = LoadFile(bad);
  ASSERT_FALSE(decoded.has_value());
  // The message carries both the file and the key: LoadFile adds its path without dropping what
  // Decode reported.
  EXPECT_THAT(decoded.error().Message(), HasSubstr(bad));
  EXPECT_THAT(decoded.error().Message(), HasSubstr("plugin.resource.max_instance_num"));
}

}  // namespace
}  // namespace corvalod::config
