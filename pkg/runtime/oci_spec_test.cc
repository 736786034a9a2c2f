/*
 * Checks that specification records survive the trip to JSON text and back, that copies are
 * independent of their source, and that runtime states, handler abilities and loader fallbacks are
 * read as expected. One builder supplies a densely filled document: the round trip encodes,
 * decodes and compares it, and the copy test edits a copy and holds the source against a fresh
 * build. Small inline documents pin exact output and refusals. Two stub classes let the last tests
 * run without a real runtime. The tests share no mutable state, so their order does not matter.
 */
#include "pkg/runtime/oci_spec.h"

#include <gtest/gtest.h>

#include "pkg/runtime/runtime.h"

namespace corvalod::runtime {
namespace {

// A specification with every nested record, list, map and optional value filled.
Spec FullSpec() {
  // Returns a new tree with the same contents on every call; the copy test depends on this when it
  // compares its source with a second build.
  Spec s;
  s.ociVersion = "1.0.2";
  Process p;
  p.terminal = true;
  p.consoleSize = Box{.height = 24, .width = 80};
  // The umask is an octal literal, so 022 is stored and written as the JSON number 18.
  p.user = User{.uid = 1, .gid = 2, .umask = 022, .additionalGids = {3, 4}, .username = "u"};
  p.args = {"sh", "-c", "true"};
  p.env = {"A=1"};
  p.cwd = "/";
  p.capabilities = LinuxCapabilities{.bounding = {"CAP_KILL"},
                                     .effective = {"CAP_KILL"},
                                     .inheritable = {"CAP_KILL"},
                                     .permitted = {"CAP_KILL"},
                                     .ambient = {"CAP_KILL"}};
  p.rlimits = {POSIXRlimit{.type = "RLIMIT_NOFILE", .hard = 10, .soft = 5}};
  p.oomScoreAdj = -5;
  s.process = p;
  s.root = Root{.path = "rootfs", .readonly = true};
  s.hostname = "h";
  s.mounts = {Mount{.destination = "/proc", .type = "proc", .source = "proc", .options = {"ro"}}};
  Hooks hooks;
  hooks.prestart = {Hook{.path = "/bin/hook", .args = {"hook"}, .env = {"X=1"}, .timeout = 5}};
  hooks.poststop = hooks.prestart;
  s.hooks = hooks;
  // Inserted out of order on purpose or not, the keys are held as "a", then "b", because the map
  // sorts them.
  s.annotations = {{"b", "2"}, {"a", "1"}};
  Linux l;
  l.uidMappings = {LinuxIDMapping{.containerID = 0, .hostID = 1000, .size = 1}};
  l.gidMappings = l.uidMappings;
  l.sysctl = {{"net.ipv4.ip_forward", "1"}};
  LinuxResources r;
  r.devices = {
      LinuxDeviceCgroup{.allow = false, .type = "c", .major = 1, .minor = 3, .access = "rwm"}};
  // Zero and false are set explicitly here. A decoder that turned them into absent values would
  // break the equality check of the round trip, since an optional holding 0 differs from an empty
  // one.
  r.memory = LinuxMemory{.limit = 0, .swap = 100, .swappiness = 0, .disableOOMKiller = false};
  r.cpu = LinuxCPU{.shares = 1024, .quota = 0, .period = 100000, .cpus = "0-1"};
  r.pids = LinuxPids{.limit = 0};
  r.blockIO = LinuxBlockIO{
      .weight = 10,
      .leafWeight = 0,
      .weightDevice = {LinuxWeightDevice{.major = 8, .minor = 0, .weight = 5}},
      .throttleReadBpsDevice = {LinuxThrottleDevice{.major = 8, .minor = 0, .rate = 9}}};
  r.hugepageLimits = {LinuxHugepageLimit{.pageSize = "2MB", .limit = 0}};
  r.network = LinuxNetwork{.classID = 0,
                           .priorities = {LinuxInterfacePriority{.name = "eth0", .priority = 1}}};
  r.rdma = {{"mlx", LinuxRdma{.hcaHandles = 0}}};
  r.unified = {{"memory.high", "max"}};
  l.resources = r;
  l.cgroupsPath = "/cg";
  // The copy test clears the path of the entry at index 1, so the entry with a path must stay
  // second.
  l.namespaces = {LinuxNamespace{.type = "pid"},
                  LinuxNamespace{.type = "network", .path = "/run/netns/x"}};
  // Octal 0666 becomes 438 in the document; gid stays absent while uid is a present 0.
  l.devices = {LinuxDevice{
      .path = "/dev/kvm", .type = "c", .major = 10, .minor = 232, .fileMode = 0666, .uid = 0}};
  // valueTwo keeps its default 0, is left out of the text and reads back as 0, so equality still
  // holds. errnoRet is a present 0 and must be written.
  l.seccomp =
      LinuxSeccomp{.defaultAction = "SCMP_ACT_ERRNO",
                   .defaultErrnoRet = 1,
                   .architectures = {"SCMP_ARCH_X86_64"},
                   .syscalls = {LinuxSyscall{
                       .names = {"read"},
                       .action = "SCMP_ACT_ALLOW",
                       .errnoRet = 0,
                       .args = {LinuxSeccompArg{.index = 0, .value = 1, .op = "SCMP_CMP_EQ"}}}}};
  l.maskedPaths = {"/proc/kcore"};
  l.readonlyPaths = {"/proc/sys"};
  l.intelRdt = LinuxIntelRdt{.closID = "c"};
  l.personality = LinuxPersonality{.domain = "LINUX", .flags = {"f"}};
  s.linux = l;
  return s;
}

TEST(OciSpecTest, EncodesMembersInDocumentOrderWithEmptinessRules) {
  Spec s;
  s.ociVersion = "1.0.0";
  s.process = Process{};
  s.linux = Linux{};
  // An engaged but empty record differs from an absent one: cpu is written as {} while blockIO,
  // never set, does not appear.
  s.linux->resources =
      LinuxResources{.memory = LinuxMemory{.limit = 0}, .cpu = LinuxCPU{}, .pids = LinuxPids{}};
  s.linux->namespaces = {LinuxNamespace{.type = "pid"}};
  s.annotations = {{"z", "<&>"}, {"a", ""}};
  // Always-written members appear empty; present optional zeros are written; absent ones are not;
  // maps come out in key order and nothing is HTML-escaped.
  EXPECT_EQ(MarshalSpec(s),
            R"({"ociVersion":"1.0.0","process":{"user":{"uid":0,"gid":0},"cwd":""},)"
            R"("annotations":{"a":"","z":"<&>"},)"
            R"("linux":{"resources":{"memory":{"limit":0},"cpu":{},"pids":{"limit":0}},)"
            R"("namespaces":[{"type":"pid"}]}})");
  // With nothing set, just the mandatory version member remains, even though it is empty.
  EXPECT_EQ(MarshalSpec(Spec{}), R"({"ociVersion":""})");
}

TEST(OciSpecTest, FullSpecRoundTrips) {
  Spec s = FullSpec();
  std::string text = MarshalSpec(s);
  auto back = UnmarshalSpec(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, s);
  // Encoding the decoded value again must give the same bytes, which also covers member order;
  // comparing the structures alone would not.
  EXPECT_EQ(MarshalSpec(*back), text);
}

// The input puts cwd before user, but the expected output has user first, because order comes from
// the model and not from the text read.
TEST(OciSpecTest, DecodingDropsUnknownMembersAndKeepsPresentZeros) {
  auto s = UnmarshalSpec(
      R"({"ociVersion":"1.0.0","vendorThing":{"x":1},"process":{"cwd":"/","user":{"uid":0,"gid":0},"future":true},)"
      R"("linux":{"resources":{"memory":{"limit":0,"kernel":null}}},"hooks":null})");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_FALSE(s->hooks.has_value());
  // An assertion rather than an expectation on the kept zero: without it the following checks on
  // the same record would say little.
  ASSERT_TRUE(s->linux->resources->memory->limit.has_value());
  EXPECT_FALSE(s->linux->resources->memory->kernel.has_value());
  EXPECT_EQ(MarshalSpec(*s),
            R"({"ociVersion":"1.0.0","process":{"user":{"uid":0,"gid":0},"cwd":"/"},)"
            R"("linux":{"resources":{"memory":{"limit":0}}}})");
}

TEST(OciSpecTest, RefusesWrongTypesAndOutOfRangeNumbers) {
  // Range cases sit just past or well past the member's type: 4294967296 is one above the uint32_t
  // maximum, and 70000 exceeds 65535 for uint16_t. The last two are a document that is not an
  // object and a text cut off before its value.
  const char* cases[] = {
      R"({"ociVersion":1})",
      R"({"process":{"args":"sh"}})",
      R"({"process":{"user":{"uid":-1}}})",
      R"({"process":{"user":{"uid":4294967296}}})",
      R"({"linux":{"resources":{"blockIO":{"weight":70000}}}})",
      R"({"linux":{"resources":{"memory":{"limit":1.5}}}})",
      R"({"root":{"readonly":"yes"}})",
      R"([])",
      R"({"ociVersion":)",
  };
  for (const char* text : cases) {
    auto s = UnmarshalSpec(text);
    EXPECT_FALSE(s.has_value()) << text;
  }
  // Decoded again to look at the message, which must hold the dotted path from the document root
  // to the bad member.
  auto s = UnmarshalSpec(R"({"process":{"user":{"uid":-1}}})");
  EXPECT_NE(s.error().Message().find("process.user.uid"), std::string::npos) << s.error().Message();
}

TEST(OciSpecTest, InvalidUtf8IsReplacedWhenEncoding) {
  Spec s;
  s.ociVersion = "1.0.0";
  // The explicit length 6 counts raw bytes: 0xC3 starts a two-byte sequence that "(" cannot
  // complete, and 0xFF never occurs in UTF-8.
  s.annotations = {{"k", std::string("bad\xc3(\xff", 6)}};
  // These three bytes would encode the surrogate U+D800, which UTF-8 forbids although the byte
  // pattern looks well formed.
  s.process = Process{.args = {std::string("\xed\xa0\x80", 3)}};
  std::string text = MarshalSpec(s);
  auto back = UnmarshalSpec(text);  // the output is valid JSON again
  ASSERT_TRUE(back.has_value()) << text;
  // Just the valid prefix is checked, so the test does not fix how many replacement characters
  // follow.
  EXPECT_TRUE(back->annotations["k"].starts_with("bad")) << text;
}

TEST(OciSpecTest, CopiesAreIndependentOfTheirSource) {
  const Spec source = FullSpec();
  Spec copy = source;
  // Change every list, map, nested record and optional value of the copy.
  copy.process->consoleSize->width = 1;
  copy.process->user.umask.reset();
  copy.process->user.additionalGids.push_back(9);
  copy.process->args.clear();
  copy.process->env[0] = "B=2";
  copy.process->capabilities->ambient.clear();
  copy.process->rlimits[0].hard = 1;
  copy.process->oomScoreAdj = 7;
  copy.root->path = "other";
  copy.mounts[0].options.push_back("rw");
  copy.hooks->prestart[0].args.push_back("x");
  copy.hooks->prestart[0].timeout = 9;
  copy.annotations["c"] = "3";
  copy.linux->sysctl.clear();
  copy.linux->uidMappings[0].size = 2;
  copy.linux->resources->memory->limit = 5;
  copy.linux->resources->cpu->cpus = "3";
  copy.linux->resources->blockIO->weightDevice[0].weight.reset();
  copy.linux->resources->network->priorities.clear();
  // The key exists already, so this edits the copied entry; a missing key would be inserted
  // instead.
  copy.linux->resources->rdma["mlx"].hcaHandles = 3;
  copy.linux->resources->unified.clear();
  copy.linux->resources->devices[0].major.reset();
  copy.linux->devices[0].fileMode = 0600;
  copy.linux->seccomp->syscalls[0].names.push_back("write");
  copy.linux->seccomp->syscalls[0].args.clear();
  copy.linux->personality->flags.clear();
  copy.linux->intelRdt.reset();
  copy.linux->namespaces[1].path.clear();
  // Comparing with a fresh build reveals any edit that leaked into the source through shared
  // storage.
  EXPECT_EQ(source, FullSpec());
  // Guards against a vacuous pass: the edits must really have changed the copy.
  EXPECT_NE(copy, source);

  std::optional<Linux> absent;
  auto absent_copy = absent;
  EXPECT_FALSE(absent_copy.has_value());
}

TEST(OciSpecTest, StateReadsItsJsonMembers) {
  auto s = StateFromJson(nlohmann::json::parse(
      R"({"ociVersion":"1.0.2","id":"sbox1","pid":4242,"status":"running","bundle":"/b","created":"2024-05-01T10:00:00.123456789Z"})"));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  // Members not named here take their defaults. The creation time is expected as the same text,
  // with all nine fractional digits.
  EXPECT_EQ(*s, (State{.ID = "sbox1",
                       .InitProcessPid = 4242,
                       .Status = "running",
                       .Created = "2024-05-01T10:00:00.123456789Z"}));
  EXPECT_FALSE(StateFromJson(nlohmann::json::parse(R"({"id":3})")).has_value());
  EXPECT_FALSE(StateFromJson(nlohmann::json::parse(R"({"pid":"7"})")).has_value());
}

// Implements the loader interface alone, without the separate interface for sandbox defaults, so a
// query for defaults has to fall back.
class NoDefaultsLoader : public OciLoader {
 public:
  errord::Result<GeneratedBundle> GenerateOci(const OciLoadOptions&) const override {
    return errord::Unexpected(errord::Error(errord::ErrNotImplemented));
  }
};

// Inherits exactly one optional ability beside the base interface, so lookups can be tested for
// both a hit and a miss. Its methods succeed without doing anything.
class CheckpointingHandler : public Handler, public CheckpointHandler {
 public:
  errord::Error Delete(const util::Context&, const std::string&) override { return {}; }
  errord::Result<std::vector<State>> List(const util::Context&) override {
    return std::vector<State>{};
  }
  errord::Error Start(const util::Context&, const StartConfig&) override { return {}; }
  errord::Result<Exit> Wait(const util::Context&, const std::string&) override { return Exit{}; }
  errord::Error Checkpoint(const util::Context&, const CheckpointConfig&) override { return {}; }
  errord::Error Restore(const util::Context&, const StartConfig&) override { return {}; }
};

TEST(OciSpecTest, AbilitiesAreAskedForSeparately) {
  std::shared_ptr<Handler> h = std::make_shared<CheckpointingHandler>();
  // The lookup is tried through a shared pointer, a reference, a plain pointer and a pointer to
  // const; an ability the object does not inherit gives null.
  EXPECT_NE(As<CheckpointHandler>(h), nullptr);
  EXPECT_NE(As<CheckpointHandler>(*h), nullptr);
  EXPECT_EQ(As<SandboxDefaultsProvider>(h.get()), nullptr);
  const Handler* c = h.get();
  EXPECT_EQ(As<HostResourcesProvider>(c), nullptr);
  // The cast gives the null a handler type; a null handler must yield null and not be
  // dereferenced.
  EXPECT_EQ(As<StartRequestValidator>(static_cast<Handler*>(nullptr)), nullptr);
}

TEST(OciSpecTest, LoaderWithoutDefaultsGivesTheFallback) {
  NoDefaultsLoader loader;
  // Both entries are cast to one pointer type because a braced list in a range-for needs a single
  // element type. The null entry shows that having no loader gives the same fallback.
  for (const OciLoader* l :
       {static_cast<const OciLoader*>(&loader), static_cast<const OciLoader*>(nullptr)}) {
    auto d = LoaderSandboxDefaults(l);
    EXPECT_EQ(d.Hostname, "vostrel");
    EXPECT_TRUE(d.MountDestinations.empty());
  }
}

}  // namespace
}  // namespace corvalod::runtime
