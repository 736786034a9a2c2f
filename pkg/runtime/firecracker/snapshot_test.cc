// The snapshot tier of a checkpoint, the adoption of a base memory file and the stack fingerprint.
#include "pkg/runtime/firecracker/snapshot.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::runtime::firecracker {
namespace {

namespace fs = std::filesystem;
using testsupport::WriteText;

// Compared as whole strings, so a change of wording in selectFirecrackerSnapshotTier must be made
// here too.
const std::string kLost =
    "Firecracker SoftDirty checkpoint has no usable base (lineage lost by a failed checkpoint or a "
    "daemon restart); take a Full checkpoint first";
const std::string kPagemap = "Firecracker Incremental checkpoint needs the pagemap base a restore establishes";

// Outside incremental mode an empty request is settled as Full at once; in incremental mode it
// stays empty, leaving the choice to the tier selection.
TEST(SnapshotTier, ModeRule) {
  EXPECT_EQ(*resolveRequestedSnapshotType("full", ""), "Full");
  EXPECT_EQ(*resolveRequestedSnapshotType("full", "Full"), "Full");
  EXPECT_EQ(resolveRequestedSnapshotType("full", "SoftDirty").error().Message(),
            "snapshot type \"SoftDirty\" requires checkpoint_mode = \"incremental\" (currently \"full\")");
  EXPECT_EQ(*resolveRequestedSnapshotType("incremental", ""), "");
  EXPECT_EQ(*resolveRequestedSnapshotType("incremental", "Incremental"), "Incremental");
}

// Each row gives the inputs, then the expected tier, base and layout size, or an error. The files
// are real because the selection inspects the base on disk.
TEST(SnapshotTier, EveryRowOfTheDecision) {
  testsupport::TempDir dir;
  // Small on purpose: the selection compares sizes for equality and asks for no MiB alignment.
  constexpr int64_t M = 4096;
  const std::string base = dir.Sub("base");
  // Exactly M bytes, so this base is usable, while the 1-byte "short" fails on its size alone.
  WriteText(base, std::string(M, 'm'));
  WriteText(dir.Sub("short"), "m");
  // The link leads to the good base, so only the refusal to follow links can make it unusable.
  fs::create_symlink(base, dir.Sub("link"));
  // A non-empty `err` means the row must fail with that text; its tier, layoutBase and size are
  // then not looked at.
  struct Case {
    const char* name;
    int64_t m;
    std::string base;
    bool incremental, lost;
    std::string requested;
    std::string tier, layoutBase;
    int64_t size;
    std::string err;
  } cases[] = {
      {"fresh", M, "", false, false, "", "Full", "", 0, ""},
      {"checkpoint base", M, base, false, false, "", "SoftDirty", base, M, ""},
      {"restore base", M, base, true, false, "", "Incremental", base, M, ""},
      {"lost", M, "", false, true, "", "Full", "", 0, ""},
      {"no size, base handed on", 0, dir.Sub("nope"), false, false, "", "Full", dir.Sub("nope"), 0, ""},
      {"Full with a base", M, base, true, false, "Full", "Full", "", 0, ""},
      {"SoftDirty fresh", M, "", false, false, "SoftDirty", "SoftDirty", "", M, ""},
      {"SoftDirty from a base", M, base, false, false, "SoftDirty", "SoftDirty", base, M, ""},
      {"SoftDirty lost", M, "", false, true, "SoftDirty", "", "", 0, kLost},
      {"Incremental after restore", M, base, true, false, "Incremental", "Incremental", base, M, ""},
      {"Incremental never restored", M, base, false, false, "Incremental", "", "", 0, kPagemap},
      {"Incremental lost", M, base, true, true, "Incremental", "", "", 0, kPagemap},
      {"unknown", M, base, false, false, "Diff", "", "", 0, "unsupported Firecracker snapshot type \"Diff\""},
      // A base that is gone, a link or of another size counts as lost.
      {"removed base", M, dir.Sub("nope"), true, false, "", "Full", "", 0, ""},
      {"linked base", M, dir.Sub("link"), false, false, "SoftDirty", "", "", 0, kLost},
      {"truncated base", M, dir.Sub("short"), true, false, "Incremental", "", "", 0, kPagemap},
      {"truncated base, SoftDirty", M, dir.Sub("short"), false, false, "SoftDirty", "", "", 0, kLost},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, since the checks are shared by all rows.
    SCOPED_TRACE(c.name);
    auto got = selectFirecrackerSnapshotTier(c.m, c.base, c.incremental, c.lost, c.requested);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    // An ASSERT, because the lines below dereference the result; a row that fails here ends the
    // test.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->tier, c.tier);
    EXPECT_EQ(got->base, c.layoutBase);
    EXPECT_EQ(got->layoutSize, c.size);
  }
}

// Checks both outcomes of adoption: a good file sets the path and the flag, a bad one clears them
// and marks the lineage lost.
TEST(SnapshotTier, AdoptionTakesOnlyNonEmptyRegularFiles) {
  testsupport::TempDir dir;
  WriteText(dir.Sub("memory"), "m");
  WriteText(dir.Sub("empty"), "");
  fs::create_symlink(dir.Sub("memory"), dir.Sub("link"));
  // A default state is enough, as adoption touches only the instance's fields and the file.
  firecrackerInstance inst(firecrackerPersistedState{});
  adoptCheckpointMemory(inst, dir.Sub("memory"), true);
  auto s = inst.snapshot();
  EXPECT_EQ(s.BaseMemoryPath, dir.Sub("memory"));
  EXPECT_TRUE(s.BaseMemoryIncremental);
  EXPECT_FALSE(s.BaseMemoryLineageLost);
  // "missing" is never created, so it takes the path where lstat itself fails.
  for (const char* bad : {"empty", "link", "missing"}) {
    SCOPED_TRACE(bad);
    // A good file is adopted first in each round, so that there is a path to clear and the checks
    // below do not just see what the previous round left.
    adoptCheckpointMemory(inst, dir.Sub("memory"), false);
    adoptCheckpointMemory(inst, dir.Sub(bad), false);
    s = inst.snapshot();
    EXPECT_TRUE(s.BaseMemoryPath.empty());
    EXPECT_FALSE(s.BaseMemoryIncremental);
    EXPECT_TRUE(s.BaseMemoryLineageLost);
  }
}

struct Stack {
  testsupport::TempDir dir;
  firecrackerStack files() const {
    // Positional, in the order of firecrackerStack's fields. All are strings, so a swapped pair
    // would still compile.
    return {dir.Sub("firecracker"), dir.Sub("vmlinux"), dir.Sub("initrd"), "console=ttyS0", dir.Sub("virtiofsd")};
  }
  Stack() {
    for (const char* f : {"firecracker", "vmlinux", "initrd", "virtiofsd"}) WriteText(dir.Sub(f), f);
  }
};

// Builds a manifest around the given compat values. The state path need not exist: verify only
// prints it in its message.
firecrackerCheckpointArtifact artifactWith(const firecrackerCheckpointCompat& compat, bool virtio_fs = false) {
  firecrackerCheckpointArtifact a;
  a.Files.State = "/cp/vmstate";
  a.Manifest.emplace();
  a.Manifest->VirtioFS = virtio_fs;
  a.Manifest->Compat = compat;
  return a;
}

// One fingerprint serves the whole test, and the order matters: the first builds fill the cache,
// then the files change on disk, and the later checks rely on the cached digests.
TEST(StackFingerprint, DigestsOnceAndComparesTheRecordedKeys) {
  Stack st;
  firecrackerStackFingerprint fp(st.files());
  auto c = fp.build(2, false);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Arch, "amd64");
  // The expected digests are taken while the files still have their first contents.
  EXPECT_EQ(c->Firecracker, *digestFirecrackerStackFile(st.dir.Sub("firecracker")));
  EXPECT_EQ(c->Kernel, *digestFirecrackerStackFile(st.dir.Sub("vmlinux")));
  EXPECT_EQ(c->Initrd, *digestFirecrackerStackFile(st.dir.Sub("initrd")));
  // The virtiofsd digest is left out unless virtio-fs is asked for, though the binary is there.
  EXPECT_TRUE(c->VirtioFSD.empty());
  EXPECT_EQ(c->Vcpus, 2u);
  EXPECT_EQ(c->KernelArgs, "console=ttyS0");
  // Adds the missing virtiofsd digest to the cache already filled by the first build.
  auto with_fs = fp.build(1, true);
  ASSERT_TRUE(with_fs);
  EXPECT_EQ(with_fs->VirtioFSD, *digestFirecrackerStackFile(st.dir.Sub("virtiofsd")));

  // Files changed on disk after the first fingerprint are not noticed.
  WriteText(st.dir.Sub("firecracker"), "another VMM");
  // verify would now name firecracker and kernel if it read the files again.
  WriteText(st.dir.Sub("vmlinux"), "another kernel");
  EXPECT_EQ(fp.build(2, false)->Firecracker, c->Firecracker);
  // verify returns an Error, so false means the checkpoint is accepted.
  EXPECT_FALSE(fp.verify(artifactWith(*c)));

  // A vCPU count never refuses; empty recorded values match anything.
  auto other = *c;
  // The count differs from the 2 recorded in `c`, yet must not lead to a refusal.
  other.Vcpus = 8;
  other.Initrd.clear();
  EXPECT_FALSE(fp.verify(artifactWith(other)));
  other = *c;
  other.KernelArgs = "console=ttyS0 quiet";
  EXPECT_EQ(fp.verify(artifactWith(other)).Message(),
            "Firecracker checkpoint /cp/vmstate was built on an incompatible stack (mismatched: kernel_args)");
  other = *c;
  // As long as a hex SHA-256 but not the real digest. Two wrong values at once show that the names
  // are joined in the order of verify's table.
  other.Firecracker = std::string(64, '0');
  other.Kernel = std::string(64, '1');
  EXPECT_EQ(fp.verify(artifactWith(other)).Message(),
            "Firecracker checkpoint /cp/vmstate was built on an incompatible stack (mismatched: firecracker, kernel)");
  // Starts from the fingerprint with virtio-fs, so the virtiofsd digest is the only value that
  // differs.
  other = *with_fs;
  other.VirtioFSD = std::string(64, '2');
  EXPECT_TRUE(fp.verify(artifactWith(other, true)).Message().ends_with("(mismatched: virtiofsd)"));

  // No manifest (a layout-1 archive) or no compat: not examined.
  firecrackerCheckpointArtifact v1;
  v1.Layout = firecrackerCheckpointLayoutV1Archive;
  EXPECT_FALSE(fp.verify(v1));
  // `other` still has the wrong virtiofsd digest, so this would be refused if the compat record
  // were not removed on the next line.
  auto bare = artifactWith(other);
  bare.Manifest->Compat.reset();
  EXPECT_FALSE(fp.verify(bare));
}

// Covers the one-way initrd rule, then failures while hashing.
TEST(StackFingerprint, InitrdRecordedOrNotAndDigestFailures) {
  Stack st;
  auto files = st.files();
  firecrackerStackFingerprint with_initrd(files);
  // The first fingerprint already has its own copy of the settings, so clearing the path affects
  // only the second.
  files.initrd.clear();
  firecrackerStackFingerprint without_initrd(files);
  auto recorded_without = without_initrd.build(1, false);
  auto recorded_with = with_initrd.build(1, false);
  ASSERT_TRUE(recorded_without && recorded_with);
  EXPECT_TRUE(recorded_without->Initrd.empty());
  // Nothing recorded matches any local initrd, but a recorded one does not match a host with none.
  EXPECT_FALSE(with_initrd.verify(artifactWith(*recorded_without)));
  EXPECT_TRUE(without_initrd.verify(artifactWith(*recorded_with)).Message().ends_with("(mismatched: initrd)"));

  // A failed digest is not cached: the next call tries again.
  fs::remove(st.dir.Sub("vmlinux"));
  // A new fingerprint is needed, as the two above have already cached the kernel digest and would
  // not notice the missing file.
  firecrackerStackFingerprint fp(st.files());
  auto failed = fp.build(1, false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("digest Firecracker guest kernel: ")) << failed.error().Message();
  WriteText(st.dir.Sub("vmlinux"), "vmlinux");
  // The same object succeeds once the file is back, which shows that the failure was not kept.
  EXPECT_TRUE(fp.build(1, false));
  fs::remove(st.dir.Sub("virtiofsd"));
  // Works without the virtiofsd binary because nothing asks for its digest. The next call does,
  // and fails since this object never cached one.
  EXPECT_TRUE(fp.build(1, false));
  EXPECT_TRUE(fp.build(1, true).error().Message().starts_with("digest virtiofsd binary: "));
}

}  // namespace
}  // namespace corvalod::runtime::firecracker
