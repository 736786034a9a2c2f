/*
 * Exercises the slot counters, the creator thread and the lease record with in-memory stores in
 * place of a disk. An errord::Error tests true when it holds an error, so EXPECT_FALSE around Save
 * or Flush asserts success. Threaded tests mostly poll a visible state, such as a waiting count or
 * a tick count, before they take the next step, instead of trusting a fixed sleep. MemStore counts
 * writes and fails on demand; DeferringStore adds a queue of held writes, which lets a test tell a
 * set handed over from a set written.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "pkg/pool/creator.h"
#include "pkg/pool/lease_set.h"
#include "pkg/pool/slots.h"

namespace corvalod::pool {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Follows one count through reserve, keep, move and give-back. With a max of 2, a and b take both
// units; a is kept and b is dropped at the end of the block, which leaves 1.
TEST(SlotsTest, ASlotGoesBackUnlessKept) {
  SlotCounter c(2);
  {
    std::optional<Slot> a = c.Reserve();
    std::optional<Slot> b = c.Reserve();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(c.Reserve().has_value()) << "at max";
    a->Keep();
  }
  EXPECT_EQ(c.Total(), 1) << "b went back when dropped, a stayed";
  Slot moved;
  {
    // Claim takes over a unit that is already counted, here the one a left behind, so the total is
    // 1 before and after. The move then leaves claimed with nothing to return when the block ends.
    Slot claimed = c.Claim();
    moved = std::move(claimed);
  }
  EXPECT_EQ(c.Total(), 1) << "a moved-from slot gives nothing back";
  moved.GiveBack();
  moved.GiveBack();
  EXPECT_EQ(c.Total(), 0) << "given back once";
  // The unnamed slot is dropped at the end of this statement, so its give-back meets a count that
  // is already 0.
  c.Claim();
  EXPECT_EQ(c.Total(), 0) << "never below zero";
}

// Walks one queue with room for a single cached element. Reserving for "b" raises the total to 2,
// and the refused KeepIdle brings it back to 1, while PushIdle takes "c" although "a" already
// fills the cache.
TEST(SlotsTest, IdleQueueDecisionsFollowTheCacheSize) {
  IdleSlots<std::string> s(/*max=*/3, /*cacheSize=*/1);
  EXPECT_EQ(s.PopIdle(), std::nullopt);
  auto fill = s.ReserveToFill();
  ASSERT_TRUE(fill);
  ASSERT_TRUE(s.KeepIdle("a", std::move(fill->slot)));
  fill.reset();
  EXPECT_FALSE(s.ReserveToFill()) << "the cache is full";

  auto more = s.Reserve();
  ASSERT_TRUE(more);
  EXPECT_FALSE(s.KeepIdle("b", std::move(*more))) << "no room: the slot goes back";
  EXPECT_EQ(s.Total(), 1);

  s.PushIdle("c");  // a returned lease joins whatever the length
  s.PushIdle("a");  // already queued
  EXPECT_THAT(s.IdleList(), ElementsAre("a", "c"));
  auto excess = s.PopExcessIdle();
  ASSERT_TRUE(excess);
  // The excess leaves from the old end: of "a" and "c", "a" goes and "c" stays as the one cached
  // element.
  EXPECT_EQ(excess->first, "a");
  EXPECT_FALSE(s.PopExcessIdle()) << "down to the cache size";

  // The empty text is an element like any other.
  s.PushIdle("");
  EXPECT_EQ(s.PopIdle(), std::optional<std::string>("c"));
  EXPECT_EQ(s.PopIdle(), std::optional<std::string>(""));
  EXPECT_EQ(s.PopIdle(), std::nullopt);
}

TEST(SlotsTest, ReserveOrEvictPassesTheOldestIdleSlotOn) {
  IdleSlots<std::string> s(/*max=*/2, /*cacheSize=*/2);
  // Puts the count at its max, so that ReserveOrEvict has no free unit and must turn to the idle
  // queue.
  s.SetTotal(2);
  s.PushIdle("old");
  s.PushIdle("new");
  auto e = s.ReserveOrEvict();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->evicted, std::optional<std::string>("old"));
  EXPECT_EQ(s.Total(), 2) << "the evicted one's slot, not a new one";
  e->slot.Keep();
  // Takes "new", the last idle element, while the total stays at 2: no unit is free and nothing is
  // left to evict.
  s.PopIdle();
  EXPECT_FALSE(s.ReserveOrEvict()) << "at max with nothing idle";
  // One unit of two is free again, so the next call reserves it and evicts nothing.
  s.SetTotal(1);
  auto fresh = s.ReserveOrEvict();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->evicted, std::nullopt);
  EXPECT_EQ(s.Total(), 2);
}

// What a lease may still take without waiting: the free units and the idle resources, never a
// unit the upkeep holds; each lease taken lowers it by one, down to the point where a Start is
// refused.
TEST(SlotsTest, AvailableCountsWhatALeaseFindsAndNoMore) {
  // The figures follow free units plus idle elements. At first 3 units are free; the fill takes
  // one, leaving 2; its result is idle, so 2 free plus 1 idle gives 3. Popping that element and
  // reserving a unit leaves 1, and the last reservation leaves 0.
  IdleSlots<std::string> s(/*max=*/3, /*cacheSize=*/1);
  EXPECT_EQ(s.Available(), 3);
  auto fill = s.ReserveToFill();
  ASSERT_TRUE(fill);
  EXPECT_EQ(s.Available(), 2) << "the upkeep's unit is not counted while it works";
  ASSERT_TRUE(s.KeepIdle("a", std::move(fill->slot)));
  fill.reset();
  EXPECT_EQ(s.Available(), 3) << "what it made is idle";
  ASSERT_TRUE(s.PopIdle());
  auto taken = s.Reserve();
  ASSERT_TRUE(taken);
  taken->Keep();
  EXPECT_EQ(s.Available(), 1);
  auto last = s.ReserveOrEvict();
  ASSERT_TRUE(last);
  last->slot.Keep();
  EXPECT_EQ(s.Available(), 0);
  EXPECT_FALSE(s.ReserveOrEvict());
  // The max less the total would be 3 - 5 = -2 here; the answer stops at 0.
  s.SetTotal(5);  // more found at start-up than the limit allows
  EXPECT_EQ(s.Available(), 0);
}

// The cache's upkeep may hold the last unit when a Start looks: the Start waits for it and finds
// what it made, or its unit free; an upkeep that ended while the Start looked sends it to look
// again at once; no upkeep begins while a Start waits; and with no upkeep the limit stands.
TEST(SlotsTest, StartsAtTheLimitWaitForTheCachesUpkeep) {
  IdleSlots<std::string> s(/*max=*/2, /*cacheSize=*/2);
  s.SetTotal(2);
  EXPECT_FALSE(SlotCounter::Search(s).Retry()) << "no upkeep: the limit stands";

  struct Case {
    const char* name;
    bool made;  // the upkeep made its resource; otherwise it failed and its unit goes back
  } cases[] = {{"made", true}, {"failed", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdleSlots<std::string> p(/*max=*/2, /*cacheSize=*/2);
    // One unit is in use and the fill below takes the second, so the Start finds the pool at its
    // limit purely because of the upkeep.
    p.SetTotal(1);
    std::optional<UpkeepSlot> fill = p.ReserveToFill();
    ASSERT_TRUE(fill);
    ASSERT_FALSE(p.Reserve()) << "the fill holds the last unit";
    // Set just before Retry, so the check after the join proves that the Start really met the
    // limit and did not succeed on its first look.
    std::atomic<bool> looked{false};
    std::optional<std::string> got;
    std::jthread start([&] {
      // Created before the first look, so that an upkeep ending between that look and Retry is
      // still noticed. The last part of this test pins down that case.
      SlotCounter::Search search(p);
      for (;;) {
        if ((got = p.PopIdle())) return;
        if (std::optional<Slot> slot = p.Reserve()) {
          slot->Keep();
          got = "made by the Start";
          return;
        }
        looked = true;
        if (!search.Retry()) return;
      }
    });
    while (p.StartsWaiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    p.SetTotal(1);  // a unit freed while the Start waits is not the upkeep's to take
    EXPECT_FALSE(p.ReserveUpkeep()) << "upkeep yields to a waiting Start";
    EXPECT_FALSE(p.ReserveToFill());
    // Restores the true count, the unit in use plus the fill's, before the upkeep ends. Both cases
    // then finish at 2: the made resource keeps the fill's unit, and after a failure the Start
    // reserves the unit given back.
    p.SetTotal(2);
    if (c.made) {
      p.PushIdle("filled");
      // Kept before the reset below, so that the reset ends the upkeep without returning the unit
      // that "filled" now occupies.
      fill->slot.Keep();
    }
    fill.reset();
    // The join must come before got is read: the Start's thread writes it without a lock.
    start.join();
    EXPECT_TRUE(looked.load());
    EXPECT_EQ(got, std::optional<std::string>(c.made ? "filled" : "made by the Start"));
    EXPECT_EQ(p.Total(), 2);
    EXPECT_EQ(p.StartsWaiting(), 0);
    EXPECT_EQ(p.UpkeepUnderWay(), 0);
    EXPECT_FALSE(p.ReserveUpkeep()) << "at max";
  }

  // Ended between the look and the Retry: look again without waiting.
  IdleSlots<std::string> q(/*max=*/1, /*cacheSize=*/1);
  std::optional<UpkeepSlot> fill = q.ReserveToFill();
  ASSERT_TRUE(fill);
  // The search begins while the fill is under way and the fill ends before Retry, so the first
  // Retry answers true without blocking. By the second one no upkeep is left, and it answers
  // false.
  SlotCounter::Search search(q);
  EXPECT_FALSE(q.PopIdle());
  q.PushIdle("filled");
  fill->slot.Keep();
  fill.reset();
  EXPECT_TRUE(search.Retry());
  EXPECT_EQ(q.PopIdle(), std::optional<std::string>("filled"));
  EXPECT_FALSE(search.Retry()) << "nothing under way any more";
}

TEST(CreatorTest, FillsFirstThenAnswersInOrderAndGivesFailedSlotsBack) {
  SlotCounter count(10);
  std::mutex mu;
  std::vector<std::string> made;
  std::atomic<int> next{0};
  // Declared after the state its callbacks use, so it is destroyed first and joins its thread
  // while that state still exists.
  Creator<std::string> c;
  c.Start({.fill = [&](const std::stop_token&) {
             std::lock_guard lock(mu);
             made.push_back("fill");
           },
           .create = [&]() -> errord::Result<std::string> {
             // The calls are numbered 0, 1 and 2. Number 1 fails before it reaches the vector,
             // which is why made ends as "fill", "0", "2".
             const int n = next++;
             if (n == 1) return errord::Unexpected(errord::Error::New("no idle ip available"));
             std::lock_guard lock(mu);
             made.push_back(std::to_string(n));
             return std::to_string(n);
           }});
  auto first = c.Create(*count.Reserve());
  // Create's answer has two layers: an empty optional means that the creator stopped, and an error
  // inside it means that the creation failed. Both must be checked before the value is used.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->value, "0");
  (*first)->slot.Keep();
  auto failed = c.Create(*count.Reserve());
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error().Message(), "no idle ip available");
  // The first slot was kept and the second returned, so 1 is left. Create returns after the
  // give-back, so no polling is needed here.
  EXPECT_EQ(count.Total(), 1) << "the failed creation's slot is back when the answer arrives";
  auto third = c.Create(*count.Reserve());
  ASSERT_TRUE(third && *third);
  // The third slot is not kept, but it still lives inside third, so it counts beside the first
  // one: 1 + 1 = 2.
  EXPECT_EQ(count.Total(), 2) << "the caller holds the slot of a created one";
  std::lock_guard lock(mu);
  EXPECT_THAT(made, ElementsAre("fill", "0", "2"));
}

TEST(CreatorTest, StopWakesWaitersAndTicksRunBetweenRequests) {
  SlotCounter count(4);
  std::atomic<int> ticks{0};
  Creator<int> c;
  c.Start({.fill =
               [](const std::stop_token& stop) {
                 // A fill that only a stop ends: requests wait behind it.
                 while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
               },
           .create = [] { return errord::Result<int>(1); },
           .tickInterval = std::chrono::milliseconds(1),
           .tick = [&] { ++ticks; }});
  // Starts out holding an error, so that an empty got at the end proves that Create returned
  // nothing, and not merely that the assignment never ran.
  std::optional<errord::Result<Creator<int>::Created>> got = errord::Result<Creator<int>::Created>(
      errord::Unexpected(errord::Error::New("not answered")));
  std::jthread waiter([&] { got = c.Create(*count.Reserve()); });
  while (count.Total() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A reserved slot does not prove that the request is queued yet. Either order passes: a queued
  // request is woken by the stop, and a later one is turned away by the stopping flag.
  c.Stop();
  waiter.join();
  EXPECT_FALSE(got.has_value());
  // The queue and the waiting caller share the request, and its slot goes back with the last
  // reference. Both threads have been joined by now, so both references are gone.
  EXPECT_EQ(count.Total(), 0) << "the request never taken up gave its slot back";
  EXPECT_EQ(ticks.load(), 0) << "no tick before the fill ends";
  EXPECT_FALSE(c.Create(*count.Reserve()).has_value()) << "a stopped creator takes nothing";
  EXPECT_EQ(count.Total(), 0);

  Creator<int> ticking;
  // Without a fill the creator goes straight to its loop. Waiting for three ticks shows that the
  // tick repeats while no request comes in, and the Create below shows that requests are still
  // served.
  ticking.Start({.create = [] { return errord::Result<int>(1); },
                 .tickInterval = std::chrono::milliseconds(1),
                 .tick = [&] { ++ticks; }});
  while (ticks.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto one = ticking.Create(*count.Reserve());
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->value, 1);
}

// A store kept in a map, with switches for failing loads and writes. LeaseSet uses the raw calls,
// so the message-based ones just answer with an error.
class MemStore : public store::DbStore {
 public:
  errord::Result<google::protobuf::Any> Load(const std::string&) override {
    return errord::Unexpected(errord::Error::New("unused"));
  }
  errord::Result<std::string> LoadRaw(const std::string& key) override {
    std::lock_guard lock(mu);
    if (loadError) return errord::Unexpected(*loadError);
    // Wraps ErrNotFound with %w so that errord::IsNotFound recognises it; LoadLeaseRecord then
    // reports no record instead of an error.
    if (!data.contains(key)) return errord::Unexpected(errord::Errorf("load %s: %w", key, errord::ErrNotFound));
    return data[key];
  }
  errord::Error Store(const std::string&, const google::protobuf::Message&) override {
    return errord::Error::New("unused");
  }
  errord::Error StoreRaw(const std::string& key, std::string_view value) override {
    std::lock_guard lock(mu);
    // Counted before the failure switch is read, so failed attempts count as writes too.
    ++writes;
    if (fail) return errord::Error::New("disk full");
    data[key] = std::string(value);
    return {};
  }
  std::string Get(const std::string& key) {
    std::lock_guard lock(mu);
    // A key not yet written reads as empty text, which the saver test polls for.
    return data[key];
  }
  int Writes() {
    std::lock_guard lock(mu);
    return writes;
  }

  std::mutex mu;
  std::map<std::string, std::string> data;
  // The tests set this and fail directly, without mu, which works because those tests run no saver
  // or other thread at that time.
  std::optional<errord::Error> loadError;
  bool fail = false;
  int writes = 0;
};

// decodeError and detailsKey are left empty, so decoding errors pass through unwrapped and no
// details are kept unless a test names a key.
LeaseRecordTexts Texts() {
  return {.key = "k",
          .costLog = "store %d ids cost: %d ms",
          .encodeError = "encode ids: %w",
          .storeError = "store ids: %w",
          .saverWarning = "store ids failed: %v"};
}

TEST(LeaseSetTest, RecordsDecodeOrAreRefused) {
  // An empty err means that the record must decode to want; otherwise the message must contain
  // err. A substring is enough because the library puts its own prefix before the text.
  struct Case {
    std::string raw;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {R"({"items":["a","b"]})", {"a", "b"}, ""},
      {R"({"items":[]})", {}, ""},
      {R"({"items":null})", {}, ""},
      {R"({})", {}, ""},
      {"null", {}, ""},
      {"[\"a\"]", {}, "stored lease list is not an object"},
      {R"({"items":[1]})", {}, "type must be string"},
      {"{not json", {}, "parse error"},
  };
  for (const Case& c : cases) {
    auto got = DecodeLeaseRecord(c.raw);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.raw << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.raw;
    } else {
      ASSERT_FALSE(got.has_value()) << c.raw;
      EXPECT_THAT(got.error().Message(), HasSubstr(c.err)) << c.raw;
    }
  }
  EXPECT_EQ(EncodeLeaseRecord({}).value_or(""), R"({"items":[]})");
  // A name that is itself JSON text is stored as an escaped string, unlike a detail, which is
  // embedded as a value.
  EXPECT_EQ(EncodeLeaseRecord({"{\"ip\":\"10.0.0.2\"}"}).value_or(""),
            R"({"items":["{\"ip\":\"10.0.0.2\"}"]})");
}

TEST(LeaseSetTest, LoadsAdoptsAndSavesWhatChanged) {
  auto db = std::make_shared<MemStore>();
  LeaseSet none(db, Texts());
  // The fallback {"x"} differs from an empty optional, so a load that failed could not pass for a
  // missing record.
  EXPECT_EQ(none.LoadRecord().value_or(std::vector<std::string>{"x"}), std::nullopt);
  db->loadError = errord::Error::New("mdb_get: I/O error");
  EXPECT_EQ(none.LoadRecord().error().Message(), "mdb_get: I/O error");
  db->loadError.reset();

  db->data["k"] = R"({"items":["a"]})";
  LeaseSet s(db, Texts());
  auto loaded = s.LoadRecord();
  ASSERT_TRUE(loaded && *loaded);
  for (const auto& n : **loaded) s.Adopt(n);
  EXPECT_FALSE(s.Dirty()) << "taken back as stored";
  ASSERT_FALSE(s.SaveIfDirty());
  EXPECT_EQ(db->Writes(), 0);

  s.Add("b");
  EXPECT_TRUE(s.Dirty());
  EXPECT_FALSE(s.Remove("c")) << "not leased: nothing changes";
  ASSERT_FALSE(s.Save());
  EXPECT_FALSE(s.Dirty());
  // The names live in an unordered set, so the stored order is not fixed and the comparison must
  // ignore it.
  EXPECT_THAT(DecodeLeaseRecord(db->Get("k")).value(), UnorderedElementsAre("a", "b"));

  db->fail = true;
  // Removal changes the set in memory at once and does not depend on the store; the failure shows
  // up in the SaveIfDirty below.
  EXPECT_TRUE(s.Remove("a"));
  EXPECT_EQ(s.SaveIfDirty().Message(), "store ids: disk full");
  EXPECT_TRUE(s.Dirty()) << "a failed write is retried";
  db->fail = false;
  s.Clear();
  ASSERT_FALSE(s.SaveIfDirty());
  EXPECT_EQ(db->Get("k"), R"({"items":[]})");

  LeaseSet memoryOnly(nullptr, Texts());
  memoryOnly.Add("a");
  EXPECT_FALSE(memoryOnly.Save());
  EXPECT_EQ(memoryOnly.LoadRecord().value_or(std::vector<std::string>{"x"}), std::nullopt);
}

// A set that keeps details writes them beside the names and reads them back; a record without
// them reads as before, and one whose details are no object is refused.
TEST(LeaseSetTest, DetailsTravelWithTheirNames) {
  auto db = std::make_shared<MemStore>();
  LeaseRecordTexts texts = Texts();
  texts.detailsKey = "extra";
  LeaseSet s(db, texts);
  s.Add("a", R"({"n":1})");
  s.Add("b");
  ASSERT_FALSE(s.Save());
  // Just the tail is compared, since "a" and "b" may come in either order. "b" has no detail and
  // so does not appear under "extra".
  EXPECT_THAT(db->Get("k"), ::testing::EndsWith(R"(],"extra":{"a":{"n":1}}})"));
  EXPECT_EQ(DecodeLeaseDetails(db->Get("k"), "extra").value(),
            (std::map<std::string, std::string>{{"a", R"({"n":1})"}}));
  EXPECT_THAT(DecodeLeaseRecord(db->Get("k")).value(), UnorderedElementsAre("a", "b"));

  // Stands for the daemon after a restart: a new set on the same store, filled from the record by
  // Adopt.
  LeaseSet again(db, texts);
  auto details = again.LoadDetails();
  ASSERT_TRUE(details.has_value()) << details.error().Message();
  again.Adopt("a", (*details)["a"]);
  EXPECT_EQ(again.Detail("a").value_or(""), R"({"n":1})");
  EXPECT_TRUE(again.Remove("a"));
  EXPECT_EQ(again.Detail("a"), std::nullopt);
  ASSERT_FALSE(again.Save());
  EXPECT_EQ(db->Get("k"), R"({"items":[]})") << "no name has a detail: the member is left out";

  EXPECT_TRUE(DecodeLeaseDetails(R"({"items":["a"]})", "extra").value().empty());
  EXPECT_TRUE(DecodeLeaseDetails(R"({"items":["a"],"extra":null})", "extra").value().empty());
  EXPECT_FALSE(DecodeLeaseDetails(R"({"items":["a"],"extra":[1]})", "extra").has_value());
}

TEST(LeaseSetTest, SaverWritesOnlyADirtySetAndStopsWithoutWaitingOutItsPeriod) {
  auto db = std::make_shared<MemStore>();
  {
    LeaseSet s(db, Texts());
    s.StartSaver(std::chrono::milliseconds(2));
    s.Add("a");
    while (db->Get("k").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(db->Get("k"), R"({"items":["a"]})");
    const int writes = db->Writes();
    // Ten saver periods of 2 ms, ample time for a needless second write to show in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(db->Writes(), writes) << "a clean set is not written again";
  }
  LeaseSet idle(db, Texts());
  // With a period of an hour, the test finishes promptly only if the stop request interrupts the
  // saver's wait.
  idle.StartSaver(std::chrono::hours(1));
  idle.StopSaver();
}

// Holds deferred writes until a wait commits them all, in the order they came, as the store does
// with its queue.
class DeferringStore : public MemStore {
 public:
  class Held : public store::PendingWrite {
   public:
    Held(DeferringStore* db, std::string key, std::string value)
        : db_(db), key_(std::move(key)), value_(std::move(value)) {}
    // Waiting on one handle commits the whole queue, not just its own entry, and then reads the
    // result recorded for this one.
    errord::Error Wait() override {
      db_->CommitHeld();
      std::lock_guard lock(db_->heldMu);
      return result_;
    }

   private:
    friend class DeferringStore;
    DeferringStore* db_;
    const std::string key_, value_;
    errord::Error result_;  // guarded by heldMu
  };

  std::shared_ptr<store::PendingWrite> StoreRawDeferred(const std::string& key,
                                                        std::string_view value) override {
    auto w = std::make_shared<Held>(this, key, std::string(value));
    std::lock_guard lock(heldMu);
    held.push_back(w);
    return w;
  }
  // A write commits what was handed over before it first.
  errord::Error StoreRaw(const std::string& key, std::string_view value) override {
    std::lock_guard lock(heldMu);
    // Held writes go first, so that an older set cannot later overwrite the newer value stored
    // here.
    commitHeldLocked();
    return MemStore::StoreRaw(key, value);
  }
  void CommitHeld() {
    std::lock_guard lock(heldMu);
    commitHeldLocked();
  }
  // The caller must hold heldMu. The base class's StoreRaw is named explicitly because the
  // override would lock heldMu again and deadlock.
  void commitHeldLocked() {
    for (auto& w : held) w->result_ = MemStore::StoreRaw(w->key_, w->value_);
    // Failed entries leave the queue too: the store does not retry, and LeaseSet writes again
    // because Flush marked the set dirty.
    held.clear();
  }
  size_t HeldCount() {
    std::lock_guard lock(heldMu);
    return held.size();
  }

  std::mutex heldMu;
  std::vector<std::shared_ptr<Held>> held;  // guarded by heldMu
};

TEST(LeaseSetTest, DeferredSavesAreDurableAfterFlushAndAFailedOneIsWrittenAgain) {
  auto db = std::make_shared<DeferringStore>();
  LeaseSet s(db, Texts());
  EXPECT_FALSE(s.Flush()) << "nothing handed over";
  s.Add("a");
  s.SaveDeferred();
  s.Add("b");
  // The second hand-over holds both names and replaces the first handle. The store still holds
  // both writes, {a} and {a, b}, and commits them in that order, so the record ends with both
  // names.
  s.SaveDeferred();
  EXPECT_FALSE(s.Dirty());
  EXPECT_EQ(db->Writes(), 0) << "handed over, not written";
  ASSERT_FALSE(s.Flush());
  EXPECT_THAT(DecodeLeaseRecord(db->Get("k")).value(), UnorderedElementsAre("a", "b"));
  const int writes = db->Writes();
  EXPECT_FALSE(s.Flush());
  EXPECT_EQ(db->Writes(), writes) << "a flushed set is not waited for again";

  db->fail = true;
  s.Add("c");
  s.SaveDeferred();
  EXPECT_EQ(s.Flush().Message(), "store ids: disk full");
  EXPECT_TRUE(s.Dirty()) << "a failed deferred write is retried";
  db->fail = false;
  // SaveIfDirty first waits on the failed handle again and ignores its error, then writes the set
  // itself, which succeeds and drops that handle.
  ASSERT_FALSE(s.SaveIfDirty());
  EXPECT_THAT(DecodeLeaseRecord(db->Get("k")).value(), UnorderedElementsAre("a", "b", "c"));
  EXPECT_FALSE(s.Flush()) << "the failed handle is superseded by the write";

  // A set written after one was handed over commits it and holds it: nothing is left to wait for.
  s.Remove("a");
  s.SaveDeferred();
  ASSERT_FALSE(s.Save());
  EXPECT_EQ(db->HeldCount(), 0u);
  EXPECT_FALSE(s.Flush());
  EXPECT_THAT(DecodeLeaseRecord(db->Get("k")).value(), UnorderedElementsAre("b", "c"));
}

// Starts at once, each adding its name, handing the set over and flushing: once its flush
// returns, its name is on record.
TEST(LeaseSetTest, ConcurrentDeferredSavesEachFindTheirNameRecordedAfterFlush) {
  auto db = std::make_shared<DeferringStore>();
  LeaseSet s(db, Texts());
  // Adds a competing writer, so direct writes and deferred ones interleave with the flushes below.
  s.StartSaver(std::chrono::milliseconds(1));
  std::atomic<int> missing{0};
  std::vector<std::jthread> starts;
  for (int t = 0; t < 8; ++t) {
    starts.emplace_back([&, t] {
      for (int r = 0; r < 20; ++r) {
        // The thread and round numbers make each name unique, so 8 threads times 20 rounds must
        // give 160 names at the end.
        const std::string name = std::to_string(t) + "-" + std::to_string(r);
        s.Add(name);
        s.SaveDeferred();
        EXPECT_FALSE(s.Flush());
        // No name is removed in this test, so whichever newer set has been written by now must
        // still contain this one.
        auto names = DecodeLeaseRecord(db->Get("k"));
        if (!names || std::find(names->begin(), names->end(), name) == names->end()) ++missing;
      }
    });
  }
  // Destroying the threads joins them, so all the flushes have returned before the final record is
  // counted.
  starts.clear();
  s.StopSaver();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(DecodeLeaseRecord(db->Get("k")).value().size(), 160u);
}

}  // namespace
}  // namespace corvalod::pool
