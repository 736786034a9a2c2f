/*
 * Keeps a pool's leased names in memory and mirrors the whole set as one JSON value under one
 * store key. Changes take mu_ and then raise dirty_; the writing paths run under writeMu_, lower
 * the flag, copy the set through encode and have the flag raised again if the write fails.
 * SaveDeferred leaves a handle in deferred_ that Flush waits on and that a later successful write
 * drops. Loading leaves the set alone: the caller passes what it read to Adopt, which does not
 * raise the flag.
 */
#include "pkg/pool/lease_set.h"

#include <nlohmann/json.hpp>

#include "internal/logging/logging.h"

namespace corvalod::pool {

errord::Result<std::vector<std::string>> DecodeLeaseRecord(const std::string& raw) {
  try {
    auto doc = nlohmann::json::parse(raw);
    if (doc.is_null()) return std::vector<std::string>();
    if (!doc.is_object()) {
      // Thrown rather than returned, so the shared catch below turns it into an error with the
      // library's own message format, like a parse failure.
      throw nlohmann::json::type_error::create(302, "stored lease list is not an object", &doc);
    }
    std::vector<std::string> names;
    if (doc.contains("items") && !doc["items"].is_null()) {
      // The conversion throws on an element that is not a string, so one bad entry refuses the
      // whole list instead of being skipped.
      names = doc["items"].get<std::vector<std::string>>();
    }
    return names;
  } catch (const nlohmann::json::exception& e) {
    return errord::Unexpected(errord::Error::New(e.what()));
  }
}

errord::Result<std::string> EncodeLeaseRecord(const std::vector<std::string>& names,
                                              const std::string& detailsKey,
                                              const std::map<std::string, std::string>& details) {
  try {
    // The ordered type keeps insertion order, so "items" comes before the details member; the
    // plain type would sort the keys and put "extra" ahead of "items".
    nlohmann::ordered_json doc;
    doc["items"] = nlohmann::ordered_json::array();
    for (const std::string& name : names) doc["items"].push_back(name);
    if (!detailsKey.empty() && !details.empty()) {
      nlohmann::ordered_json byName = nlohmann::ordered_json::object();
      // Parsing embeds the detail as a JSON value, not as a quoted string. A detail that is not
      // valid JSON throws and fails the whole encoding.
      for (const auto& [name, detail] : details) byName[name] = nlohmann::ordered_json::parse(detail);
      doc[detailsKey] = std::move(byName);
    }
    // Without the replace handler a name with invalid UTF-8 would make dump throw, and the set
    // could not be written.
    return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return errord::Unexpected(errord::Error::New(e.what()));
  }
}

errord::Result<std::map<std::string, std::string>> DecodeLeaseDetails(
    const std::string& raw, const std::string& detailsKey) {
  std::map<std::string, std::string> details;
  try {
    auto doc = nlohmann::json::parse(raw);
    // A record that is not an object counts as having no details here; DecodeLeaseRecord is the
    // one that refuses it.
    if (!doc.is_object() || !doc.contains(detailsKey) || doc[detailsKey].is_null()) return details;
    const auto& byName = doc[detailsKey];
    if (!byName.is_object()) {
      throw nlohmann::json::type_error::create(302, "stored lease details are not an object",
                                               &byName);
    }
    for (const auto& [name, detail] : byName.items()) {
      details[name] = detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return details;
  } catch (const nlohmann::json::exception& e) {
    return errord::Unexpected(errord::Error::New(e.what()));
  }
}

LeaseSet::LeaseSet(std::shared_ptr<store::DbStore> db, LeaseRecordTexts texts)
    : db_(std::move(db)), texts_(std::move(texts)) {}

errord::Result<std::optional<std::vector<std::string>>> LoadLeaseRecord(
    store::DbStore* db, const LeaseRecordTexts& texts) {
  if (!db) return std::optional<std::vector<std::string>>();
  auto raw = db->LoadRaw(texts.key);
  if (!raw) {
    if (errord::IsNotFound(raw.error())) return std::optional<std::vector<std::string>>();
    return errord::Unexpected(raw.error());
  }
  auto names = DecodeLeaseRecord(*raw);
  if (!names) {
    if (texts.decodeError.empty()) return errord::Unexpected(names.error());
    return errord::Unexpected(errord::Errorf(texts.decodeError, names.error()));
  }
  // Engaged even for an empty list, so callers can tell a stored empty set from no record at all.
  return std::optional<std::vector<std::string>>(std::move(*names));
}

errord::Result<std::map<std::string, std::string>> LeaseSet::LoadDetails() {
  if (!db_ || texts_.detailsKey.empty()) return std::map<std::string, std::string>();
  auto raw = db_->LoadRaw(texts_.key);
  if (!raw) {
    if (errord::IsNotFound(raw.error())) return std::map<std::string, std::string>();
    return errord::Unexpected(raw.error());
  }
  return DecodeLeaseDetails(*raw, texts_.detailsKey);
}

bool LeaseSet::Has(const std::string& name) const {
  std::lock_guard lock(mu_);
  return names_.contains(name);
}

void LeaseSet::Add(const std::string& name, std::string detail) {
  // The name goes in before the flag goes up. The other way round, a write could lower the flag,
  // copy the set without the name and leave the change unmarked.
  Adopt(name, std::move(detail));
  dirty_.store(true);
}

bool LeaseSet::Remove(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    if (names_.erase(name) == 0) return false;
    details_.erase(name);
  }
  dirty_.store(true);
  return true;
}

void LeaseSet::Adopt(const std::string& name, std::string detail) {
  std::lock_guard lock(mu_);
  names_.insert(name);
  if (detail.empty()) {
    // Adding a name again without a detail drops the one it had.
    details_.erase(name);
  } else {
    details_[name] = std::move(detail);
  }
}

std::optional<std::string> LeaseSet::Detail(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = details_.find(name);
  if (it == details_.end()) return std::nullopt;
  return it->second;
}

void LeaseSet::Clear() {
  {
    std::lock_guard lock(mu_);
    names_.clear();
    details_.clear();
  }
  dirty_.store(true);
}

errord::Result<std::string> LeaseSet::encode(size_t& count) const {
  std::vector<std::string> names;
  std::map<std::string, std::string> details;
  {
    // Just the copy is made under mu_, so lookups and changes do not wait for the JSON work.
    std::lock_guard lock(mu_);
    names.assign(names_.begin(), names_.end());
    if (!texts_.detailsKey.empty()) details = details_;
  }
  count = names.size();
  return EncodeLeaseRecord(names, texts_.detailsKey, details);
}

std::vector<std::string> LeaseSet::List() const {
  std::lock_guard lock(mu_);
  return {names_.begin(), names_.end()};
}

size_t LeaseSet::Size() const {
  std::lock_guard lock(mu_);
  return names_.size();
}

errord::Error LeaseSet::Save() {
  if (!db_) return {};
  std::lock_guard lock(writeMu_);
  dirty_.store(false);
  return write();
}

errord::Error LeaseSet::SaveIfDirty() {
  if (!db_) {
    dirty_.store(false);
    return {};
  }
  // A deferred write that failed has marked the set dirty again: it is written below.
  (void)Flush();
  std::lock_guard lock(writeMu_);
  // Looked at under writeMu_: if another writer has just stored the set, the flag is down and the
  // same set is not written twice.
  if (!dirty_.exchange(false)) return {};
  return write();
}

namespace {

// A deferred write whose error reads as the pool's own store error.
class wrappedWrite final : public store::PendingWrite {
 public:
  wrappedWrite(std::shared_ptr<store::PendingWrite> inner, std::string text)
      : inner_(std::move(inner)), text_(std::move(text)) {}
  errord::Error Wait() override {
    if (errord::Error err = inner_->Wait()) return errord::Errorf(text_, err);
    return {};
  }

 private:
  const std::shared_ptr<store::PendingWrite> inner_;
  const std::string text_;
};

}  // namespace

void LeaseSet::SaveDeferred() {
  if (!db_) return;
  const auto begin = std::chrono::steady_clock::now();
  std::lock_guard lock(writeMu_);
  dirty_.store(false);
  size_t count = 0;
  std::shared_ptr<store::PendingWrite> handed;
  auto data = encode(count);
  if (!data) {
    // This method returns nothing, so an encoding error travels in the handle for Flush to report.
    handed = std::make_shared<store::CompletedWrite>(errord::Errorf(texts_.encodeError, data.error()));
  } else {
    handed = std::make_shared<wrappedWrite>(db_->StoreRawDeferred(texts_.key, *data), texts_.storeError);
  }
  {
    std::lock_guard deferred(deferredMu_);
    deferred_ = std::move(handed);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - begin)
                      .count();
  logging::Debugf(texts_.costLog, count, ms);
}

errord::Error LeaseSet::Flush() {
  std::shared_ptr<store::PendingWrite> handed;
  {
    std::lock_guard deferred(deferredMu_);
    // The pointer is copied so that the wait runs without a lock; SaveDeferred can hand over a
    // newer set meanwhile.
    handed = deferred_;
  }
  if (!handed) return {};
  // The newest set handed over holds every earlier one's changes that still stand.
  if (errord::Error err = handed->Wait()) {
    // The failed handle stays in deferred_, so later calls wait on it again until a newer
    // hand-over or a successful write replaces it.
    dirty_.store(true);
    return err;
  }
  std::lock_guard deferred(deferredMu_);
  // A newer handle may have arrived during the wait. Dropping it would let its caller's Flush
  // return before that set is durable.
  if (deferred_ == handed) deferred_.reset();
  return {};
}

errord::Error LeaseSet::write() {
  const auto begin = std::chrono::steady_clock::now();
  size_t count = 0;
  errord::Error err;
  auto data = encode(count);
  if (!data) {
    err = errord::Errorf(texts_.encodeError, data.error());
  } else if (errord::Error serr = db_->StoreRaw(texts_.key, *data)) {
    err = errord::Errorf(texts_.storeError, serr);
  }
  if (err) {
    dirty_.store(true);
  } else {
    // Written after any set handed over before: that one is superseded.
    std::lock_guard deferred(deferredMu_);
    deferred_.reset();
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - begin)
                      .count();
  logging::Debugf(texts_.costLog, count, ms);
  return err;
}

void LeaseSet::StartSaver(std::chrono::milliseconds interval) {
  saver_ = std::jthread([this, interval](std::stop_token stop) {
    // This mutex and cv exist just to make the sleep interruptible by the stop token; they guard
    // no data.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Nothing notifies cv: each wait ends with the interval or the stop.
    while (!cv.wait_for(lock, stop, interval, [] { return false; }) && !stop.stop_requested()) {
      // The loop makes no last write when it is stopped, so a set still dirty at that point stays
      // unwritten until the owner calls Save.
      if (errord::Error err = SaveIfDirty()) logging::Warnf(texts_.saverWarning, err);
    }
  });
}

}  // namespace corvalod::pool
