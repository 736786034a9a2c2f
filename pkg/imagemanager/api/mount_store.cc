#include "pkg/imagemanager/api/mount_store.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "pkg/store/lmdb_check.h"

namespace corvalod::imagemanager::api {
namespace {

using errord::Error;
using errord::Errorf;

constexpr const char* kBucket = "mount_records";
constexpr size_t kMapSize = size_t{64} << 20;

Error MdbError(int rc) {
  if (rc > 0) return Error::FromErrno(rc);
  return Error::New(mdb_strerror(rc));
}

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

Error ReadAll(int fd, std::string* out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::FromErrno(errno);
  out->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out->size()) {
    ssize_t n = ::pread(fd, out->data() + done, out->size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out->resize(done);
  return Error();
}

}  // namespace

errord::Result<std::unique_ptr<MountStore>> OpenMountStore(const std::string& path) {
  std::unique_ptr<MountStore> s(new MountStore());
  s->path_ = path;
  auto open = [&]() -> Error {
    s->lock_ = util::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!s->lock_) return Errorf("open %s: %w", path, Error::FromErrno(errno));
    // The mode holds whatever the umask: the records name every mounted image.
    if (::fchmod(s->lock_.Get(), 0600) != 0) return Errorf("chmod %s: %w", path, Error::FromErrno(errno));
    // Another holder is waited for, however long it keeps the file.
    while (::flock(s->lock_.Get(), LOCK_EX) != 0) {
      if (errno != EINTR) return Errorf("lock %s: %w", path, Error::FromErrno(errno));
    }
    std::string content;
    if (Error err = ReadAll(s->lock_.Get(), &content)) return Errorf("read %s: %w", path, err);
    auto layout = store::CheckLmdbFile(content);
    if (!layout) return Errorf("check %s: %w", path, layout.error());
    int rc = mdb_env_create(&s->env_);
    if (rc == 0) rc = mdb_env_set_maxdbs(s->env_, 2);
    if (rc == 0) rc = mdb_env_set_mapsize(s->env_, kMapSize);
    if (rc == 0) rc = mdb_env_open(s->env_, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK | MDB_NOTLS, 0600);
    if (rc != 0) return MdbError(rc);
    return Error();
  };
  if (Error err = open()) {
    (void)s->Close();
    return Errorf("failed to open mount store: %w", err);
  }
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(s->env_, nullptr, 0, &txn);
  if (rc == 0) {
    MDB_dbi dbi = 0;
    rc = mdb_dbi_open(txn, kBucket, MDB_CREATE, &dbi);
    if (rc == 0) {
      rc = mdb_txn_commit(txn);
      s->dbi_ = dbi;
    } else {
      mdb_txn_abort(txn);
    }
  }
  if (rc != 0) {
    (void)s->Close();
    return Errorf("failed to create bucket: %w", MdbError(rc));
  }
  return s;
}

MountStore::~MountStore() { (void)Close(); }

Error MountStore::closedError() const { return Errorf("mount store %s is closed", path_); }

Error MountStore::Close() {
  std::unique_lock guard(mu_);
  if (env_ != nullptr) mdb_env_close(env_);
  env_ = nullptr;
  lock_.Reset();
  return Error();
}

Error MountStore::PutRaw(const std::string& imageURL, const std::string& value) {
  std::unique_lock guard(mu_);
  if (env_ == nullptr) return closedError();
  if (imageURL.empty()) return Errorf("empty image reference");
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env_, nullptr, 0, &txn); rc != 0) return MdbError(rc);
  MDB_val k = Val(imageURL), v = Val(value);
  if (int rc = mdb_put(txn, dbi_, &k, &v, 0); rc != 0) {
    mdb_txn_abort(txn);
    return MdbError(rc);
  }
  if (int rc = mdb_txn_commit(txn); rc != 0) return MdbError(rc);
  return Error();
}

Error MountStore::Put(const std::string& imageURL, const MountRecord& record) {
  return PutRaw(imageURL, MarshalMountRecord(record));
}

errord::Result<std::optional<MountRecord>> MountStore::Get(const std::string& imageURL) {
  std::shared_lock guard(mu_);
  if (env_ == nullptr) return closedError();
  if (imageURL.empty()) return std::optional<MountRecord>();  // no empty key is ever stored
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn); rc != 0) return MdbError(rc);
  MDB_val k = Val(imageURL), v{};
  int rc = mdb_get(txn, dbi_, &k, &v);
  std::string value;
  if (rc == 0) value.assign(static_cast<const char*>(v.mv_data), v.mv_size);
  mdb_txn_abort(txn);
  if (rc == MDB_NOTFOUND) return std::optional<MountRecord>();
  if (rc != 0) return MdbError(rc);
  auto rec = UnmarshalMountRecord(value);
  if (!rec) return rec.error();
  return std::optional<MountRecord>(std::move(*rec));
}

Error MountStore::Delete(const std::string& imageURL) {
  std::unique_lock guard(mu_);
  if (env_ == nullptr) return closedError();
  if (imageURL.empty()) return Error();
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env_, nullptr, 0, &txn); rc != 0) return MdbError(rc);
  MDB_val k = Val(imageURL);
  int rc = mdb_del(txn, dbi_, &k, nullptr);
  if (rc != 0 && rc != MDB_NOTFOUND) {
    mdb_txn_abort(txn);
    return MdbError(rc);
  }
  if (int crc = mdb_txn_commit(txn); crc != 0) return MdbError(crc);
  return Error();
}

}  // namespace corvalod::imagemanager::api
