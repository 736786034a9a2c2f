// An LMDB file of named buckets held open by one owner: the file's exclusive flock is taken at
// Open and kept until Close, LMDB's own lock table is not used (MDB_NOLOCK), and the file's
// structure is checked (CheckLmdbFile) before LMDB maps it.
//
// Thread safety: read-only transactions share a reader lock; a read-write transaction and Close
// hold it exclusively.
#pragma once

#include <lmdb.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/unique_fd.h"
#include "pkg/errord/errord.h"

namespace corvalod::store {

struct LmdbBucketsOptions {
  size_t mapSize = size_t{64} << 20;
  // The most buckets the file may hold.
  unsigned maxBuckets = 1;
  // True: a holder of the lock is waited for. False: refused at once with "%s is locked by
  // another holder: %w".
  bool waitForLock = false;
  // True: the file is set to mode 0600 whatever the umask ("chmod %s: %w" when that fails).
  bool forceMode = false;
  // What the file is, for "<what> <path> is closed".
  std::string what = "lmdb file";
};

class LmdbBuckets {
 public:
  ~LmdbBuckets();
  LmdbBuckets(const LmdbBuckets&) = delete;
  LmdbBuckets& operator=(const LmdbBuckets&) = delete;

  // Creates the file when missing (0600), locks it, checks it and opens the environment. The
  // errors ("open %s: %w", "lock %s: %w", "read %s: %w", "check %s: %w" or LMDB's) are for the
  // caller to wrap; nothing stays open after one.
  [[nodiscard]] static errord::Result<std::unique_ptr<LmdbBuckets>> Open(const std::string& path,
                                                                       LmdbBucketsOptions options);
  // Opens, creating them when missing, the named buckets in one transaction.
  [[nodiscard]] errord::Error CreateBuckets(const std::vector<std::string>& names);

  // The handle of a bucket CreateBuckets opened (0 for another name).
  MDB_dbi Bucket(std::string_view name) const;

  // One transaction: committed when `fn` succeeds, aborted otherwise. "<what> <path> is closed"
  // once closed.
  [[nodiscard]] errord::Error Write(const std::function<errord::Error(MDB_txn*)>& fn);
  [[nodiscard]] errord::Error Read(const std::function<errord::Error(MDB_txn*)>& fn);
  // The closed error, or success while open.
  [[nodiscard]] errord::Error CheckOpen();

  // In a transaction: the stored value or none (an empty key has none); `err` set on a failure.
  static std::optional<std::string> Get(MDB_txn* txn, MDB_dbi dbi, std::string_view key,
                                        errord::Error& err);
  // "empty key" for an empty key.
  [[nodiscard]] static errord::Error Put(MDB_txn* txn, MDB_dbi dbi, std::string_view key,
                                         std::string_view value);

  // One-transaction forms of the above. Delete of a missing (or empty) key is no error.
  [[nodiscard]] errord::Result<std::optional<std::string>> GetValue(std::string_view bucket,
                                                                    std::string_view key);
  [[nodiscard]] errord::Error PutValue(std::string_view bucket, std::string_view key,
                                       std::string_view value);
  [[nodiscard]] errord::Error Delete(std::string_view bucket, std::string_view key);
  // Walks a bucket in key order; `fn` ends the walk with its error.
  [[nodiscard]] errord::Error Each(std::string_view bucket,
                                   const std::function<errord::Error(const std::string&)>& fn);

  // Closes the environment and releases the lock; nothing when closed already.
  void Close();

 private:
  LmdbBuckets() = default;
  void closeLocked();
  errord::Error closed() const;

  std::string path_;
  LmdbBucketsOptions options_;
  std::shared_mutex mu_;
  util::UniqueFd lock_;
  MDB_env* env_ = nullptr;
  std::vector<std::pair<std::string, MDB_dbi>> buckets_;
};

}  // namespace corvalod::store
