// Components at the 16 TiB bound, as sparse files on a tmpfs of the test's own (ext4 cannot hold
// a file that large).
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/runtime/firecracker/checkpoint_format.h"
#include "test/support/command.h"
#include "test/support/files.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::runtime::firecracker {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadText;
using testsupport::WriteText;

TEST(CheckpointFormatRoot, ComponentsUpToSixteenTebibytes) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    ASSERT_EQ(::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=16m"), 0);
    const std::string cp = dir.Sub("cp");
    auto [files, err] = prepareFirecrackerCheckpointV2(cp, "", firecrackerCheckpointMaxComponent);
    ASSERT_FALSE(err) << err.Message();
    WriteText(files.State, "state");
    WriteText(files.Overlay, "overlay");
    firecrackerCheckpointManifest m;
    m.SnapshotType = "Full";
    ASSERT_FALSE(finalizeFirecrackerCheckpointV2(util::Background(), m, files));
    EXPECT_EQ(nlohmann::json::parse(ReadText(cp + "/manifest.json"))["memory_size"],
              firecrackerCheckpointMaxComponent);
    ASSERT_EQ(::truncate(files.Overlay.c_str(), firecrackerCheckpointMaxComponent), 0);
    auto opened = openFirecrackerCheckpoint(cp);
    ASSERT_TRUE(opened) << opened.error().Message();
    ASSERT_EQ(::truncate(files.Overlay.c_str(), firecrackerCheckpointMaxComponent + 1), 0);
    opened = openFirecrackerCheckpoint(cp);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Message(),
              "Firecracker checkpoint component overlay.ext4 is not a bounded regular file");

    // A sparse archive component of that length is written without allocating its hole.
    const std::string v1 = dir.Sub("v1");
    fs::create_directories(v1 + "/out");
    nlohmann::json spec{
        {"entries",
         {{{"name", ".corvalod-checkpoint-format"}, {"data", "1\n"}},
          {{"name", "vmstate"}, {"data", "state"}},
          {{"name", "memory"}, {"length", firecrackerCheckpointMaxComponent}, {"extents", {{4096, 1}}}},
          {{"name", "overlay.ext4"}, {"data", "overlay"}}}}};
    auto made = testsupport::RunCommand(
        {"python3", CHECKPOINT_ARCHIVE_SCRIPT, nlohmann::json{{v1 + "/checkpoint.img", spec}}.dump()});
    ASSERT_TRUE(made.ok()) << made.output;
    firecrackerCheckpointFiles dest{.State = v1 + "/out/vmstate", .Memory = v1 + "/out/memory",
                                    .Overlay = v1 + "/out/overlay.ext4"};
    ASSERT_FALSE(extractFirecrackerCheckpointArchive(util::Background(), v1 + "/checkpoint.img", dest));
    struct stat st {};
    ASSERT_EQ(::stat(dest.Memory.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, firecrackerCheckpointMaxComponent);
    EXPECT_LE(st.st_blocks, 8);
    ASSERT_EQ(::umount2(dir.path().c_str(), MNT_DETACH), 0);
  });
}

}  // namespace
}  // namespace corvalod::runtime::firecracker
