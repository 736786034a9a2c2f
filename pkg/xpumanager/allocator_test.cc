/*
 * Checks the GPU allocator without a GPU: a fake supplies what nvidia-container-cli and runsc
 * print, which device nodes exist and where programs are found, while a temporary directory holds
 * the sandbox bundles. Discovery and the rebuilding of leases happen inside the gpuManager
 * constructor, so a test must arrange its fake and its bundles first and construct the manager
 * afterwards. Acquire, Release, Leases and Resources are then checked against that fixed
 * inventory. The runner used for real commands is tested apart from this, against actual programs.
 */
#include "pkg/xpumanager/allocator.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::xpumanager {
namespace {

using errord::Error;

// The devices are listed as 1, 0, 2, so an ascending inventory shows that the allocator orders
// them itself. The Model line before the first Device Index belongs to no device and must be
// ignored, not treated as an error. The driver version has to appear in the fake's runsc list, or
// every test that expects a healthy manager fails.
constexpr char kInfo[] = R"(NVRM version:   550.54.15
CUDA version:   12.4

Model:          stray line before any device
Device Index:   1
Device Minor:   1
Model:          NVIDIA A100-SXM4-80GB
GPU UUID:       GPU-a1
Device Index:   0
Model:          NVIDIA A100-SXM4-80GB
GPU UUID:       GPU-a0
Device Index:   2
Model:          NVIDIA H100 80GB HBM3
GPU UUID:       GPU-h2
)";

// The defaults describe a healthy node with three GPUs, so a test changes just the one field whose
// effect it wants to see.
struct Fake {
  std::string info = kInfo;
  Error infoErr;
  // The spaces around 550.54.15 are deliberate: the driver must still be recognised as supported
  // when its line is padded.
  std::string drivers = "535.104.05\n  550.54.15  \n";
  std::vector<std::string> ran;
  std::set<std::string> missingNodes;
  bool noTool = false;

  // The hooks capture this object by address and read its fields at each call. The fake must
  // therefore stay in place, and outlive every use the manager makes of them.
  gpuManager::Hooks Hooks() {
    return {.run =
                [this](const util::Context&, const std::string& program,
                       const std::vector<std::string>& args) -> std::pair<std::string, Error> {
                  // Reads the first argument unchecked, so a command run through this hook needs
                  // at least one.
                  ran.push_back(program + " " + args[0]);
                  // This is the path that lookPath below returns for the tool. Any other program
                  // gets the driver list, so infoErr makes the discovery tool fail but not runsc.
                  if (program == "/bin/nvidia-container-cli") return {info, infoErr};
                  return {drivers, Error()};
                },
            .stat = [this](const std::string& p) -> Error {
              // ENOENT supplies the "no such file or directory" ending that the "uvm" case
              // expects.
              return missingNodes.count(p) ? Error::FromErrno(ENOENT) : Error();
            },
            .lookPath = [this](const std::string& name) -> errord::Result<std::string> {
              if (noTool) return Error::New("executable file not found in $PATH");
              return "/bin/" + name;
            }};
  }
};

// Keeps the IDs in the given order and keeps repeats, which the duplicate and ordering checks
// depend on.
v1::XpuAllocation Gpus(std::vector<uint32_t> ids, const std::string& type = "gpu") {
  v1::XpuAllocation a;
  a.set_type(type);
  for (uint32_t id : ids) a.add_device_ids(id);
  return a;
}

// The runner that the allocator uses for nvidia-container-cli and runsc: output of both streams
// together, and a failure that names the command, its cause and the trimmed output.
TEST(RunCommand, CombinedOutputAndTheFailureText) {
  auto ok = runCommand(util::Background(), "/bin/sh", {"-c", "echo out; echo err >&2"});
  EXPECT_FALSE(ok.second) << ok.second.Message();
  EXPECT_EQ(ok.first, "out\nerr\n");

  auto failed = runCommand(util::Background(), "/bin/sh", {"-c", "echo '  half done '; echo broken >&2; exit 3"});
  ASSERT_TRUE(failed.second);
  // Trimming works on the whole output: the two leading spaces and the last newline go, but the
  // space after "done" stays because it is inside the text. The returned output, checked next,
  // keeps all of them.
  EXPECT_EQ(failed.second.Message(), "/bin/sh -c echo '  half done '; echo broken >&2; exit 3: exit status 3: half done \nbroken");
  EXPECT_EQ(failed.first, "  half done \nbroken\n");

  // No output: the text ends with the separator.
  auto silent = runCommand(util::Background(), "/bin/false", {});
  ASSERT_TRUE(silent.second);
  // With no arguments the space after the program name remains, hence the gap before the first
  // colon.
  EXPECT_EQ(silent.second.Message(), "/bin/false : exit status 1: ");

  auto missing = runCommand(util::Background(), "/nonexistent/nvidia-container-cli", {"info"});
  ASSERT_TRUE(missing.second);
  // Only the start is compared, which leaves the wording of the start failure open.
  EXPECT_TRUE(missing.second.Message().starts_with("/nonexistent/nvidia-container-cli info: "))
      << missing.second.Message();
  EXPECT_TRUE(missing.first.empty());
}

TEST(Allocator, InventoryByModel) {
  testsupport::TempDir dir;
  Fake f;
  gpuManager m("/usr/bin/runsc", dir.Sub("containers"), f.Hooks());
  ASSERT_TRUE(m.Healthy()) << m.Reason().Message();
  // Devices 0 and 1 share a model and form one entry; device 2 gets its own.
  EXPECT_EQ(m.Resources(), (std::vector<Resource>{{"gpu", "a100-sxm4-80gb", {0, 1}},
                                                 {"gpu", "h100-80gb-hbm3", {2}}}));
  EXPECT_EQ(normalizeNVIDIAModel("  NVIDIA GeForce RTX 4090 "), "geforce-rtx-4090");
  EXPECT_EQ(normalizeNVIDIAModel("NVIDIA A100-SXM4-80GB"), "a100-sxm4-80gb");
  // A run of other characters becomes one hyphen, as " (" does here, and none is left at either
  // end, so "--" and ")__" vanish.
  EXPECT_EQ(normalizeNVIDIAModel("--Tesla (T4)__"), "tesla-t4");
}

// Each case breaks one step of discovery and expects that step's reason, no inventory, and the
// same reason again from Acquire.
TEST(Allocator, UnhealthyDiscoveries) {
  struct Case {
    const char* name;
    std::string runsc;
    void (*change)(Fake&);
    std::string want;
    bool toolRan;
  };
  // The inputs also fix which error wins: "bad index" lacks a version line too, yet the index is
  // reported. "no nvrm" has a complete device record, so only the missing version can fail it.
  const Case cases[] = {
      {"no runsc", "", [](Fake&) {}, "runsc runtime is not configured", false},
      {"no tool", "/usr/bin/runsc", [](Fake& f) { f.noTool = true; },
       "locate nvidia-container-cli: executable file not found in $PATH", false},
      {"tool fails", "/usr/bin/runsc", [](Fake& f) { f.infoErr = Error::New("exit status 1"); },
       "discover NVIDIA devices: exit status 1", true},
      {"no model", "/usr/bin/runsc",
       [](Fake& f) { f.info = "NVRM version: 1\nDevice Index: 4\nGPU UUID: GPU-x\n"; },
       "incomplete NVIDIA device record for index 4", true},
      {"no nvrm", "/usr/bin/runsc",
       [](Fake& f) { f.info = "Device Index: 4\nGPU UUID: GPU-x\nModel: T4\n"; },
       "NVIDIA discovery output has no NVRM version", true},
      {"bad index", "/usr/bin/runsc", [](Fake& f) { f.info = "Device Index: -1\n"; },
       R"(parse NVIDIA device index "-1": invalid syntax)", true},
      {"duplicate index", "/usr/bin/runsc",
       [](Fake& f) {
         // Both records are complete and have different UUIDs, so the repeated index is the only
         // thing left to refuse.
         f.info = "NVRM version: 1\nDevice Index: 4\nGPU UUID: a\nModel: T4\nDevice Index: 4\n"
                  "GPU UUID: b\nModel: T4\n";
       },
       "duplicate NVIDIA device index 4", true},
      {"driver", "/usr/bin/runsc", [](Fake& f) { f.drivers = "535.104.05\n"; },
       "NVIDIA driver 550.54.15 is not supported by /usr/bin/runsc nvproxy", true},
      {"uvm", "/usr/bin/runsc", [](Fake& f) { f.missingNodes = {"/dev/nvidia-uvm"}; },
       "required NVIDIA device /dev/nvidia-uvm is unavailable: no such file or directory", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::TempDir dir;
    Fake f;
    tc.change(f);
    gpuManager m(tc.runsc, dir.Sub("containers"), f.Hooks());
    EXPECT_FALSE(m.Healthy());
    EXPECT_EQ(m.Reason().Message(), tc.want);
    EXPECT_TRUE(m.Resources().empty());
    // False for the first two cases, which must stop before any program is run.
    EXPECT_EQ(!f.ran.empty(), tc.toolRan);
    auto got = m.Acquire("sbox-1", {Gpus({0})});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "GPU support is unavailable: " + tc.want);
  }
}

TEST(Allocator, AcquireRefusesBeforeLeasingAndReleases) {
  testsupport::TempDir dir;
  Fake f;
  gpuManager m("/usr/bin/runsc", dir.Sub("containers"), f.Hooks());
  ASSERT_TRUE(m.Healthy());
  auto none = m.Acquire("sbox-1", {});
  ASSERT_TRUE(none);
  // The outer result succeeds and the optional inside it is empty, which is how "nothing to apply"
  // differs from a refusal.
  EXPECT_FALSE(*none);
  struct Case {
    std::string id;
    std::vector<v1::XpuAllocation> alloc;
    std::string want;
  };
  // Several requests begin with a device that is free, such as 0 in {0, 2}. The empty lease table
  // checked after each one shows that device was not kept.
  const Case refusals[] = {
      {"", {Gpus({0})}, "sandbox ID is required for XPU allocation"},
      {"sbox-1", {Gpus({0}), Gpus({1})}, "exactly one XPU allocation is supported"},
      {"sbox-1", {Gpus({0}, "tpu")}, R"(unsupported XPU type "tpu")"},
      {"sbox-1", {Gpus({})}, "XPU device IDs must not be empty"},
      {"sbox-1", {Gpus({0, 0})}, "duplicate GPU device ID 0"},
      {"sbox-1", {Gpus({7})}, "GPU device ID 7 is not in the node inventory"},
      {"sbox-1", {Gpus({0, 2})}, "all GPU devices in one allocation must have the same product model"},
  };
  for (const auto& tc : refusals) {
    auto got = m.Acquire(tc.id, tc.alloc);
    ASSERT_FALSE(got) << tc.want;
    EXPECT_EQ(got.error().Message(), tc.want);
    EXPECT_TRUE(m.Leases().empty()) << tc.want;
  }

  // The type is accepted despite its spaces and capitals, and the IDs are given in descending
  // order to show where the request's order survives.
  auto got = m.Acquire("sbox-1", {Gpus({1, 0}, " GPU ")});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(*got);
  const auto& u = **got;
  ASSERT_EQ(u.Envs.size(), 3u);
  EXPECT_EQ(u.Envs[0].key() + "=" + u.Envs[0].value(), "NVIDIA_VISIBLE_DEVICES=GPU-a1,GPU-a0");
  EXPECT_EQ(u.Envs[1].key() + "=" + u.Envs[1].value(), "NVIDIA_DRIVER_CAPABILITIES=compute,utility");
  // Ascending although the request was 1, 0, whereas the UUID list above and the record below keep
  // the requested order.
  EXPECT_EQ(u.Envs[2].key() + "=" + u.Envs[2].value(), "CUDA_VISIBLE_DEVICES=0,1");
  ASSERT_EQ(u.Prestart.size(), 1u);
  EXPECT_EQ(u.Prestart[0].path, "/usr/bin/nvidia-container-runtime-hook");
  EXPECT_EQ(u.Prestart[0].args, (std::vector<std::string>{"nvidia-container-runtime-hook", "prestart"}));
  EXPECT_TRUE(u.RequiresHostWritableRootfs);
  // Compared as text, so the key order and the lack of spaces matter. The type is stored as "gpu",
  // not as it was requested.
  EXPECT_EQ(u.Annotations.at("sandbox.corvalod.io/xpu-allocation"),
            R"({"sandbox_id":"sbox-1","type":"gpu","device_ids":[1,0],"device_uuids":["GPU-a1","GPU-a0"]})");
  EXPECT_TRUE(ReservedAnnotation("sandbox.corvalod.io/xpu-allocation"));

  auto taken = m.Acquire("sbox-2", {Gpus({0})});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Message(), "GPU device ID 0 is already leased by sandbox sbox-1");
  // A sandbox may ask again for a device it already holds; only another sandbox's lease is a
  // conflict.
  EXPECT_TRUE(m.Acquire("sbox-1", {Gpus({0})}));
  m.Release("sbox-1");
  EXPECT_TRUE(m.Acquire("sbox-2", {Gpus({0})}));
  // GPU-a1 is gone as well, so one Release freed both devices of sbox-1.
  EXPECT_EQ(m.Leases(), (std::map<std::string, std::string>{{"GPU-a0", "sbox-2"}}));
}

TEST(Allocator, LeasesRebuiltFromBundles) {
  auto bundle = [](const testsupport::TempDir& dir, const std::string& name, const std::string& record) {
    std::filesystem::create_directories(dir.Sub("containers/" + name));
    // The record is a JSON string inside the JSON document. A broken record such as "{not json"
    // therefore still leaves config.json itself readable.
    nlohmann::json doc = {{"ociVersion", "1.0.2"},
                          {"annotations", {{"sandbox.corvalod.io/xpu-allocation", record}}}};
    testsupport::WriteText(dir.Sub("containers/" + name + "/config.json"), doc.dump());
  };
  {
    testsupport::TempDir dir;
    bundle(dir, "sbox-1", R"({"sandbox_id":"sbox-1","type":"gpu","device_ids":[2],"device_uuids":["GPU-h2"]})");
    // Neither a bundle without config.json nor one without the allocation annotation may make the
    // manager unhealthy or add a lease.
    std::filesystem::create_directories(dir.Sub("containers/sbox-nocfg"));
    testsupport::WriteText(dir.Sub("containers/sbox-plain/config.json"), "");
    std::filesystem::create_directories(dir.Sub("containers/sbox-plain"));
    testsupport::WriteText(dir.Sub("containers/sbox-plain/config.json"), R"({"annotations":{}})");
    Fake f;
    gpuManager m("/usr/bin/runsc", dir.Sub("containers"), f.Hooks());
    ASSERT_TRUE(m.Healthy()) << m.Reason().Message();
    EXPECT_EQ(m.Leases(), (std::map<std::string, std::string>{{"GPU-h2", "sbox-1"}}));
    auto taken = m.Acquire("sbox-9", {Gpus({2})});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().Message(), "GPU device ID 2 is already leased by sandbox sbox-1");
  }
  struct Case {
    std::string record;
    std::string want;  // "%s" is the config.json path
  };
  // The bundle directory is always sbox-1 and device 2 is GPU-h2, so the first record names the
  // wrong sandbox and the second a UUID that the device no longer has.
  const Case cases[] = {
      {R"({"sandbox_id":"sbox-other","type":"gpu","device_ids":[2],"device_uuids":["GPU-h2"]})",
       "invalid XPU allocation annotation in %s"},
      {R"({"sandbox_id":"sbox-1","type":"gpu","device_ids":[2],"device_uuids":["GPU-changed"]})",
       "GPU identity changed for device ID 2 in %s"},
      {"{not json", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.record);
    testsupport::TempDir dir;
    bundle(dir, "sbox-1", tc.record);
    Fake f;
    gpuManager m("/usr/bin/runsc", dir.Sub("containers"), f.Hooks());
    // One bad record disables the whole allocator, even though discovery itself succeeded.
    EXPECT_FALSE(m.Healthy());
    EXPECT_TRUE(m.Resources().empty());
    const std::string path = dir.Sub("containers/sbox-1/config.json");
    // An empty expectation marks the case whose message ends in the JSON parser's own text, so
    // only its beginning is compared.
    if (tc.want.empty()) {
      EXPECT_TRUE(m.Reason().Message().starts_with("parse XPU allocation annotation in " + path))
          << m.Reason().Message();
    } else {
      EXPECT_EQ(m.Reason().Message(), errord::Sprintf(tc.want, path));
    }
  }
}

}  // namespace
}  // namespace corvalod::xpumanager
