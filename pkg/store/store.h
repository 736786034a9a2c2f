// The daemon's durable metadata store: small records, each one byte value under a fixed key, kept
// in one file ("metadata.db" in the state directory).
//
// Every call runs one transaction under the file's exclusive lock, so any number of store
// instances, in this process or in others, can share one path. The file stays open between calls
// (one environment per path in a process, shared by its instances); its structure is checked when
// it is first opened and again whenever another process has written to it.
#pragma once

#include <concepts>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>

#include "pkg/errord/errord.h"

namespace corvalod::store {

// A write handed to the store without waiting for the disk (DbStore::StoreRawDeferred).
class PendingWrite {
 public:
  virtual ~PendingWrite() = default;
  // Returns once the write is durable, committing it (with every write queued before it) when no
  // other caller has yet, or with the error its commit met. Any number of calls, from any thread,
  // return the same outcome.
  [[nodiscard]] virtual errord::Error Wait() = 0;
};

// A write that has already ended; Wait gives its outcome.
class CompletedWrite final : public PendingWrite {
 public:
  explicit CompletedWrite(errord::Error err) : err_(std::move(err)) {}
  [[nodiscard]] errord::Error Wait() override { return err_; }

 private:
  const errord::Error err_;
};

// The store contract. Components hold a DbStore, never the implementation.
class DbStore {
 public:
  virtual ~DbStore() = default;

  // Decodes the record of `key` as a google.protobuf.Any. A key that has a bucket but no entry
  // gives an empty Any; a key without a bucket gives ErrNotFound.
  [[nodiscard]] virtual errord::Result<google::protobuf::Any> Load(const std::string& key) = 0;
  // The record of `key`, or ErrNotFound (wrapped with the key and the file) when there is none.
  [[nodiscard]] virtual errord::Result<std::string> LoadRaw(const std::string& key) = 0;
  // Packs `value` into a google.protobuf.Any (see MarshalAnyToProto) and writes its encoding as
  // the record of `key`.
  [[nodiscard]] virtual errord::Error Store(const std::string& key,
                                            const google::protobuf::Message& value) = 0;
  // Writes `data` as the record of `key`, replacing any earlier record.
  [[nodiscard]] virtual errord::Error StoreRaw(const std::string& key, std::string_view data) = 0;
  // Queues `data` as the record of `key` and returns without waiting for the disk. The write goes
  // into the next commit of the store in this process: that of any caller's write or read, or of
  // the handle's Wait, whichever comes first. Until then a crash loses it. A later write of the
  // same key, deferred or not, replaces it before it is committed (the handle then waits for the
  // later one). This default writes at once.
  [[nodiscard]] virtual std::shared_ptr<PendingWrite> StoreRawDeferred(const std::string& key,
                                                                       std::string_view data);
};

// The store on an LMDB file.
//
// Layout: for a key K there is one named database K and in it one entry K holding the record.
//
// Locking: every call takes an exclusive flock(2) on the store file itself, through a descriptor
// of its own, for its whole transaction. That lock serialises every call of every instance in
// every process, readers included, so LMDB's own reader table is not needed: the environment is
// opened with MDB_NOLOCK and no "-lock" file is ever created. The file lock is the innermost
// lock: while holding it the store calls nothing of its callers.
//
// Durability: every write returns after its commit is synced to disk. Writes are committed in
// groups: the writes of several callers that arrive while another call holds the file, and the
// deferred writes queued before them, go into one transaction with one sync. A read commits the
// queued writes first, so it sees every write of this process that came before it.
inline std::shared_ptr<PendingWrite> DbStore::StoreRawDeferred(const std::string& key,
                                                                std::string_view data) {
  return std::make_shared<CompletedWrite>(StoreRaw(key, data));
}

class StoreImp final : public DbStore {
 public:
  // Does not touch the file; see NewStoreImp for the parent directory.
  explicit StoreImp(std::string path) : path_(std::move(path)) {}

  [[nodiscard]] errord::Result<google::protobuf::Any> Load(const std::string& key) override;
  [[nodiscard]] errord::Result<std::string> LoadRaw(const std::string& key) override;
  [[nodiscard]] errord::Error Store(const std::string& key,
                                    const google::protobuf::Message& value) override;
  [[nodiscard]] errord::Error StoreRaw(const std::string& key, std::string_view data) override;
  [[nodiscard]] std::shared_ptr<PendingWrite> StoreRawDeferred(const std::string& key,
                                                               std::string_view data) override;

  const std::string& path() const { return path_; }

  class SharedEnv;

 private:
  std::shared_ptr<SharedEnv> env() const;

  std::string path_;
  mutable std::mutex envMu_;
  mutable std::shared_ptr<SharedEnv> env_;  // guarded by envMu_
};

// A store on `path`. It does not open the file. A missing parent directory is created with its
// missing ancestors (mode 0777 before the umask); when that fails the process logs
// "create parent dir for db file failed: %v" at fatal level and ends with status 1.
std::shared_ptr<StoreImp> NewStoreImp(const std::string& path);

// The packing step of Store: an Any whose type URL is the message's full name (no prefix) and
// whose value is the message's encoding. An Any is returned unchanged.
[[nodiscard]] errord::Result<google::protobuf::Any> MarshalAnyToProto(
    const google::protobuf::Message& value);

// Anything that offers a type URL and a value.
template <typename T>
concept AnyLike = requires(const T& v) {
  { v.type_url() } -> std::convertible_to<std::string_view>;
  { v.value() } -> std::convertible_to<std::string_view>;
};

// Turns a value offering a type URL and a value into a google.protobuf.Any; an Any is returned
// unchanged and an absent value gives none.
template <AnyLike T>
std::optional<google::protobuf::Any> FromAny(const T* value) {
  if (value == nullptr) return std::nullopt;
  if constexpr (std::same_as<T, google::protobuf::Any>) {
    return *value;
  } else {
    google::protobuf::Any any;
    any.set_type_url(std::string(std::string_view(value->type_url())));
    any.set_value(std::string(std::string_view(value->value())));
    return any;
  }
}

}  // namespace corvalod::store
