// The access-control manager: one entry per sandbox, persisted whole in the metadata store before
// every change reaches the enforcement backend.
//
// Locking: mu_ (reader/writer) guards the entries, the source index and every backend call;
// methods ending in Locked run with it held for writing and take no lock. The store is written
// while mu_ is held, so the store's file lock nests inside it, except for the grant changes of
// DNS answers and of the sweep: each is queued as a journal record under mu_, and the first of
// their waiters without a commit under way takes the records queued until then and appends them
// to the grant journal with one write and one sync, without mu_, so that the changes made
// meanwhile share the next commit. Without a journal, or when it has grown past its bound or an
// append failed, the commit writes the whole state instead (encoded under mu_ for reading, synced
// without it). Every write of the whole state empties the journal. Close stops the grant sweeper
// and the DNS proxy before it takes mu_, so their tasks may take mu_ themselves.
//
// Domain grants only grow between sweeps: an answer adds addresses or moves their expiry later,
// never removes or shortens one; the sweep removes the expired ones. An answer is sent once its
// grants are in the kernel and on disk. An answer that changes grants is told so under mu_ for
// reading and queued; the first answer (or wait) to find no pass under way takes every answer
// queued until then and applies them in one pass under mu_ for writing: each entry's grants
// changed in place, its kernel state in one backend call, one journal record. Lock order: mu_,
// journalMu_, commitMu_; applyMu_ alone.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/errord/errord.h"
#include "pkg/networkmanager/networkacl/backend.h"
#include "pkg/networkmanager/networkacl/grant_journal.h"
#include "pkg/networkmanager/networkacl/manager.h"
#include "pkg/networkmanager/networkacl/state.h"

namespace corvalod::networkacl {

inline constexpr int64_t DefaultDNSProxyConcurrencyLimit = 256;
inline constexpr int64_t DefaultDNSProxyPerSandboxConcurrencyLimit = 16;
// Where the eBPF backend pins its maps.
inline constexpr const char* kDefaultPinDir = "/sys/fs/bpf/corvalod/networkacl";

// The collaborators of the manager that tests replace. Empty members take the daemon's own.
struct Options {
  // The enforcement backend by its resolved name ("bpfnat" or "iptables") and the bridge address.
  std::function<errord::Result<std::unique_ptr<Backend>>(const std::string& name,
                                                         const std::array<uint8_t, 4>& bridge)>
      newBackend;
  std::function<errord::Result<std::unique_ptr<DNSProxy>>(const DNSProxyArgs&)> newDNSProxy;
  // The index of a host interface by name.
  std::function<errord::Result<int64_t>(const std::string& name)> linkIndex;
  std::string pinDir = kDefaultPinDir;
  std::chrono::milliseconds sweepInterval{1000};
  // The wall clock of grant expiries.
  std::function<std::chrono::system_clock::time_point()> now;
  // Runs in observeDNS between the resolution of an answer and the update of the entry.
  std::function<void()> afterResolveForTest;
  // Runs at the start of each pass over the queued answers, before it takes the manager's lock.
  std::function<void()> beforeAnswerPassForTest;
  // The size past which the grant journal is folded into the store by the next commit.
  size_t grantJournalBound = size_t{4} << 20;
};

// The grants with one per (Question, IP, RuleIndex), the one that expires last, sorted by
// Question, IP and RuleIndex.
std::vector<persistedDomainGrant> deduplicateDomainGrants(std::vector<persistedDomainGrant> grants);

inline constexpr size_t maxDerivedDomainGrants = 4096;

// A grant that an answer changed: as the answer left it, and its end before.
struct domainGrantChange {
  persistedDomainGrant grant;
  int64_t previousExpiresAt = 0;  // 0: the answer added it
};

// Whether `grants` are in the order the manager keeps them: sorted by Question, IP and RuleIndex,
// one per (Question, IP, RuleIndex).
bool domainGrantsInOrder(const std::vector<persistedDomainGrant>& grants);
// Whether an answer's grants add to `current` (in the manager's order) or move one of its grants
// later. On a list in another order it may answer true for an answer that changes nothing, never
// false for one that changes something.
bool answerChangesGrants(const std::vector<persistedDomainGrant>& current,
                         const std::vector<persistedDomainGrant>& answered);
// Puts each grant of an answer into `grants` (in the manager's order, which it keeps): added, or
// moved to its later end when the same (Question, IP, RuleIndex) is granted already; nothing is
// removed or shortened. Each change is appended to `changes`, in the order made. Answers the
// number of grants the list holds with the answer; when that is more than `limit` the list is
// left as it was.
size_t mergeDomainGrantsInPlace(std::vector<persistedDomainGrant>& grants,
                                const std::vector<persistedDomainGrant>& answered, size_t limit,
                                std::vector<domainGrantChange>& changes);
// Takes `changes` back out of `grants` (in the manager's order), the last first, each as far as
// it still stands as it was left.
void revertDomainGrantsInPlace(std::vector<persistedDomainGrant>& grants,
                               std::span<const domainGrantChange> changes);
// `grants` (in any order) with the changes of one answer taken back where they still stand as it
// left them.
std::vector<persistedDomainGrant> revertDomainGrants(const std::vector<persistedDomainGrant>& grants,
                                                     std::span<const domainGrantChange> changed);
// The latest end of the grants of the address `ip` under rule `rule` in `grants` (in the
// manager's order), 0 without one: a lookup by halving in each question's part of the list.
int64_t latestGrantExpiry(const std::vector<persistedDomainGrant>& grants, std::string_view ip,
                          uint16_t rule);
// What the backend enforces, after `changes`, for the addresses they touch: every domain rule of
// `entry` under which such an address has a grant, with its latest end, sorted by address and
// rule.
std::vector<domainGrantExpiry> domainGrantExpiries(const persistedEntry& entry,
                                                   std::span<const domainGrantChange> changes);

class ManagerImp final : public Manager {
 public:
  ~ManagerImp() override;

  [[nodiscard]] errord::Error Restore(const std::map<std::string, Binding>& active) override;
  [[nodiscard]] errord::Error Register(const Binding& binding, const Policy& policy) override;
  [[nodiscard]] errord::Error SetPolicy(const std::string& sandboxID,
                                        const Policy& policy) override;
  [[nodiscard]] errord::Error Remove(const std::string& sandboxID) override;
  [[nodiscard]] errord::Error Close() override;

  // The DNS proxy's callbacks.
  bool authorizeDNS(const std::string& source, const std::vector<std::string>& names) const;
  // The answer once its grants are in the kernel and on disk.
  [[nodiscard]] errord::Result<std::vector<uint8_t>> observeDNS(
      const std::string& source, const std::vector<std::string>& queryNames,
      const std::vector<std::string>& grantNames, std::span<const uint8_t> response);
  // The answer once its grants are in the kernel, and the wait for their commit.
  [[nodiscard]] errord::Result<observedDNSAnswer> observeDNSDeferred(
      const std::string& source, const std::vector<std::string>& queryNames,
      const std::vector<std::string>& grantNames, std::span<const uint8_t> response);
  // Drops every expired grant; the failures of all entries, joined.
  [[nodiscard]] errord::Error expireDomainGrants();

  // For tests: the entries and the source index as they are now.
  std::map<std::string, persistedEntry> entriesForTest() const;
  std::map<std::string, std::string> sourceIndexForTest() const;

 private:
  friend errord::Result<std::shared_ptr<ManagerImp>> New(const Config& config, Options options);
  ManagerImp() = default;

  [[nodiscard]] errord::Error loadState();
  // Writes the whole state and empties the journal: every grant change made so far is durable.
  [[nodiscard]] errord::Error persistLocked();
  // Queues a change of one entry's grants for the next commit (`grants` as they now stand, a
  // removed one with ExpiresAt 0): the version of the state that has it.
  uint64_t grantChangeLocked(const std::string& id, uint64_t generation,
                             std::vector<persistedDomainGrant> grants);
  // Whether the store has the state of `version`, and the wait until it has: the first waiter
  // without a commit under way makes one for every change up to then; the others wait for it.
  bool isDurable(uint64_t version);
  [[nodiscard]] errord::Error waitDurable(uint64_t version);
  // One commit of the changes queued up to `snapshot`: appended to the journal while it belongs
  // to `epoch`, or the whole state written.
  [[nodiscard]] errord::Error commitGrantChanges(std::vector<grantJournalRecord> changes,
                                                 uint64_t epoch);
  [[nodiscard]] errord::Error commitWholeState();
  // Waits for the commit of an answer's grants; when it failed, takes them back.
  [[nodiscard]] errord::Error awaitGrantCommit(uint64_t version, const std::string& id,
                                               uint64_t generation,
                                               const std::vector<domainGrantChange>& changed);
  // An answer whose grants change its sandbox's, on their way to the entry and the kernel.
  struct queuedAnswer {
    std::string source;
    std::string id;
    uint64_t generation = 0;
    std::vector<std::string> queryNames;
    std::vector<persistedDomainGrant> answered;
    // Written by the pass that takes the answer, read once `applied` is seen under applyMu_.
    bool applied = false;
    errord::Error err;                        // the answer fails with it
    uint64_t version = 0;                     // the state that has its grants
    std::vector<domainGrantChange> changed;  // what it changed; empty: an earlier answer did
  };
  // Runs a pass over every answer queued up to now when no pass is under way; with `wait`, waits
  // until a pass has taken `answer`, running the next one itself when none is under way.
  void applyQueuedAnswers(const std::shared_ptr<queuedAnswer>& answer, bool wait);
  // One pass: the write lock taken once, each entry's answers merged into it and brought to the
  // kernel in one backend call per entry, and one journal record per entry.
  void applyAnswerPass(const std::vector<std::shared_ptr<queuedAnswer>>& batch);
  void applyEntryAnswersLocked(const std::string& id, const std::vector<queuedAnswer*>& answers);
  // The wait of a queued answer: for its pass, then for the commit of its grants.
  [[nodiscard]] errord::Error awaitQueuedAnswer(const std::shared_ptr<queuedAnswer>& answer);
  [[nodiscard]] errord::Error rollbackApplyLocked(const persistedEntry& old,
                                                  const persistedEntry& attempted);
  [[nodiscard]] errord::Error reconcileOrphansLocked(
      const std::map<std::string, persistedEntry>& candidates);
  [[nodiscard]] errord::Error cleanupEntryLocked(const std::string& sandboxID,
                                                 const persistedEntry& entry);
  [[nodiscard]] errord::Error applyDomainGrantsLocked(const persistedEntry& previous,
                                                      const persistedEntry& next);
  int64_t nowUnixNano() const;
  void sweepDomainGrants(std::stop_token stop);
  void stopSweeper();

  mutable std::shared_mutex mu_;
  std::shared_ptr<store::DbStore> store_;
  std::array<uint8_t, 4> bridgeIP_{};
  std::string backendName_;
  std::unique_ptr<Backend> backend_;
  std::map<std::string, persistedEntry> entries_;
  std::map<std::string, std::string> sourceIndex_;  // address text -> sandbox ID
  std::unique_ptr<DNSProxy> dns_;
  // Guarded by mu_: per entry, the version of its last grant change. Emptied by every write of
  // the whole state, after which every change is durable.
  std::map<std::string, uint64_t> entryVersion_;

  // The grant journal and whether the next commit must write the whole state; journalMu_ is
  // taken inside mu_ or alone, never held while mu_ is taken.
  std::mutex journalMu_;
  std::unique_ptr<grantJournal> journal_;
  bool wholeStateDue_ = false;

  // Commits of grant changes; commitMu_ is taken inside mu_ and journalMu_ or alone, never held
  // while either is taken.
  std::mutex commitMu_;
  std::condition_variable commitCv_;
  uint64_t stateVersion_ = 0;               // grant changes counted by grantChangeLocked
  std::vector<grantJournalRecord> queued_;  // the changes after those taken by the last commit
  uint64_t journalEpoch_ = 0;               // one more with every write of the whole state
  bool committing_ = false;
  uint64_t durableVersion_ = 0;                       // the store has every change up to it
  uint64_t failedFrom_ = 1, failedThrough_ = 0;       // the changes of the last failed commit
  errord::Error failedErr_;
  bool disableAttach_ = false;
  Options options_;

  // The answers waiting for a pass; applyMu_ is taken alone, never with another lock held.
  std::mutex applyMu_;
  std::condition_variable applyCv_;
  std::vector<std::shared_ptr<queuedAnswer>> applyQueue_;
  bool applying_ = false;

  // The grant sweeper; not guarded by mu_.
  std::mutex sweepMu_;
  std::condition_variable_any sweepCv_;
  std::jthread sweeper_;
  std::once_flag grantStopOnce_;
};

// Builds the manager: the state loaded from the store, the backend ready, the DNS proxy listening
// and the grant sweeper running.
[[nodiscard]] errord::Result<std::shared_ptr<ManagerImp>> New(const Config& config,
                                                              Options options = {});

}  // namespace corvalod::networkacl
