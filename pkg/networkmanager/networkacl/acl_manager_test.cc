/*
 * Drives the access-control manager through its own calls on a real metadata file, with a
 * recording backend in place of the kernel, and compares the backend calls, the entries in memory
 * and the stored document. Failures are armed by count in the store wrapper and by operation name
 * in the backend log, and disarmed before a test goes on. A daemon restart is acted out by
 * building another manager on the same store, with the grant journal replayed over the document
 * where one is used. Taking the log empties it, so an expectation on calls covers only those since
 * the last take. The clock is a counter of seconds that tests move by hand, while the grant
 * sweeper runs in the background all the time. The tests of state encoding, journal records and
 * grant merging call the free functions and need no manager.
 */
#include "pkg/networkmanager/networkacl/acl_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "internal/util/fileutil.h"
#include "pkg/errord/format.h"
#include "pkg/networkmanager/networkacl/bpf_backend.h"
#include "pkg/networkmanager/networkacl/iptables_backend.h"
#include "pkg/store/store.h"
#include "test/fakes/acl_backend_fake.h"
#include "test/support/dns_ldns.h"
#include "test/support/temp_dir.h"

namespace corvalod::networkacl {
namespace {

using fakes::RecordingACLBackend;
using Calls = std::vector<std::string>;

// The metadata store on a real file; the n-th LoadRaw or StoreRaw (counted from 1) can fail.
class FailingStore : public store::DbStore {
 public:
  explicit FailingStore(std::string path) : real_(std::move(path)) {}
  errord::Result<google::protobuf::Any> Load(const std::string& key) override {
    // Passed straight on: neither counted nor able to fail, unlike the raw calls below.
    return real_.Load(key);
  }
  errord::Result<std::string> LoadRaw(const std::string& key) override {
    std::lock_guard lock(mu_);
    // The count goes up before the comparison, so the first call is number 1 and a failLoadAt of 0
    // matches none. Equality makes just that one call fail; the next one goes through again.
    if (++loads_ == failLoadAt) return errord::Unexpected(errord::Error::New("injected load"));
    return real_.LoadRaw(key);
  }
  errord::Error Store(const std::string& key, const google::protobuf::Message& value) override {
    return real_.Store(key, value);
  }
  errord::Error StoreRaw(const std::string& key, std::string_view data) override {
    std::lock_guard lock(mu_);
    // Answers before the real store is reached, so a refused write leaves the document on file as
    // it was. Tests rely on this when they compare the stored state after a failure.
    if (++stores_ == failStoreAt) return errord::Error::New("injected store");
    return real_.StoreRaw(key, data);
  }
  // Deferred writes go through the real store's group commit unless a failure is armed.
  std::shared_ptr<store::PendingWrite> StoreRawDeferred(const std::string& key,
                                                        std::string_view data) override {
    {
      // The lock is held for the counting alone and released before the real store is called, so
      // concurrent callers can still meet in one group commit. Holding it across the call would
      // put them in a line.
      std::lock_guard lock(mu_);
      ++writes_;
      if (failStoreAt != 0) {
        // Deferred writes share the counter with StoreRaw while a failure is armed. A test can
        // therefore count the writes of one manager call without knowing which of the two ways
        // each one takes.
        if (++stores_ == failStoreAt) {
          // The call itself succeeds and the error comes out of the returned write, which is where
          // the caller of a deferred write has to look for it.
          return std::make_shared<store::CompletedWrite>(errord::Error::New("injected store"));
        }
      }
    }
    return real_.StoreRawDeferred(key, data);
  }
  // Writes asked for through StoreRawDeferred so far.
  int deferredWrites() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // Fails the n-th StoreRaw from now on (0: none).
  void failStore(int n) {
    std::lock_guard lock(mu_);
    // Starting again from 0 makes n relative to this call: failStore(2) lets the next write
    // through and fails the one after it, whatever was written before.
    stores_ = 0;
    failStoreAt = n;
  }
  // Reads through the real store, so it neither moves the load counter nor meets an armed failure.
  // A document must have been stored already, since the result is dereferenced unchecked.
  std::string raw() { return *real_.LoadRaw(kStateKey); }
  void failNextLoad() {
    std::lock_guard lock(mu_);
    // Relative to the loads made so far: after 3 loads the 4th fails, and the 5th works again.
    failLoadAt = loads_ + 1;
  }

 private:
  std::mutex mu_;
  store::StoreImp real_;
  int loads_ = 0, stores_ = 0, failStoreAt = 0, failLoadAt = 0, writes_ = 0;
};

// The plain non-empty policy of these tests. Registering with it gives an entry generation 1,
// while the empty policy leaves it at 0, and many expected call strings rest on that difference.
// It has no rules, so the first rule that DomainRule adds gets index 0.
Policy TrafficDeny() {
  Policy p;
  p.Traffic = TrafficPolicy{};
  p.Traffic->DefaultAction = actionDeny;
  p.Traffic->IngressDefaultAction = actionDeny;
  p.Traffic->EgressDefaultAction = actionAllow;
  p.Traffic->Mode = policyModeStateful;
  return p;
}

// The interface table behind the replaced index lookup. Tests edit it to stand for an interface
// made again under another index or for two names of one interface; edits made while other threads
// may look names up need mu.
struct Links {
  std::mutex mu;
  std::map<std::string, int64_t> index{{"tap0", 10}, {"tap1", 11}, {"tap2", 12}};
};

// Holds what outlives a single manager: the store, the backend log, the links and the clock. The
// managers are locals of the test bodies and call back into these members, so they must be gone
// before the fixture is.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_shared<FailingStore>(dir.Sub("metadata.db"));
  }

  Options options() {
    Options o;
    o.newBackend = [this](const std::string& name, const std::array<uint8_t, 4>&)
        -> errord::Result<std::unique_ptr<Backend>> {
      backendName = name;
      // Every backend writes to the one log of the fixture, so the calls of a manager and of its
      // successor after a restart are read from the same place.
      return std::unique_ptr<Backend>(new RecordingACLBackend(log));
    };
    o.linkIndex = [this](const std::string& name) -> errord::Result<int64_t> {
      std::lock_guard lock(links.mu);
      auto it = links.index.find(name);
      if (it == links.index.end()) return errord::Unexpected(errord::Error::New("link not found"));
      return it->second;
    };
    o.pinDir = dir.Sub("pins");
    // Short enough that the background sweep runs many times within a test. A grant whose end the
    // test clock has passed may thus disappear without an explicit expireDomainGrants.
    o.sweepInterval = std::chrono::milliseconds(5);
    // Whole seconds only, so an answer with a TTL of 30 at second 1000 ends at exactly 1030 and
    // expected expiries can be written as plain numbers.
    o.now = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(nowSeconds.load())); };
    // Copied when the options are made: a test that wants a smaller bound sets journalBound before
    // it calls make.
    o.grantJournalBound = journalBound;
    return o;
  }

  std::shared_ptr<ManagerImp> make(const std::string& backend = "", bool journaled = false) {
    Config c;
    c.Backend = backend;
    c.BridgeIP = "10.0.0.1";
    c.Store = store;
    c.DisableProxy = true;
    // Without a path the manager has no journal and each commit of grants writes the whole state,
    // so the two modes differ in this line alone.
    if (journaled) c.GrantJournalPath = journalPath();
    auto m = New(c, options());
    EXPECT_TRUE(m.has_value()) << m.error().Message();
    // Drops what the construction itself logged, so a test's first expectation starts with the
    // calls it caused.
    log->take();
    return m ? *m : nullptr;
  }

  // The stored document alone. With a journal, grants that have only been appended there are
  // absent from it until the whole state is written; reloaded() is the view that has both.
  std::map<std::string, persistedEntry> stored() {
    auto decoded = decodeState(store->raw());
    EXPECT_TRUE(decoded.has_value());
    return decoded ? *decoded : std::map<std::string, persistedEntry>{};
  }

  std::string journalPath() { return dir.Sub("grants.journal"); }
  // What the next start reads: the stored state with the journal replayed over it.
  std::map<std::string, persistedEntry> reloaded() {
    auto entries = stored();
    // Only the records that check are replayed, as on a real start. When no journal file exists
    // the stored entries are returned as they are, so tests can use this view in both modes.
    if (auto data = util::ReadFile(journalPath())) replayJournal(entries, decodeJournal(*data).records);
    return entries;
  }
  size_t journalSize() {
    struct stat st {};
    // A missing file counts as 0, which differs from an empty journal: that one still has its
    // header.
    return ::stat(journalPath().c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  }

  testsupport::TempDir dir;
  std::shared_ptr<FailingStore> store;
  std::shared_ptr<RecordingACLBackend::Log> log = std::make_shared<RecordingACLBackend::Log>();
  Links links;
  std::string backendName;
  // Atomic because the sweeper thread reads it while the test thread moves it.
  std::atomic<int64_t> nowSeconds{1'700'000'000};
  size_t journalBound = size_t{4} << 20;
};

// Compares the encoding byte for byte, so a renamed or reordered field fails here before it makes
// stored documents unreadable to the next start.
TEST(StateTest, GoldenDocumentRoundTrips) {
  persistedEntry live;
  live.IP = "10.0.0.2";
  live.HostVeth = "tap0";
  live.IfIndex = 7;
  // The largest unsigned 64-bit number: a path through a signed integer or a double would change
  // it, so it has to come back exactly.
  live.Generation = std::numeric_limits<uint64_t>::max();
  live.Policy.SchemaVersion = 2;
  live.Policy.DNS = DNSPolicy{actionAllow, {}};
  live.DomainGrants.push_back({"example.com", "93.184.216.34", 1700000000000000000, 3});
  persistedEntry orphan;
  orphan.IP = "10.0.0.3";
  orphan.HostVeth = "tap1";
  orphan.IfIndex = 8;
  orphan.Orphaned = true;
  const std::map<std::string, persistedEntry> entries{{"a", live}, {"b", orphan}};

  // Shows which fields are left out when empty: the first entry has no orphaned mark, the second
  // no grants, and the DNS part no rules. A generation of 0 is written all the same.
  const std::string golden =
      R"({"entries":{"a":{"ip":"10.0.0.2","host_veth":"tap0","ifindex":7,)"
      R"("generation":18446744073709551615,"policy":{"schema_version":2,"dns":{"default_action":1}},)"
      R"("domain_grants":[{"question":"example.com","ip":"93.184.216.34",)"
      R"("expires_at_unix_nano":1700000000000000000,"rule_index":3}]},)"
      R"("b":{"ip":"10.0.0.3","host_veth":"tap1","ifindex":8,"generation":0,"policy":{},)"
      R"("orphaned":true}}})";
  auto doc = encodeState(entries);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc, golden);
  auto back = decodeState(golden);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, entries);

  EXPECT_EQ(*encodeState({}), R"({"entries":{}})");
  // One document for each way to be wrong: cut-off text, a top level that is no object, entries of
  // the wrong kind, a string where a number belongs, and a negative generation for an unsigned
  // field.
  for (const char* bad : {"{", "[]", R"({"entries":[]})", R"({"entries":{"a":{"ifindex":"x"}}})",
                          R"({"entries":{"a":{"generation":-1}}})"}) {
    EXPECT_FALSE(decodeState(bad).has_value()) << bad;
  }
}

TEST(StateTest, GenerationsWrapToOne) {
  EXPECT_EQ(nextGeneration(0), 1u);
  EXPECT_EQ(nextGeneration(1), 2u);
  // The plain sum would wrap to 0, the generation of an entry registered with the empty policy, so
  // the step after the maximum goes to 1 instead.
  EXPECT_EQ(nextGeneration(std::numeric_limits<uint64_t>::max()), 1u);
}

TEST_F(ManagerTest, NewRefusesBadInputAndKeepsTheStoredDocument) {
  Config c;
  c.Store = store;
  c.DisableProxy = true;
  // A valid address of the wrong family: the refusal is about IPv4, not about unreadable text.
  c.BridgeIP = "fd00::1";
  EXPECT_EQ(New(c, options()).error().Message(), "network ACL bridge IP must be IPv4");
  c.BridgeIP = "10.0.0.1";
  c.Backend = "nftables";
  EXPECT_EQ(New(c, options()).error().Message(), R"(unsupported network ACL backend "nftables")");

  // A document that does not decode must stop the start and stay on file byte for byte. Beginning
  // with no entries would let the next write replace it, and with it the record of what is still
  // enforced.
  ASSERT_FALSE(store->StoreRaw(kStateKey, "not json"));
  c.Backend = "";
  auto bad = New(c, options());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().rfind("decode network ACL state: ", 0), 0u)
      << bad.error().Message();
  EXPECT_EQ(store->raw(), "not json");
  // The log was never emptied in this test, so this covers all the refused starts up to here: none
  // of them left a call in it.
  EXPECT_TRUE(log->take().empty());

  // A failed read is told apart from an undecodable document by its prefix, and must not be taken
  // for an empty store either.
  store->failNextLoad();
  EXPECT_EQ(New(c, options()).error().Message(), "load network ACL state: injected load");
}

TEST_F(ManagerTest, EmptyStoreStartsEmptyAndTheBackendDefaultsToBpfnat) {
  auto m = make();
  ASSERT_TRUE(m);
  // The name handed to the backend factory is already resolved: the empty setting has become the
  // default before the factory sees it.
  EXPECT_EQ(backendName, "bpfnat");
  EXPECT_TRUE(m->entriesForTest().empty());
  EXPECT_FALSE(m->Close());
}

// Follows two entries through their generations. The one with rules goes 1 at Register, 2 at
// Restore, 3 at SetPolicy; the one without goes 0, 0, 1. So Restore renews only an entry that has
// a policy, while SetPolicy counts even when the empty policy is set again.
TEST_F(ManagerTest, GenerationsAndPolicyChanges) {
  auto m = make();
  ASSERT_FALSE(m->Register({"empty", "10.0.0.2", "tap0"}, Policy{}));
  ASSERT_FALSE(m->Register({"deny", "10.0.0.3", "tap1"}, TrafficDeny()));
  EXPECT_EQ(stored().at("empty").Generation, 0u);
  EXPECT_EQ(stored().at("deny").Generation, 1u);
  // How to read the log here and below: the entry before, an arrow, the entry after, each as
  // address/interface#index@generation. A single dash means there was no entry before, and a
  // trailing exclamation mark, seen in later tests, means it is marked orphaned.
  EXPECT_EQ(log->take(), (Calls{"apply - -> 10.0.0.2/tap0#10@0", "apply - -> 10.0.0.3/tap1#11@1"}));
  EXPECT_EQ(m->sourceIndexForTest(),
            (std::map<std::string, std::string>{{"10.0.0.2", "empty"}, {"10.0.0.3", "deny"}}));

  // Grants are dropped by a policy change, also to the empty policy.
  {
    // The grant is put into the document behind the running manager's back; only the manager built
    // afterwards loads it. Nothing may make the old one write in between, since it would store its
    // own entries over this.
    auto entries = stored();
    // Far from expiry, so the grant sweeper leaves it alone.
    entries["deny"].DomainGrants.push_back(
        {"a.example", "1.2.3.4", std::numeric_limits<int64_t>::max(), 0});
    ASSERT_FALSE(store->StoreRaw(kStateKey, *encodeState(entries)));
  }
  m.reset();
  m = make();
  ASSERT_FALSE(m->Restore({{"empty", {"empty", "10.0.0.2", "tap0"}},
                           {"deny", {"deny", "10.0.0.3", "tap1"}}}));
  EXPECT_EQ(stored().at("deny").Generation, 2u);
  // Restore keeps the grants though it changes the generation, so a restart does not cut off
  // addresses a sandbox has already resolved.
  EXPECT_EQ(stored().at("deny").DomainGrants.size(), 1u);
  ASSERT_FALSE(m->SetPolicy("deny", Policy{}));
  EXPECT_EQ(stored().at("deny").Generation, 3u);
  EXPECT_TRUE(stored().at("deny").DomainGrants.empty());
  ASSERT_FALSE(m->SetPolicy("empty", Policy{}));
  EXPECT_EQ(stored().at("empty").Generation, 1u);

  // The largest generation is followed by 1.
  m.reset();
  {
    auto entries = stored();
    // With the policy put back, the restore below renews this entry: the maximum is followed by 1,
    // where the plain sum would give 0.
    entries["deny"].Generation = std::numeric_limits<uint64_t>::max();
    entries["deny"].Policy = TrafficDeny();
    ASSERT_FALSE(store->StoreRaw(kStateKey, *encodeState(entries)));
  }
  m = make();
  ASSERT_FALSE(m->Restore({{"empty", {"empty", "10.0.0.2", "tap0"}},
                           {"deny", {"deny", "10.0.0.3", "tap1"}}}));
  EXPECT_EQ(stored().at("deny").Generation, 1u);

  // An unknown sandbox is both recognisable by its error kind and free of any added prefix.
  EXPECT_TRUE(errord::Is(m->SetPolicy("unknown", TrafficDeny()), errord::ErrNotFound));
  EXPECT_EQ(m->SetPolicy("unknown", TrafficDeny()).Message(), "not found");
}

TEST_F(ManagerTest, RegisterRefusesBadBindingsAndLiveConflicts) {
  auto m = make();
  const std::string invalid =
      "network ACL binding requires sandbox ID, IPv4 address, and host endpoint";
  // Each binding lacks one thing: the ID, an IPv4 address (once IPv6, once empty) and the
  // interface name. All give one message, and none gets as far as the interface lookup.
  for (const Binding& b : {Binding{"", "10.0.0.2", "tap0"}, Binding{"a", "fd00::2", "tap0"},
                           Binding{"a", "", "tap0"}, Binding{"a", "10.0.0.2", ""}}) {
    EXPECT_EQ(m->Register(b, TrafficDeny()).Message(), invalid);
  }
  EXPECT_EQ(m->Register({"a", "10.0.0.2", "gone"}, TrafficDeny()).Message(),
            "find host endpoint gone: link not found");
  EXPECT_TRUE(log->take().empty());

  ASSERT_FALSE(m->Register({"a", "10.0.0.2", "tap0"}, TrafficDeny()));
  log->take();
  const auto before = store->raw();
  struct Case {
    Binding binding;
    std::string existing;
  };
  // Each case shares one thing with the live sandbox a: its ID with a new address and interface,
  // its address, or its interface name. One match is enough to refuse, and the message names the
  // owner.
  for (const auto& c : {Case{{"a", "10.0.0.9", "tap2"}, "a"}, Case{{"b", "10.0.0.2", "tap2"}, "a"},
                        Case{{"b", "10.0.0.9", "tap0"}, "a"}}) {
    EXPECT_EQ(m->Register(c.binding, TrafficDeny()).Message(),
              errord::Sprintf("network ACL state for sandbox %s conflicts with active sandbox %s",
                              c.binding.SandboxID, c.existing));
  }
  // Another name for the same interface index.
  {
    std::lock_guard lock(links.mu);
    // The index of tap0 under a second name. Comparing names would let this binding through and
    // two sandboxes would hold one interface, so the conflict has to be found by index as well.
    links.index["alias"] = 10;
  }
  EXPECT_EQ(m->Register({"b", "10.0.0.9", "alias"}, TrafficDeny()).Message(),
            "network ACL state for sandbox b conflicts with active sandbox a");
  // The document is compared byte for byte: a refused registration writes nothing, not even an
  // unchanged state.
  EXPECT_EQ(store->raw(), before);
  EXPECT_TRUE(log->take().empty());
}

TEST_F(ManagerTest, AnOrphanWhoseAddressIsReusedIsCleanedFirst) {
  auto m = make();
  ASSERT_FALSE(m->Register({"old", "10.0.0.2", "tap0"}, TrafficDeny()));
  // The failure comes after the orphan mark was stored, so the entry stays behind, marked. Its
  // address leaves the source index and SetPolicy no longer finds the sandbox, though the entry is
  // still there to be cleaned.
  log->failOn("cleanup", errord::Error::New("tc busy"));
  EXPECT_EQ(m->Remove("old").Message(), "clean network ACL for old: tc busy");
  EXPECT_TRUE(stored().at("old").Orphaned);
  EXPECT_TRUE(m->sourceIndexForTest().empty());
  EXPECT_TRUE(errord::Is(m->SetPolicy("old", Policy{}), errord::ErrNotFound));
  log->clearFailures();
  log->take();

  ASSERT_FALSE(m->Register({"new", "10.0.0.2", "tap1"}, TrafficDeny()));
  EXPECT_EQ(log->take(), (Calls{"cleanup old 10.0.0.2/tap0#10@1!", "apply - -> 10.0.0.2/tap1#11@1"}));
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_EQ(m->sourceIndexForTest(), (std::map<std::string, std::string>{{"10.0.0.2", "new"}}));
  ASSERT_FALSE(m->Remove("new"));
  // The second removal finds nothing and is no error, so a caller may repeat a teardown.
  ASSERT_FALSE(m->Remove("new"));
  EXPECT_TRUE(stored().empty());
}

// Each store and backend call of Register in turn fails; what is stored and kept afterwards.
TEST_F(ManagerTest, RegisterFailuresLeaveWhatTheyMust) {
  struct Case {
    std::string name;
    int failStore;                       // the n-th StoreRaw of the call fails
    std::vector<std::string> failBackend;  // backend calls that fail
    std::string error;
    bool storedOrphan;  // an orphaned entry stays stored (and in memory)
  };
  // Read failStore against the writes of a Register whose apply fails: 1 stores the new entry, 2
  // stores its orphan mark, 3 stores the state without it. The cleanup call sits between 2 and 3,
  // so each case stops the sequence at another point.
  const std::vector<Case> cases = {
      {"persist", 1, {}, "persist initial network ACL for a: injected store", false},
      {"apply", 0, {"apply"}, "apply failed", false},
      {"apply, intent", 2, {"apply"}, "apply failed\npersist network ACL cleanup intent: injected store",
       false},
      {"apply, cleanup", 0, {"apply", "cleanup"}, "apply failed\nclean network ACL for a: cleanup failed",
       true},
      {"apply, removal", 3, {"apply"},
       "apply failed\npersist removal of cleaned network ACL state: injected store", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case may leave an entry behind, so each starts from an empty document instead of depending
    // on the Remove of the one before.
    ASSERT_FALSE(store->StoreRaw(kStateKey, R"({"entries":{}})"));
    auto m = make();
    for (const auto& op : c.failBackend) log->failOn(op, errord::Error::New(op + " failed"));
    store->failStore(c.failStore);
    auto err = m->Register({"a", "10.0.0.2", "tap0"}, TrafficDeny());
    // Disarmed before anything is checked, so that the clean-up at the end of the case works.
    store->failStore(0);
    log->clearFailures();
    EXPECT_EQ(err.Message(), c.error);
    auto entries = m->entriesForTest();
    // The address stays known only where the orphan mark could not be stored: the entry then still
    // counts as live. In the other cases it is either marked or gone.
    EXPECT_EQ(m->sourceIndexForTest().size(), c.name == "apply, intent" ? 1u : 0u);
    if (c.name == "apply, intent") {
      // The mark could not be stored, so the live entry stays as stored, unmarked: the next
      // Remove or a restart cleans it.
      EXPECT_EQ(stored().size(), 1u);
      EXPECT_FALSE(stored().at("a").Orphaned);
    } else if (c.name == "apply, removal") {
      // The kernel state is clean already, but the store could not be told so. The entry therefore
      // stays marked in both places, and a later removal can clean it once more.
      EXPECT_TRUE(stored().at("a").Orphaned);
      EXPECT_TRUE(entries.at("a").Orphaned);
    } else if (c.storedOrphan) {
      EXPECT_TRUE(stored().at("a").Orphaned);
      EXPECT_TRUE(entries.at("a").Orphaned);
    } else {
      EXPECT_TRUE(stored().empty());
      EXPECT_TRUE(entries.empty());
    }
    // The orphan mark is stored before the first clean-up call.
    if (c.failStore == 0 && !c.failBackend.empty()) {
      auto calls = log->take();
      ASSERT_GE(calls.size(), 2u);
      // The first call is the failed apply. The exclamation mark shows that the entry handed to
      // the cleanup was already marked, and so were the contents of the store.
      EXPECT_EQ(calls[1], "cleanup a 10.0.0.2/tap0#10@1!");
    }
    (void)m->Remove("a");
    log->take();
  }
}

TEST_F(ManagerTest, SetPolicyFailuresRollBack) {
  struct Case {
    std::string name;
    int failStore;
    std::vector<std::string> failBackend;
    std::string error;
    uint64_t storedGeneration;
  };
  // The call writes the new entry first, as generation 2, and after a failed apply writes the old
  // one back, as generation 1. In the last case the second write fails too: the store is left at 2
  // while memory is at 1, and all three errors are joined in the order they happened.
  const std::vector<Case> cases = {
      {"persist", 1, {}, "persist network ACL update for a: injected store", 1},
      {"apply", 0, {"apply"}, "apply failed", 1},
      {"apply, rollback, persist", 2, {"apply", "rollback"},
       "apply failed\nroll back network ACL update: rollback failed\n"
       "persist rolled-back network ACL update: injected store",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(store->StoreRaw(kStateKey, R"({"entries":{}})"));
    auto m = make();
    ASSERT_FALSE(m->Register({"a", "10.0.0.2", "tap0"}, TrafficDeny()));
    log->take();
    for (const auto& op : c.failBackend) log->failOn(op, errord::Error::New(op + " failed"));
    store->failStore(c.failStore);
    EXPECT_EQ(m->SetPolicy("a", Policy{}).Message(), c.error);
    store->failStore(0);
    log->clearFailures();
    // Memory is always back at the old entry; the store only when the last write succeeded.
    EXPECT_EQ(m->entriesForTest().at("a").Generation, 1u);
    EXPECT_EQ(stored().at("a").Generation, c.storedGeneration);
    auto calls = log->take();
    if (!c.failBackend.empty()) {
      // A rollback follows even though the apply itself failed, since a failed apply may have
      // changed part of the kernel state. It runs from the attempted entry back to the old one.
      EXPECT_EQ(calls, (Calls{"apply 10.0.0.2/tap0#10@1 -> 10.0.0.2/tap0#10@2",
                              "rollback 10.0.0.2/tap0#10@1 <- 10.0.0.2/tap0#10@2"}));
    } else {
      EXPECT_TRUE(calls.empty());
    }
    ASSERT_FALSE(m->Remove("a"));
    log->take();
  }
}

// When the mark cannot be stored nothing has been touched yet: the entry stays live and its
// address known, so the same call can simply be made again. The retry then shows the full sequence
// with one cleanup.
TEST_F(ManagerTest, RemoveFailuresAndRetry) {
  auto m = make();
  ASSERT_FALSE(m->Register({"a", "10.0.0.2", "tap0"}, TrafficDeny()));
  store->failStore(1);
  EXPECT_EQ(m->Remove("a").Message(), "persist network ACL cleanup intent: injected store");
  EXPECT_FALSE(m->entriesForTest().at("a").Orphaned);
  EXPECT_EQ(m->sourceIndexForTest().size(), 1u);
  store->failStore(0);
  log->take();
  ASSERT_FALSE(m->Remove("a"));
  EXPECT_EQ(log->take(), (Calls{"cleanup a 10.0.0.2/tap0#10@1!"}));
  EXPECT_TRUE(stored().empty());
  EXPECT_FALSE(m->Remove("never-registered"));
}

// Three entries, three ways: a is alive on a new interface and wrongly marked orphaned, e is alive
// with the empty policy, and g has no active sandbox any more. The first two are applied again,
// the last is cleaned and dropped.
TEST_F(ManagerTest, RestoreReappliesLiveEntriesAndCleansTheRest) {
  persistedEntry e4;
  e4.IP = "10.0.0.2";
  e4.HostVeth = "tap-old";
  e4.IfIndex = 3;
  e4.Generation = 4;
  e4.Policy = TrafficDeny();
  e4.Orphaned = true;  // a Remove that crashed; the sandbox is alive after all
  persistedEntry empty;
  empty.IP = "10.0.0.3";
  empty.HostVeth = "tap1";
  empty.IfIndex = 11;
  persistedEntry gone;
  gone.IP = "10.0.0.4";
  gone.HostVeth = "tap-gone";
  gone.IfIndex = 30;
  gone.Generation = 1;
  gone.Policy = TrafficDeny();
  ASSERT_FALSE(store->StoreRaw(kStateKey, *encodeState({{"a", e4}, {"e", empty}, {"g", gone}})));

  for (bool fromStored : {false, true}) {
    SCOPED_TRACE(fromStored ? "iptables" : "bpfnat");
    // Chooses what the re-apply of a starts from. With it set, that is the entry as stored, old
    // interface and orphan mark included; without it, the stored generation on the interface of
    // today.
    log->restoreFromStored = fromStored;
    auto m = make(fromStored ? "iptables" : "bpfnat");
    ASSERT_FALSE(m->Restore({{"a", {"a", "10.0.0.2", "tap0"}}, {"e", {"e", "10.0.0.3", "tap1"}}}));
    const std::string start = fromStored ? "10.0.0.2/tap-old#3@4!" : "10.0.0.2/tap0#10@4";
    // Cleaning goes first: the stale index 3, then the gone sandbox, and only then the applies in
    // the order of the IDs. A cleanup running later could remove what an apply had just put in
    // place.
    EXPECT_EQ(log->take(), (Calls{"forget #3", "cleanup g 10.0.0.4/tap-gone#30@1!",
                                  "apply " + start + " -> 10.0.0.2/tap0#10@5",
                                  "apply 10.0.0.3/tap1#11@0 -> 10.0.0.3/tap1#11@0"}));
    auto s = stored();
    EXPECT_EQ(s.size(), 2u);
    // a goes from 4 to 5 and loses its mark; e has the empty policy and stays at 0.
    EXPECT_EQ(s.at("a").Generation, 5u);
    EXPECT_FALSE(s.at("a").Orphaned);
    EXPECT_EQ(s.at("a").IfIndex, 10);
    EXPECT_EQ(m->sourceIndexForTest().size(), 2u);
    // The restore has stored its own result, so the original document is put back for the round
    // with the other backend.
    ASSERT_FALSE(store->StoreRaw(kStateKey, *encodeState({{"a", e4}, {"e", empty}, {"g", gone}})));
  }
}

// An interface made again while the daemon was down leaves what was kept under its old index to
// be cleaned, unless a live sandbox's interface has that index now.
TEST_F(ManagerTest, RestoreCleansAStaleInterfaceIndexNoSandboxOwns) {
  auto entry = [](const std::string& ip, const std::string& veth, int64_t ifindex) {
    persistedEntry e;
    e.IP = ip;
    e.HostVeth = veth;
    e.IfIndex = ifindex;
    e.Generation = 1;
    e.Policy = TrafficDeny();
    return e;
  };
  // a moved from 12 to 10, b from 10 to 11; c kept 13.
  links.index = {{"tap0", 10}, {"tap1", 11}, {"tap2", 12}, {"tap3", 13}};
  // Index 12 was a's and index 10 was b's. After the move 10 belongs to a, so of the two old
  // indexes only 12 has no owner among the active sandboxes and may be forgotten.
  const auto doc = *encodeState({{"a", entry("10.0.0.2", "tap0", 12)},
                                 {"b", entry("10.0.0.3", "tap1", 10)},
                                 {"c", entry("10.0.0.4", "tap3", 13)}});
  const std::map<std::string, Binding> active = {{"a", {"a", "10.0.0.2", "tap0"}},
                                                 {"b", {"b", "10.0.0.3", "tap1"}},
                                                 {"c", {"c", "10.0.0.4", "tap3"}}};
  ASSERT_FALSE(store->StoreRaw(kStateKey, doc));
  auto m = make();
  // Forgetting index 10 because b has left it would hit a, who is there now. The check therefore
  // has to look at the new indexes of all active sandboxes, not at one entry alone.
  ASSERT_FALSE(m->Restore(active));
  // 10 is a's now (its re-apply replaces what b left there); 12 is nobody's; 13 did not change.
  EXPECT_EQ(log->take(), (Calls{"forget #12", "apply 10.0.0.2/tap0#10@1 -> 10.0.0.2/tap0#10@2",
                                "apply 10.0.0.3/tap1#11@1 -> 10.0.0.3/tap1#11@2",
                                "apply 10.0.0.4/tap3#13@1 -> 10.0.0.4/tap3#13@2"}));

  // A failed clean stops the restore before anything is applied or stored.
  ASSERT_FALSE(store->StoreRaw(kStateKey, doc));
  m = make();
  log->failOn("forget", errord::Error::New("map busy"));
  EXPECT_EQ(m->Restore(active).Message(),
            "restore network ACL for a: clean stale ifindex 12: map busy");
  EXPECT_EQ(log->take(), Calls{"forget #12"});
  // Nothing was written before the clean succeeded, so the next start finds the old index 12 again
  // and can retry.
  EXPECT_EQ(store->raw(), doc);
}

TEST_F(ManagerTest, RestoreFailures) {
  persistedEntry live;
  live.IP = "10.0.0.2";
  live.HostVeth = "tap0";
  live.IfIndex = 10;
  live.Generation = 1;
  live.Policy = TrafficDeny();
  // z shares index 10 with a: cleaning it by index would take down the rules of the live sandbox.
  // This is the case in which Restore has to refuse.
  persistedEntry stale = live;  // a gone sandbox whose interface index now is tap0's
  stale.IP = "10.0.0.9";
  stale.HostVeth = "tap-gone";
  const auto doc = *encodeState({{"a", live}, {"z", stale}});

  struct Case {
    std::string name;
    std::map<std::string, Binding> active;
    std::string failBackend;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no state", {{"a", {"a", "10.0.0.2", "tap0"}}, {"n", {"n", "10.0.0.5", "tap2"}}}, "",
       "active sandbox n has no managed network ACL state; drain the node before enabling ACL"},
      {"no link", {{"a", {"a", "10.0.0.2", "vanished"}}}, "",
       "restore network ACL for a: find host endpoint vanished: link not found"},
      {"ifindex owned", {{"a", {"a", "10.0.0.2", "tap0"}}}, "",
       "reconcile restored network ACL state: clean network ACL for z: refusing cleanup of "
       "ifindex 10 owned by active sandbox a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the same two entries, because the one with the shared index changes
    // the document.
    ASSERT_FALSE(store->StoreRaw(kStateKey, doc));
    auto m = make();
    EXPECT_EQ(m->Restore(c.active).Message(), c.error);
    if (c.name == "ifindex owned") {
      // The orphan mark is stored although the cleanup is refused, so z stays recorded as
      // something to clean. The log is empty because the refusal comes before the backend is
      // called, and no apply follows it.
      EXPECT_TRUE(stored().at("z").Orphaned);
      EXPECT_EQ(log->take(), Calls{});
    }
  }

  // A failed re-apply stops there and stores what it has.
  persistedEntry other = live;
  other.IP = "10.0.0.3";
  other.HostVeth = "tap1";
  other.IfIndex = 11;
  ASSERT_FALSE(store->StoreRaw(kStateKey, *encodeState({{"a", live}, {"b", other}})));
  auto m = make();
  // Only the first apply fails. That b does not appear in the log at all shows that the restore
  // stopped there, not that b failed as well.
  log->failOnceAt("apply", 1, errord::Error::New("attach failed"));
  EXPECT_EQ(m->Restore({{"a", {"a", "10.0.0.2", "tap0"}}, {"b", {"b", "10.0.0.3", "tap1"}}})
                .Message(),
            "restore network ACL for a: attach failed");
  EXPECT_EQ(log->take(), (Calls{"apply 10.0.0.2/tap0#10@1 -> 10.0.0.2/tap0#10@2"}));
  // The new generation is in the store even though its apply failed, so the next start counts on
  // from 2 and does not use that number again.
  EXPECT_EQ(stored().at("a").Generation, 2u);
}

// With a backend that batches, the switches of a restore reach it in one batch; a batch that fails
// (in an apply or at the commit) is made again one switch at a time from the same start, which
// reports the sandbox that fails.
TEST_F(ManagerTest, RestoreInOneBatchAndOneAtATimeWhenItFails) {
  persistedEntry a, b;
  a.IP = "10.0.0.2", a.HostVeth = "tap0", a.IfIndex = 10, a.Generation = 1, a.Policy = TrafficDeny();
  b.IP = "10.0.0.3", b.HostVeth = "tap1", b.IfIndex = 11, b.Generation = 1, b.Policy = TrafficDeny();
  const std::map<std::string, Binding> active = {{"a", {"a", "10.0.0.2", "tap0"}},
                                                 {"b", {"b", "10.0.0.3", "tap1"}}};
  const std::string applyA = "apply 10.0.0.2/tap0#10@1 -> 10.0.0.2/tap0#10@2",
                    applyB = "apply 10.0.0.3/tap1#11@1 -> 10.0.0.3/tap1#11@2";
  // Makes the recording backend offer batches; the other restore tests run without and see bare
  // apply calls.
  log->batches = true;
  struct Case {
    std::string name;
    std::function<void()> arm;
    Calls calls;
    std::string error;
  };
  // failOnceAt spends its failure inside the batch, so the second try succeeds; failOn keeps
  // failing, so the second try fails too and its error names the sandbox. A failed apply ends the
  // batch with an abort, while after a failed commit no abort follows.
  const std::vector<Case> cases = {
      {"batched", [] {}, {"begin", applyA, applyB, "commit"}, ""},
      {"commit fails", [&] { log->failOn("commit", errord::Error::New("restore failed")); },
       {"begin", applyA, applyB, "commit", applyA, applyB}, ""},
      {"apply in the batch fails", [&] { log->failOnceAt("apply", 2, errord::Error::New("busy")); },
       {"begin", applyA, applyB, "abort", applyA, applyB}, ""},
      {"apply fails both times", [&] { log->failOn("apply", errord::Error::New("attach failed")); },
       {"begin", applyA, "abort", applyA}, "restore network ACL for a: attach failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(store->StoreRaw(kStateKey, *encodeState({{"a", a}, {"b", b}})));
    // A failure armed with failOn would last into the next case, so it is dropped before the new
    // manager is made.
    log->clearFailures();
    auto m = make();
    log->take();
    c.arm();
    EXPECT_EQ(m->Restore(active).Message(), c.error);
    EXPECT_EQ(log->take(), c.calls);
    auto s = stored();
    // Both entries go from 1 to 2 once, although some cases apply them twice: the second try
    // repeats the same switch and does not count again.
    EXPECT_EQ(s.at("a").Generation, 2u);
    EXPECT_EQ(s.at("b").Generation, 2u);
    // After a failed restore no address leads to a sandbox, not even that of an entry whose state
    // is stored.
    EXPECT_EQ(m->sourceIndexForTest().size(), c.error.empty() ? 2u : 0u);
  }
}

TEST_F(ManagerTest, CloseKeepsPinsWhileEntriesRemain) {
  const std::string pins = dir.Sub("pins");
  auto makePins = [&] {
    ::mkdir(pins.c_str(), 0700);
    // Empty files under two of the backend's map names stand for the pins; Close is judged only by
    // which files it leaves.
    for (const char* name : {"POLICY_MAP", "CONFIG_MAP"}) std::ofstream(pins + "/" + name) << "";
  };
  makePins();
  auto m = make();
  ASSERT_FALSE(m->Register({"a", "10.0.0.2", "tap0"}, TrafficDeny()));
  log->take();
  EXPECT_FALSE(m->Close());
  // The backend is told whether entries remain. With one left the pins must stay, since
  // enforcement is meant to go on until the next start takes the entries up again.
  EXPECT_EQ(log->take(), Calls{"close entriesLeft=true"});
  struct stat st;
  EXPECT_EQ(::stat((pins + "/POLICY_MAP").c_str(), &st), 0);
  EXPECT_EQ(stored().size(), 1u);

  m = make();
  ASSERT_FALSE(m->Remove("a"));
  log->take();
  EXPECT_FALSE(m->Close());
  EXPECT_EQ(log->take(), Calls{"close entriesLeft=false"});
  // With no entries left the directory itself goes too, not just the files in it.
  EXPECT_NE(::stat(pins.c_str(), &st), 0);
  // Nothing pinned at all is no error either.
  m = make();
  EXPECT_FALSE(m->Close());

  // A pin directory holding something unknown is reported.
  makePins();
  std::ofstream(pins + "/OTHER") << "";
  m = make();
  auto err = m->Close();
  // A directory that still holds a name the manager does not know cannot be removed, and Close
  // says so by its path instead of passing over it.
  EXPECT_NE(err.Message().find("remove " + pins), std::string::npos) << err.Message();
}

// A removal that failed before Close is tried again after it (a teardown retried late in a
// shutdown): every call that would reach the closed backend answers an error, reaches nothing
// and changes nothing, so the stored entries are there for the next start's restore.
TEST_F(ManagerTest, CallsAfterCloseAnswerAnErrorAndKeepTheStoredEntries) {
  auto m = make();
  ASSERT_FALSE(m->Register({"a", "10.0.0.2", "tap0"}, TrafficDeny()));
  ASSERT_FALSE(m->Register({"b", "10.0.0.3", "tap1"}, TrafficDeny()));
  // Leaves the two kinds of unfinished removal behind: a fails at the first write and stays live,
  // b fails in the backend and stays as an orphan. After Close both have to be refused in the same
  // way.
  store->failStore(1);
  EXPECT_EQ(m->Remove("a").Message(), "persist network ACL cleanup intent: injected store");
  store->failStore(0);
  log->failOn("cleanup", errord::Error::New("map busy"));
  EXPECT_EQ(m->Remove("b").Message(), "clean network ACL for b: map busy");
  log->clearFailures();
  log->take();
  ASSERT_FALSE(m->Close());
  EXPECT_EQ(log->take(), Calls{"close entriesLeft=true"});
  const auto before = stored();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_TRUE(before.at("b").Orphaned);

  const std::string closed = "network ACL manager is closed: unavailable";
  struct Case {
    const char* name;
    std::function<errord::Error()> call;
  };
  // Restore is called with no active sandboxes, which on an open manager would clean both entries.
  // Here it must not reach the backend or drop them.
  const Case cases[] = {
      {"Remove of a live entry", [&] { return m->Remove("a"); }},
      {"Remove of an orphaned entry", [&] { return m->Remove("b"); }},
      {"SetPolicy", [&] { return m->SetPolicy("a", Policy{}); }},
      {"Register", [&] { return m->Register({"c", "10.0.0.4", "tap2"}, TrafficDeny()); }},
      {"Restore", [&] { return m->Restore({}); }},
  };
  for (const auto& c : cases) {
    errord::Error err = c.call();
    EXPECT_EQ(err.Message(), closed) << c.name;
    EXPECT_TRUE(errord::Is(err, errord::ErrUnavailable)) << c.name;
  }
  // Nothing to do is still no error, and an unknown sandbox is still not found.
  EXPECT_FALSE(m->Remove("never-registered"));
  EXPECT_TRUE(errord::Is(m->SetPolicy("never-registered", Policy{}), errord::ErrNotFound));
  // There are no grants, so the sweep has nothing to do and needs no backend, which is why it is
  // no error after Close.
  EXPECT_FALSE(m->expireDomainGrants());
  EXPECT_TRUE(log->take().empty());
  // Compares the whole decoded state, marks and generations included, so a refused call that wrote
  // a changed entry would show here.
  EXPECT_EQ(stored(), before);
  EXPECT_FALSE(m->Close()) << "a second Close";
}

// Requests arrive from many tasks; every change holds the manager's lock across the store and the
// backend, so the stored document always matches the entries in the end.
TEST_F(ManagerTest, ConcurrentChangesStayConsistent) {
  {
    std::lock_guard lock(links.mu);
    // Gives the eight tasks indexes 100 to 107 of their own, so that no two registrations conflict
    // and every call is expected to succeed.
    for (int i = 0; i < 8; ++i) links.index[errord::Sprintf("t%d", i)] = 100 + i;
  }
  auto m = make();
  std::vector<std::jthread> workers;
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&, i] {
      const std::string id = errord::Sprintf("s%d", i);
      for (int round = 0; round < 5; ++round) {
        EXPECT_FALSE(m->Register({id, errord::Sprintf("10.0.1.%d", i), errord::Sprintf("t%d", i)},
                                 TrafficDeny()));
        EXPECT_FALSE(m->SetPolicy(id, Policy{}));
        // The fifth round skips the removal, so each task ends with one registered entry: eight in
        // the store and eight addresses in the index.
        if (round < 4) {
          EXPECT_FALSE(m->Remove(id));
        }
      }
    });
  }
  // Destroying the threads joins them, so the checks below see a state that no task is still
  // changing.
  workers.clear();
  EXPECT_EQ(stored(), m->entriesForTest());
  EXPECT_EQ(stored().size(), 8u);
  EXPECT_EQ(m->sourceIndexForTest().size(), 8u);
  EXPECT_FALSE(m->Close());
}

// A deny policy with one rule that allows egress to a domain. The rule has index 0, which is the
// rule index of the grants in the tests that use it.
Policy DomainRule(const std::string& domain) {
  Policy p = TrafficDeny();
  TrafficRule r;
  r.Action = actionAllow;
  r.Directions = {directionEgress};
  r.PeerDomain = domain;
  r.Priority = defaultRulePriority;
  p.Traffic->Rules.push_back(r);
  return p;
}

TEST_F(ManagerTest, GrantUpdatesUndoWhatFailed) {
  auto m = make();
  ASSERT_FALSE(m->Register({"b", "10.0.0.2", "tap0"}, DomainRule("svc.example")));
  const auto query = testsupport::dns::Query(1, {"svc.example. A"});
  const auto answer =
      testsupport::dns::Answer(query, {.answer = {"svc.example. 30 IN A 192.0.2.1"}});
  auto observe = [&] { return m->observeDNS("10.0.0.2", {"svc.example."}, {"svc.example"}, answer); };

  // Not a sandbox, or a name the policy no longer admits.
  EXPECT_EQ(m->observeDNS("10.0.0.9", {"svc.example."}, {"svc.example"}, answer).error().Message(),
            "DNS response source 10.0.0.9 is not an active sandbox");
  EXPECT_TRUE(m->authorizeDNS("10.0.0.2", {"svc.example."}));
  // The source address decides, not the name alone: the same query is admitted from the registered
  // sandbox and refused from an address without one.
  EXPECT_FALSE(m->authorizeDNS("10.0.0.9", {"svc.example."}));

  // The backend refuses: undone, nothing stored.
  log->take();
  // Only the first call fails, so the undo that follows can work. Arming it for good would make
  // the undo fail as well and mix a second error into the message.
  log->failOnceAt("expiries", 1, errord::Error::New("injected grants"));
  auto failed = observe();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "injected grants");
  auto calls = log->take();
  ASSERT_EQ(calls.size(), 2u);
  // The second call is the undo. The end of 0 after the equals sign tells the backend that rule 0
  // has no grant for this address any more, so it is taken out instead of given a time.
  EXPECT_EQ(calls[1], "expiries 10.0.0.2/tap0#10@1 [192.0.2.1/0=0]");
  EXPECT_TRUE(m->entriesForTest().at("b").DomainGrants.empty());

  // The store refuses: the entry is put back and the backend undone.
  log->clearFailures();
  // This manager has no journal, so the commit writes the whole state through the store and meets
  // the armed failure there.
  store->failStore(1);
  auto unpersisted = observe();
  ASSERT_FALSE(unpersisted.has_value());
  EXPECT_EQ(unpersisted.error().Message().rfind("persist DNS grants for b: injected store", 0), 0u);
  // One call for the grant, one for taking it back: the kernel must not go on allowing an address
  // that the store does not know.
  EXPECT_EQ(log->take().size(), 2u);
  EXPECT_TRUE(m->entriesForTest().at("b").DomainGrants.empty());
  store->failStore(0);

  auto ok = observe();
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(stored().at("b").DomainGrants.size(), 1u);

  // A failing expiry keeps the grant stored and is retried.
  log->take();
  // Armed for every call, not once: the background sweep runs on the same clock and could use up a
  // single failure before the call below gets to it.
  log->failOn("grants", errord::Error::New("injected expiry"));
  nowSeconds += 30;  // ExpiresAt == now: expired
  auto expiry = m->expireDomainGrants();
  EXPECT_EQ(expiry.Message().rfind("apply expired grants for b: injected expiry", 0), 0u)
      << expiry.Message();
  EXPECT_EQ(stored().at("b").DomainGrants.size(), 1u);
  EXPECT_EQ(m->entriesForTest().at("b").DomainGrants.size(), 1u);
  log->clearFailures();
  EXPECT_FALSE(m->expireDomainGrants());
  EXPECT_TRUE(stored().at("b").DomainGrants.empty());
  EXPECT_FALSE(m->Close());
}

// Each answer only adds grants or moves them later, each (question, address, rule) with its own
// expiry on a whole second; an answer that changes nothing calls no backend and writes nothing.
TEST_F(ManagerTest, AnswersOnlyAddOrExtendGrants) {
  auto m = make();
  ASSERT_FALSE(m->Register({"b", "10.0.0.2", "tap0"}, DomainRule("svc.example")));
  // Nanoseconds in a second, the unit of the stored expiries; the steps are written in seconds and
  // scaled where they are compared.
  const int64_t s = 1'000'000'000;
  struct Step {
    const char* what;
    int64_t at;              // seconds, the manager's clock
    std::string record;      // the answer's one A record
    bool changes;
    std::vector<std::pair<std::string, int64_t>> grants;  // address -> expiry in seconds
  };
  // The end is the clock plus the TTL. A TTL of 20 at 1010 gives 1030, the end already held, so
  // nothing changes; 5 at 1010 gives 1015, which is earlier and ignored; 60 at 1020 gives 1080,
  // which replaces 1030.
  const Step steps[] = {
      {"first answer", 1000, "svc.example. 30 IN A 192.0.2.1", true, {{"192.0.2.1", 1030}}},
      {"the same again", 1000, "svc.example. 30 IN A 192.0.2.1", false, {{"192.0.2.1", 1030}}},
      {"a cache counting down", 1010, "svc.example. 20 IN A 192.0.2.1", false,
       {{"192.0.2.1", 1030}}},
      {"another address", 1010, "svc.example. 30 IN A 192.0.2.2", true,
       {{"192.0.2.1", 1030}, {"192.0.2.2", 1040}}},
      {"an earlier end", 1010, "svc.example. 5 IN A 192.0.2.1", false,
       {{"192.0.2.1", 1030}, {"192.0.2.2", 1040}}},
      {"a later end", 1020, "svc.example. 60 IN A 192.0.2.1", true,
       {{"192.0.2.1", 1080}, {"192.0.2.2", 1040}}},
  };
  const auto query = testsupport::dns::Query(1, {"svc.example. A"});
  for (const Step& step : steps) {
    nowSeconds = step.at;
    log->take();
    const int writes = store->deferredWrites();
    const auto answer = testsupport::dns::Answer(query, {.answer = {step.record}});
    auto sent = m->observeDNS("10.0.0.2", {"svc.example."}, {"svc.example"}, answer);
    ASSERT_TRUE(sent.has_value()) << step.what << ": " << sent.error().Message();
    std::vector<persistedDomainGrant> want;
    for (const auto& [ip, at] : step.grants) want.push_back({"svc.example", ip, at * s, 0});
    EXPECT_EQ(stored().at("b").DomainGrants, want) << step.what;
    EXPECT_EQ(m->entriesForTest().at("b").DomainGrants, want) << step.what;
    // Exactly one backend call and one store write for an answer that changes a grant, and none of
    // either for one that does not, so repeated answers from a cache cost no commit.
    EXPECT_EQ(log->take().size(), step.changes ? 1u : 0u) << step.what;
    EXPECT_EQ(store->deferredWrites() - writes, step.changes ? 1 : 0) << step.what;
  }
  // The sweep takes what ran out, and only that.
  nowSeconds = 1040;
  // The clock is at 1040, the very end of the second address: an end equal to now counts as
  // expired. The first address runs to 1080 and stays.
  EXPECT_FALSE(m->expireDomainGrants());
  EXPECT_EQ(stored().at("b").DomainGrants,
            (std::vector<persistedDomainGrant>{{"svc.example", "192.0.2.1", 1080 * s, 0}}));
  EXPECT_FALSE(m->Close());
}

// Answers of many tasks at once share the store's commits; every one of them is stored.
TEST_F(ManagerTest, ConcurrentAnswersAreAllStored) {
 for (bool journaled : {false, true}) {
  SCOPED_TRACE(journaled ? "journal" : "whole state");
  auto m = make("", journaled);
  ASSERT_FALSE(m->Register({"b", "10.0.0.2", "tap0"}, DomainRule("svc.example")));
  std::vector<std::jthread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const auto query = testsupport::dns::Query(static_cast<uint16_t>(t * 100 + i), {"svc.example. A"});
        // The task gives the third byte of the address and the round the fourth, so no two answers
        // grant the same one: 8 times 20 makes the 160 grants expected below.
        const auto answer = testsupport::dns::Answer(
            query, {.answer = {errord::Sprintf("svc.example. 300 IN A 192.0.%d.%d", t, i)}});
        auto sent = m->observeDNS("10.0.0.2", {"svc.example."}, {"svc.example"}, answer);
        EXPECT_TRUE(sent.has_value()) << sent.error().Message();
      }
    });
  }
  workers.clear();
  EXPECT_EQ(m->entriesForTest().at("b").DomainGrants.size(), 160u);
  // Without a journal this compares the store alone; with one, the store and the replayed records
  // together. Either way a start at this point would find every grant.
  EXPECT_EQ(reloaded(), m->entriesForTest());
  // Empties the state for the second round, which registers the same sandbox again on the same
  // store.
  ASSERT_FALSE(m->Remove("b"));
  EXPECT_FALSE(m->Close());
 }
}

// A state an earlier daemon stored (expiries to the nanosecond) is read as it is: its grants stay
// until their own end, and a later answer only moves them later.
TEST_F(ManagerTest, StartsOnTheStateOfAnEarlierDaemon) {
 for (bool journaled : {false, true}) {
  SCOPED_TRACE(journaled ? "journal" : "whole state");
  // Written as text, not through encodeState, to stand for a document made elsewhere. The expiry
  // is 1030.5 seconds, which answers on this clock of whole seconds cannot produce.
  ASSERT_FALSE(store->StoreRaw(kStateKey, R"({"entries":{"b":{"ip":"10.0.0.2","host_veth":"tap0",)"
                                          R"("ifindex":10,"generation":4,"policy":)" +
                                              nlohmann::ordered_json(DomainRule("svc.example")).dump() +
                                              R"(,"domain_grants":[{"question":"svc.example",)"
                                              R"("ip":"192.0.2.1","expires_at_unix_nano":1030500000000,)"
                                              R"("rule_index":0}]}}})"));
  nowSeconds = 1000;
  auto m = make("", journaled);
  ASSERT_FALSE(m->Restore({{"b", {"b", "10.0.0.2", "tap0"}}}));
  auto grants = [&] { return m->entriesForTest().at("b").DomainGrants; };
  ASSERT_EQ(grants().size(), 1u);
  // The half second must survive loading and Restore: rounding it down would end the grant early.
  EXPECT_EQ(grants()[0].ExpiresAt, 1'030'500'000'000);
  const auto query = testsupport::dns::Query(1, {"svc.example. A"});
  auto observe = [&](const std::string& record) {
    return m->observeDNS("10.0.0.2", {"svc.example."}, {"svc.example"},
                         testsupport::dns::Answer(query, {.answer = {record}}));
  };
  // 1000 plus 30 gives 1030, half a second before the stored end, so the grant stays as it is. The
  // next answer gives 1031, which is later and replaces it.
  ASSERT_TRUE(observe("svc.example. 30 IN A 192.0.2.1").has_value());
  EXPECT_EQ(grants()[0].ExpiresAt, 1'030'500'000'000);
  ASSERT_TRUE(observe("svc.example. 31 IN A 192.0.2.1").has_value());
  EXPECT_EQ(grants()[0].ExpiresAt, 1'031'000'000'000);
  EXPECT_EQ(reloaded().at("b").DomainGrants, grants());
  EXPECT_FALSE(m->Close());
  // After Close the stored document alone has the grants, also in the round with a journal,
  // because the shutdown writes the whole state.
  EXPECT_EQ(stored().at("b").DomainGrants, grants());
 }
}

// Grant changes go to the journal, not the store; a start on the store and the journal sees them
// all, the sweep's removals included, and ignores a torn tail (a crash in the middle of an
// append), which it cuts off.
TEST_F(ManagerTest, GrantChangesGoToTheJournal) {
  auto m = make("", true);
  ASSERT_FALSE(m->Register({"b", "10.0.0.2", "tap0"}, DomainRule("svc.example")));
  ASSERT_FALSE(m->Register({"c", "10.0.0.3", "tap1"}, DomainRule("other.example")));
  const auto observe = [&](const std::string& source, const std::string& name,
                           const std::string& record) {
    const auto query = testsupport::dns::Query(1, {name + ". A"});
    auto sent = m->observeDNS(source, {name + "."}, {name},
                              testsupport::dns::Answer(query, {.answer = {record}}));
    EXPECT_TRUE(sent.has_value()) << sent.error().Message();
  };
  const int writes = store->deferredWrites();
  observe("10.0.0.2", "svc.example", "svc.example. 60 IN A 192.0.2.1");
  observe("10.0.0.3", "other.example", "other.example. 30 IN A 192.0.2.7");
  observe("10.0.0.2", "svc.example", "svc.example. 30 IN A 192.0.2.2");
  // Three grant changes and no store write: they are all in the journal, which is why the stored
  // entry still has no grants while memory has two.
  EXPECT_EQ(store->deferredWrites(), writes);
  EXPECT_TRUE(stored().at("b").DomainGrants.empty());
  EXPECT_EQ(m->entriesForTest().at("b").DomainGrants.size(), 2u);
  EXPECT_EQ(reloaded(), m->entriesForTest());

  // Past the two grants of 30 seconds and short of the one of 60, so b keeps one address and c
  // none. The removals must reach the journal too, or a replay would bring the grants back.
  nowSeconds += 31;
  ASSERT_FALSE(m->expireDomainGrants());
  EXPECT_EQ(m->entriesForTest().at("b").DomainGrants.size(), 1u);
  EXPECT_TRUE(m->entriesForTest().at("c").DomainGrants.empty());
  EXPECT_EQ(reloaded(), m->entriesForTest());

  // A crash in the middle of an append: half a record at the end.
  const auto before = m->entriesForTest();
  m.reset();
  {
    // A well-formed record, so that only the cut makes it invalid: replayed in full it would aim
    // at b's entry with its current generation.
    auto frame = encodeJournalRecord({"b", 1, {{"svc.example", "192.0.2.9", 1, 0}}});
    ASSERT_TRUE(frame.has_value());
    std::ofstream(journalPath(), std::ios::app) << frame->substr(0, frame->size() / 2);
  }
  const size_t torn = journalSize();
  m = make("", true);
  EXPECT_EQ(m->entriesForTest(), before);
  // The torn bytes are really cut off, not just skipped. Records appended behind them would not be
  // reached on the next start, because reading stops at the first record that does not check.
  EXPECT_LT(journalSize(), torn);
  ASSERT_FALSE(m->Restore({{"b", {"b", "10.0.0.2", "tap0"}}, {"c", {"c", "10.0.0.3", "tap1"}}}));
  observe("10.0.0.2", "svc.example", "svc.example. 90 IN A 192.0.2.3");
  EXPECT_EQ(reloaded(), m->entriesForTest());
  // The address that survived the sweep and the one just answered. The new record was written
  // after Restore had raised the generation, and it still replays over the stored entry.
  EXPECT_EQ(reloaded().at("b").DomainGrants.size(), 2u);
  EXPECT_FALSE(m->Close());
}

// Every write of the whole state empties the journal: a policy change, a journal past its bound
// (the commit writes the whole state instead of appending), and the shutdown.
TEST_F(ManagerTest, TheJournalIsFoldedIntoTheStore) {
  // Small enough to be passed after a few records, and set before make, which copies it into the
  // options.
  journalBound = 200;
  auto m = make("", true);
  ASSERT_FALSE(m->Register({"b", "10.0.0.2", "tap0"}, DomainRule("svc.example")));
  int address = 0;
  const auto answer = [&] {
    const auto query = testsupport::dns::Query(1, {"svc.example. A"});
    // A new address each time, so that every answer changes the grants and needs a commit; a
    // repeated one would leave the journal as it is.
    const auto a = testsupport::dns::Answer(
        query, {.answer = {errord::Sprintf("svc.example. 60 IN A 192.0.2.%d", ++address)}});
    auto sent = m->observeDNS("10.0.0.2", {"svc.example."}, {"svc.example"}, a);
    EXPECT_TRUE(sent.has_value()) << sent.error().Message();
  };
  const size_t empty = grantJournal::kHeaderSize;
  EXPECT_EQ(journalSize(), empty);
  int writes = store->deferredWrites();
  while (journalSize() < empty + journalBound) answer();
  // Filling the journal up to its bound took appends only.
  EXPECT_EQ(store->deferredWrites(), writes);
  answer();  // past the bound
  // The commit that finds the journal past its bound writes the whole state instead, its own
  // change included, and the journal is back to its header.
  EXPECT_EQ(store->deferredWrites(), writes + 1);
  EXPECT_EQ(journalSize(), empty);
  EXPECT_EQ(stored(), m->entriesForTest());

  answer();
  EXPECT_GT(journalSize(), empty);
  // Even the same policy again writes the whole state, so the journal is emptied. Its old records
  // would no longer apply anyway, since the entry has a new generation and no grants.
  ASSERT_FALSE(m->SetPolicy("b", DomainRule("svc.example")));
  EXPECT_EQ(journalSize(), empty);
  EXPECT_EQ(stored(), m->entriesForTest());

  answer();
  EXPECT_GT(journalSize(), empty);
  const auto last = m->entriesForTest();
  EXPECT_FALSE(m->Close());
  EXPECT_EQ(journalSize(), empty);
  // Compared with the entries from before Close: the grant that had been in the journal alone is
  // now in the stored document.
  EXPECT_EQ(stored(), last);
}

// An answer that changes nothing waits only for the commit of its own sandbox's last change: not
// for another sandbox's, nor does it fail with it.
TEST_F(ManagerTest, AnAnswerThatChangesNothingWaitsForItsOwnSandboxOnly) {
  auto m = make();
  ASSERT_FALSE(m->Register({"b", "10.0.0.2", "tap0"}, DomainRule("svc.example")));
  ASSERT_FALSE(m->Register({"c", "10.0.0.3", "tap1"}, DomainRule("other.example")));
  const auto observe = [&](const std::string& source, const std::string& name,
                           const std::string& record) {
    // Uses the deferred form, which returns once the grants are in the kernel. The commit is only
    // made when durable is called, so the test decides in which order the commits happen.
    const auto query = testsupport::dns::Query(1, {name + ". A"});
    return m->observeDNSDeferred(source, {name + "."}, {name},
                                 testsupport::dns::Answer(query, {.answer = {record}}));
  };
  auto first = observe("10.0.0.2", "svc.example", "svc.example. 60 IN A 192.0.2.1");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->durable);
  // Calling it makes the commit and waits for it; no error means that b's grant is on disk from
  // here on.
  ASSERT_FALSE(first->durable());
  // c's change is not committed yet, and its commit fails.
  auto other = observe("10.0.0.3", "other.example", "other.example. 60 IN A 192.0.2.7");
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->durable);
  auto again = observe("10.0.0.2", "svc.example", "svc.example. 60 IN A 192.0.2.1");
  ASSERT_TRUE(again.has_value());
  // An answer without a wait can be sent at once. Waiting for the newest change of the whole state
  // instead would tie it to c's commit, which is still open and about to fail.
  EXPECT_FALSE(again->durable) << "b's grant is on disk already";
  // The same for c waits for c's commit and shares its failure.
  auto otherAgain = observe("10.0.0.3", "other.example", "other.example. 60 IN A 192.0.2.7");
  ASSERT_TRUE(otherAgain.has_value());
  ASSERT_TRUE(otherAgain->durable);
  // Only the first write from here fails. The second wait below must therefore get its error from
  // the shared commit: a write of its own would have gone through.
  store->failStore(1);
  EXPECT_TRUE(other->durable());
  EXPECT_TRUE(otherAgain->durable());
  store->failStore(0);
  // The failed commit takes the grant out of memory again, so the entry agrees with the store,
  // where it never arrived.
  EXPECT_TRUE(m->entriesForTest().at("c").DomainGrants.empty());
  EXPECT_FALSE(m->Close());
}

// The answers queued while a pass runs go into the next pass together: one backend call for each
// sandbox's answers. An answer whose sandbox's policy changed since it was queued fails alone, and
// a sandbox whose backend call fails fails its own answers only.
TEST_F(ManagerTest, AnswersQueuedDuringAPassShareTheNext) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  auto o = options();
  // Stops the first pass before it has the manager's lock, so that further answers can queue and
  // SetPolicy can still run. Later passes find entered set and go straight through.
  o.beforeAnswerPassForTest = [&] {
    std::unique_lock lock(mu);
    if (entered) return;  // the first pass only
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  };
  Config c;
  c.BridgeIP = "10.0.0.1";
  c.Store = store;
  c.DisableProxy = true;
  auto made = New(c, std::move(o));
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  auto m = *made;
  ASSERT_FALSE(m->Register({"b", "10.0.0.2", "tap0"}, DomainRule("svc.example")));
  ASSERT_FALSE(m->Register({"c", "10.0.0.3", "tap1"}, DomainRule("svc.example")));
  ASSERT_FALSE(m->Register({"d", "10.0.0.4", "tap2"}, DomainRule("svc.example")));
  const auto observe = [&](const std::string& source, const std::string& address) {
    const auto query = testsupport::dns::Query(1, {"svc.example. A"});
    auto a = testsupport::dns::Answer(query, {.answer = {"svc.example. 60 IN A " + address}});
    return m->observeDNSDeferred(source, {"svc.example."}, {"svc.example"}, a);
  };
  log->take();

  // The first answer's pass is held before it takes the lock.
  std::jthread first([&] {
    auto one = observe("10.0.0.2", "192.0.2.1");
    ASSERT_TRUE(one.has_value()) << one.error().Message();
    ASSERT_TRUE(one->durable);
    EXPECT_FALSE(one->durable());
  });
  {
    std::unique_lock lock(mu);
    // Waits until the first pass is really held; answers sent earlier could start a pass of their
    // own or be taken into the first one.
    cv.wait(lock, [&] { return entered; });
  }
  std::vector<observedDNSAnswer> queued;
  for (const auto& [source, address] : std::vector<std::pair<std::string, std::string>>{
           {"10.0.0.2", "192.0.2.2"}, {"10.0.0.3", "192.0.2.7"}, {"10.0.0.2", "192.0.2.3"},
           {"10.0.0.4", "192.0.2.9"}}) {
    auto a = observe(source, address);
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    // With a pass under way the call returns before its grants are applied, and the wait covers
    // the pass as well as the commit.
    ASSERT_TRUE(a->durable) << "waits for the next pass";
    queued.push_back(std::move(*a));
  }
  // Gives d a new generation after its answer was queued. The pass finds that it differs from the
  // one noted in the answer and must not add a grant worked out under the old policy.
  ASSERT_FALSE(m->SetPolicy("d", DomainRule("svc.example")));
  // Calls: the first pass's for b, then b's, c's (which fails) and c's undo in the next.
  log->failOnceAt("expiries", 3, errord::Error::New("injected c"));
  {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  first.join();
  EXPECT_FALSE(queued[0].durable());
  // The backend error of c reaches c's answer alone; b's two answers were taken in the same pass
  // and succeed.
  EXPECT_EQ(queued[1].durable().Message(), "injected c");
  EXPECT_FALSE(queued[2].durable());
  EXPECT_EQ(queued[3].durable().Message(), "network policy changed while resolving DNS for 10.0.0.4");
  const std::string end = std::to_string(nowSeconds.load() + 60);
  auto calls = log->take();
  // SetPolicy on d has logged its own apply among these calls; only the grant updates are of
  // interest here.
  std::erase_if(calls, [](const std::string& line) { return line.rfind("expiries", 0) != 0; });
  // Four answers in the second pass make two forward calls: b's two addresses in one, c's in
  // another, and none for d. The last line is c's undo, with the end 0.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "expiries 10.0.0.2/tap0#10@1 [192.0.2.1/0=" + end + "]",
                       "expiries 10.0.0.2/tap0#10@1 [192.0.2.2/0=" + end + ",192.0.2.3/0=" + end + "]",
                       "expiries 10.0.0.3/tap1#11@1 [192.0.2.7/0=" + end + "]",
                       "expiries 10.0.0.3/tap1#11@1 [192.0.2.7/0=0]"}));
  EXPECT_EQ(stored().at("b").DomainGrants.size(), 3u);
  EXPECT_TRUE(stored().at("c").DomainGrants.empty());
  EXPECT_TRUE(stored().at("d").DomainGrants.empty());
  EXPECT_EQ(stored(), m->entriesForTest());
  EXPECT_FALSE(m->Close());
}

// The journal's records, read back up to the first that does not check; each replayed over its
// own sandbox's entry only, while it has the record's generation and as far as its rules admit.
TEST(GrantJournalTest, RecordsCheckAndReplayOnlyOverTheirOwnEntry) {
  // Both records belong to the same entry and differ in the address and its end, so it can be told
  // which of the two was read.
  const grantJournalRecord one{"a", 2, {{"svc.example", "192.0.2.1", 100, 0}}};
  const grantJournalRecord two{"a", 2, {{"svc.example", "192.0.2.2", 200, 0}}};
  const std::string header = "CVGJ0001";
  const std::string f1 = *encodeJournalRecord(one), f2 = *encodeJournalRecord(two);
  struct Decode {
    const char* what;
    std::string data;
    size_t records;
    size_t valid;  // the length that checks
  };
  std::string flipped = header + f1 + f2;
  // Changes the last byte of the second record while its length stays right, so only the checksum
  // can tell.
  flipped.back() ^= 1;
  const size_t h = header.size();
  // Each case with something wrong in the second record keeps the first one and gives the header
  // plus that record as the valid length, the point at which a start cuts the file. Without the
  // header nothing counts, not even whole records.
  for (const Decode& d : {Decode{"whole", header + f1 + f2, 2, h + f1.size() + f2.size()},
                          Decode{"torn length", header + f1 + f2.substr(0, 3), 1, h + f1.size()},
                          Decode{"torn payload", header + f1 + f2.substr(0, f2.size() - 1), 1,
                                 h + f1.size()},
                          Decode{"bad checksum", flipped, 1, h + f1.size()},
                          Decode{"header alone", header, 0, h},
                          Decode{"no header", f1 + f2, 0, 0},
                          Decode{"empty", "", 0, 0}}) {
    const auto decoded = decodeJournal(d.data);
    EXPECT_EQ(decoded.records.size(), d.records) << d.what;
    EXPECT_EQ(decoded.validLength, d.valid) << d.what;
    if (d.records > 0) {
      EXPECT_EQ(decoded.records[0], one) << d.what;
    }
  }

  std::map<std::string, persistedEntry> start;
  // The generation that most of the records below name; the record with generation 1 stands for
  // one written before a policy change and must be passed over.
  start["a"].Generation = 2;
  start["a"].Policy = DomainRule("svc.example");
  start["a"].DomainGrants = {{"svc.example", "192.0.2.5", 50, 0}};
  start["b"].Generation = 2;
  start["b"].Policy = DomainRule("other.example");
  struct Replay {
    const char* what;
    grantJournalRecord record;
    std::vector<persistedDomainGrant> a;  // a's grants after it
  };
  const std::vector<persistedDomainGrant> unchanged = start["a"].DomainGrants;
  // The first three cases are the changes a record can carry: an address added, an end moved, and
  // an end of 0 that removes the grant. Each of the rest has one thing that does not fit a's entry
  // and leaves its grants alone.
  for (const Replay& r : std::initializer_list<Replay>{
           {"added", one, {{"svc.example", "192.0.2.1", 100, 0}, {"svc.example", "192.0.2.5", 50, 0}}},
           {"moved", {"a", 2, {{"svc.example", "192.0.2.5", 70, 0}}}, {{"svc.example", "192.0.2.5", 70, 0}}},
           {"removed", {"a", 2, {{"svc.example", "192.0.2.5", 0, 0}}}, {}},
           {"another generation", {"a", 1, {{"svc.example", "192.0.2.1", 100, 0}}}, unchanged},
           {"a name a's rules do not admit", {"a", 2, {{"other.example", "192.0.2.1", 100, 0}}}, unchanged},
           {"a rule a does not have", {"a", 2, {{"svc.example", "192.0.2.1", 100, 3}}}, unchanged},
           {"an address not in its own form", {"a", 2, {{"svc.example", "192.0.2.01", 100, 0}}}, unchanged},
           {"another sandbox's", {"b", 2, {{"svc.example", "192.0.2.1", 100, 0}}}, unchanged},
           {"no such sandbox", {"z", 2, {{"svc.example", "192.0.2.1", 100, 0}}}, unchanged}}) {
    // A fresh copy for each record, so that the outcome of one case does not carry over into the
    // next.
    auto entries = start;
    replayJournal(entries, {r.record});
    EXPECT_EQ(entries["a"].DomainGrants, r.a) << r.what;
    // b has the right generation in the record meant for it, but its rule admits another name, so
    // it must come out empty in every case.
    EXPECT_TRUE(entries["b"].DomainGrants.empty()) << r.what;
  }
}

// An answer's grants put in place in a list this daemon keeps (sorted, one per key), and in one in
// another order or with a key twice (not one it wrote) once put in order: the same grants either
// way, and taken back to the list as it was.
TEST(MergeDomainGrantsTest, InPlaceInOrderOrNot) {
  const persistedDomainGrant a{"svc.example", "192.0.2.1", 100, 0}, b{"svc.example", "192.0.2.5", 50, 0},
      c{"svc.example", "192.0.2.9", 70, 0};
  const std::vector<persistedDomainGrant> answered{
      {"svc.example", "192.0.2.3", 80, 0},   // new, between a and b
      {"svc.example", "192.0.2.5", 90, 0},   // b later
      {"svc.example", "192.0.2.9", 60, 0},   // c earlier: unchanged
      {"svc.example", "192.0.2.3", 85, 0}};  // the new one twice, later the second time
  const std::vector<persistedDomainGrant> want{
      a, {"svc.example", "192.0.2.3", 85, 0}, {"svc.example", "192.0.2.5", 90, 0}, c};
  struct Case {
    const char* what;
    std::vector<persistedDomainGrant> current;
    bool inOrder;
  };
  for (const Case& k : {Case{"in order", {a, b, c}, true}, Case{"reversed", {c, b, a}, false},
                        Case{"a key twice", {a, b, {"svc.example", "192.0.2.5", 40, 0}, c}, false}}) {
    EXPECT_EQ(domainGrantsInOrder(k.current), k.inOrder) << k.what;
    // Merging needs the list in the manager's order, so the other lists are put in order first. Of
    // the key held twice, the grant ending at 50 is kept over the one at 40, which gives the same
    // three grants as the first case.
    auto grants = k.inOrder ? k.current : deduplicateDomainGrants(k.current);
    const auto start = grants;
    EXPECT_TRUE(answerChangesGrants(grants, answered)) << k.what;
    std::vector<domainGrantChange> changes;
    // A limit equal to the result is still allowed: three grants and one new address make 4.
    EXPECT_EQ(mergeDomainGrantsInPlace(grants, answered, 4, changes), 4u) << k.what;
    EXPECT_EQ(grants, want) << k.what;
    ASSERT_EQ(changes.size(), 3u) << k.what;
    EXPECT_EQ(changes[0].previousExpiresAt, 0) << k.what;
    EXPECT_EQ(changes[1].previousExpiresAt, 50) << k.what;
    EXPECT_EQ(changes[2].previousExpiresAt, 80) << k.what;
    EXPECT_FALSE(answerChangesGrants(grants, answered)) << k.what;
    // Works from the last change back: 85 returns to 80, 90 to 50, and then the added grant is
    // taken out. In the other direction the grant would not stand at 80 when its addition is
    // undone, and would be left in the list.
    revertDomainGrantsInPlace(grants, changes);
    EXPECT_EQ(grants, start) << k.what;
    // One grant too many: nothing changes.
    changes.clear();
    // The answer is the size the list would have had, 4, so the caller can see that it is over the
    // limit of 3. The list and the changes stay untouched instead of being half merged.
    EXPECT_EQ(mergeDomainGrantsInPlace(grants, answered, 3, changes), 4u) << k.what;
    EXPECT_EQ(grants, start) << k.what;
    EXPECT_TRUE(changes.empty()) << k.what;
  }
}

// What the backend is given for the addresses a pass changed: each of them under every domain
// rule it has a grant under, with the latest end of its grants over every question.
TEST(MergeDomainGrantsTest, TheChangedAddressesAndTheirLatestEnds) {
  persistedEntry e;
  e.Generation = 1;
  e.Policy = DomainRule("a.example");
  TrafficRule plain;
  plain.Action = actionAllow;
  plain.Directions = {directionEgress};
  e.Policy.Traffic->Rules.push_back(plain);  // rule 1: no domain
  e.Policy.Traffic->Rules.push_back(e.Policy.Traffic->Rules[0]);
  e.Policy.Traffic->Rules[2].PeerDomain = "b.example";  // rule 2
  e.DomainGrants = deduplicateDomainGrants({{"a.example", "192.0.2.1", 100, 0},
                                            {"b.example", "192.0.2.1", 300, 0},
                                            {"b.example", "192.0.2.1", 200, 2},
                                            {"a.example", "192.0.2.7", 50, 0},
                                            {"b.example", "192.0.2.10", 90, 2}});
  EXPECT_EQ(latestGrantExpiry(e.DomainGrants, "192.0.2.1", 0), 300);
  EXPECT_EQ(latestGrantExpiry(e.DomainGrants, "192.0.2.1", 2), 200);
  // The address has grants under the rules on both sides of rule 1 but none under rule 1 itself:
  // the lookup must answer 0 and not a neighbour's end.
  EXPECT_EQ(latestGrantExpiry(e.DomainGrants, "192.0.2.1", 1), 0);
  EXPECT_EQ(latestGrantExpiry(e.DomainGrants, "192.0.2.10", 2), 90);
  EXPECT_EQ(latestGrantExpiry(e.DomainGrants, "192.0.2.9", 0), 0);
  const std::vector<domainGrantChange> changes{{{"b.example", "192.0.2.10", 90, 2}, 0},
                                               {{"a.example", "192.0.2.1", 100, 0}, 40},
                                               {{"b.example", "192.0.2.1", 300, 0}, 0}};
  EXPECT_EQ(domainGrantExpiries(e, changes),
            (std::vector<domainGrantExpiry>{{{192, 0, 2, 1}, 0, 300},
                                            {{192, 0, 2, 1}, 2, 200},
                                            {{192, 0, 2, 10}, 2, 90}}));
}

// Both backends give the changed addresses what a compile of the whole entry gives them: the eBPF
// records (a peer whose grants all ran out loses its record) and the ipset elements.
TEST(MergeDomainGrantsTest, TheChangedAddressesCompileAsTheWholeEntry) {
  const int64_t s = 1'000'000'000, now = 1'700'000'000 * s;
  persistedEntry e;
  e.IP = "10.0.0.2";
  e.IfIndex = 7;
  e.Generation = 3;
  e.Policy = DomainRule("a.example");
  e.Policy.Traffic->Rules.push_back(e.Policy.Traffic->Rules[0]);
  e.Policy.Traffic->Rules[1].PeerDomain = "b.example";
  e.Policy.Traffic->Rules[1].Priority = 7;
  e.DomainGrants = deduplicateDomainGrants({{"a.example", "192.0.2.1", now + 30 * s, 0},
                                            {"b.example", "192.0.2.1", now + 90 * s, 0},
                                            {"b.example", "192.0.2.1", now + 20 * s, 1},
                                            {"a.example", "192.0.2.7", now + 5 * s, 0},
                                            {"b.example", "192.0.2.9", now - s, 1}});
  std::vector<domainGrantChange> every;
  // Listing every grant as changed makes the partial compile cover the whole entry, which is what
  // allows the comparison with the full one.
  for (const auto& g : e.DomainGrants) every.push_back({g, 0});
  const auto expiries = domainGrantExpiries(e, every);

  // Both compiles get the same two clock values; otherwise their records could not be equal byte
  // for byte.
  const uint64_t mono = 5'000 * static_cast<uint64_t>(s);
  std::vector<domainPolicyKey> gone;
  auto records = compileDomainRecordsOf(now, mono, e, expiries, &gone);
  auto whole = compileDomainPoliciesAt(now, mono, false, e);
  ASSERT_TRUE(records.has_value() && whole.has_value());
  ASSERT_EQ(records->size(), whole->size());
  ASSERT_EQ(records->size(), 2u);
  for (const auto& [k, v] : *whole) {
    auto it = records->find(k);
    ASSERT_NE(it, records->end()) << k.peer_ip;
    EXPECT_EQ(std::memcmp(&it->second, &v, sizeof(v)), 0) << k.peer_ip;
  }
  // The expired address is reported as a key to delete. An update that only writes records would
  // leave the old one of this peer in the map.
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].generation, 3u);
  EXPECT_EQ(gone[0].ifindex, 7u);

  persistedEntry bare = e;
  // The same entry without grants as the state before, so that domainSetChanges yields every
  // element the entry needs.
  bare.DomainGrants.clear();
  auto elements = domainSetElements(e, expiries, now);
  auto changes = domainSetChanges(bare, e, now);
  ASSERT_TRUE(elements.has_value() && changes.has_value());
  const auto key = [](const ipsetElement& x) { return std::tie(x.set, x.ip, x.timeoutSeconds, x.remove); };
  // The two lists may come in different orders, so both are sorted by all their fields before they
  // are compared.
  const auto order = [&](std::vector<ipsetElement> v) {
    std::sort(v.begin(), v.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
    return v;
  };
  // The expired grant's element is deleted, which a compile from nothing leaves out.
  std::vector<ipsetElement> live;
  for (const auto& x : *elements) {
    if (!x.remove) live.push_back(x);
  }
  EXPECT_EQ(order(live), order(*changes));
  EXPECT_EQ(elements->size(), changes->size() + 1);
}

}  // namespace
}  // namespace corvalod::networkacl
