// The overlay root and the request mounts on real overlay, EROFS and loop mounts, each test in its
// own mount namespace.
#include "pkg/runtime/kata/rootfs.h"

#include <sys/mount.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/util/process.h"
#include "pkg/runtime/kata/handler.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::runtime::kata {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a missing marker shows up as a failed
// comparison in the test that reads it, not as an exception.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The loop devices bound to `image`.
int LoopsOf(const std::string& image) {
  // `losetup -j` prints one line for each loop device backed by the file, so counting newlines
  // counts the devices.
  auto res = util::Run(util::Background(),
                       util::Command{.args = {"losetup", "-j", image}});
  int n = 0;
  for (char c : res.stdout_data) n += c == '\n';
  return n;
}

// Gives a test one lower tree in two forms, a plain directory and an EROFS image packed from it,
// beside an otherwise empty bundle. The constructor uses EXPECT because gtest's ASSERT macros
// return from the enclosing function and cannot be used in a constructor; tests that need the
// image therefore check `mounter` themselves.
struct Bundle {
  testsupport::TempDir tmp;
  std::string root;  // the sandbox's bundle, with a comma, a colon and a backslash in its path
  std::string image;
  common::EROFSImageMounter mounter;

  Bundle() {
    // The kernel lists mount points by their resolved path. With links in the temporary directory
    // already resolved, ExpectClean can look for `root` in that list as plain text.
    const std::string base = fs::canonical(tmp.path()).string();
    // Overlay mount options use a comma between options, a colon between lower directories and a
    // backslash as escape. A path holding all three fails to mount unless it is passed on
    // correctly. The doubled backslash in the source is a single one in the path.
    root = base + "/b,u:n\\dle";
    fs::create_directories(root);
    fs::create_directories(base + "/src,a:b\\c/etc");
    std::ofstream(base + "/src,a:b\\c/etc/marker") << "lower";
    // The root path starts as "/elsewhere" so that a test can see it being rewritten. The /data
    // entry is the same mount that specMounts() returns, and the two have to be changed together.
    std::ofstream(root + "/config.json")
        << R"({"ociVersion":"1.0.2","root":{"path":"/elsewhere"},)"
           R"("mounts":[{"destination":"/data","type":"bind","source":"/tmp"}]})";
    image = base + "/root.erofs";
    auto mk = util::Run(util::Background(),
                        util::Command{.args = {"mkfs.erofs", image, base + "/src,a:b\\c"}});
    EXPECT_FALSE(mk.err) << mk.err.Message() << mk.stderr_data;
    auto m = common::NewEROFSImageMounter("");
    EXPECT_TRUE(m);
    if (m) mounter = *m;
  }
  // The directory the image was packed from, so both rootfs kinds show the same etc/marker.
  std::string lowerDir() const { return fs::path(root).parent_path().string() + "/src,a:b\\c"; }
  std::vector<Mount> specMounts() const {
    return {Mount{.destination = "/data", .type = "bind", .source = "/tmp"}};
  }
};

// Checks the three things a preparation can leave behind: its working directories, mounts at any
// depth below the bundle, and a loop device still bound to the image. Each can leak without the
// others.
void ExpectClean(const Bundle& b) {
  for (const char* d : {"rootfs", "rootfs-lower", "rootfs-upper", "rootfs-work"}) {
    EXPECT_FALSE(fs::exists(b.root + "/" + d)) << d;
  }
  for (const auto& mp : testsupport::MountPoints()) {
    EXPECT_EQ(mp.find(b.root), std::string::npos) << mp;
  }
  EXPECT_EQ(LoopsOf(b.image), 0);
}

// Prepares the same bundle twice, once for each kind of source. The second pass starts from what
// the first one's cleanup left, so an incomplete cleanup also disturbs the next preparation.
TEST(KataRootfsRoot, OverlayOverDirectoryAndImage) {
  testsupport::RunIsolated([] {
    Bundle b;
    ASSERT_TRUE(b.mounter);
    for (int kind : {kataRootfsDirectory, kataRootfsEROFS}) {
      SCOPED_TRACE(kind);
      const std::string source = kind == kataRootfsDirectory ? b.lowerDir() : b.image;
      auto plan = prepareKataRootfsWithMounter(b.root, source, kind, b.specMounts(), kind == 1,
                                               b.mounter);
      ASSERT_TRUE(plan) << plan.error().Message();
      ASSERT_EQ(plan->mounts.size(), 1u);
      // Whatever the source was, the task receives one bind of the merged directory. The read-only
      // flag passed above decides between "ro" and "rw".
      EXPECT_EQ(plan->mounts[0], (TaskMount{.type = "bind", .source = b.root + "/rootfs",
                                            .target = "/",
                                            .options = {"rbind", kind == 1 ? "ro" : "rw"}}));
      EXPECT_EQ(Slurp(b.root + "/rootfs/etc/marker"), "lower");
      EXPECT_TRUE(fs::is_directory(b.root + "/rootfs/data"));  // the target, made in the upper
      EXPECT_TRUE(fs::is_directory(b.root + "/rootfs-upper/data"));
      const auto spec = nlohmann::json::parse(Slurp(b.root + "/config.json"));
      EXPECT_EQ(spec["root"]["path"], "rootfs");
      // A missing "readonly" key reads as false here, so a writable root may either omit the key
      // or state it.
      EXPECT_EQ(spec["root"].value("readonly", false), kind == 1);
      // An errord::Error tests true when it holds an error, so ASSERT_FALSE on a returned error
      // means the call succeeded.
      ASSERT_FALSE(plan->cleanup());
      ExpectClean(b);
    }
  });
}

// The overlay call is the one operation replaced, while the image still goes through the real
// mounter. The failure therefore comes when a lower mount and its loop device may already exist,
// and both must be gone afterwards.
TEST(KataRootfsRoot, FailedOverlayOverImageLeavesNothing) {
  testsupport::RunIsolated([] {
    Bundle b;
    ASSERT_TRUE(b.mounter);
    kataMountOps ops;
    ops.mountOverlay = [](const std::string&, const std::string&, const std::string&,
                          const std::string&) { return errord::Error::FromErrno(EINVAL); };
    auto plan =
        prepareKataRootfsWithMounter(b.root, b.image, kataRootfsEROFS, {}, false, b.mounter, ops);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().Message(),
              "mount Kata directory rootfs at " + b.root + "/rootfs: invalid argument");
    ExpectClean(b);
  });
}

TEST(KataRootfsRoot, RequestMountsOfOneImageShareOneLoop) {
  testsupport::RunIsolated([] {
    Bundle b;
    ASSERT_TRUE(b.mounter);
    // A second name for the same file: sharing one mount between both requests requires comparing
    // the files behind the paths, not the path strings.
    const std::string link = fs::path(b.image).parent_path().string() + "/link.erofs";
    fs::create_symlink(b.image, link);
    StartConfig config;
    for (const auto& [src, target] : std::vector<std::pair<std::string, std::string>>{
             {b.lowerDir(), "/dir"}, {b.image, "/a"}, {link, "/b"}}) {
      auto& m = config.Mounts.emplace_back();
      m.set_type("erofs");
      m.set_host_path(src);
      m.set_target(target);
      // Asks for write access on purpose; the option check below expects "rw" to be replaced by
      // "ro".
      m.add_options("rw");
    }
    config.Mounts.emplace_back().set_type("bind");  // not ours: left alone
    auto cleanup = prepareKataMountsWithMounter(b.root, config, b.mounter);
    ASSERT_TRUE(cleanup) << cleanup.error().Message();
    const std::string lower = b.root + "/erofs-mounts/1/lower";
    // A directory needs no image mount, so its host path stays as given and just the type and
    // options change.
    EXPECT_EQ(config.Mounts[0].host_path(), b.lowerDir());
    EXPECT_EQ(config.Mounts[1].host_path(), lower);
    EXPECT_EQ(config.Mounts[2].host_path(), lower);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(config.Mounts[i].type(), "bind");
      EXPECT_EQ(std::vector<std::string>(config.Mounts[i].options().begin(),
                                         config.Mounts[i].options().end()),
                (std::vector<std::string>{"ro", "rbind"}));
    }
    EXPECT_EQ(LoopsOf(b.image), 1);
    EXPECT_EQ(Slurp(lower + "/etc/marker"), "lower");
    EXPECT_FALSE(fs::exists(b.root + "/erofs-mounts/2"));
    // The bundle clean-up finds it without the in-memory list.
    ASSERT_FALSE(cleanupKataMounts(b.root));
    EXPECT_FALSE(fs::exists(b.root + "/erofs-mounts"));
    EXPECT_EQ(LoopsOf(b.image), 0);
    // Everything was already removed by the call above, so the returned cleanup has to accept
    // finding nothing and still succeed.
    ASSERT_FALSE((*cleanup)());

    // A failing later mount releases the image mounted for an earlier one.
    auto& bad = config.Mounts.emplace_back();
    // A character device is neither a directory nor a regular file, so this entry is refused after
    // the earlier image has been handled.
    bad.set_type("erofs");
    bad.set_host_path("/dev/null");
    // The first preparation turned this entry into a bind of the lower directory. Setting the type
    // and path back makes it an image request again; the other earlier entries stay binds and are
    // skipped.
    config.Mounts[1].set_type("erofs");
    config.Mounts[1].set_host_path(b.image);
    auto failed = prepareKataMountsWithMounter(b.root, config, b.mounter);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(),
              "Kata EROFS mount /dev/null must be a directory or regular file");
    EXPECT_FALSE(fs::exists(b.root + "/erofs-mounts"));
    EXPECT_EQ(LoopsOf(b.image), 0);
  });
}

TEST(KataRootfsRoot, StackedRootfsUnmounts) {
  testsupport::RunIsolated([] {
    Bundle b;
    const std::string rootfs = b.root + "/rootfs";
    fs::create_directories(rootfs);
    int calls = 0;
    kataMountOps counted;
    counted.unmount = [&](const std::string& t) {
      ++calls;
      return unmountKataPath(t);
    };
    for (int i = 0; i < 2; ++i) ASSERT_EQ(mount("tmpfs", rootfs.c_str(), "tmpfs", 0, nullptr), 0);
    EXPECT_FALSE(unmountKataRootfs(b.root, counted));
    // Two calls remove the two stacked mounts and the third finds nothing mounted, which ends the
    // loop without an error.
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(testsupport::IsMountPoint(rootfs));
    // One mount more than the limit: 16 unmounts succeed, the seventeenth mount remains and the
    // call reports it instead of looping on.
    for (int i = 0; i < 17; ++i) ASSERT_EQ(mount("tmpfs", rootfs.c_str(), "tmpfs", 0, nullptr), 0);
    EXPECT_EQ(unmountKataRootfs(b.root, counted).Message(),
              "unmount Kata rootfs " + rootfs + " exceeded 16 attempts");
    EXPECT_TRUE(testsupport::IsMountPoint(rootfs));
    // One mount is left from the 17, well within the limit, so a repeated clean-up can finish what
    // the capped one could not.
    EXPECT_FALSE(cleanupKataRootfs(b.root));
    ExpectClean(b);
  });
}

// The shared directory the shim and the guest fill can still hold a mount (a share whose
// unmount failed): its removal leaves that mount and what is in it, with a bin as without one
// (a tree that holds a mount never moves into it). Once the mount is gone, the bin takes the rest.
TEST(KataRootfsRoot, SharedPathCleanupNeverEntersAMount) {
  testsupport::RunIsolated([] {
    testsupport::TempDir tmp;
    const std::string base = fs::canonical(tmp.path()).string();
    auto opened = util::GarbageBin::Open({.dirs = {base + "/_garbage"}});
    ASSERT_TRUE(opened) << opened.error().Message();
    std::shared_ptr<util::GarbageBin> bin = *opened;
    for (const bool withBin : {false, true}) {
      SCOPED_TRACE(withBin ? "with a bin" : "without a bin");
      // Each pass has its own shared root, so leftovers of the pass without a bin cannot affect
      // the one with it.
      const std::string shared = base + (withBin ? "/shared-binned" : "/shared");
      Handler h(Handler::Fields{.binary = "/bin/true",
                                .sandboxRoot = tmp.Sub("containers"),
                                .sharedRoot = shared,
                                .garbage = withBin ? bin : nullptr});
      const std::string held = shared + "/sbox-1/rootfs/held";
      fs::create_directories(held);
      std::ofstream(shared + "/sbox-1/rootfs/guest-file") << "x";
      ASSERT_EQ(mount("tmpfs", held.c_str(), "tmpfs", 0, "size=1m"), 0);
      // Written after the mount, so the file lives on the tmpfs. It would vanish if the removal
      // walked through the mount point.
      std::ofstream(held + "/not-ours") << "keep";
      EXPECT_EQ(h.cleanupSharedPath("sbox-1").Message(),
                "remove Kata shared path " + shared + "/sbox-1: remove " + held + ": a file system is mounted there");
      EXPECT_EQ(Slurp(held + "/not-ours"), "keep");
      ASSERT_EQ(umount2(held.c_str(), MNT_DETACH), 0);
      // The refused removal may already have taken this file, and the check on the bin below needs
      // its content, so it is written again.
      std::ofstream(shared + "/sbox-1/rootfs/guest-file") << "x";
      EXPECT_FALSE(h.cleanupSharedPath("sbox-1"));
      EXPECT_FALSE(fs::exists(shared + "/sbox-1"));
      // Where the bin takes nothing (on a memory file system) the tree went in place.
      size_t inBin = 0;
      for (const auto& dir : bin->Dirs()) {
        for (const auto& e : fs::directory_iterator(dir)) {
          // A binned tree is recognised by a name ending in the sandbox id; other entries in the
          // bin are ignored.
          if (!e.path().filename().string().ends_with("-sbox-1")) continue;
          ++inBin;
          EXPECT_EQ(Slurp(e.path().string() + "/rootfs/guest-file"), "x");
        }
      }
      // Expects one entry after the pass with a usable bin, and none if the pass had no bin or the
      // bin has no directories.
      EXPECT_EQ(inBin, withBin && !bin->Dirs().empty() ? 1u : 0u);
    }
  });
}

}  // namespace
}  // namespace corvalod::runtime::kata
