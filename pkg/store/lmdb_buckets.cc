/*
 * Keeps an LMDB environment open behind two locks: an flock that keeps other holders of the file
 * out, and mu_, which orders the threads inside the process. Open takes the flock, checks the
 * file's bytes and only then lets LMDB map it. CreateBuckets must run next, because the
 * one-transaction calls find their handles by name in the list it fills. Data calls go through
 * Write or Read, which hold mu_ for the whole transaction, so Close cannot pull the environment
 * away beneath one.
 */
#include "pkg/store/lmdb_buckets.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "pkg/store/lmdb_check.h"

namespace corvalod::store {
namespace {

using errord::Error;
using errord::Errorf;

// LMDB returns errno values as positive numbers and its own codes, such as MDB_NOTFOUND, as
// negative ones. Zero means success and must be ruled out by the caller.
Error MdbError(int rc) {
  if (rc > 0) return Error::FromErrno(rc);
  return Error::New(mdb_strerror(rc));
}

// Nothing is copied, so the text must outlive the LMDB call. The const_cast is needed only because
// mv_data is a plain void pointer.
MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string Str(const MDB_val& v) { return std::string(static_cast<const char*>(v.mv_data), v.mv_size); }

// The whole file through the locked descriptor.
Error ReadAll(int fd, std::string* out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::FromErrno(errno);
  out->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out->size()) {
    ssize_t n = ::pread(fd, out->data() + done, out->size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno);
    // The file may end before the size fstat gave. The resize after the loop then cuts off the
    // unread tail, which would otherwise pass as zero bytes.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out->resize(done);
  return Error();
}

Error LockFile(int fd, const std::string& path, bool wait) {
  // The | binds tighter than the ?:, so LOCK_NB applies only when not waiting.
  const int op = wait ? LOCK_EX : LOCK_EX | LOCK_NB;
  while (::flock(fd, op) != 0) {
    if (errno == EINTR) continue;
    if (!wait && errno == EWOULDBLOCK) {
      return Errorf("%s is locked by another holder: %w", path, Error::FromErrno(errno));
    }
    return Errorf("lock %s: %w", path, Error::FromErrno(errno));
  }
  return Error();
}

}  // namespace

errord::Result<std::unique_ptr<LmdbBuckets>> LmdbBuckets::Open(const std::string& path,
                                                               LmdbBucketsOptions options) {
  std::unique_ptr<LmdbBuckets> db(new LmdbBuckets());
  db->path_ = path;
  db->options_ = std::move(options);
  // The steps sit in a lambda so that a failure at any of them reaches the single cleanup below.
  auto open = [&]() -> Error {
    // O_CLOEXEC keeps the descriptor, and with it the flock, from living on in a program started
    // by exec. The content is not truncated, as the lock is not held yet.
    db->lock_ = util::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!db->lock_) return Errorf("open %s: %w", path, Error::FromErrno(errno));
    if (db->options_.forceMode && ::fchmod(db->lock_.Get(), 0600) != 0) {
      return Errorf("chmod %s: %w", path, Error::FromErrno(errno));
    }
    if (Error err = LockFile(db->lock_.Get(), path, db->options_.waitForLock)) return err;
    // LMDB trusts its file: a damaged one is refused here instead of crashing the daemon.
    std::string content;
    // Reading happens under the lock, so no cooperating holder can change the file between check
    // and mapping. A newly created file arrives here as empty content.
    if (Error err = ReadAll(db->lock_.Get(), &content)) return Errorf("read %s: %w", path, err);
    auto layout = CheckLmdbFile(content);
    if (!layout) return Errorf("check %s: %w", path, layout.error());
    int rc = mdb_env_create(&db->env_);
    // The bucket limit has to be set before the environment is opened. Once a step fails, rc stays
    // non-zero and the remaining steps are skipped.
    if (rc == 0) rc = mdb_env_set_maxdbs(db->env_, db->options_.maxBuckets);
    if (rc == 0) rc = mdb_env_set_mapsize(db->env_, db->options_.mapSize);
    // MDB_NOSUBDIR makes the path the data file itself rather than a directory. MDB_NOLOCK leaves
    // all locking to the caller, which is why the flock and mu_ are both required.
    if (rc == 0) rc = mdb_env_open(db->env_, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK | MDB_NOTLS, 0600);
    if (rc != 0) return MdbError(rc);
    return Error();
  };
  if (Error err = open()) {
    db->closeLocked();
    return err;
  }
  return db;
}

LmdbBuckets::~LmdbBuckets() { Close(); }

Error LmdbBuckets::CreateBuckets(const std::vector<std::string>& names) {
  // Handles are collected aside and published only after the commit, since an aborted transaction
  // closes the handles it opened.
  std::vector<std::pair<std::string, MDB_dbi>> opened;
  Error err = Write([&](MDB_txn* txn) -> Error {
    for (const std::string& name : names) {
      MDB_dbi dbi = 0;
      if (int rc = mdb_dbi_open(txn, name.c_str(), MDB_CREATE, &dbi); rc != 0) return MdbError(rc);
      opened.emplace_back(name, dbi);
    }
    return Error();
  });
  if (err) return err;
  std::unique_lock guard(mu_);
  buckets_.insert(buckets_.end(), opened.begin(), opened.end());
  return Error();
}

// Takes no lock: the callers in this class run inside Read or Write and already hold mu_, which
// must not be locked twice by one thread.
MDB_dbi LmdbBuckets::Bucket(std::string_view name) const {
  for (const auto& [n, dbi] : buckets_) {
    if (n == name) return dbi;
  }
  return 0;
}

// The environment goes first and the flock last, so the next holder cannot enter while the file is
// still mapped here. The caller holds mu_, or is Open, whose object nobody else can see yet.
void LmdbBuckets::closeLocked() {
  if (env_ != nullptr) mdb_env_close(env_);
  env_ = nullptr;
  lock_.Reset();
}

void LmdbBuckets::Close() {
  std::unique_lock guard(mu_);
  closeLocked();
}

Error LmdbBuckets::closed() const { return Errorf("%s %s is closed", options_.what, path_); }

Error LmdbBuckets::CheckOpen() {
  std::shared_lock guard(mu_);
  return env_ == nullptr ? closed() : Error();
}

Error LmdbBuckets::Write(const std::function<Error(MDB_txn*)>& fn) {
  std::unique_lock guard(mu_);
  if (env_ == nullptr) return closed();
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env_, nullptr, 0, &txn); rc != 0) return MdbError(rc);
  if (Error err = fn(txn)) {
    mdb_txn_abort(txn);
    return err;
  }
  // A failed commit also frees the transaction, so it must not be aborted afterwards.
  if (int rc = mdb_txn_commit(txn); rc != 0) return MdbError(rc);
  return Error();
}

Error LmdbBuckets::Read(const std::function<Error(MDB_txn*)>& fn) {
  std::shared_lock guard(mu_);
  if (env_ == nullptr) return closed();
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn); rc != 0) return MdbError(rc);
  Error err = fn(txn);
  // Abort is the normal end of a read-only transaction, as there is nothing to commit.
  mdb_txn_abort(txn);
  return err;
}

// `err` is written only on a real failure, so the caller must pass it in as success. The value is
// copied out because LMDB's pointer is good only within the transaction.
std::optional<std::string> LmdbBuckets::Get(MDB_txn* txn, MDB_dbi dbi, std::string_view key, Error& err) {
  if (key.empty()) return std::nullopt;  // LMDB has no empty keys; none was ever stored
  MDB_val k = Val(key), v{};
  int rc = mdb_get(txn, dbi, &k, &v);
  if (rc == MDB_NOTFOUND) return std::nullopt;
  if (rc != 0) {
    err = MdbError(rc);
    return std::nullopt;
  }
  return Str(v);
}

Error LmdbBuckets::Put(MDB_txn* txn, MDB_dbi dbi, std::string_view key, std::string_view value) {
  if (key.empty()) return Error::New("empty key");
  MDB_val k = Val(key), v = Val(value);
  // With no flags, an existing value under the key is replaced.
  if (int rc = mdb_put(txn, dbi, &k, &v, 0); rc != 0) return MdbError(rc);
  return Error();
}

errord::Result<std::optional<std::string>> LmdbBuckets::GetValue(std::string_view bucket, std::string_view key) {
  std::optional<std::string> out;
  Error err = Read([&](MDB_txn* txn) {
    Error e;
    out = Get(txn, Bucket(bucket), key, e);
    return e;
  });
  if (err) return err;
  return out;
}

Error LmdbBuckets::PutValue(std::string_view bucket, std::string_view key, std::string_view value) {
  return Write([&](MDB_txn* txn) { return Put(txn, Bucket(bucket), key, value); });
}

Error LmdbBuckets::Delete(std::string_view bucket, std::string_view key) {
  if (key.empty()) return Error();
  return Write([&](MDB_txn* txn) {
    MDB_val k = Val(key);
    int rc = mdb_del(txn, Bucket(bucket), &k, nullptr);
    if (rc != 0 && rc != MDB_NOTFOUND) return MdbError(rc);
    return Error();
  });
}

// `fn` gets the values, not the keys. It runs with mu_ held, so it must not call back into methods
// of this object that lock it, such as PutValue or Close.
Error LmdbBuckets::Each(std::string_view bucket, const std::function<Error(const std::string&)>& fn) {
  return Read([&](MDB_txn* txn) {
    MDB_cursor* cur = nullptr;
    if (int rc = mdb_cursor_open(txn, Bucket(bucket), &cur); rc != 0) return MdbError(rc);
    MDB_val k{}, v{};
    Error err;
    int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST);
    while (rc == 0 && !err) {
      err = fn(Str(v));
      if (!err) rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
    }
    // Cursors of a read-only transaction are not freed with it, so this one is closed on every
    // outcome. MDB_NOTFOUND then marks the normal end, including an empty bucket, where MDB_FIRST
    // returns it at once.
    mdb_cursor_close(cur);
    if (err) return err;
    if (rc != MDB_NOTFOUND) return MdbError(rc);
    return Error();
  });
}

}  // namespace corvalod::store
