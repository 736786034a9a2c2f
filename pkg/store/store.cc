#include "pkg/store/store.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
// A call opens exactly one named database.
constexpr MDB_dbi kMaxDbs = 4;

Error MdbError(int rc) {
  // LMDB passes system errors through as errno values and uses negative codes of its own.
  if (rc > 0) return Error::FromErrno(rc);
  return Error::New(mdb_strerror(rc));
}

Error Errno(int e) { return Error::FromErrno(e); }

// Opens the store file, creating it owner-only when it is missing, and waits for its exclusive
// lock. The file may be replaced (removed and created anew) while we wait; a lock on the old inode
// would then serialise nothing, so we lock again until the locked descriptor is the file that the
// path names. Closing the returned descriptor releases the lock.
errord::Result<util::UniqueFd> OpenLocked(const std::string& path) {
  for (;;) {
    util::UniqueFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!file && errno == ENOENT) {
      file.Reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!file && errno == EEXIST) continue;  // another caller created it meanwhile
      if (file && ::fchmod(file.Get(), 0600) != 0) {
        // The umask may narrow 0600; the store needs exactly owner read-write.
        return errord::Unexpected(Errorf("set mode of %s: %w", path, Errno(errno)));
      }
    }
    if (!file) return errord::Unexpected(Errorf("open %s: %w", path, Errno(errno)));
    const int fd = file.Get();

    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return errord::Unexpected(Errorf("lock %s: %w", path, Errno(errno)));
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) != 0) {
      return errord::Unexpected(Errorf("stat %s: %w", path, Errno(errno)));
    }
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      return file;
    }
    // Replaced or removed while we waited: start over on what the path names now.
  }
}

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

class Env {
 public:
  Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  ~Env() {
    if (env_ != nullptr) mdb_env_close(env_);
  }
  MDB_env* get() const { return env_; }

  // Opens the environment on the locked file `fd`, after checking the file's structure.
  Error Open(const std::string& path, int fd) {
    std::string content;
    if (Error err = ReadAll(fd, &content)) return Errorf("read metadata store %s: %w", path, err);
    auto layout = CheckLmdbFile(content);
    if (!layout) return Errorf("open metadata store %s: %w", path, layout.error());

    int rc = mdb_env_create(&env_);
    if (rc == 0) rc = mdb_env_set_maxdbs(env_, kMaxDbs);
    if (rc == 0) rc = mdb_env_set_mapsize(env_, kMapSize);
    if (rc == 0) rc = mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK, 0600);
    if (rc != 0) return Errorf("open metadata store %s: %w", path, MdbError(rc));
    if (content.empty()) return Error();  // LMDB has just laid out a new store

    // LMDB must have read the same meta page that the check walked from.
    MDB_envinfo info{};
    MDB_stat stat{};
    rc = mdb_env_info(env_, &info);
    if (rc == 0) rc = mdb_env_stat(env_, &stat);
    if (rc != 0) return Errorf("open metadata store %s: %w", path, MdbError(rc));
    if (!layout->checked || layout->page_size != stat.ms_psize ||
        layout->last_page != info.me_last_pgno) {
      return Errorf("open metadata store %s: %w", path, Error::New("unrecognised file layout"));
    }
    return Error();
  }

 private:
  MDB_env* env_ = nullptr;
};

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

// Runs one read-write transaction that puts `data` under `key` in the bucket `key`.
Error WriteRecord(const std::string& path, const std::string& key, std::string_view data) {
  if (Error err = CheckKey(key)) return err;
  auto file = OpenLocked(path);
  if (!file) return file.error();
  Env env;
  if (Error err = env.Open(path, file->Get())) return err;

  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env.get(), nullptr, 0, &txn);
  if (rc != 0) return Errorf("begin write of %q in %s: %w", key, path, MdbError(rc));
  MDB_dbi dbi = 0;
  rc = mdb_dbi_open(txn, key.c_str(), MDB_CREATE, &dbi);
  if (rc != 0) {
    mdb_txn_abort(txn);
    return Errorf("create bucket %q in %s: %w", key, path, MdbError(rc));
  }
  MDB_val k = Val(key);
  MDB_val v = Val(data);
  rc = mdb_put(txn, dbi, &k, &v, 0);
  if (rc != 0) {
    mdb_txn_abort(txn);
    return Errorf("put %q in %s: %w", key, path, MdbError(rc));
  }
  rc = mdb_txn_commit(txn);  // frees the transaction whatever the outcome
  if (rc != 0) return Errorf("commit %q in %s: %w", key, path, MdbError(rc));
  return Error();
}

enum class Lookup { kFound, kNoBucket, kNoEntry };

// Runs one read-only transaction; on kFound `out` holds a copy of the record.
errord::Result<Lookup> ReadRecord(const std::string& path, const std::string& key,
                                  std::string* out) {
  if (Error err = CheckKey(key)) return errord::Unexpected(err);
  auto file = OpenLocked(path);
  if (!file) return errord::Unexpected(file.error());
  Env env;
  if (Error err = env.Open(path, file->Get())) return errord::Unexpected(err);

  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env.get(), nullptr, MDB_RDONLY, &txn);
  if (rc != 0) return errord::Unexpected(Errorf("begin read of %q in %s: %w", key, path, MdbError(rc)));
  MDB_dbi dbi = 0;
  rc = mdb_dbi_open(txn, key.c_str(), 0, &dbi);
  if (rc == MDB_NOTFOUND) {
    mdb_txn_abort(txn);
    return Lookup::kNoBucket;
  }
  if (rc != 0) {
    mdb_txn_abort(txn);
    return errord::Unexpected(Errorf("open bucket %q in %s: %w", key, path, MdbError(rc)));
  }
  MDB_val k = Val(key);
  MDB_val v{};
  rc = mdb_get(txn, dbi, &k, &v);
  Lookup result = Lookup::kFound;
  if (rc == 0) {
    // The value points into the map, which goes away with the environment.
    out->assign(static_cast<const char*>(v.mv_data), v.mv_size);
  } else if (rc == MDB_NOTFOUND) {
    result = Lookup::kNoEntry;
  } else {
    mdb_txn_abort(txn);
    return errord::Unexpected(Errorf("get %q from %s: %w", key, path, MdbError(rc)));
  }
  mdb_txn_abort(txn);
  return result;
}

Error NotFound(const std::string& key, const std::string& path) {
  return Errorf("load %q from %s: %w", key, path, Error(errord::ErrNotFound));
}

}  // namespace

errord::Result<google::protobuf::Any> StoreImp::Load(const std::string& key) {
  std::string bytes;
  auto found = ReadRecord(path_, key, &bytes);
  if (!found) return errord::Unexpected(found.error());
  google::protobuf::Any any;
  switch (*found) {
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
  auto found = ReadRecord(path_, key, &bytes);
  if (!found) return errord::Unexpected(found.error());
  if (*found != Lookup::kFound) return errord::Unexpected(NotFound(key, path_));
  return bytes;
}

errord::Error StoreImp::Store(const std::string& key, const google::protobuf::Message& value) {
  auto any = MarshalAnyToProto(value);
  if (!any) return any.error();
  std::string encoded;
  if (!any->SerializeToString(&encoded)) {
    return Errorf("encode %q for %s: %w", key, path_, Error::New("google.protobuf.Any encoding failed"));
  }
  return WriteRecord(path_, key, encoded);
}

errord::Error StoreImp::StoreRaw(const std::string& key, std::string_view data) {
  return WriteRecord(path_, key, data);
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
