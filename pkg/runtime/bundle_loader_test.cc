/*
 * Exercises BundleLoader against a real temporary directory. A typical test fills OciLoadOptions,
 * calls GenerateOci and checks the returned Spec, the config.json on disk, or both, since the two
 * must describe the same document. The order of steps inside GenerateOci (base copy, request
 * values, resource handling, gVisor rewrite, late updates) is what the precedence tests pin down.
 * The remaining tests cover how a base is loaded or replaced by the built-in one, and what a
 * loader reports as its sandbox defaults.
 */
#include "pkg/runtime/bundle_loader.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/runtime/default_seccomp.h"
#include "pkg/runtime/rootfs_mount_targets.h"
#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::runtime {
namespace {

using testsupport::ReadText;
using testsupport::WriteText;

// Uses lstat, so a dangling symbolic link counts as existing; a failed lstat for whatever reason
// reads as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Names are sorted because readdir promises no order, which lets callers compare against a fixed
// list. A directory that cannot be opened gives the same empty list as an empty one.
std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (auto* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

v1::KeyValue Kv(const std::string& k, const std::string& v) {
  v1::KeyValue kv;
  kv.set_key(k);
  kv.set_value(v);
  return kv;
}

// GoogleTest builds a new fixture object for each test, so the temporary directory and the bundles
// in it are not shared between tests.
class BundleLoaderTest : public ::testing::Test {
 protected:
  std::string Containers() const { return tmp_.Sub("containers"); }
  // Constructs the loader directly instead of through NewBundleLoader. The constructor only stores
  // its arguments, so bundle directories appear no earlier than the first GenerateOci call.
  BundleLoader DefaultLoader() const { return BundleLoader(DefaultBaseSpec(), Containers()); }
  // The smallest options GenerateOci accepts while cgroups are enabled: a sandbox ID and a cgroup
  // path. Tests that need a refusal remove one of them or supply an ID that cannot be resolved.
  static OciLoadOptions Options(const std::string& id = "sbox-1") {
    OciLoadOptions o;
    o.SandboxID = id;
    o.CgroupPath = "/corvalod/cg-1";
    return o;
  }

  testsupport::TempDir tmp_;
};

// Compares the whole file byte for byte, so member order, the omission of empty members and the
// escaping rules are all fixed here. A change to DefaultBaseSpec or to the serializer has to be
// reflected in the expected text.
TEST_F(BundleLoaderTest, GoldenConfigJsonFromTheBuiltInBase) {
  OciLoadOptions o = Options();
  o.NetworkNameSpace = "/run/netns/sbox-1";
  StartConfig& c = o.Config;
  c.ID = "sbox-1";
  c.Hostname = "box";
  c.Command = {"python3", "app.py"};
  c.Cwd = "/app";
  c.Envs = {Kv("PATH", "/bin"), Kv("FOO", "a<b>&c")};
  v1::Mount host;
  host.set_type("bind");
  host.set_target("/data");
  host.set_host_path("/srv/data");
  host.add_options("rbind");
  host.add_options("ro");
  // This mount's source is an image URL, not a host path. GenerateOci copies only host paths, so
  // the expected entry for /img has no "source" member.
  v1::Mount image;
  image.set_type("bind");
  image.set_target("/img");
  image.set_image_url("registry/app:1");
  c.Mounts = {host, image};
  c.Rootfs = "/var/lib/rootfs/sbox-1";
  c.RootfsReadonly = true;
  v1::LinuxSandboxResources r;
  r.set_cpu_quota(50000);
  r.set_cpu_period(100000);
  r.set_memory_limit_in_bytes(268435456);
  // SetSpecResource does not copy the OOM score or the cpuset memory nodes, so neither value may
  // show up in the expected "resources" object.
  r.set_oom_score_adj(-500);
  r.set_cpuset_mems("0");
  auto* h = r.add_hugepage_limits();
  h->set_page_size("2MB");
  // Huge page limits are copied without a positive-value test, unlike the memory limit and the CPU
  // quota, so this zero must appear in the output.
  h->set_limit(0);
  (*r.mutable_unified())["memory.high"] = "max";
  c.Resources = r;
  c.Annotations = {{"app", "web"}, {"sandbox.corvalod.io/resource-cgroup", "/corvalod/cg-1"}};

  auto loader = DefaultLoader();
  auto b = loader.GenerateOci(o);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(b->BundleDir, Containers() + "/sbox-1");
  struct stat bundle {};
  ASSERT_EQ(stat(b->BundleDir.c_str(), &bundle), 0);
  EXPECT_EQ(bundle.st_mode & 07777, 0700u) << "a bundle admits no other user";

  // The default set of container engines less CAP_NET_RAW; no inheritable capabilities.
  const std::string kCaps =
      R"(["CAP_AUDIT_WRITE","CAP_CHOWN","CAP_DAC_OVERRIDE","CAP_FOWNER","CAP_FSETID","CAP_KILL",)"
      R"("CAP_MKNOD","CAP_NET_BIND_SERVICE","CAP_SETFCAP","CAP_SETGID","CAP_SETPCAP","CAP_SETUID",)"
      R"("CAP_SYS_CHROOT"])";
  // The two requested mounts follow the six of the base because GenerateOci appends them. The
  // network path, by contrast, lands in the base's existing "network" entry, which keeps its
  // second place among the namespaces.
  std::string want =
      R"({"ociVersion":"1.0.0","process":{"user":{"uid":0,"gid":0},"args":["python3","app.py"],)"
      R"("env":["FOO=a<b>&c","LANG=en_US.UTF-8",)"
      R"("LD_LIBRARY_PATH=/var/lang/lib:/lib64:/usr/lib64:/var/runtime:/var/runtime/lib:/var/task:/var/task/lib:/opt/lib",)"
      R"("PATH=/bin","TERM=xterm"],"cwd":"/app",)"
      R"("capabilities":{"bounding":)" + kCaps + R"(,"effective":)" + kCaps +
      R"(,"permitted":)" + kCaps + "},"
      R"("rlimits":[{"type":"RLIMIT_NOFILE","hard":1024,"soft":1024}]},)"
      R"("root":{"path":"/var/lib/rootfs/sbox-1","readonly":true},"hostname":"box",)"
      R"("mounts":[{"destination":"/proc","type":"proc","source":"proc"},)"
      R"({"destination":"/dev","type":"tmpfs","source":"tmpfs"},)"
      R"({"destination":"/sys","type":"sysfs","source":"sysfs","options":["nosuid","noexec","nodev","ro"]},)"
      R"({"destination":"/dev/shm","type":"tmpfs","source":"shm","options":["nosuid","noexec","nodev","mode=1777","size=65536k"]},)"
      R"({"destination":"/dev/mqueue","type":"mqueue","source":"mqueue","options":["nosuid","noexec","nodev"]},)"
      R"({"destination":"/sys/fs/cgroup","type":"cgroup","source":"cgroup","options":["nosuid","noexec","nodev","relatime","ro"]},)"
      R"({"destination":"/data","type":"bind","source":"/srv/data","options":["rbind","ro"]},)"
      R"({"destination":"/img","type":"bind"}],)"
      R"("annotations":{"app":"web","sandbox.corvalod.io/resource-cgroup":"/corvalod/cg-1"},)"
      R"("linux":{"resources":{"memory":{"limit":268435456},"cpu":{"quota":50000,"period":100000},)"
      R"("hugepageLimits":[{"pageSize":"2MB","limit":0}],"network":{},"unified":{"memory.high":"max"}},)"
      R"("cgroupsPath":"/corvalod/cg-1","namespaces":[{"type":"pid"},{"type":"network","path":"/run/netns/sbox-1"},)"
      R"({"type":"ipc"},{"type":"uts"},{"type":"mount"},{"type":"cgroup"}],)"
      R"("maskedPaths":["/proc/acpi","/proc/asound","/proc/kcore","/proc/keys","/proc/latency_stats",)"
      R"("/proc/timer_list","/proc/timer_stats","/proc/sched_debug","/proc/scsi","/sys/firmware",)"
      R"("/sys/devices/virtual/powercap"],)"
      R"("readonlyPaths":["/proc/bus","/proc/fs","/proc/irq","/proc/sys","/proc/sysrq-trigger"]}})";
  // The seccomp filter sits between the namespaces and the masked paths; its own form is
  // default_seccomp_test's.
  const std::string filter = MarshalSpec(Spec{.linux = Linux{.seccomp = DefaultSeccomp()}});
  // Runs from the "seccomp" key to the end of the document, so it still carries the closing braces
  // of "linux" and of the whole spec.
  const std::string filterMember =
      filter.substr(filter.find(R"("seccomp":)"), std::string::npos);
  // Dropping the last two characters removes those two outer braces: "seccomp":{...}}} becomes
  // "seccomp":{...}, and the added comma joins it to "maskedPaths".
  want.insert(want.find(R"("maskedPaths")"),
              filterMember.substr(0, filterMember.size() - 2) + ",");
  EXPECT_EQ(ReadText(b->BundleDir + "/config.json"), want);
  EXPECT_EQ(MarshalSpec(b->Spec), want);  // the returned spec is the one written

  struct stat st {};
  ASSERT_EQ(stat((b->BundleDir + "/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The base is untouched by generation.
  EXPECT_EQ(loader.BaseSpec(), DefaultBaseSpec());
}

TEST_F(BundleLoaderTest, EnvironmentAndAnnotationPrecedence) {
  Spec base = DefaultBaseSpec();
  // "NOEQ" has no equals sign. A merge drops it, while a generation with no environment to merge
  // leaves it in place; the two halves of this test check one case each.
  base.process->env = {"A=1", "NOEQ", "C=base"};
  base.annotations = {{"k", "base"}, {"only-base", "1"}};
  BundleLoader loader(base, Containers());

  OciLoadOptions o = Options();
  // The first merge gives A=2b, since the later duplicate wins, then B=x=y and C=base. The merge
  // with the updates splits those strings again at the first equals sign only, so B keeps the
  // value x=y while A becomes 3.
  o.Config.Envs = {Kv("A", "2"), Kv("B", "x=y"), Kv("A", "2b")};
  o.Config.Annotations = {{"k", "config"}};
  o.Config.SpecUpdates = SpecUpdates{.Envs = {Kv("A", "3")}, .Annotations = {{"k", "updates"}}};
  auto b = loader.GenerateOci(o);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(b->Spec.process->env, (std::vector<std::string>{"A=3", "B=x=y", "C=base"}));
  // Annotations are overwritten key by key in the order base, config, updates. A key set only in
  // the base therefore survives both later layers.
  EXPECT_EQ(b->Spec.annotations, (StringMap{{"k", "updates"}, {"only-base", "1"}}));

  // Without any environment to merge, the base's list stays exactly as it is.
  auto plain = loader.GenerateOci(Options("sbox-2"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->Spec.process->env, (std::vector<std::string>{"A=1", "NOEQ", "C=base"}));
}

// GenerateOci looks for the annotation after merging the config's annotations but before applying
// SpecUpdates. The key therefore drops the resources when it comes from the base or the config,
// and has no such effect when it arrives with the updates.
TEST_F(BundleLoaderTest, IgnoreResourceFieldAnnotation) {
  // Written out in full instead of being built from config::kAnnotationPrefix, so a changed prefix
  // makes the first two cases fail.
  const std::string key = "sandbox.corvalod.io/ignore-resource-field";
  struct Case {
    const char* name;
    bool in_base, in_config, in_updates, want_resources;
  };
  for (const Case& c :
       {Case{"base", true, false, false, false}, Case{"config", false, true, false, false},
        Case{"updates only", false, false, true, true}}) {
    Spec base = DefaultBaseSpec();
    // Only the presence of the key counts; GenerateOci never reads its value.
    if (c.in_base) base.annotations[key] = "";
    BundleLoader loader(base, Containers());
    OciLoadOptions o = Options();
    if (c.in_config) o.Config.Annotations[key] = "true";
    if (c.in_updates) o.Config.SpecUpdates = SpecUpdates{.Annotations = {{key, "true"}}};
    auto b = loader.GenerateOci(o);
    ASSERT_TRUE(b.has_value()) << c.name;
    EXPECT_EQ(b->Spec.linux->resources.has_value(), c.want_resources) << c.name;
  }
}

TEST_F(BundleLoaderTest, RefusedOptionsWriteNothing) {
  auto loader = DefaultLoader();

  OciLoadOptions no_cgroup = Options();
  // With cgroups enabled and no override directory, a missing cgroup path fails the acceptance
  // check, which comes before the bundle path is resolved.
  no_cgroup.CgroupPath.clear();
  auto r = loader.GenerateOci(no_cgroup);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errord::IsInvalidArgument(r.error()));
  EXPECT_EQ(r.error().Message(), "invalid argument");

  struct Case {
    std::string id;
    std::string override_dir;
  };
  // These all pass the acceptance check, through the override directory or through the ID with its
  // cgroup path, and are stopped by the path resolution that follows. An ID must name something
  // strictly below the parent: "a/../.." climbs out of it and "." is the parent itself. The
  // override directory does not replace the ID when the bundle path is formed.
  for (const Case& c : {Case{"", "/elsewhere"}, Case{"../escape", ""},
                        Case{"a/../..", "/elsewhere"}, Case{".", ""}}) {
    OciLoadOptions o = Options(c.id);
    o.OverrideBundleDir = c.override_dir;
    auto res = loader.GenerateOci(o);
    ASSERT_FALSE(res.has_value()) << c.id;
    EXPECT_TRUE(res.error().Message().starts_with("resolve sandbox bundle: "))
        << res.error().Message();
  }
  // Path resolution precedes every directory creation in GenerateOci, so a refused request leaves
  // no bundle behind, neither below the parent nor beside it, where "../escape" would have
  // pointed.
  EXPECT_TRUE(List(Containers()).empty());
  EXPECT_FALSE(Exists(tmp_.Sub("escape")));
}

TEST_F(BundleLoaderTest, DisabledCgroupDropsPathAndResources) {
  auto loader = DefaultLoader();
  OciLoadOptions o = Options();
  // An empty cgroup path is acceptable here because DisableCgroup satisfies the same half of the
  // acceptance check.
  o.CgroupPath.clear();
  o.Config.DisableCgroup = true;
  auto b = loader.GenerateOci(o);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  std::string text = ReadText(b->BundleDir + "/config.json");
  // Searches the text for the member names, since both members must be missing from the document
  // and not merely written as empty.
  EXPECT_EQ(text.find("cgroupsPath"), std::string::npos);
  EXPECT_EQ(text.find("resources"), std::string::npos);

  // Even a cgroup path given with the switch is dropped.
  o = Options("sbox-3");
  o.Config.DisableCgroup = true;
  b = loader.GenerateOci(o);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Spec.linux->cgroupsPath, "");
}

TEST_F(BundleLoaderTest, ResourceMappingKeepsEmptyRecordsAndSkipsNonPositiveLimits) {
  auto loader = DefaultLoader();
  OciLoadOptions o = Options();
  v1::LinuxSandboxResources r;
  // Quota, memory limit and swap limit are copied only when greater than zero, so -1, -5 and 0 all
  // leave their members unset.
  r.set_cpu_quota(-1);
  r.set_memory_limit_in_bytes(-5);
  r.set_memory_swap_limit_in_bytes(0);
  o.Config.Resources = r;
  auto b = loader.GenerateOci(o);
  ASSERT_TRUE(b.has_value());
  // The closing braces are part of the searched text, so the match also proves that no further
  // resource member was written.
  EXPECT_NE(ReadText(b->BundleDir + "/config.json")
                .find(R"("resources":{"memory":{},"cpu":{},"network":{}},)"),
            std::string::npos);

  // An absent record gives the same three empty objects.
  o = Options("sbox-2");
  b = loader.GenerateOci(o);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(
      b->Spec.linux->resources,
      (LinuxResources{.memory = LinuxMemory{}, .cpu = LinuxCPU{}, .network = LinuxNetwork{}}));

  // A base value survives a field whose condition does not hold.
  Spec base = DefaultBaseSpec();
  // The request below sets shares to 0 and gives no CPU list, so both base values stay. Unified
  // entries merge by key: "b" changes from 1 to 2 and "a" is left alone.
  base.linux->resources = LinuxResources{.cpu = LinuxCPU{.shares = 2, .cpus = "0"},
                                         .unified = {{"a", "1"}, {"b", "1"}}};
  BundleLoader with_base(base, Containers());
  o = Options("sbox-3");
  v1::LinuxSandboxResources r2;
  r2.set_cpu_shares(0);
  (*r2.mutable_unified())["b"] = "2";
  o.Config.Resources = r2;
  b = with_base.GenerateOci(o);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Spec.linux->resources->cpu->shares, 2u);
  EXPECT_EQ(b->Spec.linux->resources->cpu->cpus, "0");
  EXPECT_EQ(b->Spec.linux->resources->unified, (StringMap{{"a", "1"}, {"b", "2"}}));
}

TEST_F(BundleLoaderTest, ProcessRootAndNamespaceMembers) {
  auto loader = DefaultLoader();
  OciLoadOptions o = Options();
  o.Config.RootfsReadonly = true;
  // Any non-zero writable layer limit (here 1 GiB) overrides the read-only request, because the
  // root is read-only only when that limit is 0.
  o.Config.WritableLayerLimitBytes = 1 << 30;
  auto b = loader.GenerateOci(o);
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(b->Spec.root->readonly);
  // Empty command, working directory and host name in the config mean "keep the base's value", not
  // "clear it".
  EXPECT_EQ(b->Spec.process->args, (std::vector<std::string>{"node", "index.js"}));
  EXPECT_EQ(b->Spec.process->cwd, "/var/task");
  EXPECT_EQ(b->Spec.hostname, "vostrel");

  // A base without a "network" namespace gets one appended.
  Spec base = DefaultBaseSpec();
  base.linux->namespaces = {LinuxNamespace{.type = "pid"}};
  BundleLoader other(base, Containers());
  o = Options("sbox-2");
  o.NetworkNameSpace = "/run/netns/n";
  // The override is applied after config.Rootfs and so wins over it. It also switches off the
  // gVisor image handling, which runs only when no override path is given.
  o.OverrideRootPath = "/override";
  // The base has no hooks, so GenerateOci must create the hooks record before it can append this
  // one.
  o.Config.SpecUpdates = SpecUpdates{.Prestart = {Hook{.path = "/bin/gpu-hook"}}};
  b = other.GenerateOci(o);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(
      b->Spec.linux->namespaces,
      (std::vector<LinuxNamespace>{{.type = "pid"}, {.type = "network", .path = "/run/netns/n"}}));
  EXPECT_EQ(b->Spec.root->path, "/override");
  ASSERT_TRUE(b->Spec.hooks.has_value());
  EXPECT_EQ(b->Spec.hooks->prestart.size(), 1u);
}

TEST_F(BundleLoaderTest, RegenerationReplacesTheFileWhole) {
  auto loader = DefaultLoader();
  OciLoadOptions o = Options();
  // The arguments alone take 2000 x 15 = 30000 characters, far more than the second document. If
  // the file were overwritten in place without truncation, the tail of the first would remain
  // after the second.
  o.Config.Command = std::vector<std::string>(2000, "a-long-argument");
  ASSERT_TRUE(loader.GenerateOci(o).has_value());
  o.Config.Command = {"short"};
  auto b = loader.GenerateOci(o);
  ASSERT_TRUE(b.has_value());
  std::string text = ReadText(b->BundleDir + "/config.json");
  EXPECT_EQ(text, MarshalSpec(b->Spec));
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(List(b->BundleDir),
            std::vector<std::string>{"config.json"});  // no temporary left behind
}

TEST_F(BundleLoaderTest, InvalidUtf8FromTheRequestIsReplaced) {
  auto loader = DefaultLoader();
  OciLoadOptions o = Options();
  // The explicit length of 7 covers "echo " and the two invalid bytes. The annotation below uses
  // sequences cut short, a two-byte one in the key and a three-byte one in the value, so object
  // keys are covered as well as strings.
  o.Config.Command = {std::string("echo \xff\xfe", 7)};
  o.Config.Annotations = {{std::string("k\xc3", 2), std::string("\xe2\x82", 2)}};
  auto b = loader.GenerateOci(o);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  // Reading the file back shows that it is a well-formed document. What the invalid bytes turn
  // into is deliberately left open; only the argument count is checked.
  auto back = LoadSpec(b->BundleDir + "/config.json");
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->process->args.size(), 1u);
}

TEST_F(BundleLoaderTest, GVisorRootfsImage) {
  auto loader = DefaultLoader();
  const std::string image = tmp_.Sub("rootfs.img");
  // The content is not a real EROFS image. The loader only asks stat whether the root is a regular
  // file and does not read it.
  WriteText(image, "erofs");
  const std::string file_source = tmp_.Sub("resolv.conf");
  WriteText(file_source, "nameserver 10.0.0.1\n");

  // The options always carry a filestore directory, so the read-only and directory cases also show
  // that it is ignored there. The single bind mount has a file as its source, which makes its
  // target in the placeholder a file too.
  auto opts = [&](const std::string& id, const std::string& rootfs, bool readonly) {
    OciLoadOptions o = Options(id);
    o.UseGVisorRootfsImageAnnotations = true;
    o.RootfsOverlayDir = "/filestore";
    o.Config.Rootfs = rootfs;
    o.Config.RootfsReadonly = readonly;
    v1::Mount m;
    m.set_type("bind");
    m.set_target("/etc/resolv.conf");
    m.set_host_path(file_source);
    o.Config.Mounts = {m};
    return o;
  };

  // A directory root gets no annotations and keeps its path.
  auto dir = loader.GenerateOci(opts("dir", tmp_.path(), false));
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  // A root that is not a regular file ends the gVisor step before the placeholder is made or any
  // annotation is set, even for a writable root.
  EXPECT_FALSE(dir->Spec.annotations.contains(kGVisorRootfsSourceAnnotation));
  EXPECT_EQ(dir->Spec.root->path, tmp_.path());

  // A read-only image: source and type, the placeholder and its mount targets.
  auto ro = loader.GenerateOci(opts("ro", image, true));
  ASSERT_TRUE(ro.has_value()) << ro.error().Message();
  // The whole map is compared, so this also proves that no overlay annotation is set for a
  // read-only root. The source equals the image path because that path is already absolute.
  EXPECT_EQ(ro->Spec.annotations, (StringMap{{kGVisorRootfsSourceAnnotation, image},
                                             {kGVisorRootfsTypeAnnotation, "erofs"}}));
  EXPECT_EQ(ro->Spec.root->path, "rootfs");
  // Ten placeholder directories are created but only eight show at the top level; sys/fs and
  // sys/fs/cgroup lie below sys.
  EXPECT_EQ(List(ro->BundleDir + "/rootfs"),
            (std::vector<std::string>{"dev", "etc", "home", "proc", "run", "sys", "tmp", "var"}));
  EXPECT_TRUE(Exists(ro->BundleDir + "/rootfs/sys/fs/cgroup"));
  struct stat st {};
  ASSERT_EQ(stat((ro->BundleDir + "/rootfs/etc/resolv.conf").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  auto ready = RootfsMountTargetsReady(ro->BundleDir, ro->Spec);
  ASSERT_TRUE(ready.has_value()) << ready.error().Message();
  EXPECT_TRUE(*ready);

  // Writable: the overlay, and the size when given.
  OciLoadOptions w = opts("rw", image, false);
  w.RootfsOverlaySize = "1g";
  auto rw = loader.GenerateOci(w);
  ASSERT_TRUE(rw.has_value()) << rw.error().Message();
  EXPECT_EQ(rw->Spec.annotations.at(kGVisorRootfsOverlayAnnotation), "dir=/filestore");
  EXPECT_EQ(rw->Spec.annotations.at(kGVisorRootfsOptionsAnnotation), "size=1g");

  w = opts("rw2", image, false);
  // The filestore directory is checked after the placeholder has been created but before the
  // specification is written. That is why the assertion below looks for config.json and not for
  // the bundle directory.
  w.RootfsOverlayDir.clear();
  auto fail = loader.GenerateOci(w);
  ASSERT_FALSE(fail.has_value());
  EXPECT_EQ(fail.error().Message(), "gVisor writable rootfs image requires a filestore directory");
  EXPECT_FALSE(Exists(Containers() + "/rw2/config.json"));

  auto missing = loader.GenerateOci(opts("missing", tmp_.Sub("nope.img"), true));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(
      missing.error().Message().starts_with("stat rootfs \"" + tmp_.Sub("nope.img") + "\": "))
      << missing.error().Message();
}

TEST_F(BundleLoaderTest, NewBundleLoaderFallsBackToTheBuiltInBase) {
  WriteText(tmp_.Sub("bad.json"), "{\"ociVersion\":");
  WriteText(tmp_.Sub("minimal.json"), R"({"ociVersion":"1.0.2","x-unknown":[1]})");
  // No file name, a file that does not exist and a file with truncated JSON all lead to the
  // built-in base. The three rounds use the same bundle parent, so creating a loader must also
  // succeed when that directory already exists.
  for (const std::string& file : {std::string(), tmp_.Sub("absent.json"), tmp_.Sub("bad.json")}) {
    auto loader = NewBundleLoader(file, tmp_.Sub("a/b/containers"));
    ASSERT_TRUE(loader.has_value()) << file;
    EXPECT_EQ((*loader)->BaseSpec(), DefaultBaseSpec()) << file;
  }
  struct stat st {};
  ASSERT_EQ(stat(tmp_.Sub("a/b/containers").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "the bundles' parent admits no other user";

  // A loaded base is the whole base: nothing is taken from the built-in one.
  auto minimal = NewBundleLoader(tmp_.Sub("minimal.json"), Containers());
  ASSERT_TRUE(minimal.has_value());
  // The unknown member is ignored instead of making the load fail.
  EXPECT_EQ((*minimal)->BaseSpec(), Spec{.ociVersion = "1.0.2"});
  EXPECT_EQ((*minimal)->SandboxDefaults().Hostname, "vostrel");
  EXPECT_TRUE((*minimal)->SandboxDefaults().MountDestinations.empty());
  auto b = (*minimal)->GenerateOci(Options());
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  // The base has no process, root or linux section, so GenerateOci creates them. "cwd" and the
  // root's "path" are written even when empty, while empty lists and a false "readonly" are left
  // out.
  EXPECT_EQ(
      ReadText(b->BundleDir + "/config.json"),
      R"({"ociVersion":"1.0.2","process":{"user":{"uid":0,"gid":0},"cwd":""},"root":{"path":""},)"
      R"("linux":{"resources":{"memory":{},"cpu":{},"network":{}},"cgroupsPath":"/corvalod/cg-1"}})");

  // A missing bundle parent that cannot be created stops the loader.
  EXPECT_FALSE(NewBundleLoader("", "/proc/self/corvalod-absent/containers").has_value());
}

// The file an operator copies to give a base of their own ("deploy/base-spec.json") is the built-in
// base, seccomp filter included, and loads as it.
TEST_F(BundleLoaderTest, TheShippedBaseFileIsTheBuiltInBase) {
  const std::string path = std::string(CORVALOD_SOURCE_DIR) + "/deploy/base-spec.json";
  // The shipped file is compared as text, so its two-space indentation and final newline matter as
  // much as its content.
  const std::string want = SpecToJson(DefaultBaseSpec()).dump(2) + "\n";
  if (ReadText(path) != want) {
    // On a mismatch the expected text is written to the current directory, so that after an
    // intended change to DefaultBaseSpec it can be copied over the shipped file. ADD_FAILURE lets
    // the test go on to the loading check.
    WriteText("base-spec.json", want);
    ADD_FAILURE() << path << " is not the built-in base; the built-in base is in "
                  << std::filesystem::current_path().string() << "/base-spec.json";
  }
  auto loader = NewBundleLoader(path, Containers());
  ASSERT_TRUE(loader.has_value());
  // NewBundleLoader also ends up with this base when a file fails to load, so it is the text
  // comparison above that ties the shipped file to it.
  EXPECT_EQ((*loader)->BaseSpec(), DefaultBaseSpec());
}

TEST_F(BundleLoaderTest, LoadSpecErrorsNameTheFile) {
  WriteText(tmp_.Sub("bad.json"), "not json");
  // The two files fail at different stages. LoadSpec adds the path to a decoding error itself, but
  // returns a read error unchanged, so there the name has to come from ReadFile.
  for (const std::string& path : {tmp_.Sub("bad.json"), tmp_.Sub("absent.json")}) {
    auto s = LoadSpec(path);
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().Message().find(path), std::string::npos) << s.error().Message();
  }
}

TEST_F(BundleLoaderTest, SandboxDefaultsThroughTheAbility) {
  auto loader = DefaultLoader();
  auto d = LoaderSandboxDefaults(&loader);
  EXPECT_EQ(d.Hostname, "vostrel");
  // Destinations are listed in the order of the base's mounts, without sorting, so reordering the
  // mounts in DefaultBaseSpec changes this result.
  EXPECT_EQ(d.MountDestinations,
            (std::vector<std::string>{"/proc", "/dev", "/sys", "/dev/shm", "/dev/mqueue",
                                      "/sys/fs/cgroup"}));

  Spec base = DefaultBaseSpec();
  base.hostname = "custom";
  BundleLoader custom(base, Containers());
  // A host name set in the base is reported as it stands; the default is used only when the base
  // leaves it empty.
  EXPECT_EQ(LoaderSandboxDefaults(&custom).Hostname, "custom");
}

}  // namespace
}  // namespace corvalod::runtime
