// The registry's records on real temporary "containers" trees: loading and recycling, status
// files, identifiers, filters, resources and metrics targets.
#include "pkg/sandbox/manager.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "internal/util/fsutil.h"
#include "internal/util/garbage.h"
#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::sandbox {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

using testsupport::ReadText;
using testsupport::WriteText;

// Any failure of access counts as absent, so a false also covers a path that cannot be searched,
// not just one with no entry.
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The handler map that Open passes is empty, so "fake" names a runtime with no handler behind it.
// An empty `runtime` gives a record without a runtime, which the metrics test needs.
v1::SandboxMetadata Meta(const std::string& id, const std::string& runtime = "fake",
                         std::map<std::string, std::string> labels = {}) {
  v1::SandboxMetadata md;
  md.set_id(id);
  md.set_runtime_handler(runtime);
  for (const auto& [k, v] : labels) (*md.mutable_labels())[k] = v;
  return md;
}

// A tree "<root>/containers/<name>" written the way the daemon and its runtimes leave it.
class Tree {
 public:
  std::string containers() const { return dir_.Sub("containers"); }
  std::string bundle(const std::string& name) const { return containers() + "/" + name; }
  const std::string& root() const { return dir_.path(); }

  // A null pointer leaves its file out: no `md` means no "meta.pb", which is what makes a bundle a
  // candidate for recycling. The mkdir results are ignored on purpose, since "containers" already
  // exists from the second bundle on. Must run before the registry is opened if the bundle is to
  // be seen by the load.
  void Bundle(const std::string& name, const v1::SandboxMetadata* md, const std::string* status = nullptr,
              const std::string* spec = nullptr) {
    mkdir(containers().c_str(), 0755);
    mkdir(bundle(name).c_str(), 0755);
    if (md != nullptr) WriteText(bundle(name) + "/meta.pb", md->SerializeAsString());
    if (status != nullptr) WriteText(bundle(name) + "/status", *status);
    if (spec != nullptr) WriteText(bundle(name) + "/config.json", *spec);
  }

 private:
  // Tests declare the Tree before the registry, so the registry is destroyed first and its
  // directory outlives it.
  testsupport::TempDir dir_;
};

// The default `max` of 0 selects NewManager's own limit of 1000. Loading happens inside
// NewManager, so the tree must be complete by now. A failed construction is reported here and
// gives null, which the caller's ASSERT_TRUE turns into the end of the test.
std::unique_ptr<Manager> Open(const Tree& tree, int64_t max = 0) {
  auto m = NewManager(tree.root(), std::make_shared<HandlerMap>(), nullptr, nullptr, max);
  EXPECT_TRUE(m.has_value()) << m.error().Message();
  return m ? std::move(*m) : nullptr;
}

// Builds the JSON by hand so that an empty argument leaves its member out altogether instead of
// writing an empty value. The arguments are pasted in unescaped and must need no JSON escaping.
// SpecWithCgroup("/sandbox/a", "") gives ociVersion, one annotation and hostname, with no "linux"
// member.
std::string SpecWithCgroup(const std::string& annotation, const std::string& cgroupsPath) {
  std::string annotations;
  if (!annotation.empty()) {
    annotations = R"("annotations":{")" + ResourceAnnotationKey("cgroup") + R"(":")" + annotation + R"("},)";
  }
  // Each optional part ends with its own comma; the fixed "hostname" member after them keeps the
  // text valid whichever parts are there.
  std::string linux = cgroupsPath.empty() ? "" : R"("linux":{"cgroupsPath":")" + cgroupsPath + R"("},)";
  return R"({"ociVersion":"1.0.2",)" + annotations + linux + R"("hostname":"h"})";
}

// One start-up meets each kind of entry at once: two loadable bundles, one to recycle, one whose
// move fails, a directory with a foreign name and a plain file. One entry's outcome must not
// disturb the others.
TEST(ManagerLoadTest, LoadsSandboxBundlesAndRecyclesThoseWithoutMetadata) {
  Tree tree;
  auto a = Meta("sbox-a");
  const std::string exited =
      R"({"Version":"v1","Pid":-1,"StartedAt":"2026-12-15T07:00:00Z","FinishedAt":"2026-12-15T08:00:00Z","ExitCode":3,"Resources":null})";
  const std::string spec = SpecWithCgroup("/sandbox/a", "");
  tree.Bundle("sbox-a", &a, &exited, &spec);
  auto b = Meta("sboxb");  // "sbox" without the dash is a bundle name too
  tree.Bundle("sboxb", &b);
  tree.Bundle("sbox-nometa", nullptr);
  WriteText(tree.bundle("sbox-nometa") + "/leftover", "x");
  tree.Bundle("other", nullptr);
  WriteText(tree.bundle("sbox-file"), "not a directory");
  // The recycle bin already holds a non-empty directory of this name: the move fails.
  tree.Bundle("sbox-clash", nullptr);
  // Made ahead of the registry, because the clash has to be in place when the load tries to move
  // the bundle. A directory cannot be renamed onto one that has entries.
  mkdir((tree.root() + "/_recycle").c_str(), 0755);
  mkdir((tree.root() + "/_recycle/sbox-clash").c_str(), 0755);
  WriteText(tree.root() + "/_recycle/sbox-clash/x", "x");

  auto m = Open(tree);
  ASSERT_TRUE(m);
  std::vector<std::string> ids;
  for (const auto& s : m->List()) ids.push_back(s.Metadata->id());
  // List promises no order, so the comparison must not depend on one.
  EXPECT_THAT(ids, UnorderedElementsAre("sbox-a", "sboxb"));

  EXPECT_FALSE(Exists(tree.bundle("sbox-nometa")));
  EXPECT_TRUE(Exists(tree.root() + "/_recycle/sbox-nometa/leftover"));
  EXPECT_TRUE(Exists(tree.bundle("other")));
  EXPECT_TRUE(Exists(tree.bundle("sbox-file")));
  // A bundle that could not be moved stays where it was, and the failed move did not fail the
  // construction.
  EXPECT_TRUE(Exists(tree.bundle("sbox-clash")));

  auto rec = m->Get("sbox-a");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->PATH, tree.bundle("sbox-a"));
  Status s = rec->Status->Get();
  EXPECT_EQ(s.ExitCode, 3);
  // The status text holds no state member, so State() has to work it out from the members that are
  // there.
  EXPECT_EQ(s.State(), v1::SANDBOX_STATE_EXITED);
  EXPECT_EQ(rec->Spec->annotations.at(ResourceAnnotationKey("cgroup")), "/sandbox/a");

  // Without a status file: running, started at load time, nothing written.
  auto recB = m->Get("sboxb");
  ASSERT_TRUE(recB.has_value());
  EXPECT_EQ(recB->Status->Get().State(), v1::SANDBOX_STATE_RUNNING);
  EXPECT_EQ(recB->Status->Get().Pid, 0);
  EXPECT_FALSE(Exists(tree.bundle("sboxb") + "/status"));
  // Without "config.json" the record still carries a specification, an empty one, so it can be
  // dereferenced without a null check.
  EXPECT_EQ(*recB->Spec, runtime::Spec{});

  // Loaded identifiers are reserved again.
  auto taken = m->ReserveID("sbox-a");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().Message(), "sandbox sbox-a: already exists");
  EXPECT_TRUE(errord::IsAlreadyExists(taken.error()));
}

// A bundle whose files cannot be read is left out of the registry but stays on disk untouched, and
// the load goes on with the next one. The specification is treated more mildly than metadata and
// status: its bad members are dropped and the sandbox is still registered.
TEST(ManagerLoadTest, BadFilesKeepOnlyTheirOwnBundleOut) {
  Tree tree;
  auto good = Meta("sbox-good");
  tree.Bundle("sbox-good", &good);
  auto v2 = Meta("sbox-v2");
  const std::string wrongVersion = R"({"Version":"v2","Pid":1})";
  tree.Bundle("sbox-v2", &v2, &wrongVersion);
  auto garbage = Meta("sbox-garbage");
  const std::string notJson = "{nope";
  tree.Bundle("sbox-garbage", &garbage, &notJson);
  tree.Bundle("sbox-badmeta", nullptr);
  // These bytes do not parse as a metadata message. The file exists, though, so the bundle counts
  // as recorded and must not be recycled.
  WriteText(tree.bundle("sbox-badmeta") + "/meta.pb", "\xff\xff\xff\xff");
  // One member of the wrong type: the rest of the specification still counts.
  auto spec = Meta("sbox-spec");
  // Three members have the wrong type: the number as hostname, the number as annotation "bad" and
  // the array as sysctl. Their neighbours in the same objects, the cgroup annotation and
  // cgroupsPath, must survive.
  const std::string partial = R"({"ociVersion":"1.0.2","hostname":7,"annotations":{")" +
                              ResourceAnnotationKey("cgroup") +
                              R"(":"/sandbox/s","bad":1},"linux":{"cgroupsPath":"/cg","sysctl":[1]}})";
  tree.Bundle("sbox-spec", &spec, nullptr, &partial);

  auto m = Open(tree);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Get("sbox-good").has_value());
  EXPECT_TRUE(m->Get("sbox-spec").has_value());
  for (const char* id : {"sbox-v2", "sbox-garbage", "sbox-badmeta"}) {
    EXPECT_TRUE(errord::IsNotFound(m->Get(id).error())) << id;
    EXPECT_TRUE(Exists(tree.bundle(id))) << id;  // not recycled: only a missing meta.pb is
  }
  // A refused status is not rewritten either: the file still holds the same bytes.
  EXPECT_EQ(ReadText(tree.bundle("sbox-v2") + "/status"), wrongVersion);

  auto rec = m->Get("sbox-spec");
  const runtime::Spec& s = *rec->Spec;
  EXPECT_EQ(s.ociVersion, "1.0.2");
  // The mistyped hostname falls back to the empty string instead of being converted to "7".
  EXPECT_EQ(s.hostname, "");
  EXPECT_EQ(s.annotations.at(ResourceAnnotationKey("cgroup")), "/sandbox/s");
  ASSERT_TRUE(s.linux.has_value());
  EXPECT_EQ(s.linux->cgroupsPath, "/cg");
  // The strict reader of CollectResourceByID reports the bad member.
  EXPECT_FALSE(m->CollectResourceByID("sbox-spec").has_value());
}

TEST(ManagerLoadTest, CreatesMissingDirectories) {
  testsupport::TempDir dir;
  auto m = NewManager(dir.Sub("deep/root"), nullptr, nullptr, nullptr, 0);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  // The sandboxes' folders admit no other user.
  for (const char* sub : {"deep/root/_recycle", "deep/root/containers"}) {
    struct stat st {};
    ASSERT_EQ(stat(dir.Sub(sub).c_str(), &st), 0) << sub;
    // The mask takes in the set-user-ID, set-group-ID and sticky bits too, so an extra one of
    // those would also fail the comparison.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << sub;
  }
  EXPECT_TRUE((*m)->List().empty());

  // A file where the recycle directory belongs fails the construction.
  testsupport::TempDir blocked;
  WriteText(blocked.Sub("_recycle"), "x");
  EXPECT_FALSE(NewManager(blocked.path(), nullptr, nullptr, nullptr, 0).has_value());
}

// Follows one exit through the file: the first registry writes it, is stopped and destroyed at the
// end of the inner block, and a second one on the same tree must read the same values back. The
// exact text matters because the file is what a restarted daemon depends on.
TEST(ManagerRecordTest, StatusRoundTripIsByteExactAfterSetExit) {
  Tree tree;
  std::string id;
  {
    auto m = Open(tree);
    ASSERT_TRUE(m);
    auto reserved = m->ReserveID("");
    ASSERT_TRUE(reserved.has_value());
    id = *reserved;
    auto md = Meta(id);
    // An errord::Error tests true when it holds an error, so ASSERT_FALSE on a call means that it
    // succeeded.
    ASSERT_FALSE(m->StoreMetadata(id, &md));
    struct stat st {};
    ASSERT_EQ(stat((tree.bundle(id) + "/meta.pb").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(Exists(tree.bundle(id) + "/status"));  // nothing changed yet

    // The start time comes from the registration, not from the test, so it is read back first and
    // then spliced into the expected text.
    const std::string started = m->Get(id)->Status->Get().StartedAt;
    ASSERT_FALSE(m->SetExit(id, 137, "2026-12-15T08:00:00.5Z", true));
    EXPECT_EQ(ReadText(tree.bundle(id) + "/status"),
              R"({"Version":"v1","Pid":-1,"StartedAt":")" + started +
                  R"(","FinishedAt":"2026-12-15T08:00:00.5Z","ExitCode":137,"oom_killed":true,"Resources":null})");
    m->Stop();
  }
  auto again = Open(tree);
  ASSERT_TRUE(again);
  auto rec = again->Get(id);
  ASSERT_TRUE(rec.has_value());
  Status s = rec->Status->Get();
  EXPECT_EQ(s.Pid, -1);
  EXPECT_EQ(s.FinishedAt, "2026-12-15T08:00:00.5Z");
  EXPECT_EQ(s.ExitCode, 137);
  EXPECT_TRUE(s.OOMKilled);
  // The second registry knows the tree's one sandbox; an exit for any other identifier is refused
  // with ErrNotFound rather than creating a record.
  EXPECT_TRUE(errord::IsNotFound(again->SetExit("sbox-unknown", 1, "x", false)));
}

// The identifier inside the metadata must equal the one passed in, and null metadata is answered
// with the same error. The check comes before any directory is made, so neither name leaves a
// trace on disk.
TEST(ManagerRecordTest, StoreMetadataRefusesAMismatchedIdentifier) {
  Tree tree;
  auto m = Open(tree);
  ASSERT_TRUE(m);
  auto md = Meta("sbox-other");
  auto err = m->StoreMetadata("sbox-one", &md);
  EXPECT_EQ(err.Message(), R"(sandbox metadata ID does not match "sbox-one")");
  EXPECT_EQ(m->StoreMetadata("sbox-one", nullptr).Message(), R"(sandbox metadata ID does not match "sbox-one")");
  EXPECT_FALSE(Exists(tree.bundle("sbox-one")));
  EXPECT_FALSE(Exists(tree.bundle("sbox-other")));
  // Here both identifiers agree, so the comparison passes and the refusal comes from resolving the
  // path: ".." would lead out of "containers".
  auto escape = Meta("..");
  EXPECT_THAT(m->StoreMetadata("..", &escape).Message(), HasSubstr(R"(resolve sandbox ".." root: )"));
}

// With a limit of 2, the generated identifier and "sbox-two" fill the registry and "sbox-three" is
// refused. Reserved identifiers count even though no metadata is stored for them.
TEST(ManagerIdentifierTest, ReserveIDHonoursTheLimit) {
  Tree tree;
  auto m = Open(tree, 2);
  ASSERT_TRUE(m);
  auto first = m->ReserveID("");
  ASSERT_TRUE(first.has_value());
  // "sbox-" is 5 characters and the text form of a UUID is 36, so 41 in all.
  EXPECT_EQ(first->str().size(), 5u + 36u);
  EXPECT_TRUE(first->str().starts_with("sbox-"));
  ASSERT_TRUE(m->ReserveID("sbox-two").has_value());
  auto third = m->ReserveID("sbox-three");
  ASSERT_FALSE(third.has_value());
  EXPECT_TRUE(errord::Is(third.error(), errord::ErrSandboxNumExceed));
  m->ReleaseID("sbox-two");
  EXPECT_TRUE(m->ReserveID("sbox-three").has_value());
  m->Delete(*first);  // not registered: the identifier is released all the same
  EXPECT_TRUE(m->ReserveID("sbox-four").has_value());

  // Frees a slot first, so that the refusals below are due to the form of the identifier and not
  // to a full registry.
  m->ReleaseID("sbox-four");
  auto bad = m->ReserveID("box-1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), R"(sandbox id "box-1" must use sbox-<suffix> as one path component: invalid argument)");
  EXPECT_TRUE(errord::IsInvalidArgument(bad.error()));
  // A slash would make the identifier two path components, and it names the bundle directory.
  EXPECT_FALSE(m->ReserveID("sbox-a/b").has_value());
}

TEST(ManagerRecordTest, ListFilters) {
  Tree tree;
  auto m = Open(tree);
  ASSERT_TRUE(m);
  auto a = Meta("sbox-a", "fake", {{"app", "web"}, {"tier", "1"}});
  auto b = Meta("sbox-b", "fake", {{"app", "db"}});
  auto c = Meta("sbox-c", "fake");
  for (auto* md : {&a, &b, &c}) ASSERT_FALSE(m->StoreMetadata(md->id(), md));

  // Sorts the identifiers, as List returns them in no fixed order while the table's expectations
  // are written in order.
  auto ids = [&](const std::vector<ListOption>& options) {
    std::vector<std::string> out;
    for (const auto& s : m->List(options)) out.push_back(s.Metadata->id());
    std::sort(out.begin(), out.end());
    return out;
  };
  using L = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::vector<ListOption> options;
    std::vector<std::string> want;
  };
  // Options are joined by "and", and so are the entries of one selector. For {tier=1, app=db},
  // sbox-a has the tier but app=web, and sbox-b has the app but no tier, so nothing is left.
  // {app=""} lets sbox-a and sbox-b through and refuses sbox-c, which has no labels.
  const std::vector<Case> cases = {
      {"no options", {}, {"sbox-a", "sbox-b", "sbox-c"}},
      {"empty selector", {Manager::ListFilterByLabels(L{})}, {"sbox-a", "sbox-b", "sbox-c"}},
      {"empty value needs some label", {Manager::ListFilterByLabels(L{{"app", ""}})}, {"sbox-a", "sbox-b"}},
      {"value must match", {Manager::ListFilterByLabels(L{{"app", "web"}})}, {"sbox-a"}},
      {"missing label refuses", {Manager::ListFilterByLabels(L{{"tier", "1"}, {"app", "db"}})}, {}},
      {"by id", {Manager::ListFilterById("sbox-b")}, {"sbox-b"}},
      {"both", {Manager::ListFilterById("sbox-b"), Manager::ListFilterByLabels(L{{"app", "web"}})}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.options), c.want) << c.name;

  // A record with nothing stored in it matches no filter, not even the empty identifier or the
  // empty selector that accepts every stored record.
  Sandbox broken;
  EXPECT_FALSE(Manager::ListFilterById("")(broken));
  EXPECT_FALSE(Manager::ListFilterByLabels(L{})(broken));
}

// Covers both directions: ToLabels turns resources into annotations, and CollectResourceByID turns
// the annotations in "config.json" back into the same resources.
TEST(ManagerResourceTest, AnnotationsReadBack) {
  Tree tree;
  auto m = Open(tree);
  ASSERT_TRUE(m);
  OccupiedResource res{"sbox-r", {{"cgroup", "/sandbox/r"}, {"interface", R"({"ip":"10.0.0.2"})"}}};
  auto labels = res.ToLabels();
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels.at("sandbox.corvalod.io/resource-cgroup"), "/sandbox/r");
  EXPECT_TRUE(OccupiedResource{}.ToLabels().empty());

  runtime::Spec spec;
  spec.ociVersion = "1.0.2";
  spec.annotations = labels;
  // Shares the daemon's prefix but not the "resource-" part, so it must not come back as a
  // resource. The comparison of the whole map below would show it.
  spec.annotations["sandbox.corvalod.io/other"] = "x";
  spec.linux.emplace();
  // The cgroup annotation takes precedence; this path would show up in the result if it did not.
  spec.linux->cgroupsPath = "/ignored";
  mkdir(tree.containers().c_str(), 0755);
  mkdir(tree.bundle("sbox-r").c_str(), 0755);
  WriteText(tree.bundle("sbox-r") + "/config.json", runtime::MarshalSpec(spec));
  auto got = m->CollectResourceByID("sbox-r");  // not registered: read all the same
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->ID, "sbox-r");
  EXPECT_EQ(got->Resources, res.Resources);

  struct Case {
    std::string annotation, cgroupsPath;
    std::optional<std::string> want;
  };
  // The annotation wins over linux.cgroupsPath, the path is used when there is no annotation, and
  // with neither there is no "cgroup" resource at all.
  const Case cases[] = {
      {"/sandbox/x", "/from-linux", "/sandbox/x"},
      {"", "/from-linux", "/from-linux"},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // The file is replaced between calls and each call must answer the new content, so the result
    // cannot come from an earlier read.
    WriteText(tree.bundle("sbox-r") + "/config.json", SpecWithCgroup(c.annotation, c.cgroupsPath));
    auto r = m->CollectResourceByID("sbox-r");
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    if (c.want) {
      EXPECT_EQ(r->Resources.at("cgroup"), *c.want);
    } else {
      // The key itself has to be absent; an entry with an empty path would look like a resource to
      // release.
      EXPECT_FALSE(r->Resources.contains("cgroup"));
    }
  }

  auto missing = m->CollectResourceByID("sbox-none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open " + tree.bundle("sbox-none") + "/config.json: no such file or directory");
  EXPECT_THAT(m->CollectResourceByID("../x").error().Message(), HasSubstr("escapes root"));
}

// Five bundles are loaded and three become targets: the one without a runtime and the exited one
// are left out. The three cover the sources of the cgroup path (annotation, linux.cgroupsPath,
// none) and of the CPU limit (quota, shares, none).
TEST(ManagerRecordTest, MetricsTargetsOfRunningSandboxes) {
  Tree tree;
  auto quota = Meta("sbox-q");
  (*quota.mutable_metric_labels())["team"] = "a";
  (*quota.mutable_metric_labels())["sandbox_id"] = "spoofed";
  // The limit is quota divided by period: 50000 / 100000 = 0.5 CPU.
  const std::string quotaSpec = R"({"ociVersion":"1","annotations":{")" + ResourceAnnotationKey("cgroup") +
                                R"(":"/sandbox/q"},"linux":{"resources":{"cpu":{"quota":50000,"period":100000}}}})";
  tree.Bundle("sbox-q", &quota, nullptr, &quotaSpec);
  auto shares = Meta("sbox-s");
  // Without a quota the limit comes from the shares, 1024 to a CPU: 2048 / 1024 = 2.
  const std::string sharesSpec = R"({"ociVersion":"1","linux":{"cgroupsPath":"/cg/s","resources":{"cpu":{"shares":2048}}}})";
  tree.Bundle("sbox-s", &shares, nullptr, &sharesSpec);
  auto bare = Meta("sbox-bare");  // no config.json: empty cgroup path, no limit
  tree.Bundle("sbox-bare", &bare);
  auto noRuntime = Meta("sbox-nort", "");
  tree.Bundle("sbox-nort", &noRuntime);
  auto exited = Meta("sbox-exited");
  // A finish time alone is enough for the sandbox to count as no longer running.
  const std::string done = R"({"Version":"v1","FinishedAt":"2026-12-15T08:00:00Z"})";
  tree.Bundle("sbox-exited", &exited, &done);

  auto m = Open(tree);
  ASSERT_TRUE(m);
  std::map<std::string, MetricsTarget> byID;
  for (auto& t : m->SandboxMetricsTargets()) byID[t.SandboxID] = t;
  // Must come before the lookups below: operator[] adds an empty target for an identifier that is
  // not there, which would hide a missing one and change the size.
  ASSERT_EQ(byID.size(), 3u);
  EXPECT_EQ(byID["sbox-q"].CgroupPath, "/sandbox/q");
  EXPECT_DOUBLE_EQ(byID["sbox-q"].CPULimit, 0.5);
  EXPECT_EQ(byID["sbox-q"].RuntimeClass, "fake");
  // The sandbox's own "team" label is kept, but "sandbox_id" carries the real identifier: a label
  // set in the metadata cannot replace the ones the registry fills in.
  EXPECT_EQ(byID["sbox-q"].MetricLabels,
            (std::map<std::string, std::string>{{"runtime_class", "fake"}, {"sandbox_id", "sbox-q"}, {"team", "a"}}));
  EXPECT_EQ(byID["sbox-s"].CgroupPath, "/cg/s");
  EXPECT_DOUBLE_EQ(byID["sbox-s"].CPULimit, 2);
  EXPECT_EQ(byID["sbox-bare"].CgroupPath, "");
  EXPECT_DOUBLE_EQ(byID["sbox-bare"].CPULimit, 0);
}

// Collects the reported identifiers in order of arrival. The mutex is there because a report may
// come from another thread than the one that reads the list; Stopped therefore returns a copy made
// under the lock.
class RecordingObserver : public StopObserver {
 public:
  void MarkSandboxStopped(const MetricsTarget& target) override {
    std::lock_guard lock(mu);
    stopped.push_back(target.SandboxID);
  }
  std::vector<std::string> Stopped() {
    std::lock_guard lock(mu);
    return stopped;
  }
  std::mutex mu;
  std::vector<std::string> stopped;
};

// The limit of 1 makes the release of the identifier visible: a second reservation can succeed
// only after Delete has given the slot back.
TEST(ManagerRecordTest, DeleteForgetsEverything) {
  Tree tree;
  auto m = Open(tree, 1);
  ASSERT_TRUE(m);
  auto observer = std::make_shared<RecordingObserver>();
  m->SetOnSandboxStopped(observer);
  ASSERT_TRUE(m->ReserveID("sbox-d").has_value());
  auto md = Meta("sbox-d");
  ASSERT_FALSE(m->StoreMetadata("sbox-d", &md));
  WriteText(tree.bundle("sbox-d") + "/config.json", R"({"ociVersion":"1"})");
  // A directory with a file in it, so that removing the bundle has to go down the tree; a plain
  // rmdir would fail.
  mkdir((tree.bundle("sbox-d") + "/rootfs").c_str(), 0755);
  WriteText(tree.bundle("sbox-d") + "/rootfs/file", "x");

  m->Delete("sbox-d");
  EXPECT_TRUE(errord::IsNotFound(m->Get("sbox-d").error()));
  EXPECT_FALSE(Exists(tree.bundle("sbox-d")));
  // Comparing the whole list also shows that the stop was reported once and not twice.
  EXPECT_EQ(observer->Stopped(), std::vector<std::string>{"sbox-d"});
  EXPECT_TRUE(m->ReserveID("sbox-e").has_value());  // the only slot is free again

  // An unregistered identifier: the directory of that name goes, nothing is reported.
  mkdir(tree.bundle("sbox-stray").c_str(), 0755);
  m->Delete("sbox-stray");
  EXPECT_FALSE(Exists(tree.bundle("sbox-stray")));
  EXPECT_EQ(observer->Stopped().size(), 1u);

  // A path that escapes the root is refused and nothing is removed.
  WriteText(tree.root() + "/keep", "x");
  // Taken literally, "../keep" would name the file beside "containers" and the empty identifier
  // "containers" itself, with every bundle in it.
  m->CleanSandboxRoot("../keep");
  m->CleanSandboxRoot("");
  EXPECT_TRUE(Exists(tree.root() + "/keep"));
  EXPECT_TRUE(Exists(tree.containers()));
}

// The names in `dir`, "." and ".." left out.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  // A folder that cannot be opened gives an empty list, just like one without entries.
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

// With a bin, what the registry removes (a deleted sandbox's bundle, a recycled one) is moved into
// it at once, its task not started yet: the identifier and the bundle's place are free at once,
// and the task removes the trees later.
TEST(ManagerRecordTest, RemovedBundlesGoIntoTheGarbageBin) {
  Tree tree;
  tree.Bundle("sbox-nometa", nullptr);
  WriteText(tree.bundle("sbox-nometa") + "/leftover", "x");
  // Lies in the same temporary tree as the bundles, so that they can be moved into it by a rename.
  const std::string garbage = tree.root() + "/_garbage";
  // The bin is opened but not started, so what it takes in stays there to be looked at until Start
  // is called near the end.
  auto bin = util::GarbageBin::Open({.dirs = {garbage}});
  ASSERT_TRUE(bin.has_value()) << bin.error().Message();
  if ((*bin)->Dirs().empty()) GTEST_SKIP() << "the temporary folder is on a memory file system";
  auto made = NewManager(tree.root(), nullptr, nullptr, nullptr, 1, {.Garbage = *bin});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  auto& m = *made;

  // The recycled bundle: each entry of the recycle folder goes into the bin, the folder stays.
  ASSERT_TRUE(Exists(tree.root() + "/_recycle/sbox-nometa/leftover"));
  // Runs the pass in this thread, so its effect can be checked as soon as it returns.
  m->housekeeping();
  EXPECT_TRUE(Names(tree.root() + "/_recycle").empty());
  auto held = Names(garbage);
  ASSERT_EQ(held.size(), 1u);
  // The bin puts a prefix before the original name, so the test looks for the ending rather than
  // the full name.
  EXPECT_TRUE(held[0].ends_with("-sbox-nometa")) << held[0];
  EXPECT_TRUE(Exists(garbage + "/" + held[0] + "/leftover"));

  ASSERT_TRUE(m->ReserveID("sbox-d").has_value());
  auto md = Meta("sbox-d");
  ASSERT_FALSE(m->StoreMetadata("sbox-d", &md));
  mkdir((tree.bundle("sbox-d") + "/rootfs").c_str(), 0755);
  WriteText(tree.bundle("sbox-d") + "/rootfs/file", "x");
  m->Delete("sbox-d");
  EXPECT_FALSE(Exists(tree.bundle("sbox-d")));
  ASSERT_TRUE(m->ReserveID("sbox-d").has_value());  // the only slot, and the same identifier
  // Without its "meta.pb": removed durably before the folder moved.
  held = Names(garbage);
  // The recycled bundle is still there because nothing empties the bin yet, so the deleted one
  // makes two.
  ASSERT_EQ(held.size(), 2u);
  const auto bundle = std::find_if(held.begin(), held.end(), [](const auto& n) { return n.ends_with("-sbox-d"); });
  ASSERT_NE(bundle, held.end());
  EXPECT_TRUE(Exists(garbage + "/" + *bundle + "/rootfs/file"));
  EXPECT_FALSE(Exists(garbage + "/" + *bundle + "/meta.pb"));

  (*bin)->Start();
  // The minute is an upper bound for a slow machine, not a pause: the wait is over once the bin is
  // empty.
  EXPECT_TRUE((*bin)->WaitEmpty(std::chrono::seconds(60)));
  (*bin)->Stop();
  m->Stop();
}

// A housekeeping pass must stay short: what a full bin does not take stays in the recycle folder
// for a later pass instead of being removed in place.
TEST(ManagerRecordTest, AFullGarbageBinLeavesTheRecycledBundleForALaterPass) {
  // With room for one entry and one worker that does not finish, the bin goes through a fixed
  // sequence: the filler fills it, the first pass is turned away, and after StopPushingBack the
  // second pass gets in.
  Tree tree;
  tree.Bundle("sbox-nometa", nullptr);
  const std::string garbage = tree.root() + "/_garbage";
  // One tree fills the bin; its worker holds it until the bin stops.
  auto bin = util::GarbageBin::Open(
      {.dirs = {garbage},
       .workers = 1,
       .maxEntries = 1,
       .minFreePercent = 0,
       .remove = [](const std::string&, const util::RemoveTreeOptions& options) -> errord::Error {
         std::mutex mu;
         std::condition_variable_any cv;
         std::unique_lock lock(mu);
         // The predicate is false throughout and nobody notifies, so the wait ends only when stop
         // is requested. It takes condition_variable_any, because the plain condition_variable has
         // no wait with a stop token.
         cv.wait(lock, options.stop, [] { return false; });
         return util::ErrRemoveStopped;
       }});
  ASSERT_TRUE(bin.has_value()) << bin.error().Message();
  if ((*bin)->Dirs().empty()) GTEST_SKIP() << "the temporary folder is on a memory file system";
  (*bin)->Start();
  ASSERT_EQ(mkdir((tree.root() + "/filler").c_str(), 0755), 0);
  // Takes the only place, so the bin is full before the registry's first pass.
  ASSERT_FALSE((*bin)->Discard(tree.root() + "/filler"));
  auto made = NewManager(tree.root(), nullptr, nullptr, nullptr, 1, {.Garbage = *bin});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  auto& m = *made;
  m->housekeeping();
  EXPECT_THAT(Names(tree.root() + "/_recycle"), UnorderedElementsAre("sbox-nometa"));
  // Just the filler: the refused bundle left nothing behind in the bin.
  EXPECT_EQ(Names(garbage).size(), 1u);
  // The shutdown takes it in.
  (*bin)->StopPushingBack();
  m->housekeeping();
  EXPECT_TRUE(Names(tree.root() + "/_recycle").empty());
  // The filler is still held by the blocked worker, and the recycled bundle has joined it although
  // the limit is one.
  EXPECT_EQ(Names(garbage).size(), 2u);
  (*bin)->Stop();
  m->Stop();
}

}  // namespace
}  // namespace corvalod::sandbox
