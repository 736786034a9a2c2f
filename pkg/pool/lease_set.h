// The leased set of a pool and its record in the metadata store.
//
// The set holds the names (cgroup paths, lease texts) that the pool has handed out. It is stored
// under one key as the JSON object {"items":[...]}, the names in no particular order (an empty set
// gives an empty list, never null), so that a restarted daemon knows which resources running
// sandboxes still hold. A pool that keeps something about each lease that a restart cannot find
// again names a details member (LeaseRecordTexts::detailsKey): each name's detail, a JSON value,
// is stored beside the list as {"items":[...],"<detailsKey>":{"<name>":<detail>,...}}, the member
// left out while no name has one, so that a record without details reads as before. Every change to the set marks it dirty; the saver task writes a dirty set
// every `interval`, and a pool that must make a change durable at once calls `Save`. A pool whose
// caller records the lease's holder later hands the set over with `SaveDeferred`, so that it goes
// to disk in the same commit as the caller's own records, and the caller calls `Flush` before it
// records the holder anywhere a restart reads.
//
// Thread safety: every operation may be called from any thread. Writes are serialised, so the
// last write holds the newest set. The set's lock is a leaf; the write lock is taken before it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "pkg/errord/errord.h"
#include "pkg/store/store.h"

namespace corvalod::pool {

// The texts a pool writes about its record, each used exactly as given.
struct LeaseRecordTexts {
  std::string key;            // the store key
  std::string decodeError;    // wraps a record that does not decode with %w; empty: unchanged
  std::string costLog;        // debug, after every write: (number of names, whole milliseconds)
  std::string encodeError;    // wraps an encoding failure with %w
  std::string storeError;     // wraps a failed StoreRaw with %w
  std::string saverWarning;   // the saver's warning on a failed write, with %v
  std::string detailsKey;     // the member that holds each name's detail; empty: none are kept
};

// Decodes a stored record: a JSON object with a list of strings under "items"; null, for the
// whole record or for the list, counts as empty. Anything else is refused with the decoder's text.
[[nodiscard]] errord::Result<std::vector<std::string>> DecodeLeaseRecord(const std::string& raw);
// The record of `names`: {"items":[...]}, compact; with `details` (name -> JSON text) not empty,
// also the member `detailsKey` holding them by name.
[[nodiscard]] errord::Result<std::string> EncodeLeaseRecord(
    const std::vector<std::string>& names, const std::string& detailsKey = {},
    const std::map<std::string, std::string>& details = {});
// The details of a stored record: the object under `detailsKey`, name -> JSON text of its value.
// A record without the member (or with null) has none; a member that is not an object is refused.
[[nodiscard]] errord::Result<std::map<std::string, std::string>> DecodeLeaseDetails(
    const std::string& raw, const std::string& detailsKey);

// The names stored under `texts.key`, read as LeaseSet::LoadRecord does; a pool that reads its
// record before it builds its set calls this.
[[nodiscard]] errord::Result<std::optional<std::vector<std::string>>> LoadLeaseRecord(
    store::DbStore* db, const LeaseRecordTexts& texts);

class LeaseSet {
 public:
  // Without a store nothing is read or written, and every write succeeds.
  LeaseSet(std::shared_ptr<store::DbStore> db, LeaseRecordTexts texts);
  LeaseSet(const LeaseSet&) = delete;
  LeaseSet& operator=(const LeaseSet&) = delete;
  ~LeaseSet() { StopSaver(); }

  // The stored names; nothing when no record is stored. A store error other than not-found is
  // returned unchanged, a record that does not decode as `decodeError` says.
  [[nodiscard]] errord::Result<std::optional<std::vector<std::string>>> LoadRecord() {
    return LoadLeaseRecord(db_.get(), texts_);
  }
  // The stored details by name (none without a store, a record or a details member); a store
  // error other than not-found, or a member that does not decode, is returned.
  [[nodiscard]] errord::Result<std::map<std::string, std::string>> LoadDetails();

  bool Has(const std::string& name) const;
  // Adds or removes a name and marks the set dirty; Remove returns whether the name was leased.
  // `detail` is the name's detail (a JSON text; empty: none), written with it.
  void Add(const std::string& name, std::string detail = {});
  bool Remove(const std::string& name);
  // Takes a name back at start-up, with the detail stored for it; the set stays as it was
  // stored, so it is not marked.
  void Adopt(const std::string& name, std::string detail = {});
  // The detail kept for a leased name, if any.
  std::optional<std::string> Detail(const std::string& name) const;
  // Empties the set and marks it dirty.
  void Clear();
  std::vector<std::string> List() const;
  size_t Size() const;

  // Marks the set dirty without changing it, so the saver writes it again.
  void MarkDirty() { dirty_.store(true); }
  bool Dirty() const { return dirty_.load(); }

  // Writes the whole set now; a failed write leaves it dirty.
  [[nodiscard]] errord::Error Save();
  // Writes the set when it is dirty, after waiting for a deferred write; a failed write leaves it
  // dirty.
  [[nodiscard]] errord::Error SaveIfDirty();
  // Hands the whole set to the store without waiting for the disk (DbStore::StoreRawDeferred): it
  // is committed with the next store commit of this process, at the latest by Flush.
  void SaveDeferred();
  // Returns once the set last handed over by SaveDeferred is durable (at once when there is none
  // or a later Save wrote the set). A failed write leaves the set dirty and is returned wrapped
  // as storeError says.
  [[nodiscard]] errord::Error Flush();

  // The saver: SaveIfDirty every `interval` until it stops.
  void StartSaver(std::chrono::milliseconds interval);
  void RequestStopSaver() { saver_.request_stop(); }
  void StopSaver() {
    saver_.request_stop();
    if (saver_.joinable()) saver_.join();
  }

 private:
  errord::Error write();  // under writeMu_
  // The record of the set as it is now.
  errord::Result<std::string> encode(size_t& count) const;

  const std::shared_ptr<store::DbStore> db_;
  const LeaseRecordTexts texts_;
  mutable std::mutex mu_;
  std::unordered_set<std::string> names_;  // guarded by mu_
  std::map<std::string, std::string> details_;  // guarded by mu_; only of names in names_
  std::atomic<bool> dirty_{false};
  // Serialises the writes: the dirty flag is cleared before the set is copied, so a change made
  // during a write is marked again and reaches the next one.
  std::mutex writeMu_;
  mutable std::mutex deferredMu_;  // a leaf, taken inside writeMu_
  std::shared_ptr<store::PendingWrite> deferred_;  // guarded by deferredMu_: the last handed over
  std::jthread saver_;
};

}  // namespace corvalod::pool
