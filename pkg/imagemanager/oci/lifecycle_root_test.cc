// The manager's whole life on real overlays and read-only binds, against a real registry on
// loopback, in the test's own mount and network namespaces: mounts, restarts, crashes between
// the mount stages, orphans and shutdown.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "internal/util/path.h"
#include "internal/util/strings.h"
#include "pkg/imagemanager/imageregistry/registry_test_harness.h"
#include "pkg/imagemanager/oci/manager.h"
#include "test/support/files.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::oci {
namespace {

namespace fs = std::filesystem;
namespace rt = imageregistry::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The mountinfo line of `target`.
std::string TargetMountInfoLine(const std::string& target) {
  const std::string table = testsupport::ReadText("/proc/self/mountinfo");
  for (const auto& line : util::Split(table, '\n')) {
    std::vector<std::string_view> f = util::Split(line, ' ');
    if (f.size() > 4 && f[4] == target) return std::string(line);
  }
  return "";
}

// A manager over `imageRoot` that reaches the loopback registry (which serves as its own proxy).
std::unique_ptr<Manager> Open(const std::string& imageRoot, const rt::TestRegistry* reg) {
  auto m = NewManager(imageRoot, "");
  if (!m) {
    ADD_FAILURE() << m.error().Message();
    return nullptr;
  }
  if (reg) (*m)->proxy = reg->base();
  return std::move(*m);
}

int LayerRefs(Manager& m, const std::string& digest) {
  auto r = m.store->getLayer(digest);
  return r && *r ? static_cast<int>((*r)->RefCount) : -1;
}
int ChainRefs(Manager& m, const std::string& id) {
  auto r = m.store->getChain(id);
  return r && *r ? static_cast<int>((*r)->RefCount) : -1;
}

// A daemon stopped without shutdown: the file is closed, mounts stay.
void Crash(std::unique_ptr<Manager>& m) {
  m->stopPruneLoop();
  (void)m->store->close();
  m.reset();
}

const std::string kBase = rt::TarOf({{"etc/gone", "x"}, {"opq/old", "o"}, {"keep", "base"}});
const std::string kMid = rt::TarOf({{"etc/.wh.gone", ""}, {"opq/.wh..wh..opq", ""}, {"opq/new", "n"}});
const std::string kTop = rt::TarOf({{"top", "3"}, {"keep", "top"}});
const std::string kOther = rt::TarOf({{"other", "o"}});
const char* kConfig = R"({"Env":["PATH=/bin","A=1"],"Entrypoint":["/bin/app"],"Cmd":["run"],"WorkingDir":"/w"})";

TEST(LifecycleRootTest, MountsRestartsAndClose) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::TempDir dir;
  testsupport::RunIsolated([&] {
    auto reg = rt::TestRegistry::Start(dir.Sub("reg"), {});
    ASSERT_NE(reg, nullptr);
    ASSERT_TRUE(rt::PushTarImage(*reg, "three", "1", {kBase, kMid, kTop}, kConfig));
    ASSERT_TRUE(rt::PushTarImage(*reg, "one", "1", {kBase}));
    const std::string three = reg->host() + "/three:1", one = reg->host() + "/one:1";
    const std::string imageRoot = dir.Sub("img");
    auto m = Open(imageRoot, reg.get());
    ASSERT_NE(m, nullptr);

    auto r = m->MountImageConfigWithContext(util::Background(), three);
    ASSERT_TRUE(r) << r.error().Message();
    const std::string merged = r->MountPath;
    EXPECT_EQ(testsupport::ReadText(merged + "/keep"), "top");
    EXPECT_EQ(testsupport::ReadText(merged + "/top"), "3");
    EXPECT_EQ(testsupport::ReadText(merged + "/opq/new"), "n");
    EXPECT_FALSE(fs::exists(merged + "/etc/gone"));
    EXPECT_FALSE(fs::exists(merged + "/opq/old"));
    EXPECT_THAT(r->Env, ElementsAre("PATH=/bin", "A=1"));
    ASSERT_TRUE(r->ImageProcess);
    EXPECT_EQ(*r->ImageProcess, (imageconfig::Process{{"/bin/app"}, {"run"}, "/w", ""}));
    // The lower directories are the chain directories, top first.
    auto rec = m->store->getMount(three);
    ASSERT_TRUE(rec && *rec);
    const auto chains = (*rec)->ChainIDs;
    ASSERT_EQ(chains.size(), 3u);
    std::string lowers;
    for (int i = 2; i >= 0; --i) lowers += (i == 2 ? "" : ":") + (*m->store->getChain(chains[i]))->Path;
    EXPECT_THAT(TargetMountInfoLine(merged), HasSubstr(" overlay "));
    EXPECT_THAT(TargetMountInfoLine(merged), HasSubstr("lowerdir=" + lowers));
    EXPECT_LT(::open((merged + "/new").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644), 0);
    EXPECT_EQ(errno, EROFS);

    // One layer: a read-only bind of its chain directory.
    auto single = m->MountImageConfigWithContext(util::Background(), one);
    ASSERT_TRUE(single) << single.error().Message();
    EXPECT_EQ(testsupport::ReadText(single->MountPath + "/keep"), "base");
    EXPECT_THAT(TargetMountInfoLine(single->MountPath), HasSubstr(" ro,"));
    EXPECT_LT(::open((single->MountPath + "/new").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644), 0);
    EXPECT_EQ(errno, EROFS);
    // The base layer is shared: one layer record, held by both mounts.
    EXPECT_EQ(LayerRefs(*m, rt::Sha256Digest(kBase)), 2);
    ASSERT_TRUE(m->MountImageConfigWithContext(util::Background(), three));
    EXPECT_EQ(LayerRefs(*m, rt::Sha256Digest(kBase)), 2);

    // A restart with the registry stopped: both mounts are taken over and answered from the file.
    Crash(m);
    reg.reset();
    m = Open(imageRoot, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->containers.size(), 2u);
    auto again = m->MountImageConfigWithContext(util::Background(), three);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->MountPath, merged);
    EXPECT_EQ(again->Env, r->Env);
    EXPECT_EQ(LayerRefs(*m, rt::Sha256Digest(kBase)), 2);

    ASSERT_FALSE(m->UnmountImageWithContext(util::Background(), one));
    EXPECT_EQ(m->UnmountImageWithContext(util::Background(), one).Message(), "image " + one + " is not mounted");
    EXPECT_EQ(LayerRefs(*m, rt::Sha256Digest(kBase)), 1);
    // Close unmounts what it took over at start; a second Close succeeds.
    ASSERT_FALSE(m->Close());
    EXPECT_THAT(readManagedMounts(imageRoot + "/oci/mounts").mounts, IsEmpty());
    EXPECT_FALSE(m->Close());
    m.reset();
    m = Open(imageRoot, nullptr);
    EXPECT_TRUE(m->ListMountedImageURLs()->empty());
    EXPECT_EQ(LayerRefs(*m, rt::Sha256Digest(kBase)), 0);
    EXPECT_FALSE(m->Close());
  });
}

// A daemon killed just before or just after the real mount: a forked child whose mount function
// ends it with SIGKILL.
TEST(LifecycleRootTest, CrashBetweenStages) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::TempDir dir;
  testsupport::RunIsolated([&] {
    auto reg = rt::TestRegistry::Start(dir.Sub("reg"), {});
    ASSERT_NE(reg, nullptr);
    ASSERT_TRUE(rt::PushTarImage(*reg, "app", "1", {kBase, kTop}, kConfig));
    const std::string url = reg->host() + "/app:1";
    for (bool afterMount : {false, true}) {
      SCOPED_TRACE(afterMount ? "killed after the mount" : "killed before the mount");
      const std::string imageRoot = dir.Sub(afterMount ? "after" : "before");
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        auto m = NewManager(imageRoot, "");
        if (!m) ::_exit(2);
        (*m)->proxy = reg->base();
        (*m)->mountFn = [afterMount](const std::string& target, const std::vector<std::string>& lowers) {
          if (!afterMount) ::kill(::getpid(), SIGKILL);
          errord::Error err = defaultOverlayMount(target, lowers);
          if (!err && afterMount) ::kill(::getpid(), SIGKILL);
          return err;
        };
        (void)(*m)->MountImageConfigWithContext(util::Background(), url);
        ::_exit(3);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      const std::string mountsDir = imageRoot + "/oci/mounts";
      const std::string merged = mountsDir + "/" + generateContainerID(url) + "/merged";

      auto m = Open(imageRoot, reg.get());
      ASSERT_NE(m, nullptr);
      EXPECT_TRUE(m->store->listMountTxns()->empty());
      const int want = afterMount ? 1 : 0;
      EXPECT_EQ(LayerRefs(*m, rt::Sha256Digest(kBase)), want);
      EXPECT_EQ(LayerRefs(*m, rt::Sha256Digest(kTop)), want);
      auto rec = m->store->getMount(url);
      ASSERT_TRUE(rec);
      if (afterMount) {
        // The transaction became the mount record, without environment or process; the overlay
        // stayed, and the process is fetched on demand.
        ASSERT_TRUE(*rec);
        EXPECT_TRUE((*rec)->Env.empty());
        EXPECT_FALSE((*rec)->ImageProcess);
        for (const auto& c : (*rec)->ChainIDs) EXPECT_EQ(ChainRefs(*m, c), 1);
        EXPECT_THAT(readManagedMounts(mountsDir).mounts, ElementsAre(merged));
        EXPECT_EQ(testsupport::ReadText(merged + "/keep"), "top");
        auto proc = m->ImageProcessWithContext(util::Background(), url);
        ASSERT_TRUE(proc) << proc.error().Message();
        ASSERT_TRUE(*proc);
        EXPECT_EQ((*proc)->Entrypoint, std::vector<std::string>{"/bin/app"});
      } else {
        EXPECT_FALSE(*rec);
        EXPECT_THAT(readManagedMounts(mountsDir).mounts, IsEmpty());
        EXPECT_TRUE(fs::exists(merged));  // the mount ID's directory stays
        // A mount now takes the ordinary road.
        auto r = m->MountImageConfigWithContext(util::Background(), url);
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(r->MountPath, merged);
      }
      ASSERT_FALSE(m->Close());
      EXPECT_THAT(readManagedMounts(mountsDir).mounts, IsEmpty());
    }
  });
}

TEST(LifecycleRootTest, OrphansAndVanishedLayers) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::TempDir dir;
  testsupport::RunIsolated([&] {
    auto reg = rt::TestRegistry::Start(dir.Sub("reg"), {});
    ASSERT_NE(reg, nullptr);
    ASSERT_TRUE(rt::PushTarImage(*reg, "a", "1", {kBase, kTop}));
    ASSERT_TRUE(rt::PushTarImage(*reg, "b", "1", {kOther}));
    const std::string a = reg->host() + "/a:1", b = reg->host() + "/b:1";
    const std::string imageRoot = dir.Sub("img");
    const std::string mountsDir = imageRoot + "/oci/mounts";
    auto m = Open(imageRoot, reg.get());
    ASSERT_NE(m, nullptr);
    auto ma = m->MountImageConfigWithContext(util::Background(), a);
    ASSERT_TRUE(ma) << ma.error().Message();
    auto mb = m->MountImageConfigWithContext(util::Background(), b);
    ASSERT_TRUE(mb) << mb.error().Message();
    const std::string midDir = (*m->store->getLayer(rt::Sha256Digest(kOther)))->Path;
    Crash(m);

    // An overlay under the mounts directory that no record describes, and one outside it.
    const std::string lower = dir.Sub("lower");
    fs::create_directories(lower);
    testsupport::WriteText(lower + "/f", "f");
    for (const std::string& t : {mountsDir + "/orphan/merged", dir.Sub("outside/merged")}) {
      fs::create_directories(t);
      ASSERT_EQ(::mount(lower.c_str(), t.c_str(), nullptr, MS_BIND, nullptr), 0) << t;
    }
    // The layer directory of b vanished while the daemon was down.
    fs::remove_all(util::Dir(midDir));

    m = Open(imageRoot, reg.get());
    ASSERT_NE(m, nullptr);
    EXPECT_THAT(*m->ListMountedImageURLs(), ElementsAre(a));
    EXPECT_FALSE(*m->store->getLayer(rt::Sha256Digest(kOther)));
    EXPECT_THAT(readManagedMounts(mountsDir).mounts, ElementsAre(ma->MountPath));
    EXPECT_FALSE(fs::exists(mountsDir + "/orphan"));
    EXPECT_FALSE(fs::exists(util::Dir(mb->MountPath)));
    EXPECT_NE(TargetMountInfoLine(dir.Sub("outside/merged")), "");
    EXPECT_EQ(testsupport::ReadText(lower + "/f"), "f");
    // b mounts again from its image, the layer unpacked anew.
    auto again = m->MountImageConfigWithContext(util::Background(), b);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(testsupport::ReadText(again->MountPath + "/other"), "o");
    ASSERT_FALSE(m->Close());
    EXPECT_EQ(::umount2(dir.Sub("outside/merged").c_str(), 0), 0);
  });
}

}  // namespace
}  // namespace corvalod::oci
