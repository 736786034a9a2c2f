// The pool's bookkeeping on in-memory cgroup operations and an in-memory store.

#include "pkg/cgroupmanager/cgroup_pool.h"
#include "pkg/errord/grpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/metrics/metrics.h"

namespace corvalod::cgroupmanager {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Runs the cgroup pool against in-memory fakes and checks who holds each name, what the lease
// record says and what outlives a restart. Make gives the pool a FakeOps over the fixture's
// FakeState, so a test plants failures, figures and hooks there and reads back which calls
// arrived. Store and state belong to the fixture, not to the manager, so a test can shut one pool
// down and start the next on the same cgroups and record. The pool's tasks run on their own
// threads: WaitIdle waits out the start-up fill and WaitGone a deletion, and shared fields have a
// mutex.
class FakeStore : public store::DbStore {
 public:
  // This and Store, the protobuf pair, answer with an error: the tests' records are raw JSON, and
  // a call that strayed here then shows up as a failure instead of an empty result.
  errord::Result<google::protobuf::Any> Load(const std::string&) override {
    return errord::Unexpected(errord::Error::New("unused"));
  }
  errord::Result<std::string> LoadRaw(const std::string& key) override {
    std::lock_guard lock(mu);
    auto it = data.find(key);
    // The sentinel is wrapped with %w so that a caller can still recognise it. Many tests start on
    // an empty store and expect start-up to succeed, so "no record yet" must be distinguishable
    // from a failed read.
    if (it == data.end()) return errord::Unexpected(errord::Errorf("load %s: %w", key, errord::ErrNotFound));
    return it->second;
  }
  errord::Error Store(const std::string&, const google::protobuf::Message&) override {
    return errord::Error::New("unused");
  }
  errord::Error StoreRaw(const std::string& key, std::string_view value) override {
    std::lock_guard lock(mu);
    ++writes;
    // Returns before data is touched, so a refused write leaves the previous record readable. The
    // flag stays up until the test clears it, and writes fail for that whole time.
    if (failWrites) return errord::Error::New("disk full");
    data[key] = std::string(value);
    return {};
  }
  std::string Get(const std::string& key) {
    std::lock_guard lock(mu);
    // The key is looked up first because operator[] alone would insert it, and a later LoadRaw
    // would then find an empty record instead of answering ErrNotFound.
    return data.contains(key) ? data[key] : "";
  }
  // Seeds a record as an earlier daemon would have left it. It passes by failWrites and the write
  // count, which belong to StoreRaw.
  void Put(const std::string& key, const std::string& value) {
    std::lock_guard lock(mu);
    data[key] = value;
  }

  std::mutex mu;
  std::map<std::string, std::string> data;
  bool failWrites = false;
  int writes = 0;
};

// Counts every call that reaches it once it is closed: the real watchers have then closed their
// descriptors, which such a call would use.
class FakeOOM : public oomWatcher {
 public:
  errord::Error Add(const std::string& name) override {
    std::lock_guard lock(mu);
    // A late call is counted and still carried out, so the test learns of it from usedAfterClose
    // and not from a changed answer.
    if (closes > 0) ++usedAfterClose;
    watched.insert(name);
    return {};
  }
  errord::Error Close() override {
    {
      std::lock_guard lock(mu);
      ++closes;
    }
    // Notified after the inner scope has released mu, so a woken AwaitClose can take it at once.
    // The count was raised under the lock, so a waiter cannot miss it between its check and its
    // sleep.
    closed.notify_all();
    return {};
  }
  errord::Result<bool> OOMKilled(const std::string& name) override {
    std::lock_guard lock(mu);
    if (closes > 0) ++usedAfterClose;
    // An unwatched name is an error and not "false": a cgroup that was not registered, or was
    // removed already, must not read as one without OOM kills.
    if (!watched.contains(name)) return errord::Unexpected(errord::Error::New("not registered"));
    return killed.contains(name);
  }
  void Remove(const std::string& name) override {
    std::lock_guard lock(mu);
    if (closes > 0) ++usedAfterClose;
    watched.erase(name);
  }
  errord::Error Reset(const std::string& name) override {
    std::lock_guard lock(mu);
    if (closes > 0) ++usedAfterClose;
    // Clears the flag but leaves counted alone, so a number a test has put there is still what
    // Kills answers after a Reset. The restart test depends on its 2 surviving the recycle.
    killed.erase(name);
    return {};
  }
  errord::Result<uint64_t> Kills(const std::string& name) override {
    std::lock_guard lock(mu);
    if (closes > 0) ++usedAfterClose;
    // A name without an entry is inserted with zero kills, so tests that do not care about the
    // count need no set-up.
    return counted[name];
  }
  errord::Error Rebase(const std::string& name, uint64_t kills) override {
    std::lock_guard lock(mu);
    if (closes > 0) ++usedAfterClose;
    // Kept apart from counted, so a test can tell which base was handed over, and an empty map
    // shows that no Rebase took place.
    rebased[name] = kills;
    return {};
  }
  // Waits until Close was called, `limit` at most.
  void AwaitClose(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    // With the predicate, a Close that came first ends the wait at once and a spurious wake-up
    // does not end it. A timeout is not reported; the caller has to look at closes or
    // usedAfterClose.
    closed.wait_for(lock, limit, [this] { return closes > 0; });
  }

  std::mutex mu;
  std::condition_variable closed;
  std::set<std::string> watched;
  std::set<std::string> killed;
  std::map<std::string, uint64_t> counted;  // what Kills answers
  std::map<std::string, uint64_t> rebased;  // what Rebase was given
  int closes = 0;
  int usedAfterClose = 0;
};

// Cgroups as a set of names; the knobs make single operations fail.
struct FakeState {
  std::mutex mu;
  std::set<std::string> existing;
  std::map<std::string, CgroupResources> updates;
  // The last limit given per name, by create or by setPidsLimit. Zero is stored like any other
  // value.
  std::map<std::string, int64_t> pids;
  int creates = 0;
  // A countdown: with 4, the next four remove calls fail and the fifth succeeds, whichever cgroups
  // they name.
  int removeFailuresLeft = 0;
  // Unlike the countdowns, a name in here makes kill fail each time it is called for that name.
  std::set<std::string> killFails;
  std::vector<std::chrono::steady_clock::time_point> removeCalls;
  int kills = 0;
  // killAll: the names it was called with, and what its next calls answer.
  std::vector<std::string> killAlls;
  int killAllBusyLeft = 0;  // that many answer "still holds tasks"
  bool killAllGone = false; // the cgroup's directory is gone
  // Called by kill, outside the lock, before it answers.
  std::function<void(const std::string&)> onKill;
  // Called by create, outside the lock, before it makes the cgroup.
  std::function<void(const std::string&)> onCreate;
  // What stat reads of a cgroup (a figure-less cgroup reads as a limit of 7), and what
  // zeroCounters cannot set back of it: a kernel that refuses every reset keeps them all.
  std::map<std::string, Stats> figures;
  std::map<std::string, CounterBaseline> unresettable;
  // Borrowed: the pool owns the watcher. It is null until a pool has asked for one, and points to
  // the new watcher once a second pool is built on the same state.
  FakeOOM* oom = nullptr;
};

// Holds nothing but the shared state. The pool takes ownership of the FakeOps, so whatever a test
// wants to set or read later has to live in FakeState.
class FakeOps : public cgroupOps {
 public:
  explicit FakeOps(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}
  errord::Error create(const std::string& name, const CgroupResources& r) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(s_->mu);
      hook = s_->onCreate;
    }
    // The hook was copied under the lock and runs without it. It may block for long, and with mu
    // held that would stall the other operations and the test's own reads; the name is not in
    // existing until it returns.
    if (hook) hook(name);
    std::lock_guard lock(s_->mu);
    ++s_->creates;
    s_->existing.insert(name);
    // Without a limit in the resources no entry is made; a limit of zero is recorded as 0.
    if (r.pidsLimit) s_->pids[name] = *r.pidsLimit;
    return {};
  }
  errord::Error remove(const std::string& name) override {
    std::lock_guard lock(s_->mu);
    // Failed attempts are timed too, so a test can measure the pause between one try and the next.
    s_->removeCalls.push_back(std::chrono::steady_clock::now());
    if (s_->removeFailuresLeft > 0) {
      --s_->removeFailuresLeft;
      return errord::Error::New("device or resource busy");
    }
    s_->existing.erase(name);
    return {};
  }
  errord::Error kill(const std::string& name) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(s_->mu);
      ++s_->kills;
      hook = s_->onKill;
    }
    if (hook) hook(name);
    std::lock_guard lock(s_->mu);
    // Read after the hook, under a fresh lock, so the answer reflects what the state holds once
    // the hook has finished.
    if (s_->killFails.contains(name)) return errord::Error::New("timed out");
    return {};
  }
  errord::Error killAll(const util::Context&, const std::string& name) override {
    std::lock_guard lock(s_->mu);
    s_->killAlls.push_back(name);
    // Looked at before the busy countdown, so a cgroup that is gone uses up none of it. The errno
    // is wrapped, which leaves the caller able to tell a missing directory from another failure.
    if (s_->killAllGone) {
      return errord::Errorf("list processes of cgroup %s: %w", name,
                            errord::Error::FromErrno(ENOENT));
    }
    if (s_->killAllBusyLeft > 0) {
      --s_->killAllBusyLeft;
      // The sentinel travels as the cause behind a readable message, so errord::Is finds
      // ErrCgroupNotEmpty without comparing text.
      return errord::Error::Wrap("timed out waiting for 1 processes to leave cgroup " + name,
                                 {errord::Error(ErrCgroupNotEmpty)});
    }
    return {};
  }
  errord::Result<std::vector<std::string>> list(const std::string& root) override {
    std::lock_guard lock(s_->mu);
    std::vector<std::string> out;
    for (const std::string& n : s_->existing) {
      // The slash belongs to the prefix: for root "/sandbox", "/sandbox/x" matches at position 0,
      // while "/sandboxes/x" and "/other/x" do not.
      if (n.rfind(root + "/", 0) == 0) out.push_back(n);
    }
    return out;
  }
  CgroupMode mode() const override { return Hybrid; }
  errord::Result<std::unique_ptr<oomWatcher>> newOOMWatcher() override {
    auto w = std::make_unique<FakeOOM>();
    // Taken before the move below, which leaves w empty.
    s_->oom = w.get();
    return std::unique_ptr<oomWatcher>(std::move(w));
  }
  errord::Error prepareRoot(const std::string&, int64_t) override { return {}; }
  errord::Error reset(const std::string&) override { return {}; }
  errord::Result<CounterBaseline> zeroCounters(const std::string& name) override {
    std::lock_guard lock(s_->mu);
    // A cgroup without an entry answers an all-zero baseline, meaning that its counters could all
    // be set back.
    return s_->unresettable[name];
  }
  errord::Error setPidsLimit(const std::string& name, int64_t limit) override {
    std::lock_guard lock(s_->mu);
    s_->pids[name] = limit;
    return {};
  }
  errord::Result<Stats> stat(const std::string& name) override {
    std::lock_guard lock(s_->mu);
    auto it = s_->figures.find(name);
    return it == s_->figures.end() ? Stats{.MemoryLimitBytes = 7} : it->second;
  }
  errord::Error update(const std::string& name, const CgroupResources& r) override {
    std::lock_guard lock(s_->mu);
    s_->updates[name] = r;
    return {};
  }

 private:
  std::shared_ptr<FakeState> s_;
};

class PoolTest : public ::testing::Test {
 protected:
  // Builds a pool of at most max cgroups with cache idle ones on the fixture's store and state.
  // The root name is left at its default, under which the tests expect names below /sandbox.
  errord::Result<std::shared_ptr<CgroupManager>> Make(int max, int64_t cache, int64_t pids = 0,
                                                      PoolOptions opts = Fast()) {
    config::ResourceConfig cfg;
    cfg.CgroupCacheSize = cache;
    cfg.PidsMax = pids;
    // Cleared before the pool exists, because the creator may report the end of its fill before
    // Make has returned. In a test that makes a second pool, the first one's true would otherwise
    // let WaitIdle through too early.
    filled_ = false;
    // Replaces any callback the caller passed in. It captures the fixture, so the pool must not
    // outlive it; the tests keep their manager in a local variable, which ends first.
    opts.fillEnded = [this] { filled_ = true; };
    return newCgroupManagerWithOps(db_, max, cfg, std::make_unique<FakeOps>(state_), opts);
  }
  // Saves and retries then happen within milliseconds. Doubling from 5 ms, the retry delay reaches
  // its cap of 20 ms at the third failure.
  static PoolOptions Fast() {
    return PoolOptions{.storeInterval = std::chrono::milliseconds(20),
                       .gcInitialBackoff = std::chrono::milliseconds(5),
                       .gcMaxBackoff = std::chrono::milliseconds(20)};
  }
  // Waits until the start-up fill of the last pool made has ended with `n` idle names: a lease
  // taken while it still runs would have it make one more.
  void WaitIdle(CgroupManager& m, size_t n) {
    for (int i = 0; i < 5000 && !(filled_ && m.Status().second.size() == n); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A failed ASSERT returns from this helper, not from the test that called it, which goes on
    // and may report further failures. The wait before it gives up after 5000 rounds of 2 ms,
    // about ten seconds.
    ASSERT_TRUE(filled_);
    ASSERT_EQ(m.Status().second.size(), n);
  }
  std::set<std::string> Existing() {
    std::lock_guard lock(state_->mu);
    return state_->existing;
  }
  void WaitGone(const std::string& name) {
    // Deletion happens on the deleter's thread after Recycle has returned, so the name is polled
    // for, 500 times 2 ms or about one second at most.
    for (int i = 0; i < 500 && Existing().contains(name); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(Existing().contains(name));
  }

  std::shared_ptr<FakeStore> db_ = std::make_shared<FakeStore>();
  std::shared_ptr<FakeState> state_ = std::make_shared<FakeState>();
  // Atomic because the creator's thread sets it while the test thread polls it.
  std::atomic<bool> filled_{false};
};

// "../x" is accepted because the name is made absolute first: "/../x" cleans to "/x", as nothing
// lies above the root. "a..b" is refused although it takes no step upward, since the two dots are
// still there after cleaning.
TEST(CgroupRootTest, Normalize) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"", "/sandbox", ""},
      {"a/b/", "/a/b", ""},
      {"/pool", "/pool", ""},
      {"../x", "/x", ""},
      {"/", "", "cgroup_root_name must name a non-root cgroup"},
      {"//", "", "cgroup_root_name must name a non-root cgroup"},
      {"a..b", "", "invalid cgroup root \"a..b\""},
  };
  for (const Case& c : cases) {
    auto got = normalizeCgroupRoot(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(CgroupRootTest, Belongs) {
  EXPECT_TRUE(belongsToRoot("/sandbox/x", "/sandbox"));
  EXPECT_TRUE(belongsToRoot("/sandbox//x/", "/sandbox"));
  EXPECT_FALSE(belongsToRoot("/sandbox", "/sandbox"));
  EXPECT_FALSE(belongsToRoot("/sandbox/x/y", "/sandbox"));
  EXPECT_FALSE(belongsToRoot("sandbox/x", "/sandbox"));
  EXPECT_FALSE(belongsToRoot("/sandboxes/x", "/sandbox"));
  // Cleaning turns this into "/sandbox", the root itself, which is no child of its own. A plain
  // prefix test would have let it through.
  EXPECT_FALSE(belongsToRoot("/sandbox/x/..", "/sandbox"));
}

TEST(CgroupRootTest, GcBackoffDoublesToTheCap) {
  PoolOptions d;
  std::vector<int64_t> got;
  for (int a = 1; a <= 10; ++a) got.push_back(gcBackoff(a, d).count());
  // The delay is 100 ms times two to the power of attempt minus one: the seventh attempt gives
  // 6400, and the eighth would give 12800 and is cut to the cap of 10000.
  EXPECT_THAT(got, ElementsAre(100, 200, 400, 800, 1600, 3200, 6400, 10000, 10000, 10000));
}

TEST_F(PoolTest, SettingsAreCheckedFirst) {
  config::ResourceConfig cfg;
  cfg.PidsMax = -1;
  // Both settings are bad on purpose; the message expected below shows that pids_max is judged
  // before the root name.
  cfg.CgroupRootName = "/";
  auto m = newCgroupManagerWithOps(db_, 2, cfg, std::make_unique<FakeOps>(state_), Fast());
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "pids_max must be non-negative");
}

TEST_F(PoolTest, FillStopsAtMaxAndAllocateIsExhaustedWithoutCreating) {
  // The cache asks for three idle cgroups but max allows two, so the fill has to stop at the bound
  // and not at the cache size.
  auto m = Make(/*max=*/2, /*cache=*/3, /*pids=*/64);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  WaitIdle(**m, 2);
  EXPECT_EQ(state_->creates, 2);
  for (const std::string& n : Existing()) EXPECT_EQ(state_->pids[n], 64);

  auto a = (*m)->Allocate();
  auto b = (*m)->Allocate();
  ASSERT_TRUE(a && b);
  auto c = (*m)->Allocate();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().SentinelIdentity() == &errord::ErrResourceExhausted);
  // Still two: the refused call was turned away before it made anything, and the two leases were
  // served from the idle queue.
  EXPECT_EQ(state_->creates, 2);
  EXPECT_TRUE(belongsToRoot(*a, "/sandbox"));
  EXPECT_EQ(a->size(), std::string("/sandbox/").size() + 12);
}

// The start-up fill may hold the last slot when Starts arrive: within the limit, each Start gets
// a cgroup (one of them the cgroup the fill is making), and only one beyond it is refused.
TEST_F(PoolTest, StartsWithinMaxAreServedWhileTheFillHoldsTheLastSlot) {
  std::promise<void> filling;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    std::lock_guard lock(state_->mu);
    // The flag sits behind a shared_ptr because std::function needs a copyable target and an
    // atomic cannot be copied. FakeOps::create copies the hook on each call, and all copies must
    // share one flag so that just the first create blocks.
    state_->onCreate = [&, first = std::make_shared<std::atomic<bool>>(true)](const std::string&) {
      if (!first->exchange(false)) return;
      filling.set_value();
      released.wait();
    };
  }
  auto m = Make(/*max=*/4, /*cache=*/1);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  filling.get_future().wait();

  // Filled with an error beforehand, so a Start that did not run fails the check below. The vector
  // keeps its size, which the threads' references to its elements rely on.
  std::vector<errord::Result<std::string>> got(4, errord::Unexpected(errord::Error::New("not run")));
  std::atomic<int> answered{0};
  std::vector<std::jthread> starts;
  for (auto& r : got) {
    starts.emplace_back([&] {
      r = (*m)->Allocate();
      ++answered;
    });
  }
  // Each Start has looked for a slot before the fill's cgroup exists (a refused one answers at
  // once); none can be served before then.
  for (int i = 0; i < 100 && answered.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Passing means that the loop ran its full 100 rounds, about 200 ms, without an answer. A Start
  // refused because the fill held a slot would have ended it early.
  EXPECT_EQ(answered.load(), 0);
  release.set_value();
  // Destroying the jthreads joins them, so got can be read below without a lock.
  starts.clear();

  std::set<std::string> names;
  for (auto& r : got) {
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    names.insert(*r);
  }
  EXPECT_EQ(names.size(), 4u);
  // The fill made one cgroup and the Starts three more. This shows that the fill's cgroup went to
  // a Start instead of taking up a slot of its own beside four others.
  EXPECT_EQ(state_->creates, 4);
  auto beyond = (*m)->Allocate();
  ASSERT_FALSE(beyond.has_value());
  EXPECT_TRUE(beyond.error().SentinelIdentity() == &errord::ErrResourceExhausted);
  EXPECT_EQ(state_->creates, 4);
}

TEST_F(PoolTest, AllocateRecordsTheLeaseBeforeReturning) {
  // With an hour between saves the saver cannot have written the record during the test, so what
  // the store holds comes from Allocate itself.
  auto m = Make(4, 1, 0, PoolOptions{.storeInterval = std::chrono::hours(1)});
  ASSERT_TRUE(m.has_value());
  auto a = (*m)->Allocate();  // the idle one, or one made on demand
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(db_->Get("cgroup"),
            "{\"items\":[\"" + *a + "\"],\"baselines\":{\"" + *a + "\":{}}}")
      << "a new cgroup counts from zero";
  auto b = (*m)->Allocate();
  ASSERT_TRUE(b.has_value());
  auto j = nlohmann::json::parse(db_->Get("cgroup"));
  EXPECT_THAT(j["items"].get<std::vector<std::string>>(), UnorderedElementsAre(*a, *b));
}

TEST_F(PoolTest, AllocateThatCannotRecordGivesTheCgroupBack) {
  auto m = Make(4, 1, 0, PoolOptions{.storeInterval = std::chrono::hours(1)});
  ASSERT_TRUE(m.has_value());
  WaitIdle(**m, 1);
  const std::string idle = (*m)->Status().second[0];
  // Set after the fill has settled, so the write that fails is the one for the lease.
  db_->failWrites = true;
  auto a = (*m)->Allocate();
  ASSERT_FALSE(a.has_value());
  EXPECT_THAT(a.error().Message(), HasSubstr("store cgroup using IDs: disk full"));
  auto [leased, idleNow] = (*m)->Status();
  EXPECT_THAT(leased, IsEmpty());
  // The very name that was idle before is idle again: the failed lease neither lost the cgroup nor
  // left its slot taken, and the next Allocate hands it out.
  EXPECT_THAT(idleNow, ElementsAre(idle));
  db_->failWrites = false;
  auto b = (*m)->Allocate();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, idle);
}

TEST_F(PoolTest, RecycleReusesOrDeletesAndIgnoresStrangers) {
  auto m = Make(3, 1);
  ASSERT_TRUE(m.has_value());
  WaitIdle(**m, 1);
  auto a = (*m)->Allocate();
  auto b = (*m)->Allocate();
  ASSERT_TRUE(a && b);
  // Never leased, or idle: nothing happens.
  EXPECT_FALSE((*m)->Recycle("/sandbox/unknown"));
  EXPECT_FALSE((*m)->Recycle("/elsewhere/x"));

  ASSERT_FALSE((*m)->Recycle(*a));
  EXPECT_THAT((*m)->Status().second, ElementsAre(*a));
  EXPECT_FALSE((*m)->Recycle(*a));  // a second time: no longer leased
  EXPECT_THAT((*m)->Status().second, ElementsAre(*a));

  // The idle queue is full: b is deleted, and its slot counts no more.
  ASSERT_FALSE((*m)->Recycle(*b));
  WaitGone(*b);
  EXPECT_THAT((*m)->Status().second, ElementsAre(*a));
  // The first of these takes the idle cgroup, the other two need new ones, which makes three in
  // all. Were the slot of b still counted, the third would be refused.
  auto c = (*m)->Allocate();
  auto d = (*m)->Allocate();
  auto e = (*m)->Allocate();
  ASSERT_TRUE(c && d && e) << "three slots again";
  EXPECT_FALSE((*m)->Allocate().has_value());
}

TEST_F(PoolTest, CleaningFailureDestroysTheCgroup) {
  // The idle queue has room for as many cgroups as max allows, so a full queue cannot be why this
  // one gets deleted; the failing kill is.
  auto m = Make(2, 2);
  ASSERT_TRUE(m.has_value());
  auto a = (*m)->Allocate();
  ASSERT_TRUE(a.has_value());
  state_->killFails.insert(*a);
  logging::Capture logs;
  // The caller gets no error although the cleaning failed: the pool deals with it by deleting the
  // cgroup instead of queueing it for another sandbox.
  EXPECT_FALSE((*m)->Recycle(*a));
  WaitGone(*a);
  EXPECT_THAT(logs.Lines(), testing::Contains(HasSubstr("clean cgroup " + *a +
                                                        " for reuse failed; destroy it")));
  EXPECT_FALSE(state_->oom->watched.contains(*a));
}

TEST_F(PoolTest, DeletionRetriesWithBackoff) {
  // With no idle cache a recycled cgroup cannot be kept, so Recycle sends it to the deleter.
  auto m = Make(2, 0);
  ASSERT_TRUE(m.has_value());
  auto a = (*m)->Allocate();
  ASSERT_TRUE(a.has_value());
  state_->removeFailuresLeft = 4;
  logging::Capture logs;
  ASSERT_FALSE((*m)->Recycle(*a));
  WaitGone(*a);
  std::vector<std::string> delays;
  for (const std::string& l : logs.Lines()) {
    auto p = l.find("retry in ");
    // Nine is the length of "retry in "; the text from there to the next colon is the delay.
    if (p != std::string::npos) delays.push_back(l.substr(p + 9, l.find(':', p) - p - 9));
  }
  // Four failures give four delays: 5, 10 and 20 ms by doubling, then 20 again because of the cap.
  EXPECT_THAT(delays, ElementsAre("5ms", "10ms", "20ms", "20ms"));
  EXPECT_THAT(metrics::Scrape(), HasSubstr("sandbox_internal_gc_queue_len{type=\"cgroup\"} 0"));
  std::lock_guard lock(state_->mu);
  ASSERT_EQ(state_->removeCalls.size(), 5u);
  // Just a lower bound is checked, between the fourth failure and the fifth, successful try: a
  // busy machine may stretch the pause but must not shorten it.
  EXPECT_GE(state_->removeCalls[4] - state_->removeCalls[3], std::chrono::milliseconds(20));
}

TEST_F(PoolTest, ChecksOfTheName) {
  auto m = Make(3, 1);
  ASSERT_TRUE(m.has_value());
  WaitIdle(**m, 1);
  const std::string idle = (*m)->Status().second[0];
  // The hierarchy's root is accepted here for the host's own figures, while the pool's root is
  // refused below.
  EXPECT_TRUE((*m)->Stats("/").has_value());
  EXPECT_TRUE((*m)->Stats(idle).has_value());
  auto root = (*m)->Stats("/sandbox");
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().Message(), "cgroup /sandbox is outside owned root /sandbox");
  EXPECT_EQ((*m)->ReadMemoryLimit(idle).value_or(0), 7);

  v1::LinuxSandboxResources r;
  EXPECT_EQ((*m)->Prepare(idle, r).Message(),
            "cgroup " + idle + " is not an allocated child of /sandbox");
  auto oom = (*m)->OOMKilled(idle);
  ASSERT_FALSE(oom.has_value());
  EXPECT_EQ(oom.error().Message(), "cgroup " + idle + " is not an active child of /sandbox");

  auto a = (*m)->Allocate();
  ASSERT_TRUE(a.has_value());
  // The fallback is the opposite of the expected answer, here and two lines on, so an error fails
  // the check instead of passing for the right value.
  EXPECT_EQ((*m)->OOMKilled(*a).value_or(true), false);
  state_->oom->killed.insert(*a);
  EXPECT_EQ((*m)->OOMKilled(*a).value_or(false), true);
}

// KillAll reaches only a leased cgroup; one that stays busy stays leased (nothing goes back to
// the pool), and one whose directory is gone holds nothing to kill.
TEST_F(PoolTest, KillAllReachesLeasedCgroupsOnlyAndABusyOneStaysLeased) {
  auto m = Make(3, 2);
  ASSERT_TRUE(m.has_value());
  WaitIdle(**m, 2);
  auto a = (*m)->Allocate();
  ASSERT_TRUE(a.has_value());
  const std::string idle = (*m)->Status().second.front();
  const util::Context ctx = util::Background();
  // Four kinds of stranger: an idle child, the pool's root, a path elsewhere, and a cgroup nested
  // below the leased one.
  for (const std::string& stranger : {idle, std::string("/sandbox"), std::string("/elsewhere/x"),
                                      *a + "/runc"}) {
    // A stranger is turned away without an error, so the empty killAlls list below is what proves
    // that nothing was killed.
    EXPECT_FALSE((*m)->KillAll(ctx, stranger)) << stranger;
  }
  {
    std::lock_guard lock(state_->mu);
    EXPECT_THAT(state_->killAlls, IsEmpty()) << "only a leased cgroup is killed in";
    state_->killAllBusyLeft = 1;
  }
  errord::Error busy = (*m)->KillAll(ctx, *a);
  EXPECT_TRUE(errord::Is(busy, ErrCgroupNotEmpty)) << busy.Message();
  EXPECT_THAT((*m)->Status().first, ElementsAre(*a));
  EXPECT_THAT((*m)->Status().second, ElementsAre(idle)) << "the busy cgroup is not idle";
  EXPECT_FALSE((*m)->KillAll(ctx, *a));
  {
    std::lock_guard lock(state_->mu);
    state_->killAllGone = true;
  }
  EXPECT_FALSE((*m)->KillAll(ctx, *a)) << "a cgroup that is gone holds nothing";
  std::lock_guard lock(state_->mu);
  // Three entries for the three calls on the leased cgroup, the busy and the vanished one
  // included.
  EXPECT_THAT(state_->killAlls, ElementsAre(*a, *a, *a));
}

TEST_F(PoolTest, PrepareAppliesOnlyTheSetLimits) {
  auto m = Make(2, 0);
  ASSERT_TRUE(m.has_value());
  auto a = (*m)->Allocate();
  ASSERT_TRUE(a.has_value());
  v1::LinuxSandboxResources r;
  r.set_cpu_quota(-1);
  r.set_memory_limit_in_bytes(0);
  r.set_memory_swap_limit_in_bytes(1 << 20);
  ASSERT_FALSE((*m)->Prepare(*a, r));
  // A quota of -1, a memory limit of 0 and a swap limit alone leave nothing to apply. The lookup
  // creates an empty entry when no update was made, so the check holds either way.
  EXPECT_TRUE(state_->updates[*a].empty());

  r.set_cpu_period(100000);
  r.set_cpu_quota(50000);
  r.set_cpu_shares(512);
  r.set_memory_limit_in_bytes(64 << 20);
  ASSERT_FALSE((*m)->Prepare(*a, r));
  const CgroupResources& got = state_->updates[*a];
  EXPECT_EQ(got.cpuPeriod, 100000u);
  EXPECT_EQ(got.cpuQuota, 50000);
  EXPECT_EQ(got.cpuShares, 512u);
  EXPECT_EQ(got.memoryLimit, 64 << 20);
  EXPECT_FALSE(got.pidsLimit);
}

TEST(BaselineTest, FiguresCountFromTheLease) {
  const Stats raw{.CPUUsageNanos = 500,
                  .CPUUserNanos = 300,
                  .CPUKernelNanos = 200,
                  .MemoryUsageBytes = 10,
                  .MemoryLimitBytes = 64,
                  .MemoryMaxUsageBytes = 40};
  struct Case {
    const char* what;
    CounterBaseline baseline;
    Stats want;
  } cases[] = {
      {"no baseline", {}, raw},
      {"the times less the baseline; a peak no higher than the earlier one's: the usage",
       {.cpuUsageNanos = 400, .cpuUserNanos = 250, .cpuKernelNanos = 150, .memoryPeakBytes = 40},
       {100, 50, 50, 10, 64, 10}},
      {"a peak above the earlier one's is this lease's own",
       {.memoryPeakBytes = 39},
       raw},
      {"a counter below its baseline was set back since: it counts from zero",
       {.cpuUsageNanos = 600, .cpuUserNanos = 301, .cpuKernelNanos = 200},
       {500, 300, 0, 10, 64, 40}},
  };
  // In the second case 500 - 400, 300 - 250 and 200 - 150 give 100, 50 and 50, and the peak of 40,
  // no higher than the baseline's 40, falls back to the usage of 10. In the last, 500 is below 600
  // and 300 below 301, so both stay whole, while 200 - 200 gives 0.
  for (const Case& c : cases) EXPECT_EQ(applyBaseline(raw, c.baseline), c.want) << c.what;
}

// A kernel that sets none of the counters back (as cgroup v2, or cpuacct.stat under v1): the
// next lease counts from the values at its start, also once a restarted daemon takes it back.
TEST_F(PoolTest, ARecycledCgroupCountsFromItsBaselineAlsoAfterARestart) {
  auto m = Make(2, 1, 0, PoolOptions{.storeInterval = std::chrono::hours(1)});
  ASSERT_TRUE(m.has_value());
  WaitIdle(**m, 1);
  auto a = (*m)->Allocate();
  ASSERT_TRUE(a.has_value());
  const Stats used{.CPUUsageNanos = 5'000'000'000,
                   .CPUUserNanos = 3'000'000'000,
                   .CPUKernelNanos = 2'000'000'000,
                   .MemoryUsageBytes = 10 << 20,
                   .MemoryLimitBytes = 64 << 20,
                   .MemoryMaxUsageBytes = 200 << 20};
  {
    std::lock_guard lock(state_->mu);
    state_->figures[*a] = used;
    // The counters that zeroCounters reports as not set back equal the figures just planted, so
    // the next lease starts at a baseline of 5, 3 and 2 seconds and a 200 MiB peak.
    state_->unresettable[*a] = {.cpuUsageNanos = used.CPUUsageNanos,
                                .cpuUserNanos = used.CPUUserNanos,
                                .cpuKernelNanos = used.CPUKernelNanos,
                                .memoryPeakBytes = used.MemoryMaxUsageBytes};
  }
  EXPECT_EQ((*m)->Stats(*a).value_or(Stats{}), used) << "a new cgroup's figures are its own";
  state_->oom->counted[*a] = 2;
  ASSERT_FALSE((*m)->Recycle(*a));
  auto b = (*m)->Allocate();
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(*b, *a) << "the recycled cgroup is taken again";
  {
    std::lock_guard lock(state_->mu);
    state_->figures[*b] = {.CPUUsageNanos = 5'100'000'000,
                           .CPUUserNanos = 3'060'000'000,
                           .CPUKernelNanos = 2'040'000'000,
                           .MemoryUsageBytes = 1 << 20,
                           .MemoryLimitBytes = 32 << 20,
                           .MemoryMaxUsageBytes = 200 << 20};
  }
  // The figures above less the baseline: 5.1 - 5 s, 3.06 - 3 s and 2.04 - 2 s. The peak still
  // reads 200 MiB, no more than the baseline's, so the current usage of 1 MiB stands in for it.
  const Stats own{.CPUUsageNanos = 100'000'000,
                  .CPUUserNanos = 60'000'000,
                  .CPUKernelNanos = 40'000'000,
                  .MemoryUsageBytes = 1 << 20,
                  .MemoryLimitBytes = 32 << 20,
                  .MemoryMaxUsageBytes = 1 << 20};
  EXPECT_EQ((*m)->Stats(*b).value_or(Stats{}), own);
  EXPECT_EQ((*m)->Stats("/").value_or(Stats{}), (Stats{.MemoryLimitBytes = 7}))
      << "the host's figures have no baseline";
  EXPECT_EQ(db_->Get("cgroup"),
            "{\"items\":[\"" + *b + "\"],\"baselines\":{\"" + *b +
                "\":{\"cpu_usage_ns\":5000000000,\"cpu_user_ns\":3000000000,"
                "\"cpu_kernel_ns\":2000000000,\"memory_peak_bytes\":209715200,\"oom_kills\":2}}}");

  // The old pool has to stop before the next line: the assignment builds the new pool first and
  // lets go of the old one afterwards, so both would otherwise work on the same store and cgroups
  // for a time.
  ASSERT_FALSE((*m)->ShutDown());
  m = Make(2, 1, 0, PoolOptions{.storeInterval = std::chrono::hours(1)});
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_THAT((*m)->Status().first, ElementsAre(*b));
  EXPECT_EQ((*m)->Stats(*b).value_or(Stats{}), own) << "the baseline outlives the restart";
  EXPECT_EQ(state_->oom->rebased, (std::map<std::string, uint64_t>{{*b, 2}}))
      << "the OOM kills before the lease stay the predecessors'";
  {
    std::lock_guard lock(state_->mu);
    state_->figures[*b].MemoryMaxUsageBytes = 300 << 20;
  }
  EXPECT_EQ((*m)->Stats(*b)->MemoryMaxUsageBytes, 300u << 20)
      << "a peak above the predecessors' is this sandbox's";
}

TEST_F(PoolTest, RecoveryReleasesRecordedDropsStaleAndCleansTheRest) {
  // One child is in the record, two are not, and one cgroup lies outside the root. The record also
  // lists a name that no longer exists and one from another root, and both must be dropped.
  state_->existing = {"/sandbox/leased000001", "/sandbox/spare0000001", "/sandbox/spare0000002",
                      "/other/x"};
  db_->Put("cgroup",
           R"({"items":["/sandbox/leased000001","/sandbox/gone00000001","/elsewhere/y"]})");
  logging::Capture logs;
  auto m = Make(/*max=*/5, /*cache=*/1, /*pids=*/0);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  auto [leased, idle] = (*m)->Status();
  EXPECT_THAT(leased, ElementsAre("/sandbox/leased000001"));
  ASSERT_EQ(idle.size(), 1u);
  // The one spare that did not fit into the idle queue is removed.
  const std::string extra =
      idle[0] == "/sandbox/spare0000001" ? "/sandbox/spare0000002" : "/sandbox/spare0000001";
  WaitGone(extra);
  // A cgroup outside the root is left alone, although it is in no record either.
  EXPECT_TRUE(Existing().contains("/other/x"));
  EXPECT_THAT(logs.Lines(), testing::Contains(HasSubstr(
                                "drop stale persisted cgroup id /sandbox/gone00000001")));
  // Every adopted cgroup got the configured pids limit (0: "max").
  EXPECT_EQ(state_->pids["/sandbox/leased000001"], 0);

  // The rewritten record reaches the store with the saver.
  for (int i = 0; i < 200 && db_->Get("cgroup").find("gone") != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(db_->Get("cgroup"), R"({"items":["/sandbox/leased000001"]})")
      << "a record without baselines stays without";
  // Without a baseline the lease reads as the kernel counts, as before.
  {
    std::lock_guard lock(state_->mu);
    state_->figures["/sandbox/leased000001"] = {.CPUUsageNanos = 9, .MemoryMaxUsageBytes = 8};
  }
  EXPECT_EQ((*m)->Stats("/sandbox/leased000001").value_or(Stats{}),
            (Stats{.CPUUsageNanos = 9, .MemoryMaxUsageBytes = 8}));
  // Without a recorded baseline there is no earlier kill count to hand over, so the watcher is not
  // rebased.
  EXPECT_THAT(state_->oom->rebased, IsEmpty());

  // Total: one leased + one idle; with max 5 three more can be made.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE((*m)->Allocate().has_value()) << i;
  EXPECT_FALSE((*m)->Allocate().has_value());
}

TEST_F(PoolTest, UndecodableRecordFailsStartUp) {
  // A record that is JSON but no object would otherwise read as "nothing leased", and the
  // cgroups of running sandboxes would be cleaned as idle ones.
  for (const char* record : {"{not json", R"(["/sandbox/leased000001"])"}) {
    db_->Put("cgroup", record);
    auto m = Make(2, 1);
    ASSERT_FALSE(m.has_value()) << record;
    EXPECT_THAT(m.error().Message(), HasSubstr("decode cgroup using IDs")) << record;
  }
}

TEST_F(PoolTest, ShutDownKeepsCgroupsSavesAndRunsOnce) {
  auto m = Make(3, 1, 0, PoolOptions{.storeInterval = std::chrono::hours(1)});
  ASSERT_TRUE(m.has_value());
  WaitIdle(**m, 1);
  auto a = (*m)->Allocate();
  auto b = (*m)->Allocate();
  ASSERT_TRUE(a && b);
  ASSERT_FALSE((*m)->Recycle(*a));
  ASSERT_FALSE((*m)->Recycle(*b));  // idle queue full: queued for deletion

  ASSERT_FALSE((*m)->ShutDown());
  EXPECT_EQ(db_->Get("cgroup"), R"({"items":[]})");
  EXPECT_EQ(state_->oom->closes, 1);
  db_->failWrites = true;
  // Writes fail by now, so a second shutdown that saved again would report an error.
  EXPECT_FALSE((*m)->ShutDown());
  EXPECT_EQ(state_->oom->closes, 1);
  auto c = (*m)->Allocate();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "cgroup manager is stopped");
  // Shutdown leaves the idle cgroup in place for the next start. Nothing is claimed about b, as
  // the deleter may or may not have reached it before it stopped.
  EXPECT_TRUE(Existing().contains(*a));
}

// A Recycle under way when the pool shuts down (its cleaning still waiting for the cgroup's
// processes to go) ends before the OOM watcher closes; once the pool is shut down, every call that
// would reach the watcher or change a cgroup is refused and touches nothing, as a teardown pass or
// a Start that outlived the service's wait for it makes such calls.
TEST_F(PoolTest, ShutDownWaitsForARecycleUnderWayAndRefusesTheCallsAfterIt) {
  auto m = Make(3, 1, 0, PoolOptions{.storeInterval = std::chrono::hours(1)});
  ASSERT_TRUE(m.has_value());
  auto a = (*m)->Allocate();
  auto b = (*m)->Allocate();
  ASSERT_TRUE(a && b);
  std::promise<void> cleaning;
  // The drain of `a` lasts until the watcher has closed, or two seconds when the shutdown waits
  // for it (the verdict does not depend on how long).
  {
    std::lock_guard lock(state_->mu);
    // Blocks just the kill of a, copying its name because the hook is stored beyond this scope.
    // The promise can be fulfilled once, so a second kill of a would throw.
    state_->onKill = [&, name = *a](const std::string& killed) {
      if (killed != name) return;
      cleaning.set_value();
      state_->oom->AwaitClose(std::chrono::seconds(2));
    };
  }
  std::thread recycling([&] { EXPECT_FALSE((*m)->Recycle(*a)); });
  // Makes sure that the recycle is inside its cleaning before the shutdown starts; otherwise the
  // shutdown might come first and the recycle be refused.
  cleaning.get_future().wait();
  std::thread stopping([&] { EXPECT_FALSE((*m)->ShutDown()); });
  recycling.join();
  stopping.join();
  EXPECT_EQ(state_->oom->usedAfterClose, 0) << "the recycle reached the closed watcher";
  // The name of a is missing from the final record, so the shutdown saved after the recycle had
  // ended and not before.
  EXPECT_EQ(db_->Get("cgroup"),
            "{\"items\":[\"" + *b + "\"],\"baselines\":{\"" + *b + "\":{}}}");

  auto killCount = [this] {
    std::lock_guard lock(state_->mu);
    return state_->kills;
  };
  // Counted after the shutdown, so the comparison further down shows whether the refused Recycle
  // reached kill.
  const int kills = killCount();
  EXPECT_EQ((*m)->Recycle(*b).Message(), "cgroup manager is stopped");
  EXPECT_EQ((*m)->Prepare(*b, v1::LinuxSandboxResources()).Message(), "cgroup manager is stopped");
  EXPECT_EQ((*m)->KillAll(util::Background(), *b).Message(), "cgroup manager is stopped");
  auto oom = (*m)->OOMKilled(*b);
  ASSERT_FALSE(oom.has_value());
  EXPECT_EQ(oom.error().Message(), "cgroup manager is stopped");
  EXPECT_TRUE((*m)->Stats(*b).has_value()) << "figures are still read";
  EXPECT_EQ(killCount(), kills);
  EXPECT_EQ(state_->oom->usedAfterClose, 0);
  std::lock_guard lock(state_->mu);
  EXPECT_TRUE(state_->updates.empty());
  EXPECT_THAT((*m)->Status().first, ElementsAre(*b)) << "still leased, for the next start";
}

TEST_F(PoolTest, ShutDownReportsAFailedSave) {
  auto m = Make(3, 1, 0, PoolOptions{.storeInterval = std::chrono::hours(1)});
  ASSERT_TRUE(m.has_value());
  auto a = (*m)->Allocate();
  ASSERT_TRUE(a.has_value());
  ASSERT_FALSE((*m)->Recycle(*a));  // the record is stale until the next save
  db_->failWrites = true;
  errord::Error err = (*m)->ShutDown();
  EXPECT_THAT(err.Message(), HasSubstr("store cgroup using IDs: disk full"));
  // Asking again must not hide the failure: the second call answers with the message of the first.
  EXPECT_EQ((*m)->ShutDown().Message(), err.Message());
}

TEST_F(PoolTest, ConcurrentAllocationsNeverShareANameAndRespectMax) {
  constexpr int kMax = 16;
  auto m = Make(kMax, 4);
  ASSERT_TRUE(m.has_value());
  WaitIdle(**m, 4);
  std::mutex mu;
  std::vector<std::string> got;
  int exhausted = 0;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        auto r = (*m)->Allocate();
        // Taken after Allocate has returned, so the calls themselves overlap and just the
        // bookkeeping of the test is serialised.
        std::lock_guard lock(mu);
        if (r) got.push_back(*r);
        else ++exhausted;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(got.size(), static_cast<size_t>(kMax));
  // Eight threads with four calls each make 32 requests for 16 slots. Nothing is recycled
  // meanwhile, so exactly 16 are refused.
  EXPECT_EQ(exhausted, 32 - kMax);
  std::set<std::string> unique(got.begin(), got.end());
  EXPECT_EQ(unique.size(), got.size());
  auto j = nlohmann::json::parse(db_->Get("cgroup"));
  // The record written last must hold every lease: a slower writer with an older, shorter list
  // must not overwrite a newer one.
  EXPECT_THAT(j["items"].get<std::vector<std::string>>(), UnorderedElementsAreArray(got));
}

}  // namespace
}  // namespace corvalod::cgroupmanager
