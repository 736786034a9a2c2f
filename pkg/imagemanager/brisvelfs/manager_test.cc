// The manager without processes: layout, templates and credentials, records, removal, recovery
// and garbage collection over records that were never started (so they are dead).
#include "pkg/imagemanager/brisvelfs/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/util/path.h"
#include "pkg/imagemanager/brisvelfs/ids.h"
#include "pkg/imagemanager/brisvelfs/mounts.h"
#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::imagemanager::brisvelfs {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadText;
using testsupport::WriteText;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Joins captured log lines into one text, each ended by a newline, so that a substring matcher can
// look for a message without knowing which line holds it. An empty vector gives an empty string.
std::string all(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// gtest builds a fresh fixture for each test, so every test has its own temporary directory and
// may rewrite a template or credentials file without touching another. Managers made within one
// test share root(), which is how a second one finds what the first left on disk.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The template has an endpoint and bucket of its own and a zero timeout, so that a written
    // backend.cfg shows whether the request's values replaced them and whether a zero was left
    // out.
    WriteText(dir_.Sub("oss.json"), R"({"type":"oss","oss":{"scheme":"https","endpoint":"tmpl.example",)"
                                    R"("bucket_name":"tmpl","retry_limit":3,"timeout":0,"proxy":{"url":"http://p"}},"x":1})");
    WriteText(dir_.Sub("nydus.json"),
              R"({"type":"registry","registry":{"scheme":"https","proxy":{"url":"http://proxy:3128"}}})");
    // The two buckets of one endpoint have different pairs, so the key ID found in a written
    // config tells which entry the lookup matched.
    WriteText(dir_.Sub("oss_auths.json"),
              R"({"oss.example/bkt":{"access_key_id":"FILE-ID","access_key_secret":"FILE-SECRET"},)"
              R"("oss.example/top":{"access_key_id":"TOP-ID","access_key_secret":"TOP-SECRET"}})");
    // One registry is listed twice, once with a repository and once as a bare host. NydusRecords
    // uses this to show that team/app gets the repository's entry while team/other falls back to
    // the host's.
    WriteText(dir_.Sub("registry_auths.json"),
              R"({"auths":{"reg.example:5000/team/app":{"auth":"UkVQTw=="},"reg.example:5000":{"auth":"SE9TVA=="},)"
              R"("other.example":{"auth":"T1RIRVI="}}})");
  }

  // The binary doesn't exist, so nothing here can be started. The one-hour intervals far outlast a
  // test, which leaves garbage collection to explicit gcCycleNow calls. Usage captures the fixture
  // and reads usage_ at each call, so a manager must not call it once the fixture is gone.
  ManagerConfig config() {
    return ManagerConfig{.Root = root(),
                         .OSSCfgPath = dir_.Sub("oss.json"),
                         .NydusCfgPath = dir_.Sub("nydus.json"),
                         .BinPath = "/nonexistent/brisvel_fs",
                         .OSSAuthsPath = dir_.Sub("oss_auths.json"),
                         .RegistryAuthsPath = dir_.Sub("registry_auths.json"),
                         .DisableCgroup = true,
                         .GCInterval = std::chrono::hours(1),
                         .ChunkDBInterval = std::chrono::hours(1),
                         .Usage = [this](const std::string&) -> errord::Result<double> { return usage_; }};
  }
  // A failure is recorded without ending the test and comes back as null, so callers follow with
  // ASSERT_TRUE(m) before they use the pointer.
  std::shared_ptr<manager> make() {
    auto m = NewManager(config());
    EXPECT_TRUE(m) << m.error().Message();
    return m ? *m : nullptr;
  }
  std::string root() const { return dir_.Sub("root"); }
  // Writes the record's configuration to disk without starting a process and reads back the
  // result. The lookup goes through GetDaemonRecord, so it also refreshes the record: a planted
  // expiry or failed-mount flag doesn't survive this call.
  std::string backendCfg(manager& m, const std::string& id) {
    auto d = m.GetDaemonRecord(id);
    EXPECT_TRUE(d);
    if (!d) return "";
    // An Error converts to true when it holds a failure, so EXPECT_FALSE and ASSERT_FALSE around
    // such calls mean success throughout these tests.
    EXPECT_FALSE(d->applyConfig());
    return ReadText(util::Join(root(), "daemons", id, "backend.cfg"));
  }
  // Builds the options the way MountOSS does: the ID comes from all three parts, while the object
  // is split, "dir/sub/file" giving the prefix "dir/sub/" and the name "file". Credentials and
  // mount point stay empty, so a test sets them only where they matter.
  DaemonCreateOpt oss(const std::string& endpoint, const std::string& bucket, const std::string& object) {
    auto parts = splitObject(object);
    EXPECT_TRUE(parts);
    return DaemonCreateOpt{.ID = OSSDaemonID(endpoint, bucket, object),
                           .Name = parts->name,
                           .ObjectPrefix = parts->prefix,
                           .Endpoint = endpoint,
                           .Bucket = bucket};
  }

  testsupport::TempDir dir_;
  // Low enough that disk pressure plays no part in collection; the test about pressure supplies
  // its own Usage.
  double usage_ = 10;
};

// Each case spoils a valid configuration and names the error expected first. The case with two
// faults at once is the one that pins the order of the checks.
TEST_F(ManagerTest, PrepareChecksInOrder) {
  struct Case {
    std::function<void(ManagerConfig&)> change;
    const char* err;
  } cases[] = {
      {[](ManagerConfig& c) { c.OSSCfgPath.clear(); }, "oss config template path is required"},
      // The object-store template is read before the empty Nydus path is noticed.
      {[this](ManagerConfig& c) {
         c.OSSCfgPath = dir_.Sub("absent.json");
         c.NydusCfgPath.clear();
       },
       "failed to open oss config template file: "},
      {[](ManagerConfig& c) { c.NydusCfgPath.clear(); }, "nydus config template path is required"},
      {[](ManagerConfig& c) { c.OSSAuthsPath.clear(); }, "oss auths path is required"},
      {[](ManagerConfig& c) { c.RegistryAuthsPath.clear(); }, "registry auths path is required"},
      {[this](ManagerConfig& c) { c.OSSAuthsPath = dir_.Sub("absent.json"); }, "failed to open OSS auths file: "},
      {[this](ManagerConfig& c) { c.RegistryAuthsPath = dir_.Sub("absent.json"); }, "failed to load registry auths file: "},
  };
  // The configuration is built anew for each case, so one case's change can't cause the next one's
  // error.
  for (const auto& c : cases) {
    ManagerConfig cfg = config();
    c.change(cfg);
    auto m = NewManager(cfg);
    ASSERT_FALSE(m) << c.err;
    EXPECT_THAT(m.error().Message(), ::testing::StartsWith(std::string("failed to prepare brisvelfs manager: ") + c.err));
  }
  // This file opens and is well-formed JSON, so its rejection is reported as a failed load and not
  // as a failed open. It is overwritten only after the loop, whose cases need the good template.
  WriteText(dir_.Sub("oss.json"), R"({"type":"oss","oss":{"retry_limit":256}})");
  auto m = NewManager(config());
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().Message(), HasSubstr("failed to load oss config template file: "));
}

// The four texts are broken in different ways: cut off in the middle, a bare word as a value, a
// number where a string belongs, and an array in place of the object.
TEST_F(ManagerTest, BadCredentialsFileNamesNoSecret) {
  for (const char* text : {R"({"oss.example/bkt":{"access_key_id":"SECRET-A1",)", R"({"e/b":{"access_key_secret":SECRET-A1}})",
                           R"({"e/b":{"access_key_id":7}})", R"(["SECRET-A1"])"}) {
    WriteText(dir_.Sub("oss_auths.json"), text);
    auto m = NewManager(config());
    ASSERT_FALSE(m) << text;
    EXPECT_THAT(m.error().Message(), HasSubstr("failed to load OSS auths file: ")) << text;
    // A parser's message may quote the input near the error. With this file that would put a key
    // into the error text, and from there into logs.
    EXPECT_THAT(m.error().Message(), ::testing::Not(HasSubstr("SECRET"))) << m.error().Message();
  }
  // An object without entries is a valid file, so having no credentials at all doesn't stop the
  // manager from being made.
  WriteText(dir_.Sub("oss_auths.json"), "{}");
  EXPECT_TRUE(NewManager(config()));
}

// Making a manager clears files left in the staging directory by an earlier run but keeps a
// subdirectory found there.
TEST_F(ManagerTest, LayoutAndStaleStagedLogs) {
  fs::create_directories(util::Join(root(), "daemon_log_staging", "keepdir"));
  WriteText(util::Join(root(), "daemon_log_staging", "old.log"), "WARN x\n");
  // The capture has to begin before make(), because the lines checked below are logged while the
  // manager is being made. Their counts, 2 and 3, are the entries SetUp wrote.
  logging::Capture cap;
  auto m = make();
  ASSERT_TRUE(m);
  for (const char* d : {"chunk_db", "image_metas", "daemons", "daemon_configs", "daemon_log_staging/keepdir"}) {
    EXPECT_TRUE(fs::is_directory(util::Join(root(), d))) << d;
  }
  EXPECT_FALSE(fs::exists(util::Join(root(), "daemon_log_staging", "old.log")));
  // The mnt directory isn't part of the initial layout; it appears once a daemon is created
  // without a mount point of its own.
  EXPECT_FALSE(fs::exists(util::Join(root(), "mnt")));
  const std::string text = all(cap.Lines());
  EXPECT_THAT(text, HasSubstr("loaded OSS auths for 2 endpoint/bucket pairs"));
  EXPECT_THAT(text, HasSubstr("loaded registry auths for 3 hosts/repos"));
}

TEST_F(ManagerTest, ObjectStoreRecordsAndCredentialPrecedence) {
  auto m = make();
  ASSERT_TRUE(m);
  // The file's pair fills a request without a key; a request's key wins.
  DaemonCreateOpt fromFile = oss("oss.example", "bkt", "dir/sub/file");
  // A secret without a key ID doesn't count as a request's pair. The file's ID and secret are then
  // both taken, never one half from each source.
  fromFile.AccessKeySecret = "REQ-SECRET-ONLY";
  ASSERT_FALSE(m->CreateDaemon(fromFile));
  // CreateDaemon writes the mount point it chose back into the options, here the default under mnt
  // named after the ID.
  EXPECT_EQ(fromFile.MountPoint, util::Join(root(), "mnt", fromFile.ID));
  EXPECT_TRUE(fs::is_directory(fromFile.MountPoint));
  std::string cfg = backendCfg(*m, fromFile.ID);
  // Matching the three fields as one string also fixes their order, and shows that the template's
  // endpoint and bucket gave way to the request's.
  EXPECT_THAT(cfg, HasSubstr(R"("endpoint":"oss.example","bucket_name":"bkt","object_prefix":"dir/sub/")"));
  EXPECT_THAT(cfg, HasSubstr(R"("access_key_id":"FILE-ID","access_key_secret":"FILE-SECRET")"));
  EXPECT_THAT(cfg, HasSubstr(R"("retry_limit":3)"));
  // The template's timeout is 0, and a zero is left out of the written file.
  EXPECT_THAT(cfg, ::testing::Not(HasSubstr("timeout")));
  struct stat st;
  // backend.cfg holds the secret in plain text, so only its owner may read or write it.
  ASSERT_EQ(::stat(util::Join(root(), "daemons", fromFile.ID, "backend.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  DaemonCreateOpt fromRequest = oss("oss.example", "bkt", "other");
  fromRequest.AccessKeyID = "REQ-ID";
  fromRequest.AccessKeySecret = "REQ-SECRET";
  // With a mount point of its own the daemon needs no default directory, which the check on mnt
  // below confirms.
  fromRequest.MountPoint = dir_.Sub("own-mount");
  ASSERT_FALSE(m->CreateDaemon(fromRequest));
  cfg = backendCfg(*m, fromRequest.ID);
  EXPECT_THAT(cfg, ::testing::Not(HasSubstr("object_prefix"))) << "an empty prefix is left out";
  EXPECT_THAT(cfg, HasSubstr(R"("access_key_id":"REQ-ID","access_key_secret":"REQ-SECRET")"));
  EXPECT_FALSE(fs::exists(util::Join(root(), "mnt", fromRequest.ID)));

  // Top of the bucket: request's endpoint and bucket, the lookup by them.
  DaemonCreateOpt top = oss("oss.example", "top", "file");
  ASSERT_FALSE(m->CreateDaemon(top));
  cfg = backendCfg(*m, top.ID);
  EXPECT_THAT(cfg, HasSubstr(R"("access_key_id":"TOP-ID")"));

  // A source type that is "nydus" in another case is an object-store daemon.
  DaemonCreateOpt upper = oss("oss.example", "bkt", "upper");
  upper.SourceType = "Nydus";
  ASSERT_FALSE(m->CreateDaemon(upper));
  // The comparison with "nydus" is case-sensitive, and the record reports the normalized type, not
  // the string that was passed in.
  EXPECT_EQ(m->GetDaemonRecord(upper.ID)->SourceType(), "oss");
  const std::string d = util::Join(root(), "daemons", upper.ID);
  EXPECT_TRUE(fs::is_directory(d));
  EXPECT_TRUE(fs::is_directory(util::Join(root(), "image_metas", upper.ID)));
  EXPECT_FALSE(fs::exists(util::Join(root(), "daemon_configs", upper.ID + ".json"))) << "written by a start only";
}

// A second create for the same object succeeds and returns to the same record: the mount point
// stays the first one's, while expiry and the failed-mount flag are refreshed.
TEST_F(ManagerTest, CreateTwiceKeepsTheFirstAndRefusesAnotherObject) {
  auto m = make();
  ASSERT_TRUE(m);
  DaemonCreateOpt first = oss("e", "data", "2x/f");
  ASSERT_FALSE(m->CreateDaemon(first));
  auto d = m->GetDaemonRecord(first.ID);
  // Both values are planted so that a refresh shows: the expiry must rise above 1 and the flag
  // must clear.
  d->expiredAt.store(1);
  d->mountFailed.store(true);
  DaemonCreateOpt again = first;
  again.AccessKeyID = "OTHER";
  again.MountPoint = dir_.Sub("elsewhere");
  ASSERT_FALSE(m->CreateDaemon(again));
  EXPECT_EQ(m->GetDaemonRecord(first.ID), d);
  EXPECT_GT(d->expiredAt.load(), 1);
  EXPECT_FALSE(d->mountFailed.load());
  EXPECT_EQ(d->MountPoint(), util::Join(root(), "mnt", first.ID));

  // "data" + "2x/f" and "data2" + "x/f" share the ID but not the object.
  DaemonCreateOpt clash = oss("e", "data2", "x/f");
  // Both sets of parts join to the same text, "data2x/f" after the endpoint. If the ID ever kept
  // its parts separate, this check would fail first and show that the clash below is no longer
  // being tested.
  ASSERT_EQ(clash.ID, first.ID);
  auto err = m->CreateDaemon(clash);
  EXPECT_EQ(err.Message(), "daemon " + first.ID + " serves another object");
  // ServesObject compares the parts themselves, which is what tells apart two objects that share
  // an ID.
  EXPECT_FALSE(m->ServesObject(*d, "e", "data2", "x/", "f"));
  // An ID names directories that the removal deletes whole: only the 64-digit form is taken.
  DaemonCreateOpt badID = oss("e", "b", "f");
  // Joined below root/daemons, this ID resolves to an "etc" beside the root, so a create that
  // accepted it would work outside the manager's own tree.
  badID.ID = "../../etc";
  EXPECT_EQ(m->CreateDaemon(badID).Message(), "invalid daemon ID \"../../etc\"");
  EXPECT_FALSE(fs::exists(util::Join(root(), "daemons", "../../etc")));
  EXPECT_TRUE(m->ServesObject(*d, "e", "data", "2x/", "f"));
}

// A daemon that serves its object with one key pair refuses a caller of another, and the refusal
// changes nothing of its record: neither its life nor a failed mount that collection is to find.
TEST_F(ManagerTest, ARefusedCallerLeavesTheRecordAsItWas) {
  auto m = make();
  ASSERT_TRUE(m);
  DaemonCreateOpt own = oss("oss.example", "bkt", "data/obj");
  own.AccessKeyID = "AK-ONE";
  own.AccessKeySecret = "SECRET-ONE";
  ASSERT_FALSE(m->CreateDaemon(own));
  // The pointer is kept for the whole test. Fetching the record again with GetDaemonRecord would
  // refresh it and wipe out the values planted below.
  auto d = m->GetDaemonRecord(own.ID);
  ASSERT_TRUE(d);
  // Serving, as far as the manager and the mount can tell; no process is started.
  d->state.store(DaemonStateRunning);
  // The requests go through MountOSS, not straight to the manager, so the test covers the caller's
  // whole path and the "failed to mount" text it puts before the refusal.
  DaemonMounts mounts(m);
  const std::string refused = "failed to mount " + own.ID + ": daemon " + own.ID +
                              " serves its object with other credentials";
  // The second case changes the secret alone, so the whole pair has to be compared and not just
  // the key ID. The third resolves to FILE-ID and FILE-SECRET from the credentials file, which
  // isn't the record's pair either.
  struct Case {
    const char* id;
    const char* secret;  // empty both: the credentials file's pair
  } others[] = {{"AK-TWO", "SECRET-TWO"}, {"AK-ONE", "SECRET-TWO"}, {"", ""}};
  for (const Case& c : others) {
    SCOPED_TRACE(c.id);
    // Planted again in each round, since a refusal that refreshed the record would raise the
    // expiry above 1 or clear the flag, and collection would then pass over a failed mount.
    d->expiredAt.store(1);
    d->mountFailed.store(true);
    auto r = mounts.MountOSS({.Endpoint = "oss.example", .Bucket = "bkt", .Object = "data/obj",
                              .AccessKeyID = c.id, .AccessKeySecret = c.secret});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), refused);
    EXPECT_EQ(d->expiredAt.load(), 1);
    EXPECT_TRUE(d->mountFailed.load());
  }
  // The record's own pair refreshes it.
  DaemonCreateOpt again = own;
  ASSERT_FALSE(m->CreateDaemon(again));
  EXPECT_GT(d->expiredAt.load(), 1);
  EXPECT_FALSE(d->mountFailed.load());
  // No process stands behind the Running state set above, so it is taken back before the manager
  // goes away.
  d->state.store(DaemonStateStopped);
}

TEST_F(ManagerTest, NydusRecords) {
  auto m = make();
  ASSERT_TRUE(m);
  // The same options MountNydus builds, without a mount point, so the manager picks the default.
  auto nydus = [](const std::string& ref) {
    return DaemonCreateOpt{.ID = api::NydusDaemonID(ref), .Name = NydusDaemonName(ref), .SourceType = "nydus",
                           .ImageURL = ref};
  };
  DaemonCreateOpt repo = nydus("reg.example:5000/team/app:v1");
  // The capture spans both the create and the writing of backend.cfg, so the checks on the log
  // hold for the two steps together.
  logging::Capture cap;
  ASSERT_FALSE(m->CreateDaemon(repo));
  std::string cfg = backendCfg(*m, repo.ID);
  // The registry's host also has an entry, but the longer key naming the repository wins.
  EXPECT_THAT(cfg, HasSubstr(R"("host":"reg.example:5000","repo":"team/app","auth":"UkVQTw==")"));
  EXPECT_TRUE(fs::is_directory(util::Join(root(), "daemons", repo.ID, "cache_dir")));
  EXPECT_THAT(all(cap.Lines()), HasSubstr("using proxy http://proxy:3128 for bootstrap download"));
  // The credential belongs in backend.cfg and must not reach the log.
  EXPECT_THAT(all(cap.Lines()), ::testing::Not(HasSubstr("UkVQTw")));

  DaemonCreateOpt host = nydus("reg.example:5000/team/other:v1");
  ASSERT_FALSE(m->CreateDaemon(host));
  // There is no entry for team/other, so the one for the bare host applies.
  EXPECT_THAT(backendCfg(*m, host.ID), HasSubstr(R"("repo":"team/other","auth":"SE9TVA==")"));

  // A reference that doesn't parse as an image name is still accepted for a record; its
  // configuration just carries no host.
  DaemonCreateOpt bad = nydus("UPPER/Case:??");
  ASSERT_FALSE(m->CreateDaemon(bad));
  EXPECT_THAT(backendCfg(*m, bad.ID), ::testing::Not(HasSubstr("host")));

  // Without a registry section in the template nothing is filled in.
  WriteText(dir_.Sub("nydus.json"), R"({"type":"registry"})");
  // Templates are loaded when a manager is made, so the rewritten file needs a new one. The old
  // one is released first because both work on the same root.
  m.reset();
  m = make();
  DaemonCreateOpt bare = nydus("reg.example:5000/team/app:v2");
  ASSERT_FALSE(m->CreateDaemon(bare));
  // An exact comparison, so that any field filled in from the image reference or the credentials
  // would show.
  EXPECT_EQ(backendCfg(*m, bare.ID), "{\"type\":\"registry\"}\n");
}

// One daemon mounts where the caller asked and the other in the default place. The caller's
// directory has to survive the removal, while the default one belongs to the manager and goes.
TEST_F(ManagerTest, CleanupDaemonRemovesAllButARequestedMountPoint) {
  auto m = make();
  ASSERT_TRUE(m);
  DaemonCreateOpt own = oss("e", "b", "own");
  own.MountPoint = dir_.Sub("requested");
  ASSERT_FALSE(m->CreateDaemon(own));
  DaemonCreateOpt def = oss("e", "b", "default");
  ASSERT_FALSE(m->CreateDaemon(def));
  for (const auto& o : {own, def}) {
    // No start has written the meta file, so it is saved by hand; otherwise its removal would go
    // untested. The daemon.log below likewise gives the removal a log to deal with.
    ASSERT_FALSE(m->GetDaemonRecord(o.ID)->saveMeta());
    WriteText(util::Join(root(), "daemons", o.ID, "daemon.log"), "INFO hi\n");
  }

  // The state is set by hand to show the refusal. It must be set back to stopped before the real
  // cleanup further down, or that would be refused too.
  auto running = m->GetDaemonRecord(own.ID);
  running->state.store(DaemonStateRunning);
  EXPECT_EQ(m->CleanupDaemon(own.ID).Message(),
            "daemon " + own.ID + " is not stopped (state=2), unmount it first");
  EXPECT_TRUE(fs::exists(util::Join(root(), "daemons", own.ID)));
  running->state.store(DaemonStateStopped);

  EXPECT_EQ(m->CleanupDaemon("nope").Message(), "daemon not found: nope");
  ASSERT_FALSE(m->CleanupDaemon(own.ID));
  ASSERT_FALSE(m->CleanupDaemon(def.ID));
  // Work on a removed daemon's log may still be going on when CleanupDaemon returns, so the check
  // that the staging directory is empty has to wait for it.
  m->waitRescues();
  for (const auto& o : {own, def}) {
    EXPECT_FALSE(fs::exists(util::Join(root(), "daemons", o.ID)));
    EXPECT_FALSE(fs::exists(util::Join(root(), "image_metas", o.ID)));
    EXPECT_FALSE(fs::exists(util::Join(root(), "daemon_configs", o.ID + ".json")));
    EXPECT_FALSE(m->GetDaemonRecord(o.ID));
  }
  EXPECT_TRUE(fs::is_directory(own.MountPoint));
  EXPECT_FALSE(fs::exists(util::Join(root(), "mnt", def.ID)));
  EXPECT_TRUE(fs::is_empty(util::Join(root(), "daemon_log_staging")));
}

// The first manager goes out of scope with its block, so the second knows the three daemons only
// from what was saved on disk.
TEST_F(ManagerTest, RecoveryRebuildsReconcilesAndHoldsGCUntilThen) {
  std::vector<std::string> ids;
  {
    auto m = make();
    ASSERT_TRUE(m);
    for (const char* o : {"kept", "dropped1", "dropped2"}) {
      DaemonCreateOpt opt = oss("e", "b", o);
      ASSERT_FALSE(m->CreateDaemon(opt));
      auto d = m->GetDaemonRecord(opt.ID);
      ASSERT_FALSE(d->applyConfig());
      // Recovery reads the meta files in daemon_configs. These daemons are never started, so
      // without this call there would be nothing to recover.
      ASSERT_FALSE(d->saveMeta());
      ids.push_back(opt.ID);
    }
  }
  // Not meta files of this manager: unreadable, a bad ID, paths elsewhere. All stay on disk.
  const std::string configs = util::Join(root(), "daemon_configs");
  WriteText(util::Join(configs, "junk.json"), "not json");
  std::string meta = ReadText(util::Join(configs, ids[0] + ".json"));
  // The two doctored files start from a valid meta file and change one value each, so the
  // rejection comes from that value and not from the rest of the text.
  std::string badID = meta;
  // The length 64 covers the whole ID, which is always 64 hex digits.
  badID.replace(badID.find(ids[0]), 64, "../../etc");
  WriteText(util::Join(configs, "bad-id.json"), badID);
  std::string elsewhere = meta;
  const std::string dirKey = "\"daemon_dir\":\"";
  // Points at the first character of the value, just past its opening quote; the replacement then
  // runs up to the closing one. The directory put there lies outside the root, where a removal of
  // the daemon must never reach.
  const size_t at = elsewhere.find(dirKey) + dirKey.size();
  elsewhere.replace(at, elsewhere.find('"', at) - at, dir_.Sub("precious"));
  WriteText(util::Join(configs, "elsewhere.json"), elsewhere);

  logging::Capture cap;
  auto m = make();
  ASSERT_TRUE(m);
  const std::string text = all(cap.Lines());
  EXPECT_THAT(text, HasSubstr("failed to load daemon from meta file " + util::Join(configs, "junk.json")));
  // The logger escapes quotes inside a message, so the expected text holds a backslash before
  // each.
  EXPECT_THAT(text, HasSubstr("daemon ID \\\"../../etc\\\" is not 64 lower-case hex digits"));
  EXPECT_THAT(text, HasSubstr("daemon_dir"));
  EXPECT_THAT(text, HasSubstr("is not the manager's own for daemon"));
  std::vector<std::string> listed;
  for (const auto& info : m->ListDaemons()) {
    listed.push_back(info.ID);
    EXPECT_FALSE(info.IsAlive);
    EXPECT_EQ(info.SourceType, "oss");
  }
  // Both doctored files were copied from the first daemon's, yet neither adds an entry or
  // displaces the real one.
  EXPECT_THAT(listed, UnorderedElementsAre(ids[0], ids[1], ids[2]));

  // A recovered daemon starts expired; GC waits for reconciliation all the same.
  m->gcCycleNow();
  // All three are dead and expired and would otherwise be collected at once. Until reconciliation
  // the manager can't know which of them are still wanted.
  EXPECT_EQ(m->ListDaemons().size(), 3u);

  // Only the first daemon is marked, so reconciliation removes the other two. Marking an ID the
  // manager doesn't know is harmless.
  m->SetDaemonReferenced(ids[0], true);
  m->SetDaemonReferenced("unknown", true);
  ASSERT_FALSE(m->ReconcileRecoveredDaemons());
  ASSERT_EQ(m->ListDaemons().size(), 1u);
  EXPECT_EQ(m->ListDaemons()[0].ID, ids[0]);
  // Files that recovery rejected are left alone by reconciliation as well.
  EXPECT_TRUE(fs::exists(util::Join(configs, "junk.json")));
  EXPECT_TRUE(fs::exists(util::Join(configs, "bad-id.json")));
  // After reconciliation the referenced one is an ordinary record and GC runs.
  m->SetDaemonReferenced(ids[0], false);
  // The get itself moves the expiry forward, so the past value has to be stored after it, through
  // the returned pointer.
  m->GetDaemonRecord(ids[0])->expiredAt.store(1);
  m->gcCycleNow();
  EXPECT_THAT(m->ListDaemons(), IsEmpty());
}

TEST_F(ManagerTest, ReconcileWithEverythingReferencedSucceedsAtOnce) {
  auto m = make();
  ASSERT_TRUE(m);
  // With nothing recovered there is nothing to remove, but the call is still needed: it lets the
  // collection further down run.
  ASSERT_FALSE(m->ReconcileRecoveredDaemons());
  DaemonCreateOpt opt = oss("e", "b", "x");
  ASSERT_FALSE(m->CreateDaemon(opt));
  m->SetDaemonReferenced(opt.ID, false);  // not recovered: nothing to do
  m->GetDaemonRecord(opt.ID)->expiredAt.store(1);
  m->gcCycleNow();
  EXPECT_THAT(m->ListDaemons(), IsEmpty());
}

// None of the three daemons has expired, so the full disk alone can be the reason for a removal.
TEST_F(ManagerTest, DiskPressureDropsTheEarliestExpiringDeadDaemonAndRescuesItsLog) {
  // Counts the calls to Usage: the first answers 95 and later ones 80, so the pressure is gone
  // after one removal. It is declared before the manager, and so outlives the lambda that refers
  // to it.
  int measured = 0;
  ManagerConfig cfg = config();
  // One measurement above the threshold, then low.
  cfg.Usage = [&measured](const std::string&) -> errord::Result<double> { return measured++ == 0 ? 95.0 : 80.0; };
  auto m = NewManager(cfg);
  ASSERT_TRUE(m);
  ASSERT_FALSE((*m)->ReconcileRecoveredDaemons());
  // Half the maximum is far beyond any present time and still leaves room to add 10 without
  // overflow.
  const int64_t future = std::numeric_limits<int64_t>::max() / 2;
  std::vector<std::string> ids;
  // The expiries are future+10, +9 and +8, so the daemon created last expires first. That tells an
  // order by expiry from one by creation.
  for (int i = 0; i < 3; i++) {
    DaemonCreateOpt opt = oss("e", "b", "p" + std::to_string(i));
    ASSERT_FALSE((*m)->CreateDaemon(opt));
    (*m)->GetDaemonRecord(opt.ID)->expiredAt.store(future + 10 - i);
    ids.push_back(opt.ID);
  }
  // The WARN lines differ only in a number and, for the third, a leading timestamp. They count as
  // one unique warning seen three times, reported with the text of the first; the INFO line isn't
  // counted.
  WriteText(util::Join(root(), "daemons", ids[2], "daemon.log"),
            "WARN slow k=1\nWARN slow k=2\n2026-01-01T00:00:00.5Z WARN slow k=3\nERROR gone\nINFO fine\n");
  logging::Capture cap;
  (*m)->gcCycleNow();
  (*m)->waitRescues();
  std::vector<std::string> left;
  for (const auto& info : (*m)->ListDaemons()) left.push_back(info.ID);
  EXPECT_THAT(left, UnorderedElementsAre(ids[0], ids[1]));
  const std::string text = all(cap.Lines());
  EXPECT_THAT(text, HasSubstr("msg=\"WARN slow k=1\""));
  EXPECT_THAT(text, HasSubstr("occurrences=3"));
  EXPECT_THAT(text,
              HasSubstr("daemon log extraction: 1 unique WARN, 1 unique ERROR (from 3 total WARN, 1 total ERROR)"));
  EXPECT_THAT(text, HasSubstr("daemon_id=" + ids[2]));
}

TEST_F(ManagerTest, FailedMountsAndExpiryOnRealRecords) {
  auto m = make();
  ASSERT_TRUE(m);
  ASSERT_FALSE(m->ReconcileRecoveredDaemons());
  const int64_t future = std::numeric_limits<int64_t>::max() / 2;
  std::vector<std::string> ids;
  // Eight records share the test: 0 has a failed mount, 1 is still mounting, 1 to 6 expire later
  // on, and 7 stays to the end.
  for (int i = 0; i < 8; i++) {
    DaemonCreateOpt opt = oss("e", "b", "obj" + std::to_string(i));
    ASSERT_FALSE(m->CreateDaemon(opt));
    m->GetDaemonRecord(opt.ID)->expiredAt.store(future);
    ids.push_back(opt.ID);
  }
  // Asks the manager anew at each call, so it shows the state after the latest cycle.
  auto listed = [&] {
    std::vector<std::string> out;
    for (const auto& info : m->ListDaemons()) out.push_back(info.ID);
    return out;
  };
  // A failed mount goes at the next cycle; a start that still runs stays.
  auto failed = m->GetDaemonRecord(ids[0]);
  auto mounting = m->GetDaemonRecord(ids[1]);
  // The flags are set through pointers fetched beforehand, because another GetDaemonRecord would
  // clear them again.
  failed->mountFailed.store(true);
  mounting->mountFailed.store(true);
  // This daemon is flagged and expired as well, so its Mounting state is the one thing that keeps
  // it from being collected.
  mounting->state.store(DaemonStateMounting);
  mounting->expiredAt.store(1);
  m->gcCycleNow();
  EXPECT_EQ(listed().size(), 7u);
  EXPECT_FALSE(m->GetDaemonRecord(ids[0]));
  mounting->state.store(DaemonStateStopped);
  // A get clears the flag: the daemon stays.
  m->GetDaemonRecord(ids[1]);
  // The record was also left with an expiry of 1. It survives the next cycle because the get
  // renewed that too, not just the flag.
  EXPECT_FALSE(mounting->mountFailed.load());
  m->gcCycleNow();
  EXPECT_EQ(listed().size(), 7u);

  // Six dead and expired (one more lies in the future): four go in one cycle, two in the next.
  for (int i = 1; i < 7; i++) m->GetDaemonRecord(ids[i])->expiredAt.store(1);
  m->gcCycleNow();
  // A cycle removes at most four expired daemons: 7 - 4 leaves 3, two of them expired and the last
  // one not.
  EXPECT_EQ(listed().size(), 3u);
  m->gcCycleNow();
  EXPECT_THAT(listed(), UnorderedElementsAre(ids[7]));
}

}  // namespace
}  // namespace corvalod::imagemanager::brisvelfs
