#include "pkg/store/store.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <vector>
#include <filesystem>
#include <system_error>
#include <utility>

#include "internal/logging/logging.h"
#include "internal/util/unique_fd.h"
#include "pkg/store/lmdb_check.h"

namespace corvalod::store {
namespace {

using errord::Error;
using errord::Errorf;

// Records are small JSON documents; the map only reserves address space (the file grows as it is
// used), so a generous size costs nothing. It is set on every open because LMDB otherwise falls
// back to 1 MiB for a new file.
constexpr size_t kMapSize = size_t{1} << 30;
// Named databases one transaction may open; handles are closed again after each transaction, so
// a long-lived environment does not collect one per key ever used. A batch of more distinct keys
// falls back to one transaction per record.
constexpr MDB_dbi kMaxDbs = 64;

// Closes the handles a transaction opened once it has ended.
class DbiCloser {
 public:
  explicit DbiCloser(MDB_env* env) : env_(env) {}
  ~DbiCloser() {
    for (MDB_dbi dbi : dbis_) mdb_dbi_close(env_, dbi);
  }
  void Add(MDB_dbi dbi) { dbis_.push_back(dbi); }

 private:
  MDB_env* env_;
  std::vector<MDB_dbi> dbis_;
};

Error MdbError(int rc) {
  // LMDB passes system errors through as errno values and uses negative codes of its own.
  if (rc > 0) return Error::FromErrno(rc);
  return Error::New(mdb_strerror(rc));
}

Error Errno(int e) { return Error::FromErrno(e); }

enum class Lookup { kFound, kNoBucket, kNoEntry };

Error ReadAll(int fd, std::string* out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Errno(errno);
  out->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out->size()) {
    ssize_t n = ::pread(fd, out->data() + done, out->size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno(errno);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out->resize(done);
  return Error();
}

// What a file looks like from outside LMDB: its inode, size, modification time and its two meta
// pages. Every commit, by any process, rewrites a meta page with a new transaction number, and
// any write moves the modification time, so an unchanged fingerprint means that nobody wrote
// since we last looked and the structure check still holds.
struct Fingerprint {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  std::string meta;

  bool operator==(const Fingerprint&) const = default;
};

constexpr size_t kMetaBytes = 2 * 4096;

Error TakeFingerprint(int fd, Fingerprint* out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Errno(errno);
  out->dev = st.st_dev;
  out->ino = st.st_ino;
  out->size = st.st_size;
  out->mtime_sec = st.st_mtim.tv_sec;
  out->mtime_nsec = st.st_mtim.tv_nsec;
  out->meta.resize(std::min<size_t>(kMetaBytes, static_cast<size_t>(st.st_size)));
  size_t done = 0;
  while (done < out->meta.size()) {
    ssize_t n = ::pread(fd, out->meta.data() + done, out->meta.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno(errno);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out->meta.resize(done);
  return Error();
}

Error CheckKey(const std::string& key) {
  // LMDB names databases by C strings: an embedded NUL would silently name another bucket, and
  // the empty name is the catalogue of all buckets.
  if (key.empty() || key.find('\0') != std::string::npos) {
    return Errorf("invalid store key %q: %w", key, Error(errord::ErrInvalidArgument));
  }
  return Error();
}

MDB_val Val(std::string_view s) {
  return MDB_val{s.size(), const_cast<char*>(s.data())};
}

}  // namespace

// One open LMDB environment on one store file, shared by every StoreImp of this process on that
// path.
//
// Locking: every call takes mu_ (the callers of this process), then an exclusive flock(2) on the
// store file through a descriptor of its own (every other process), runs its transaction and
// drops both; the descriptor and the environment stay open. The flock serialises every call of
// every process, readers included, so LMDB's own reader table is not needed: the environment is
// opened with MDB_NOLOCK and no "-lock" file is ever created. LMDB re-reads the meta page and
// every named database's root at each transaction, so what another process committed between our
// calls is seen. The file lock is the innermost lock: while holding it the store calls nothing
// of its callers.
//
// Writes are committed in groups. A write is queued first; whoever takes mu_ next (a writer, a
// reader, or the Wait of a deferred write) commits everything queued in one transaction, so
// concurrent Starts pay one synced commit between them instead of one each. A write of a key
// that is still queued replaces the queued data and moves to the end of the queue, so the newest
// data of a key is what is committed, and a key appears once per transaction. Every caller still
// returns only once its write is on disk; a deferred write is on disk when its Wait returns.
class StoreImp::SharedEnv {
 public:
  // One queued write: key and data are guarded by pendingMu_ while it is queued (and no longer
  // change once taken); done and result by mu_.
  struct Entry {
    std::string key;
    std::string data;
    bool done = false;
    Error result;
  };

  explicit SharedEnv(std::string path) : path_(std::move(path)), owner_(::getpid()) {}
  ~SharedEnv() {
    // A forked child's copy is not its own to commit (or lock): its parent's threads held it.
    if (owner_ != ::getpid()) return;
    // Deferred writes nobody waited for still go to disk.
    std::lock_guard lock(mu_);
    CommitQueued();
    CloseLocked();
  }

  pid_t owner() const { return owner_; }

  std::shared_ptr<Entry> Enqueue(const std::string& key, std::string_view data);
  Error Wait(const std::shared_ptr<Entry>& entry);
  Error Write(const std::string& key, std::string_view data) { return Wait(Enqueue(key, data)); }
  errord::Result<int> Read(const std::string& key, std::string* out);  // a Lookup

 private:
  // With mu_ held: the locked file, opened (and checked) when needed. On success the flock is held
  // and must be dropped with Unlock.
  Error LockAndOpen();
  void Unlock();
  void CloseLocked();
  // With mu_ held: commits every queued write and sets each one's result.
  void CommitQueued();
  // With mu_ and the flock held: one transaction for `batch`.
  Error CommitBatch(const std::vector<std::shared_ptr<Entry>>& batch);

  const std::string path_;
  const pid_t owner_;

  // Lock order: mu_, then pendingMu_; the flock inside both. pendingMu_ alone is taken to queue.
  std::mutex mu_;
  std::mutex pendingMu_;
  std::deque<std::shared_ptr<Entry>> pending_;  // guarded by pendingMu_
  util::UniqueFd fd_;                           // guarded by mu_
  MDB_env* env_ = nullptr;                      // guarded by mu_
  Fingerprint seen_;                            // guarded by mu_: after our last call
};

namespace {

// The handle of a queued write.
class QueuedWrite final : public PendingWrite {
 public:
  QueuedWrite(std::shared_ptr<StoreImp::SharedEnv> env,
              std::shared_ptr<StoreImp::SharedEnv::Entry> entry)
      : env_(std::move(env)), entry_(std::move(entry)) {}
  Error Wait() override { return env_->Wait(entry_); }

 private:
  const std::shared_ptr<StoreImp::SharedEnv> env_;
  const std::shared_ptr<StoreImp::SharedEnv::Entry> entry_;
};

}  // namespace

namespace {

// The store file, opened for reading and writing and created owner-only when it is missing.
errord::Result<util::UniqueFd> OpenFile(const std::string& path) {
  for (;;) {
    util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd && errno == ENOENT) {
      fd.Reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!fd && errno == EEXIST) continue;  // another caller created it meanwhile
      if (fd && ::fchmod(fd.Get(), 0600) != 0) {
        // The umask may narrow 0600; the store needs exactly owner read-write.
        return errord::Unexpected(Errorf("set mode of %s: %w", path, Errno(errno)));
      }
    }
    if (!fd) return errord::Unexpected(Errorf("open %s: %w", path, Errno(errno)));
    return fd;
  }
}

// Opens an environment on the locked file `fd` after checking the file's structure.
errord::Result<MDB_env*> OpenEnv(const std::string& path, int fd) {
  std::string content;
  if (Error err = ReadAll(fd, &content)) {
    return errord::Unexpected(Errorf("read metadata store %s: %w", path, err));
  }
  auto layout = CheckLmdbFile(content);
  if (!layout) return errord::Unexpected(Errorf("open metadata store %s: %w", path, layout.error()));

  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc == 0) rc = mdb_env_set_maxdbs(env, kMaxDbs);
  if (rc == 0) rc = mdb_env_set_mapsize(env, kMapSize);
  if (rc == 0) rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK, 0600);
  auto fail = [&](Error err) {
    if (env != nullptr) mdb_env_close(env);
    return errord::Unexpected(Errorf("open metadata store %s: %w", path, err));
  };
  if (rc != 0) return fail(MdbError(rc));
  if (content.empty()) return env;  // LMDB has just laid out a new store

  // LMDB must have read the same meta page that the check walked from.
  MDB_envinfo info{};
  MDB_stat stat{};
  rc = mdb_env_info(env, &info);
  if (rc == 0) rc = mdb_env_stat(env, &stat);
  if (rc != 0) return fail(MdbError(rc));
  if (!layout->checked || layout->page_size != stat.ms_psize ||
      layout->last_page != info.me_last_pgno) {
    return fail(Error::New("unrecognised file layout"));
  }
  return env;
}

}  // namespace

void StoreImp::SharedEnv::CloseLocked() {
  if (env_ != nullptr) mdb_env_close(env_);
  env_ = nullptr;
  fd_.Reset();
  seen_ = Fingerprint{};
}

void StoreImp::SharedEnv::Unlock() {
  if (!fd_) return;
  if (env_ != nullptr) {
    // What this call left behind; the next call skips the structure check when it still holds.
    if (TakeFingerprint(fd_.Get(), &seen_)) seen_ = Fingerprint{};
  }
  ::flock(fd_.Get(), LOCK_UN);
}

Error StoreImp::SharedEnv::LockAndOpen() {
  for (;;) {
    if (!fd_) {
      auto fd = OpenFile(path_);
      if (!fd) return fd.error();
      fd_ = std::move(*fd);
    }
    while (::flock(fd_.Get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        Error err = Errorf("lock %s: %w", path_, Errno(errno));
        CloseLocked();
        return err;
      }
    }
    Fingerprint now;
    if (Error err = TakeFingerprint(fd_.Get(), &now)) {
      Error wrapped = Errorf("stat %s: %w", path_, err);
      CloseLocked();
      return wrapped;
    }
    struct stat named {};
    if (::stat(path_.c_str(), &named) != 0 || named.st_dev != now.dev || named.st_ino != now.ino) {
      // Replaced or removed (another caller discarded an incompatible store): start over on what
      // the path names now.
      CloseLocked();
      continue;
    }
    if (env_ != nullptr && now == seen_) return Error();
    // First use, or another process wrote meanwhile: check the file whole before LMDB maps it.
    if (env_ != nullptr) mdb_env_close(env_);
    env_ = nullptr;
    auto env = OpenEnv(path_, fd_.Get());
    if (!env) {
      ::flock(fd_.Get(), LOCK_UN);
      CloseLocked();
      return env.error();
    }
    env_ = *env;
    return Error();
  }
}

Error StoreImp::SharedEnv::CommitBatch(const std::vector<std::shared_ptr<Entry>>& batch) {
  DbiCloser closer(env_);  // declared first: runs after the transaction has ended
  MDB_txn* txn = nullptr;
  const std::string& first = batch.front()->key;
  int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
  if (rc != 0) return Errorf("begin write of %q in %s: %w", first, path_, MdbError(rc));
  for (const auto& w : batch) {
    MDB_dbi dbi = 0;
    rc = mdb_dbi_open(txn, w->key.c_str(), MDB_CREATE, &dbi);
    if (rc == 0) closer.Add(dbi);
    if (rc != 0) {
      mdb_txn_abort(txn);
      return Errorf("create bucket %q in %s: %w", w->key, path_, MdbError(rc));
    }
    MDB_val k = Val(w->key);
    MDB_val v = Val(w->data);
    rc = mdb_put(txn, dbi, &k, &v, 0);
    if (rc != 0) {
      mdb_txn_abort(txn);
      return Errorf("put %q in %s: %w", w->key, path_, MdbError(rc));
    }
  }
  rc = mdb_txn_commit(txn);  // frees the transaction whatever the outcome; synced to disk
  if (rc != 0) return Errorf("commit %q in %s: %w", first, path_, MdbError(rc));
  return Error();
}

void StoreImp::SharedEnv::CommitQueued() {
  std::vector<std::shared_ptr<Entry>> batch;
  {
    std::lock_guard queued(pendingMu_);
    batch.assign(pending_.begin(), pending_.end());
    pending_.clear();
  }
  if (batch.empty()) return;
  Error err = LockAndOpen();
  if (!err) {
    err = CommitBatch(batch);
    if (err && batch.size() > 1) {
      // One record's failure (a full map, say) must not fail the others: each on its own.
      for (const auto& w : batch) w->result = CommitBatch({w});
    } else {
      for (const auto& w : batch) w->result = err;
    }
    Unlock();
  } else {
    for (const auto& w : batch) w->result = err;
  }
  for (const auto& w : batch) w->done = true;
}

std::shared_ptr<StoreImp::SharedEnv::Entry> StoreImp::SharedEnv::Enqueue(const std::string& key,
                                                                         std::string_view data) {
  std::lock_guard queued(pendingMu_);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if ((*it)->key != key) continue;
    // Still queued: the newer data replaces it, behind every write queued since.
    std::shared_ptr<Entry> entry = *it;
    pending_.erase(it);
    entry->data.assign(data);
    pending_.push_back(entry);
    return entry;
  }
  auto entry = std::make_shared<Entry>();
  entry->key = key;
  entry->data.assign(data);
  pending_.push_back(entry);
  return entry;
}

Error StoreImp::SharedEnv::Wait(const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mu_);
  // Whoever held mu_ before us may have committed it with their own; otherwise it is still queued
  // (a taken batch is always finished under mu_) and goes now with everything queued.
  if (!entry->done) CommitQueued();
  return entry->result;
}

errord::Result<int> StoreImp::SharedEnv::Read(const std::string& key, std::string* out) {
  std::lock_guard lock(mu_);
  // What this process queued before the read is committed first; its outcome goes to its writers.
  CommitQueued();
  if (Error err = LockAndOpen()) return errord::Unexpected(err);
  struct Unlocker {
    SharedEnv* env;
    ~Unlocker() { env->Unlock(); }
  } unlocker{this};

  DbiCloser closer(env_);
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  if (rc != 0) {
    return errord::Unexpected(Errorf("begin read of %q in %s: %w", key, path_, MdbError(rc)));
  }
  MDB_dbi dbi = 0;
  rc = mdb_dbi_open(txn, key.c_str(), 0, &dbi);
  if (rc == 0) closer.Add(dbi);
  if (rc == MDB_NOTFOUND) {
    mdb_txn_abort(txn);
    return static_cast<int>(Lookup::kNoBucket);
  }
  if (rc != 0) {
    mdb_txn_abort(txn);
    return errord::Unexpected(Errorf("open bucket %q in %s: %w", key, path_, MdbError(rc)));
  }
  MDB_val k = Val(key);
  MDB_val v{};
  rc = mdb_get(txn, dbi, &k, &v);
  Lookup result = Lookup::kFound;
  if (rc == 0) {
    // The value points into the map, which changes with the next write.
    out->assign(static_cast<const char*>(v.mv_data), v.mv_size);
  } else if (rc == MDB_NOTFOUND) {
    result = Lookup::kNoEntry;
  } else {
    mdb_txn_abort(txn);
    return errord::Unexpected(Errorf("get %q from %s: %w", key, path_, MdbError(rc)));
  }
  mdb_txn_abort(txn);
  return static_cast<int>(result);
}

namespace {

// The process's open environments by path; an entry lives as long as a StoreImp holds it.
std::mutex g_envs_mu;
std::map<std::string, std::weak_ptr<StoreImp::SharedEnv>>& Envs() {
  static auto* envs = new std::map<std::string, std::weak_ptr<StoreImp::SharedEnv>>();
  return *envs;
}

}  // namespace

std::shared_ptr<StoreImp::SharedEnv> StoreImp::env() const {
  std::lock_guard lock(envMu_);
  // A forked child must not use its parent's descriptor and lock state.
  if (env_ && env_->owner() == ::getpid()) return env_;
  std::lock_guard envs(g_envs_mu);
  auto& slot = Envs()[path_];
  auto shared = slot.lock();
  if (!shared || shared->owner() != ::getpid()) {
    shared = std::make_shared<SharedEnv>(path_);
    slot = shared;
  }
  env_ = shared;
  return env_;
}

namespace {

Error NotFound(const std::string& key, const std::string& path) {
  return Errorf("load %q from %s: %w", key, path, Error(errord::ErrNotFound));
}

}  // namespace

errord::Result<google::protobuf::Any> StoreImp::Load(const std::string& key) {
  std::string bytes;
  if (Error err = CheckKey(key)) return errord::Unexpected(err);
  auto found = env()->Read(key, &bytes);
  if (!found) return errord::Unexpected(found.error());
  google::protobuf::Any any;
  switch (static_cast<Lookup>(*found)) {
    case Lookup::kNoBucket:
      return errord::Unexpected(NotFound(key, path_));
    case Lookup::kNoEntry:
      return any;
    case Lookup::kFound:
      break;
  }
  if (!any.ParseFromString(bytes)) {
    return errord::Unexpected(Errorf("decode %q from %s: %w", key, path_,
                                     Error::New("not a google.protobuf.Any encoding")));
  }
  return any;
}

errord::Result<std::string> StoreImp::LoadRaw(const std::string& key) {
  std::string bytes;
  if (Error err = CheckKey(key)) return errord::Unexpected(err);
  auto found = env()->Read(key, &bytes);
  if (!found) return errord::Unexpected(found.error());
  if (static_cast<Lookup>(*found) != Lookup::kFound) return errord::Unexpected(NotFound(key, path_));
  return bytes;
}

errord::Error StoreImp::Store(const std::string& key, const google::protobuf::Message& value) {
  auto any = MarshalAnyToProto(value);
  if (!any) return any.error();
  std::string encoded;
  if (!any->SerializeToString(&encoded)) {
    return Errorf("encode %q for %s: %w", key, path_, Error::New("google.protobuf.Any encoding failed"));
  }
  if (Error err = CheckKey(key)) return err;
  return env()->Write(key, encoded);
}

errord::Error StoreImp::StoreRaw(const std::string& key, std::string_view data) {
  if (Error err = CheckKey(key)) return err;
  return env()->Write(key, data);
}

std::shared_ptr<PendingWrite> StoreImp::StoreRawDeferred(const std::string& key,
                                                         std::string_view data) {
  if (Error err = CheckKey(key)) return std::make_shared<CompletedWrite>(err);
  std::shared_ptr<SharedEnv> shared = env();
  auto entry = shared->Enqueue(key, data);
  return std::make_shared<QueuedWrite>(std::move(shared), std::move(entry));
}

std::shared_ptr<StoreImp> NewStoreImp(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (ec) {
        Error err = Errorf("mkdir %s: %w", dir.string(), Errno(ec.value()));
        logging::WithError(err).Fatalf("create parent dir for db file failed: %v", err);
      }
    }
  }
  return std::make_shared<StoreImp>(path);
}

errord::Result<google::protobuf::Any> MarshalAnyToProto(const google::protobuf::Message& value) {
  if (const auto* any = dynamic_cast<const google::protobuf::Any*>(&value)) {
    return *FromAny(any);
  }
  if (value.GetDescriptor()->full_name() == google::protobuf::Any::descriptor()->full_name()) {
    // An Any of another message factory (a dynamic message): same wire form.
    google::protobuf::Any copy;
    if (!copy.ParseFromString(value.SerializeAsString())) {
      return errord::Unexpected(Errorf("encode %s: %w", value.GetTypeName(),
                                       Error::New("protobuf encoding failed")));
    }
    return copy;
  }
  google::protobuf::Any packed;
  packed.set_type_url(value.GetTypeName());
  if (!value.SerializeToString(packed.mutable_value())) {
    return errord::Unexpected(
        Errorf("encode %s: %w", value.GetTypeName(), Error::New("protobuf encoding failed")));
  }
  return *FromAny(&packed);
}

}  // namespace corvalod::store
