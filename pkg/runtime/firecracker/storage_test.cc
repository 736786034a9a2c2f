/*
 * Checks how a container spec and a network configuration become a storage plan, and how the
 * writable layer and file clones behave on ordinary temporary files, with nothing mounted. The
 * fixture holds a spec that plans without error; its tests change one part at a time and plan
 * again, comparing drives, exports and guest configuration or the exact error text. The remaining
 * tests call the option, native-mount, layer and clone functions directly. Many expected messages
 * are compared in full, so a change of wording in the storage code shows up here.
 */
#include "pkg/runtime/firecracker/storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/runtime/bundle_loader.h"
#include "test/support/command.h"
#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::runtime::firecracker {
namespace {

namespace proto = firecrackerproto;
namespace fs = std::filesystem;

// A file that passes the EROFS check: the magic at byte 1024.
void writeEROFS(const std::string& path) {
  // 2048 bytes reach well past the four magic bytes, so a reader of the superblock does not hit
  // the end of the file.
  std::string data(2048, '\0');
  // The magic is 0xE0F5E1E2 stored with its lowest byte first, hence E2 E1 F5 E0.
  data[1024] = '\xE2';
  data[1025] = '\xE1';
  data[1026] = '\xF5';
  data[1027] = '\xE0';
  std::ofstream(path, std::ios::binary) << data;
}

// Holds the spec and configuration that the tests alter. SetUp runs before each test, so a change
// made in one of them does not reach the next.
class Plan : public ::testing::Test {
 protected:
  void SetUp() override {
    writeEROFS(dir_.Sub("root.erofs"));
    fs::create_directories(dir_.Sub("rootdir"));
    fs::create_directories(dir_.Sub("data"));
    fs::create_directories(dir_.Sub("more"));
    spec_.root = Root{.path = dir_.Sub("root.erofs"), .readonly = true};
    spec_.hostname = "vostrel";
    spec_.process = Process{};
    spec_.process->args = {"/bin/app", "-v"};
    spec_.process->env = {"A=1"};
    spec_.process->cwd = "/work";
    spec_.process->user = User{.uid = 1000, .gid = 1001, .additionalGids = {5}};
    networkmanager::NetResource net;
    net.EndpointType = "tap";
    net.Interface = networkmanager::HostInterface{.Name = "tap0a0b0c0d"};
    // The last four bytes spell the address below: 0a.d5.00.02 is 10.213.0.2.
    net.GuestMAC = {0x02, 0x00, 0x0a, 0xd5, 0x00, 0x02};
    net.Ip = "10.213.0.2";
    net.Mask = {255, 255, 252, 0};
    net.Gateway = "10.213.0.1";
    config_.Network = net;
  }
  // Reads spec_ and config_ afresh on each call, so a test may change them and plan again. Passing
  // false plans for a host without virtio-fs, where directories cannot be shared.
  errord::Result<firecrackerStoragePlan> plan(bool virtio_fs = true) {
    return prepareFirecrackerStorage(&spec_, virtio_fs, config_);
  }
  // The default options make a read-only bind, the only kind the plan accepts; tests of the
  // refusals pass their own.
  Mount bind(const std::string& target, const std::string& source,
             std::vector<std::string> opts = {"rbind", "ro"}) {
    return Mount{.destination = target, .type = "bind", .source = source, .options = opts};
  }

  testsupport::TempDir dir_;
  Spec spec_;
  StartConfig config_;
};

TEST_F(Plan, ConfigurationOfAnEROFSRoot) {
  // Of these three mounts only /data reaches the guest configuration: the plain tmpfs at /tmp and
  // the proc mount are left out without an error.
  spec_.mounts = {bind("/data", dir_.Sub("data")),
                  Mount{.destination = "/tmp", .type = "tmpfs", .source = "tmpfs"},
                  Mount{.destination = "/proc", .type = "proc", .source = "proc"}};
  auto p = plan();
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->rootDrive, (firecrackerDrive{"rootfs", dir_.Sub("root.erofs"), true, "", ""}));
  // The number in the export path is the position in the export list. The root is a drive here, so
  // the first directory gets 0000; after an exported root it would get 0001.
  EXPECT_EQ(p->virtioFSExports,
            (std::vector<firecrackerVirtioFSExport>{{dir_.Sub("data"), "mounts/0000"}}));
  const auto& c = p->configure;
  // The whole text is compared, so key order counts, and so does which empty fields appear: the
  // mount's empty device is written, while an empty root_source is not. The root drive takes
  // /dev/vda and the writable layer /dev/vdb. Of the bind's options only ro is passed on.
  EXPECT_EQ(c.ToJSON().dump(),
            R"({"hostname":"vostrel","root_device":"/dev/vda","root_fs_type":"erofs",)"
            R"("virtio_fs_tag":"sandboxfs","overlay_device":"/dev/vdb","root_readonly":true,)"
            R"("process":{"args":["/bin/app","-v"],"env":["A=1"],"cwd":"/work","uid":1000,)"
            R"("gid":1001,"additional_gids":[5]},"network":{"interface":"eth0",)"
            R"("mac":"02:00:0a:d5:00:02","address":"10.213.0.2","netmask":"255.255.252.0",)"
            R"("gateway":"10.213.0.1"},"mounts":[{"device":"","source":"mounts/0000",)"
            R"("target":"/data","fs_type":"virtiofs","options":["ro"]}]})");

  spec_.mounts.clear();
  // With no directory to share there is no export, and the empty tag tells that virtio-fs is not
  // used.
  p = plan();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->virtioFSExports.empty());
  EXPECT_EQ(p->configure.virtio_fs_tag, "");
}

// The guest makes its own /proc, /dev and what lies below it, /sys and the cgroup view: none of
// the built-in base's mounts reaches the plan.
TEST_F(Plan, TheBuiltInBasesMountsAreTheGuestsOwn) {
  // The extra bind shows that the empty rest is due to skipping and not to a plan that drops all
  // mounts.
  spec_.mounts = DefaultBaseSpec().mounts;
  spec_.mounts.push_back(bind("/data", dir_.Sub("data")));
  auto p = plan();
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(p->configure.mounts.size(), 1u);
  EXPECT_EQ(p->configure.mounts[0].target, "/data");
}

// A directory root is exported over virtio-fs and takes no drive, which moves each later device up
// by one letter.
TEST_F(Plan, DirectoryRootExportsAndDeviceLetters) {
  spec_.root->path = dir_.Sub("rootdir");
  spec_.mounts = {bind("/data", dir_.Sub("data")), bind("/more", dir_.Sub("more"))};
  auto p = plan();
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->virtioFSExports, (std::vector<firecrackerVirtioFSExport>{
                                    {dir_.Sub("rootdir"), "rootfs"},
                                    {dir_.Sub("data"), "mounts/0001"},
                                    {dir_.Sub("more"), "mounts/0002"}}));
  EXPECT_EQ(p->configure.root_fs_type, "virtiofs");
  EXPECT_EQ(p->configure.root_source, "rootfs");
  EXPECT_EQ(p->configure.root_device, "");
  // No root drive comes first, so the writable layer is /dev/vda instead of /dev/vdb.
  EXPECT_EQ(p->configure.overlay_device, "/dev/vda");
  EXPECT_EQ(p->configure.virtio_fs_tag, "sandboxfs");
  EXPECT_EQ(p->rootDrive, firecrackerDrive{});

  // Without virtio-fs a directory root is held to the rule for images and refused as such. Once
  // the root is an image again, the directory bind is the next thing refused.
  EXPECT_EQ(plan(false).error().Message(),
            "validate Firecracker rootfs: " + dir_.Sub("rootdir") + " is not a regular EROFS image");
  spec_.root->path = dir_.Sub("root.erofs");
  EXPECT_EQ(plan(false).error().Message(),
            "Firecracker only supports regular-file bind injection, got " + dir_.Sub("data"));
}

TEST_F(Plan, DriveCountWithEachRoot) {
  writeEROFS(dir_.Sub("m.erofs"));
  for (bool dir_root : {false, true}) {
    spec_.root->path = dir_root ? dir_.Sub("rootdir") : dir_.Sub("root.erofs");
    // The limit of 24 covers the root drive, the writable layer and the mounts: 1 + 1 + 22 with an
    // image root, 0 + 1 + 23 with a directory root.
    const int fits = dir_root ? 23 : 22;
    spec_.mounts.clear();
    for (int i = 0; i < fits; i++) {
      // The two type names alternate to show that both are taken as EROFS images, each with a
      // drive of its own even though the source file is the same.
      spec_.mounts.push_back(Mount{.destination = "/m" + std::to_string(i), .type = i % 2 ? "EROFS" : "rofs",
                                   .source = dir_.Sub("m.erofs"), .options = {"rw", "nosuid"}});
    }
    auto p = plan();
    ASSERT_TRUE(p) << p.error().Message();
    ASSERT_EQ(p->mountDrives.size(), size_t(fits));
    EXPECT_EQ(p->mountDrives[0].ID, "mount_0");
    EXPECT_EQ(p->configure.mounts[0].device, dir_root ? "/dev/vdb" : "/dev/vdc");
    // The last drive has the 24th letter in either case: the first mount starts at c with 22
    // mounts or at b with 23, and both runs end at x.
    EXPECT_EQ(p->configure.mounts.back().device, "/dev/vdx");
    // A requested rw is dropped and ro is put at the end, so an image mount is read-only whatever
    // the spec says.
    EXPECT_EQ(p->configure.mounts[0].options, (std::vector<std::string>{"nosuid", "ro"}));
    spec_.mounts.push_back(Mount{.destination = "/one-more", .type = "erofs", .source = dir_.Sub("m.erofs")});
    EXPECT_EQ(plan().error().Message(), "Firecracker supports at most 24 attached drives");
  }
}

TEST_F(Plan, Refusals) {
  // This file ends before byte 1024, so reading the magic gives EOF. The next one is long enough
  // but holds other bytes there, which gives a different message.
  std::ofstream(dir_.Sub("short.img")) << std::string(1000, 'x');
  std::ofstream(dir_.Sub("wrong.img")) << std::string(2048, 'x');
  ::mkfifo(dir_.Sub("pipe").c_str(), 0600);
  struct Case {
    std::vector<Mount> mounts;
    std::string want;
  } cases[] = {
      {{bind("/data", dir_.Sub("data"), {"rbind"})}, "Firecracker bind mount /data must be explicitly read-only"},
      {{bind("/data", dir_.Sub("data"), {"ro", "rw"})}, "Firecracker bind mount /data must be explicitly read-only"},
      {{bind("/data", "", {"ro"})}, "Firecracker bind mount /data has no source"},
      {{bind("/p", dir_.Sub("pipe"), {"ro"})}, "Firecracker only supports regular-file bind injection, got " + dir_.Sub("pipe")},
      {{Mount{.destination = "data", .type = "tmpfs"}}, "invalid Firecracker mount target \"data\""},
      {{Mount{.destination = "/", .type = "bind"}, Mount{.destination = "/..", .type = "tmpfs"}},
       "invalid Firecracker mount target \"/..\""},
      {{Mount{.destination = "/x", .type = "overlay"}}, "Firecracker does not support mount type \"overlay\" at /x"},
      {{Mount{.destination = "/x", .type = ""}}, "Firecracker does not support mount type \"\" at /x"},
      {{Mount{.destination = "/x", .type = "erofs", .source = dir_.Sub("short.img")}},
       "validate Firecracker mount /x: EOF"},
      {{Mount{.destination = "/x", .type = "erofs", .source = dir_.Sub("wrong.img")}},
       "validate Firecracker mount /x: " + dir_.Sub("wrong.img") + " does not contain an EROFS superblock"},
      {{Mount{.destination = "/c", .type = "tmpfs", .options = {"size="}}},
       "validate Firecracker tmpfs mount /c: unsupported tmpfs option \"size=\""},
      {{Mount{.destination = "/c", .type = "tmpfs", .options = {"noatime"}}},
       "validate Firecracker tmpfs mount /c: unsupported tmpfs option \"noatime\""},
      {{bind("/d", dir_.Sub("data"), {"ro", "noatime"})},
       "validate Firecracker mount /d: unsupported virtio-fs mount option \"noatime\""},
  };
  // Each case replaces the whole mount list, and its message must match exactly. In the case with
  // two mounts the error names "/.." and not "/", so a target that only cleans to the root is
  // refused, while a plain "/" is not what draws the error, even without a source.
  for (const auto& c : cases) {
    spec_.mounts = c.mounts;
    auto p = plan();
    ASSERT_FALSE(p) << c.want;
    EXPECT_EQ(p.error().Message(), c.want);
  }
  // From here on the faults are set one after another without restoring the spec, so the calls
  // also pin down which check comes first.
  spec_.mounts.clear();
  config_.Network->EndpointType = "veth";
  EXPECT_EQ(plan().error().Message(), "Firecracker requires a TAP endpoint, got \"veth\"");
  // An empty endpoint type is accepted: the next error is about the mask, which has three bytes
  // instead of four.
  config_.Network->EndpointType = "";
  config_.Network->Mask = {255, 255, 255};
  EXPECT_EQ(plan().error().Message(), "Firecracker requires complete IPv4 network configuration");
  config_.Network->Mask = {255, 255, 255, 0};
  config_.Network->GuestMAC.clear();
  EXPECT_EQ(plan().error().Message(), "Firecracker guest MAC is missing");
  config_.Network.reset();
  EXPECT_EQ(plan().error().Message(), "Firecracker TAP network is missing");
  // The network is still missing at this point, yet the process is what gets reported, so the
  // process is checked before the network.
  spec_.process->args.clear();
  EXPECT_EQ(plan().error().Message(), "Firecracker sandbox process is missing");
  EXPECT_EQ(prepareFirecrackerStorage(nullptr, true, config_).error().Message(),
            "Firecracker rootfs is missing");
}

// /data, /data/ and /data/. clean to one target, and the last of them wins with its own options
// and its own place in the order. That is why /data comes out third, with size=3m.
TEST_F(Plan, NormalisationSkipsAndTmpfs) {
  spec_.mounts = {Mount{.destination = "/data", .type = "tmpfs", .options = {"size=1m"}},
                  Mount{.destination = "/tmp/cache", .type = "tmpfs", .options = {"size=64m", "mode=1777", "nosuid"}},
                  Mount{.destination = "/data/", .type = "tmpfs", .options = {"size=2m"}},
                  Mount{.destination = "/sys", .type = "sysfs"},
                  bind("/tmp", dir_.Sub("data")),
                  Mount{.destination = "/data/.", .type = "tmpfs", .options = {"size=3m"}}};
  auto p = plan();
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(p->configure.mounts.size(), 3u);
  EXPECT_EQ(p->configure.mounts[0].target, "/tmp/cache");
  EXPECT_EQ(p->configure.mounts[0].options, (std::vector<std::string>{"size=64m", "mode=1777", "nosuid"}));
  // A bind at /tmp is kept, unlike the plain tmpfs at /tmp in the configuration test: the skip
  // depends on the mount as well as on the target.
  EXPECT_EQ(p->configure.mounts[1].target, "/tmp");
  EXPECT_EQ(p->configure.mounts[2].target, "/data");
  EXPECT_EQ(p->configure.mounts[2].options, (std::vector<std::string>{"size=3m"}));
}

// A regular file is carried inside the configuration instead of being exported, so its size is
// bounded both singly and in sum.
TEST_F(Plan, InjectedFileBounds) {
  // The mode is set by a separate chmod because the stream creates the file under the process
  // umask and cannot set a mode such as 04755.
  auto file = [&](const std::string& name, size_t size, mode_t mode = 0644) {
    std::ofstream(dir_.Sub(name)) << std::string(size, 'f');
    ::chmod(dir_.Sub(name).c_str(), mode);
    return dir_.Sub(name);
  };
  // The source is a symlink to a setuid file of exactly 1 MiB. The link must be followed, the
  // largest allowed size must pass, and the setuid bit must be gone: 04755 becomes 0755.
  fs::create_symlink(file("one", 1 << 20, 04755), dir_.Sub("link"));
  spec_.mounts = {bind("/etc/one", dir_.Sub("link"), {"ro"})};
  auto p = plan();
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(p->configure.files.size(), 1u);
  EXPECT_EQ(p->configure.files[0].mode, 0755u);
  EXPECT_EQ(p->configure.files[0].content.size(), size_t(1) << 20);
  EXPECT_TRUE(p->configure.files[0].readonly);

  // One byte over the limit for a single file.
  spec_.mounts = {bind("/big", file("big", (1 << 20) + 1), {"ro"})};
  EXPECT_EQ(plan().error().Message(), "Firecracker bind source " + dir_.Sub("big") + " exceeds 1048576 bytes");
  spec_.mounts.clear();
  // Four times 1048576 bytes is exactly the total of 4194304 and passes; a fifth file of one byte
  // does not. The same source counts anew for each target.
  for (int i = 0; i < 4; i++) spec_.mounts.push_back(bind("/f" + std::to_string(i), dir_.Sub("one"), {"ro"}));
  ASSERT_TRUE(plan());
  spec_.mounts.push_back(bind("/extra", file("byte", 1), {"ro"}));
  EXPECT_EQ(plan().error().Message(), "Firecracker injected files exceed 4194304 bytes");
}

TEST(Options, VirtioFSAndEROFS) {
  // For virtio-fs, rbind is dropped and a repeated option is kept once, at its first place.
  EXPECT_EQ(*firecrackerVirtioFSMountOptions({"rbind", "nosuid", "ro", "nosuid", "nodev"}),
            (std::vector<std::string>{"ro", "nosuid", "nodev"}));
  // A writable directory is an error here, whereas the options for image mounts just below drop rw
  // silently. Those also keep repeated options and append ro.
  EXPECT_EQ(firecrackerVirtioFSMountOptions({"rw"}).error().Message(),
            "virtio-fs directory mount cannot be writable");
  EXPECT_EQ(firecrackerMountOptions({"rw", "nosuid", "x=1", "x=1"}),
            (std::vector<std::string>{"nosuid", "x=1", "x=1", "ro"}));
}

TEST(NativeWritableMounts, ParseAndValidate) {
  // Blank text, an empty object and an object with only foreign keys all mean no native mounts,
  // and none is an error.
  for (const char* none : {"  \n", "{}", R"({"other":1})"}) {
    auto m = parseFirecrackerExtraConfig(none);
    ASSERT_TRUE(m) << none;
    EXPECT_TRUE(m->empty());
  }
  // A value of the wrong type under the known key is a decoding error, not an empty list.
  EXPECT_TRUE(parseFirecrackerExtraConfig(R"({"nativeWritableMounts":"x"})")
                  .error()
                  .Message()
                  .starts_with("decode Firecracker extra config: "));
  auto two = parseFirecrackerExtraConfig(R"({"nativeWritableMounts":[{"target":"/a"},{"target":"/b"}]})");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);

  using L = std::vector<proto::NativeWritableMountSpec>;
  // The existing list holds targets of the ordinary mounts. An empty want stands for success,
  // since an Error without a failure has an empty message.
  struct Case {
    L mounts;
    std::vector<std::string> existing;
    std::string want;
  } cases[] = {
      {{{"/data/"}}, {}, "invalid Firecracker native writable mount target \"/data/\""},
      {{{"/"}}, {}, "invalid Firecracker native writable mount target \"/\""},
      {{{"data"}}, {}, "invalid Firecracker native writable mount target \"data\""},
      {{{"/run/x"}}, {}, "Firecracker native writable mount target \"/run/x\" conflicts with system mount /run"},
      {{{"/runtime"}}, {}, ""},
      {{{"/a"}, {"/a/b"}}, {}, "Firecracker native writable mount targets \"/a\" and \"/a/b\" overlap"},
      {{{"/var/lib"}}, {"", "/var/"}, "Firecracker native writable mount target \"/var/lib\" overlaps mount target \"/var/\""},
      {L(17, {"/x"}), {}, "Firecracker supports at most 16 native writable mounts"},
  };
  for (const auto& c : cases) {
    // /runtime passes although it begins with /run, because paths are compared by whole
    // components. A native target must be written cleanly, so /data/ is refused, whereas an
    // existing /var/ is still matched against /var/lib and an empty existing entry is ignored. The
    // seventeen equal targets are reported for their number, not for overlapping.
    EXPECT_EQ(validateFirecrackerNativeWritableMounts(c.mounts, c.existing).Message(), c.want);
  }
  // The root overlaps everything, while /data and /database only share letters.
  EXPECT_TRUE(firecrackerMountTargetsOverlap("/", "/x"));
  EXPECT_FALSE(firecrackerMountTargetsOverlap("/data", "/database"));
}

TEST(WritableLayer, SparseExt4AndItsRefusals) {
  testsupport::TempDir dir;
  // One byte below the minimum of 16 MiB. The storage directory does not exist yet, so this also
  // shows that the size is checked first.
  EXPECT_EQ(createFirecrackerOverlay(dir.path(), "sbox-1", firecrackerMinimumOverlay - 1)
                .error()
                .Message(),
            "Firecracker writable layer must be at least 16777216 bytes");
  auto sdir = createFirecrackerStorageDirectory(dir.path(), "sbox-1");
  ASSERT_TRUE(sdir) << sdir.error().Message();
  // Creation is exclusive: a directory left from an earlier sandbox of the same ID is reported and
  // not reused.
  EXPECT_TRUE(createFirecrackerStorageDirectory(dir.path(), "sbox-1")
                  .error()
                  .Message()
                  .ends_with(": mkdir " + *sdir + ": file exists"));
  // An ID that would lead out of the base directory is refused.
  EXPECT_FALSE(createFirecrackerStorageDirectory(dir.path(), "../x"));
  struct stat st;
  ASSERT_EQ(::stat(sdir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const uint64_t size = 1ULL << 30;
  auto layer = createFirecrackerOverlay(dir.path(), "sbox-1", size);
  ASSERT_TRUE(layer) << layer.error().Message();
  ASSERT_EQ(::stat(layer->c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), size);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // For 1 GiB the bound is 128 MiB on disk, which leaves room for the ext4 metadata but not for a
  // file written in full.
  EXPECT_LT(uint64_t(st.st_blocks) * 512, size / 8) << "the layer is not sparse";
  // The superblock is read back with a separate tool, so a sparse file that was never formatted
  // would not pass.
  auto dump = testsupport::RunCommand({"dumpe2fs", "-h", *layer});
  EXPECT_NE(dump.output.find("Filesystem magic number:  0xEF53"), std::string::npos) << dump.output;
  // A second creation must not overwrite a layer that may be in use.
  EXPECT_TRUE(createFirecrackerOverlay(dir.path(), "sbox-1", size).error().Message().find("file exists") !=
              std::string::npos);

  ASSERT_FALSE(cleanupFirecrackerOverlay(dir.path(), "sbox-1"));
  EXPECT_NE(::stat(sdir->c_str(), &st), 0);
  EXPECT_FALSE(cleanupFirecrackerOverlay(dir.path(), "sbox-1"));  // already gone
}

// The fake clone functions return an errno value and touch neither descriptor, so whatever the
// destination holds has come from the copy.
TEST(Clone, FallsBackToACopyWhereReflinkIsMissing) {
  testsupport::TempDir dir;
  testsupport::WriteText(dir.Sub("src"), "checkpoint bytes");
  for (int e : {EOPNOTSUPP, EXDEV, EINVAL}) {
    CloneFileFunc clone = [](int, int) { return EOPNOTSUPP; };
    if (e == EXDEV) clone = [](int, int) { return EXDEV; };
    if (e == EINVAL) clone = [](int, int) { return EINVAL; };
    const std::string dst = dir.Sub("dst" + std::to_string(e));
    ASSERT_FALSE(cloneFileOpts(dir.Sub("src"), dst, clone));
    EXPECT_EQ(testsupport::ReadText(dst), "checkpoint bytes");
  }
  // EIO is a real failure and not a sign of missing reflink, so it is returned and no copy is
  // tried.
  EXPECT_EQ(cloneFileOpts(dir.Sub("src"), dir.Sub("dst-io"), [](int, int) { return EIO; }).Message(),
            "reflink " + dir.Sub("src") + " to " + dir.Sub("dst-io") + ": input/output error");
  // The failed call above has left its destination behind. Since the destination must not exist
  // beforehand, the next call stops at creating it.
  EXPECT_EQ(cloneFileOpts(dir.Sub("src"), dir.Sub("dst-io")).Message(),
            "create reflink destination " + dir.Sub("dst-io") + ": open " + dir.Sub("dst-io") +
                ": file exists");
}

}  // namespace
}  // namespace corvalod::runtime::firecracker
