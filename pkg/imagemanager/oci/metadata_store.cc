/*
 * Stores the OCI layer, chain, mount and mount transaction records as JSON text in one LMDB file,
 * with a bucket per kind. Two more buckets map digests and chain IDs to short directory names, and
 * another holds the counters behind those names. Records are written through the Marshal functions
 * and read back through ParseRecord and a Decoder, which keeps the first field error. Reference
 * counts change through Impl::Update, which reads and writes inside one transaction.
 * openMetadataStore comes first, as it creates the buckets that the methods look up by name.
 */
#include "pkg/imagemanager/oci/metadata_store.h"

#include <functional>
#include <iterator>

#include <nlohmann/json.hpp>

#include "internal/util/json.h"
#include "pkg/store/lmdb_buckets.h"

namespace corvalod::oci {
namespace {

using errord::Error;
using errord::Errorf;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// The map size is the upper limit of an LMDB file: 1 << 30 bytes is 1 GiB, and writes that need
// more than that fail.
constexpr size_t kMapSize = size_t{1} << 30;
constexpr const char* kLayerRecords = "layer_records";
constexpr const char* kLayerDirMap = "layer_dir_map";
constexpr const char* kChainRecords = "chain_records";
constexpr const char* kChainDirMap = "chain_dir_map";
constexpr const char* kMountRecords = "mount_records";
constexpr const char* kMountTxnRecords = "mount_txn_records";
// The per-bucket sequences behind the directory names: bucket name -> last value, in decimal.
constexpr const char* kSequences = "bucket_sequences";
// rawValue and putRaw accept just these names. A new bucket has to be added here as well, or
// openMetadataStore will not create it.
constexpr const char* kBuckets[] = {kLayerRecords, kLayerDirMap,      kChainRecords, kChainDirMap,
                                    kMountRecords, kMountTxnRecords, kSequences};
constexpr size_t kBucketCount = std::size(kBuckets);


// ---- encoding -------------------------------------------------------------------------------

OJson List(const std::optional<std::vector<std::string>>& v) {
  // No value is written as null and an empty list as [], which keeps the two apart: OptStrings
  // reads null back as no value and [] as an empty vector.
  if (!v) return nullptr;
  return OJson(*v);
}

std::string Dump(const OJson& doc) {
  auto text = util::UnescapedMarshal(doc);
  return text ? *text : std::string();
}

// A ref_count stored as text gives "json: cannot unmarshal string into layer record field
// ref_count".
Error TypeError(std::string_view record, std::string_view key, const Json& v) {
  return Errorf("json: cannot unmarshal %s into %s field %s", v.type_name(), record, key);
}

// Reads the fields of one JSON object and remembers the first error. Once err is set, the reading
// methods return at once, so a decode function can call them in a row and check err at the end.
// The document is held by reference and must outlive the decoder.
struct Decoder {
  const Json& doc;
  std::string_view record;
  Error err;

  // A null counts as absent. The reading methods then leave their target untouched, so the record
  // keeps its default.
  const Json* Find(const char* key) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Text(const char* key, std::string& out) {
    if (err) return;
    if (const Json* v = Find(key)) {
      if (!v->is_string()) {
        err = TypeError(record, key, *v);
        return;
      }
      out = v->get<std::string>();
    }
  }
  void Int(const char* key, int64_t& out) {
    if (err) return;
    if (const Json* v = Find(key)) {
      // A value such as 3.0 is refused too, since the library parses it as a floating-point
      // number.
      if (!v->is_number_integer()) {
        err = TypeError(record, key, *v);
        return;
      }
      out = v->get<int64_t>();
    }
  }
  void Strings(const char* key, std::vector<std::string>& out) {
    if (err) return;
    if (const Json* v = Find(key)) {
      if (!v->is_array()) {
        err = TypeError(record, key, *v);
        return;
      }
      out.clear();
      for (const Json& e : *v) {
        // A null element becomes an empty string rather than being dropped, so ["a", null] gives
        // two entries and positions are kept.
        if (e.is_null()) {
          out.emplace_back();
        } else if (!e.is_string()) {
          // Entries read so far remain in out, but the decode functions return the error instead
          // of the record, so a partial list does not get out.
          err = TypeError(record, key, e);
          return;
        } else {
          out.push_back(e.get<std::string>());
        }
      }
    }
  }
  // The optional has to be engaged before Strings can fill it, and only after Find has shown that
  // there is a value; otherwise an absent key would turn into an empty list.
  void OptStrings(const char* key, std::optional<std::vector<std::string>>& out) {
    if (err) return;
    if (Find(key) == nullptr) return;
    out.emplace();
    Strings(key, *out);
  }
};

// The library reports broken text by throwing, which becomes an error result here. Valid JSON that
// is not an object, such as [1], is refused as well, because the Decoder looks fields up by key.
errord::Result<Json> ParseRecord(const std::string& text) {
  try {
    Json doc = Json::parse(text);
    if (!doc.is_object()) return Errorf("json: cannot unmarshal %s into a record", doc.type_name());
    return doc;
  } catch (const std::exception& e) {
    return Errorf("decode record: %s", e.what());
  }
}

// Keys that are not asked for are ignored and missing ones keep their defaults, so text with more
// or fewer fields still decodes.
errord::Result<LayerRecord> DecodeLayer(const std::string& text) {
  auto doc = ParseRecord(text);
  if (!doc) return doc.error();
  LayerRecord r;
  Decoder d{*doc, "layer record", {}};
  d.Text("digest", r.Digest);
  d.Text("path", r.Path);
  d.Int("size_bytes", r.SizeBytes);
  d.Int("ref_count", r.RefCount);
  d.Int("ref_zero_at_unix", r.RefZeroAtUnix);
  d.Int("last_used_unix", r.LastUsedUnix);
  if (d.err) return d.err;
  return r;
}

errord::Result<ChainRecord> DecodeChain(const std::string& text) {
  auto doc = ParseRecord(text);
  if (!doc) return doc.error();
  ChainRecord r;
  Decoder d{*doc, "chain record", {}};
  d.Text("chain_id", r.ChainID);
  d.Text("path", r.Path);
  d.Int("ref_count", r.RefCount);
  d.Int("ref_zero_at_unix", r.RefZeroAtUnix);
  d.Int("last_used_unix", r.LastUsedUnix);
  if (d.err) return d.err;
  return r;
}

// Reads the fields that mount and transaction records share, so R can be either type. The caller
// gets the decoder's error and can stop before reading its own fields.
template <typename R>
Error DecodeMountCommon(Decoder& d, R& r) {
  d.Text("image_url", r.ImageURL);
  d.Text("mount_id", r.MountID);
  d.Text("mount_path", r.MountPath);
  d.OptStrings("layer_digests", r.LayerDigests);
  d.Strings("chain_ids", r.ChainIDs);
  d.OptStrings("lower_dirs", r.LowerDirs);
  return d.err;
}

errord::Result<OciMountRecord> DecodeMount(const std::string& text) {
  auto doc = ParseRecord(text);
  if (!doc) return doc.error();
  OciMountRecord r;
  Decoder d{*doc, "mount record", {}};
  if (Error err = DecodeMountCommon(d, r)) return err;
  d.Strings("env", r.Env);
  // Find does not look at err, so it is tested here: after a bad env, that first error must be
  // returned and not one from the process.
  if (const Json* p = d.Find("image_process"); p != nullptr && !d.err) {
    auto process = imageconfig::ProcessFromJson(*p);
    if (!process) return process.error();
    r.ImageProcess = std::move(*process);
  }
  d.Int("created_at_unix", r.CreatedAtUnix);
  if (d.err) return d.err;
  return r;
}

errord::Result<OciMountTxnRecord> DecodeMountTxn(const std::string& text) {
  auto doc = ParseRecord(text);
  if (!doc) return doc.error();
  OciMountTxnRecord r;
  Decoder d{*doc, "mount txn record", {}};
  if (Error err = DecodeMountCommon(d, r)) return err;
  d.Int("created_at_unix", r.CreatedAtUnix);
  if (d.err) return d.err;
  return r;
}

}  // namespace

// ordered_json keeps keys in the order of assignment, so moving these lines changes the stored
// text, though not what DecodeLayer makes of it.
std::string MarshalLayerRecord(const LayerRecord& r) {
  OJson doc = OJson::object();
  doc["digest"] = r.Digest;
  doc["path"] = r.Path;
  doc["size_bytes"] = r.SizeBytes;
  doc["ref_count"] = r.RefCount;
  doc["ref_zero_at_unix"] = r.RefZeroAtUnix;
  doc["last_used_unix"] = r.LastUsedUnix;
  return Dump(doc);
}

std::string MarshalChainRecord(const ChainRecord& r) {
  OJson doc = OJson::object();
  doc["chain_id"] = r.ChainID;
  doc["path"] = r.Path;
  doc["ref_count"] = r.RefCount;
  doc["ref_zero_at_unix"] = r.RefZeroAtUnix;
  doc["last_used_unix"] = r.LastUsedUnix;
  return Dump(doc);
}

// layer_digests and lower_dirs are always written, as null when unset, while chain_ids, env and
// image_process are left out when there is nothing in them. DecodeMount copes with both forms.
std::string MarshalMountRecord(const OciMountRecord& r) {
  OJson doc = OJson::object();
  doc["image_url"] = r.ImageURL;
  doc["mount_id"] = r.MountID;
  doc["mount_path"] = r.MountPath;
  doc["layer_digests"] = List(r.LayerDigests);
  if (!r.ChainIDs.empty()) doc["chain_ids"] = r.ChainIDs;
  doc["lower_dirs"] = List(r.LowerDirs);
  if (!r.Env.empty()) doc["env"] = r.Env;
  if (r.ImageProcess) doc["image_process"] = imageconfig::ProcessToJson(*r.ImageProcess);
  doc["created_at_unix"] = r.CreatedAtUnix;
  return Dump(doc);
}

std::string MarshalMountTxnRecord(const OciMountTxnRecord& r) {
  OJson doc = OJson::object();
  doc["image_url"] = r.ImageURL;
  doc["mount_id"] = r.MountID;
  doc["mount_path"] = r.MountPath;
  doc["layer_digests"] = List(r.LayerDigests);
  if (!r.ChainIDs.empty()) doc["chain_ids"] = r.ChainIDs;
  doc["lower_dirs"] = List(r.LowerDirs);
  doc["created_at_unix"] = r.CreatedAtUnix;
  return Dump(doc);
}

// Holds the database and the read, list and update patterns that the record kinds share; the
// public methods supply the bucket, the key and the codec.
struct metadataStore::Impl {
  std::unique_ptr<store::LmdbBuckets> db;

  MDB_dbi Bucket(const char* name) const { return db->Bucket(name); }

  Error Write(const std::function<Error(MDB_txn*)>& fn) { return db->Write(fn); }

  // An empty result can mean an absent key or a failed read. Callers must look at err before they
  // treat the key as absent.
  static std::optional<std::string> Get(MDB_txn* txn, MDB_dbi dbi, const std::string& key, Error& err) {
    return store::LmdbBuckets::Get(txn, dbi, key, err);
  }

  static Error Put(MDB_txn* txn, MDB_dbi dbi, std::string_view key, std::string_view value) {
    return store::LmdbBuckets::Put(txn, dbi, key, value);
  }

  Error PutValue(const char* bucket, const std::string& key, const std::string& value) {
    return db->PutValue(bucket, key, value);
  }

  errord::Result<std::optional<std::string>> GetValue(const char* bucket, const std::string& key) {
    return db->GetValue(bucket, key);
  }

  Error Delete(const char* bucket, const std::string& key) { return db->Delete(bucket, key); }

  Error Each(const char* bucket, const std::function<Error(const std::string&)>& fn) {
    return db->Each(bucket, fn);
  }

  // Returns the name stored for key, or allocates the next one. Lookup and allocation share one
  // write transaction, and LMDB admits one writer at a time, so two callers with the same new key
  // get the same name. Example: if the counter for layer_dir_map is 7, a new digest gets l8 and
  // the counter becomes 8; asking again for that digest returns l8 and leaves the counter alone.
  errord::Result<std::string> DirName(const char* bucket, const char* prefix, const char* what,
                                      const std::string& key) {
    std::string name;
    Error err = Write([&](MDB_txn* txn) -> Error {
      Error e;
      if (auto stored = Get(txn, Bucket(bucket), key, e)) {
        name = *stored;
        return Error();
      }
      if (e) return e;
      // The sequence only grows, in the same transaction as the name it gives, so a name is
      // never handed out twice, also after its record is gone.
      uint64_t seq = 0;
      auto last = Get(txn, Bucket(kSequences), bucket, e);
      if (e) return Errorf("failed to allocate %s dir sequence: %w", what, e);
      // Without a stored counter seq stays 0, so the first name of a bucket ends in 1.
      if (last) {
        // A counter that does not parse is an error. Starting again from 0 would hand out names
        // that are already taken.
        try {
          seq = std::stoull(*last);
        } catch (const std::exception&) {
          return Errorf("failed to allocate %s dir sequence: %w",
                        what, Errorf("bad sequence value %q", *last));
        }
      }
      ++seq;
      if (Error put = Put(txn, Bucket(kSequences), bucket, std::to_string(seq))) {
        return Errorf("failed to allocate %s dir sequence: %w", what, put);
      }
      name = prefix + std::to_string(seq);
      return Put(txn, Bucket(bucket), key, name);
    });
    if (err) return err;
    return name;
  }

  // One record decoded, or nothing when the key is absent.
  template <typename R, typename Decode>
  errord::Result<std::optional<R>> GetRecord(const char* bucket, const std::string& key, Decode decode) {
    auto raw = GetValue(bucket, key);
    if (!raw) return raw.error();
    // An absent key is a success that holds an empty optional, so callers have two levels to
    // check: the result first, then the optional.
    if (!*raw) return std::optional<R>();
    auto rec = decode(**raw);
    if (!rec) return rec.error();
    return std::optional<R>(std::move(*rec));
  }

  // Every record of a bucket, decoded in key order; the first that does not decode ends the list.
  template <typename R, typename Decode>
  errord::Result<std::vector<R>> ListRecords(const char* bucket, Decode decode) {
    std::vector<R> out;
    Error err = Each(bucket, [&](const std::string& v) -> Error {
      auto rec = decode(v);
      if (!rec) return rec.error();
      out.push_back(std::move(*rec));
      return Error();
    });
    // The records gathered so far are dropped on an error, so one bad record makes the whole
    // listing fail.
    if (err) return err;
    return out;
  }

  // Read, change and store one record in one transaction.
  template <typename R, typename Decode, typename Encode, typename Change>
  errord::Result<R> Update(const char* bucket, const std::string& key, const errord::Sentinel& missing,
                           Decode decode, Encode encode, Change change) {
    // With separate transactions for the read and the write, another writer could come in between
    // and one of the two count changes would be lost.
    R out;
    Error err = Write([&](MDB_txn* txn) -> Error {
      Error e;
      auto stored = Get(txn, Bucket(bucket), key, e);
      if (e) return e;
      // A missing record is not created; the caller gets the sentinel it passed in, such as
      // ErrLayerNotFound.
      if (!stored) return Error(missing);
      auto rec = decode(*stored);
      if (!rec) return rec.error();
      change(*rec);
      // The caller receives the record as it is after the change, and only if the write succeeded.
      out = *rec;
      return Put(txn, Bucket(bucket), key, encode(*rec));
    });
    if (err) return err;
    return out;
  }
};

namespace {

// A held record carries no zero stamp. One that is picked up again loses its old stamp and gets a
// fresh one when its count next drops to 0.
template <typename R>
void Increment(R& r, int64_t now) {
  r.RefCount += 1;
  r.RefZeroAtUnix = 0;
  r.LastUsedUnix = now;
}

// With now = 1000, a count of 2 becomes 1 and the stamp is left alone; 1 becomes 0 with stamp
// 1000; 0 stays 0 and keeps a stamp of 900, but a stamp of 0 becomes 1000. LastUsedUnix is set in
// each of these cases.
template <typename R>
void Decrement(R& r, int64_t now) {
  if (r.RefCount > 0) {
    r.RefCount -= 1;
    if (r.RefCount == 0) r.RefZeroAtUnix = now;
  } else if (r.RefZeroAtUnix == 0) {
    // An unheld record keeps its earlier stamp; only a missing one is filled in.
    r.RefZeroAtUnix = now;
  }
  r.LastUsedUnix = now;
}

}  // namespace

// The store object is built only after the buckets exist, so a store that is returned can use them
// at once. With seven buckets, maxBuckets comes to 8.
errord::Result<std::unique_ptr<metadataStore>> openMetadataStore(const std::string& path) {
  // Someone else working on the file (another daemon on the same image root, or a second store
  // in this process, which LMDB forbids) is refused at once rather than waited for.
  auto db = store::LmdbBuckets::Open(path, store::LmdbBucketsOptions{.mapSize = kMapSize,
                                                                     .maxBuckets = kBucketCount + 1,
                                                                     .waitForLock = false,
                                                                     .forceMode = false,
                                                                     .what = "oci metadata db"});
  if (!db) return Errorf("failed to open oci metadata db: %w", db.error());
  if (Error err = (*db)->CreateBuckets(std::vector<std::string>(std::begin(kBuckets), std::end(kBuckets)))) {
    return Errorf("failed to init oci metadata db buckets: %w", err);
  }
  auto impl = std::make_unique<metadataStore::Impl>();
  impl->db = std::move(*db);
  return std::unique_ptr<metadataStore>(new metadataStore(std::move(impl)));
}

metadataStore::metadataStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// unique_ptr needs the complete Impl to delete it, so the destructor is defined here and not left
// to the compiler elsewhere. After an explicit close() it closes a second time, so db->Close() has
// to bear being repeated.
metadataStore::~metadataStore() { (void)close(); }

Error metadataStore::close() {
  impl_->db->Close();
  return Error();
}

// Writes the whole record, count and stamps included, without reading the stored one. To change
// just the count, use incrementLayerRef or decrementLayerRef, which work from the stored value.
Error metadataStore::putLayer(const LayerRecord& r) {
  return impl_->PutValue(kLayerRecords, r.Digest, MarshalLayerRecord(r));
}

errord::Result<std::optional<LayerRecord>> metadataStore::getLayer(const std::string& digest) {
  return impl_->GetRecord<LayerRecord>(kLayerRecords, digest, DecodeLayer);
}

// The result is a bare name such as l8, not a path. The prefixes l and c keep layer and chain
// names apart, although both counters begin at 1.
errord::Result<std::string> metadataStore::getOrCreateLayerDir(const std::string& digest) {
  return impl_->DirName(kLayerDirMap, "l", "layer", digest);
}

errord::Result<LayerRecord> metadataStore::incrementLayerRef(const std::string& digest, int64_t now) {
  return impl_->Update<LayerRecord>(kLayerRecords, digest, ErrLayerNotFound, DecodeLayer,
                                    MarshalLayerRecord, [&](LayerRecord& r) { Increment(r, now); });
}

// The returned record carries the new count, so the caller can tell from it whether the last
// reference has gone.
errord::Result<LayerRecord> metadataStore::decrementLayerRef(const std::string& digest, int64_t now) {
  return impl_->Update<LayerRecord>(kLayerRecords, digest, ErrLayerNotFound, DecodeLayer,
                                    MarshalLayerRecord, [&](LayerRecord& r) { Decrement(r, now); });
}

errord::Result<std::vector<LayerRecord>> metadataStore::listLayers() {
  return impl_->ListRecords<LayerRecord>(kLayerRecords, DecodeLayer);
}

// The entry in layer_dir_map stays, so a digest that is stored again later gets its earlier
// directory name back.
Error metadataStore::deleteLayer(const std::string& digest) { return impl_->Delete(kLayerRecords, digest); }

Error metadataStore::putChain(const ChainRecord& r) {
  return impl_->PutValue(kChainRecords, r.ChainID, MarshalChainRecord(r));
}

errord::Result<std::optional<ChainRecord>> metadataStore::getChain(const std::string& chainID) {
  return impl_->GetRecord<ChainRecord>(kChainRecords, chainID, DecodeChain);
}

errord::Result<std::string> metadataStore::getOrCreateChainDir(const std::string& chainID) {
  return impl_->DirName(kChainDirMap, "c", "chain", chainID);
}

errord::Result<ChainRecord> metadataStore::incrementChainRef(const std::string& chainID, int64_t now) {
  return impl_->Update<ChainRecord>(kChainRecords, chainID, ErrChainNotFound, DecodeChain,
                                    MarshalChainRecord, [&](ChainRecord& r) { Increment(r, now); });
}

errord::Result<ChainRecord> metadataStore::decrementChainRef(const std::string& chainID, int64_t now) {
  return impl_->Update<ChainRecord>(kChainRecords, chainID, ErrChainNotFound, DecodeChain,
                                    MarshalChainRecord, [&](ChainRecord& r) { Decrement(r, now); });
}

errord::Result<std::vector<ChainRecord>> metadataStore::listChains() {
  return impl_->ListRecords<ChainRecord>(kChainRecords, DecodeChain);
}

// As with layers, the name in chain_dir_map outlives the record.
Error metadataStore::deleteChain(const std::string& chainID) { return impl_->Delete(kChainRecords, chainID); }

// The image URL is the key, so two mounts of the same URL share one record, even if their mount
// IDs differ.
Error metadataStore::putMount(const OciMountRecord& r) {
  return impl_->PutValue(kMountRecords, r.ImageURL, MarshalMountRecord(r));
}

errord::Result<std::optional<OciMountRecord>> metadataStore::getMount(const std::string& imageURL) {
  return impl_->GetRecord<OciMountRecord>(kMountRecords, imageURL, DecodeMount);
}

errord::Result<std::vector<OciMountRecord>> metadataStore::listMounts() {
  return impl_->ListRecords<OciMountRecord>(kMountRecords, DecodeMount);
}

Error metadataStore::deleteMount(const std::string& imageURL) { return impl_->Delete(kMountRecords, imageURL); }

// Also keyed by image URL, but in a bucket of its own, so an open transaction and a mount record
// for the same image can exist side by side.
Error metadataStore::putMountTxn(const OciMountTxnRecord& r) {
  return impl_->PutValue(kMountTxnRecords, r.ImageURL, MarshalMountTxnRecord(r));
}

errord::Result<std::vector<OciMountTxnRecord>> metadataStore::listMountTxns() {
  return impl_->ListRecords<OciMountTxnRecord>(kMountTxnRecords, DecodeMountTxn);
}

Error metadataStore::deleteMountTxn(const std::string& imageURL) {
  return impl_->Delete(kMountTxnRecords, imageURL);
}

// Returns the stored text without decoding it. A name that is not in kBuckets ends in an error
// before the database is asked.
errord::Result<std::optional<std::string>> metadataStore::rawValue(const std::string& bucket,
                                                                   const std::string& key) {
  for (const char* b : kBuckets) {
    if (bucket == b) return impl_->GetValue(b, key);
  }
  return Errorf("unknown bucket %q", bucket);
}

// Stores the text as given. If it is not a valid record, that shows only on reading: getLayer
// fails for that key and listLayers for the whole bucket. A value in bucket_sequences that is no
// number makes the next allocation for its bucket fail.
Error metadataStore::putRaw(const std::string& bucket, const std::string& key,
                            const std::string& value) {
  for (const char* b : kBuckets) {
    if (bucket == b) return impl_->PutValue(b, key, value);
  }
  return Errorf("unknown bucket %q", bucket);
}

}  // namespace corvalod::oci
