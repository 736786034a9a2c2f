/*
 * Keeps mount records in one LMDB bucket, with JSON as the stored form. OpenMountStore is the way
 * to obtain a store, since it fills db_, which the other methods use without a null check. Put
 * encodes the record and goes through PutRaw, so both share its checks; Get reverses the encoding.
 */
#include "pkg/imagemanager/api/mount_store.h"

#include "pkg/store/lmdb_buckets.h"

namespace corvalod::imagemanager::api {
namespace {

using errord::Error;
using errord::Errorf;

constexpr const char* kBucket = "mount_records";

}  // namespace

errord::Result<std::unique_ptr<MountStore>> OpenMountStore(const std::string& path) {
  // Another holder is waited for, however long it keeps the file; the mode holds whatever the
  // umask: the records name every mounted image.
  auto db = store::LmdbBuckets::Open(path, store::LmdbBucketsOptions{.mapSize = size_t{64} << 20,
                                                                     .maxBuckets = 2,
                                                                     .waitForLock = true,
                                                                     .forceMode = true,
                                                                     .what = "mount store"});
  if (!db) return Errorf("failed to open mount store: %w", db.error());
  if (Error err = (*db)->CreateBuckets({kBucket})) return Errorf("failed to create bucket: %w", err);
  // The constructor is private, so std::make_unique cannot reach it; this function can, as a
  // friend.
  std::unique_ptr<MountStore> s(new MountStore());
  s->db_ = std::move(*db);
  return s;
}

// Defined here because destroying db_ needs the complete LmdbBuckets, which the header only
// forward-declares.
MountStore::~MountStore() { (void)Close(); }

Error MountStore::Close() {
  // db_ is closed but not reset, so a later call still has an object to ask and not a null
  // pointer.
  db_->Close();
  return Error();
}

Error MountStore::PutRaw(const std::string& imageURL, const std::string& value) {
  if (Error err = db_->CheckOpen()) return err;
  if (imageURL.empty()) return Errorf("empty image reference");
  return db_->PutValue(kBucket, imageURL, value);
}

Error MountStore::Put(const std::string& imageURL, const MountRecord& record) {
  return PutRaw(imageURL, MarshalMountRecord(record));
}

errord::Result<std::optional<MountRecord>> MountStore::Get(const std::string& imageURL) {
  auto value = db_->GetValue(kBucket, imageURL);
  if (!value) return value.error();
  // There are two layers: value itself fails on a read error, while an empty *value means that no
  // record exists.
  if (!*value) return std::optional<MountRecord>();
  auto rec = UnmarshalMountRecord(**value);
  if (!rec) return rec.error();
  return std::optional<MountRecord>(std::move(*rec));
}

Error MountStore::Delete(const std::string& imageURL) {
  if (Error err = db_->CheckOpen()) return err;
  return db_->Delete(kBucket, imageURL);
}

}  // namespace corvalod::imagemanager::api
