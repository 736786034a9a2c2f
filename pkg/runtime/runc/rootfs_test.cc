/*
 * Checks the option handling, the preparation and the clean-up of a runc root filesystem in
 * temporary directories, with mounts and unmounts replaced by recording fakes. Directories, links
 * and files are real, so the tests compare two things: the recorded calls and what is left on
 * disk. An Error converts to true when it holds a failure, hence EXPECT_FALSE on a clean-up means
 * success. No garbage bin is set, so trees are removed in place and can be checked for right after
 * the call.
 */
#include "pkg/runtime/runc/rootfs.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/runtime/bundle_loader.h"
#include "test/support/temp_dir.h"

namespace corvalod::runtime::runc {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Options that are kept stay in their order. In the third case bind, rw and rbind are stripped,
// which leaves nosuid; ro is then added because it is missing, and rbind goes last.
TEST(RuncRootfsTest, ReadOnlyBindOptions) {
  using V = std::vector<std::string>;
  struct Case {
    V in, want;
  } cases[] = {
      {{"ro", "noexec"}, {"ro", "noexec", "rbind"}},
      {{"loop", "fstype=erofs"}, {"ro", "rbind"}},
      {{"bind", "rw", "rbind", "nosuid"}, {"nosuid", "ro", "rbind"}},
      {{}, {"ro", "rbind"}},
  };
  for (const auto& c : cases) EXPECT_EQ(runcReadOnlyBindOptions(c.in), c.want);
}

// The literals double each backslash for C++: the input is /a,b:c\d and the result /a\,b\:c\\d.
TEST(RuncRootfsTest, EscapeOverlayPath) {
  EXPECT_EQ(escapeOverlayPath("/a,b:c\\d"), "/a\\,b\\:c\\\\d");
  EXPECT_EQ(escapeOverlayPath("/plain"), "/plain");
}

// Mounts and unmounts recorded instead of done, by the mount operations handed in.
class RuncRootfsFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records each target asked for, mounted or not, so the clearing of stale state at the start
    // of prepareRuncRootfs shows up too. The lambdas hold this, so a returned clean-up must run
    // while the fixture lives.
    ops_.unmount = [this](const std::string& t) {
      unmounted_.push_back(t);
      return errord::Error();
    };
    ops_.mountOverlay = [this](const std::string& t, const std::string& data) {
      overlays_.push_back(t + " " + data);
      return errord::Error();
    };
    // Nothing gets mounted, so the target stays an ordinary empty directory that a clean-up can
    // remove.
    mounter_ = [this](const std::string& image, const std::string& target) {
      mounted_.push_back(image + " -> " + target);
      return errord::Error();
    };
    bundle_ = dir_.Sub("bundle");
    fs::create_directories(bundle_);
  }
  static v1::Mount Erofs(const std::string& target, const std::string& source,
                         std::vector<std::string> options) {
    v1::Mount m;
    m.set_type("erofs");
    m.set_target(target);
    m.set_host_path(source);
    for (const auto& o : options) m.add_options(o);
    return m;
  }

  testsupport::TempDir dir_;
  std::string bundle_;
  runcMountOps ops_;
  common::EROFSImageMounter mounter_;
  std::vector<std::string> mounted_, unmounted_, overlays_;
};

// The mounts at index 1 and 2 name one image, directly and through a link, and must share the
// single mount made for index 1. The directory at index 3 keeps its own path, and the plain bind
// at index 0 is left alone.
TEST_F(RuncRootfsFakeTest, RequestMountsShareOneImageAndBindDirectories) {
  // The content does not matter, as prepareRuncMounts only asks whether the source is a regular
  // file.
  std::ofstream(dir_.Sub("img.erofs")) << "image";
  fs::create_symlink(dir_.Sub("img.erofs"), dir_.Sub("link.erofs"));
  fs::create_directories(dir_.Sub("data"));
  StartConfig cfg;
  v1::Mount plain;
  plain.set_type("bind");
  plain.set_target("/plain");
  plain.set_host_path("/x");
  cfg.Mounts = {plain, Erofs("/a", dir_.Sub("img.erofs"), {"ro"}),
                Erofs("/b", dir_.Sub("link.erofs"), {"loop", "fstype=erofs"}),
                Erofs("/c", dir_.Sub("data"), {})};
  StartConfig copy = cloneRuncStartConfig(cfg);
  auto cleanup = prepareRuncMounts(bundle_, copy, mounter_, ops_);
  ASSERT_TRUE(cleanup.has_value()) << cleanup.error().Message();
  const std::string lower = bundle_ + "/runc-erofs-mounts/1/lower";
  // The recorded image is the path after realpath, so this match needs a temporary directory whose
  // own path has no links in it.
  EXPECT_THAT(mounted_, ElementsAre(dir_.Sub("img.erofs") + " -> " + lower));
  EXPECT_EQ(copy.Mounts[0].type(), "bind");
  EXPECT_EQ(copy.Mounts[0].host_path(), "/x");
  for (int i : {1, 2}) {
    EXPECT_EQ(copy.Mounts[i].type(), "bind");
    EXPECT_EQ(copy.Mounts[i].host_path(), lower);
    EXPECT_THAT(copy.Mounts[i].options(), ElementsAre("ro", "rbind"));
  }
  EXPECT_EQ(copy.Mounts[3].host_path(), dir_.Sub("data"));
  EXPECT_FALSE(fs::exists(bundle_ + "/runc-erofs-mounts/2"));
  // The caller's records are untouched.
  EXPECT_EQ(cfg.Mounts[1].type(), "erofs");
  EXPECT_EQ(cfg.Mounts[1].host_path(), dir_.Sub("img.erofs"));

  EXPECT_FALSE((*cleanup)());
  // Two binds used the mount, yet it is unmounted once, because only the first use adds it to the
  // clean-up's list.
  EXPECT_THAT(unmounted_, ElementsAre(lower));
  EXPECT_FALSE(fs::exists(bundle_ + "/runc-erofs-mounts"));
}

// Each bad mount comes second, after an image that mounts well at index 0, so each refusal also
// proves that the earlier mount is undone and its directory removed.
TEST_F(RuncRootfsFakeTest, RequestMountRefusals) {
  std::ofstream(dir_.Sub("img.erofs")) << "image";
  struct Case {
    v1::Mount mount;
    std::string want;
  } cases[] = {
      {Erofs("/a", dir_.Sub("img.erofs"), {"rw"}), "runc EROFS mount /a cannot be writable"},
      {Erofs("/a", "/dev/null", {}), "runc EROFS mount /dev/null must be a directory or regular file"},
      {Erofs("/a", dir_.Sub("missing"), {}), "no such file or directory"},
  };
  for (auto& c : cases) {
    // Built anew for each case, because prepareRuncMounts rewrites the entries in place.
    StartConfig cfg;
    // A first image mounts fine and must be undone by the failure.
    cfg.Mounts = {Erofs("/ok", dir_.Sub("img.erofs"), {}), c.mount};
    unmounted_.clear();
    auto res = prepareRuncMounts(bundle_, cfg, mounter_, ops_);
    ASSERT_FALSE(res.has_value());
    EXPECT_THAT(res.error().Message(), HasSubstr(c.want));
    EXPECT_THAT(unmounted_, ElementsAre(bundle_ + "/runc-erofs-mounts/0/lower"));
    EXPECT_FALSE(fs::exists(bundle_ + "/runc-erofs-mounts"));
  }
}

// The lower path holds a comma and a colon and the storage root a backslash, so each escaped
// character occurs in a real option string. The /proc mount in the spec must lead to a proc
// directory in upper.
TEST_F(RuncRootfsFakeTest, RootfsOverlayOptionsAreEscapedAndSpecWritten) {
  const std::string lower = dir_.Sub("lo,w:er");
  fs::create_directories(lower);
  const std::string storageRoot = dir_.Sub("store\\root");
  Spec spec;
  spec.root = Root{.path = lower};
  spec.mounts = {Mount{.destination = "/proc", .type = "proc", .source = "proc"}};
  auto cleanup = prepareRuncRootfs("sbox-1", bundle_, storageRoot, spec, mounter_, ops_);
  ASSERT_TRUE(cleanup.has_value()) << cleanup.error().Message();
  const std::string storage = storageRoot + "/sbox-1";
  ASSERT_EQ(overlays_.size(), 1u);
  EXPECT_EQ(overlays_[0], bundle_ + "/rootfs lowerdir=" + escapeOverlayPath(lower) +
                              ",upperdir=" + escapeOverlayPath(storage + "/upper") +
                              ",workdir=" + escapeOverlayPath(storage + "/work"));
  EXPECT_THAT(overlays_[0], HasSubstr("lo\\,w\\:er"));
  EXPECT_THAT(overlays_[0], HasSubstr("store\\\\root"));
  EXPECT_TRUE(mounted_.empty());  // a directory needs no loop device
  EXPECT_TRUE(fs::is_directory(storage + "/upper/proc"));
  EXPECT_EQ(spec.root->path, "rootfs");
  auto written = LoadSpec(bundle_ + "/config.json");
  ASSERT_TRUE(written.has_value());
  // The spec was changed in place before it was written, so both sides hold the relative root path
  // "rootfs".
  EXPECT_EQ(*written, spec);

  EXPECT_FALSE((*cleanup)());
  EXPECT_FALSE(fs::exists(storage));
  EXPECT_FALSE(fs::exists(bundle_ + "/rootfs"));
}

// The first two refusals come before anything is mounted: no root at all, then a device node,
// which is neither a directory nor a regular file.
TEST_F(RuncRootfsFakeTest, RootfsRefusals) {
  Spec spec;
  EXPECT_EQ(
      prepareRuncRootfs("sbox-1", bundle_, dir_.Sub("s"), spec, mounter_, ops_).error().Message(),
      "runc rootfs path is empty");
  spec.root = Root{.path = "/dev/null"};
  EXPECT_EQ(
      prepareRuncRootfs("sbox-1", bundle_, dir_.Sub("s"), spec, mounter_, ops_).error().Message(),
      "runc rootfs /dev/null must be a directory or regular EROFS image");
  // An overlay that fails takes the root image mount and the storage with it.
  std::ofstream(dir_.Sub("root.erofs")) << "image";
  spec.root = Root{.path = dir_.Sub("root.erofs")};
  ops_.mountOverlay = [](const std::string&, const std::string&) {
    return errord::Error::FromErrno(EINVAL);
  };
  auto failed = prepareRuncRootfs("sbox-1", bundle_, dir_.Sub("s"), spec, mounter_, ops_);
  ASSERT_FALSE(failed.has_value());
  // An exact match, so undo steps that succeed must add nothing to the original error.
  EXPECT_EQ(failed.error().Message(),
            "mount runc overlay at " + bundle_ + "/rootfs: invalid argument");
  EXPECT_THAT(unmounted_, testing::Contains(bundle_ + "/runc-rootfs-lower"));
  EXPECT_FALSE(fs::exists(dir_.Sub("s/sbox-1")));
}

// Missing directories count as already clean, which lets a clean-up be repeated. The storage
// clean-up unmounts nothing, so it can run here with the default operations. An ID that leads out
// of the storage root is still an error.
TEST_F(RuncRootfsFakeTest, CleanupOfAnEmptyBundleSucceeds) {
  EXPECT_FALSE(cleanupRuncRootfs(bundle_, ops_));
  EXPECT_FALSE(cleanupRuncMounts(bundle_, ops_));
  EXPECT_FALSE(cleanupRuncStorage(dir_.Sub("s"), "sbox-1"));
  EXPECT_FALSE(cleanupRuncStorage("", "sbox-1"));
  EXPECT_TRUE(cleanupRuncStorage(dir_.Sub("s"), "../x"));
}

// The writable layer goes only once the overlay over it is unmounted, and stays when that fails.
TEST_F(RuncRootfsFakeTest, HostStateGoesOverlayFirst) {
  const std::string upper = dir_.Sub("s/sbox-1/upper");
  fs::create_directories(upper + "/deep/er");
  std::vector<bool> upperThere;
  bool failRootfs = true;
  // Notes, at the moment the overlay is unmounted, whether the upper directory still exists. Other
  // targets succeed without a note, so upperThere gets one entry per run.
  ops_.unmount = [&](const std::string& t) {
    if (t == bundle_ + "/rootfs") {
      upperThere.push_back(fs::exists(upper));
      if (failRootfs) return errord::Error::FromErrno(EPERM);
    }
    return errord::Error();
  };
  // The errno has to remain findable after the errors have been joined.
  EXPECT_TRUE(errord::IsErrno(cleanupRuncHostState(bundle_, dir_.Sub("s"), "sbox-1", ops_), EPERM));
  EXPECT_TRUE(fs::exists(upper + "/deep/er"));
  failRootfs = false;
  EXPECT_FALSE(cleanupRuncHostState(bundle_, dir_.Sub("s"), "sbox-1", ops_));
  EXPECT_FALSE(fs::exists(dir_.Sub("s/sbox-1")));
  // One entry from the failed run and one from the successful run: both times the layer was still
  // there when the unmount was asked for.
  EXPECT_EQ(upperThere, (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace corvalod::runtime::runc
