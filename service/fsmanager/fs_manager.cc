/*
 * Gives sandboxes their root filesystem and read-only S3 and image mounts, and keeps a stored
 * record from which a restart can take them again. Prepare acquires the references into a
 * preparedFS, which Rollback gives back; Commit or CommitDeferred moves them into per-sandbox
 * tables and queues the record; release undoes that. The two mount managers count holders, so that
 * sandboxes share one mount. mu_ guards the sandbox tables, while persistMu_ keeps table changes
 * and record writes in the same order; where both are needed, persistMu_ is taken first.
 */
#include "service/fsmanager/fs_manager.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/logging/logging.h"
#include "internal/util/base64.h"
#include "internal/util/json.h"
#include "pkg/errord/format.h"

namespace corvalod::server {
namespace {

namespace imgapi = imagemanager::api;

// The HTML-safe form of an encoded document. <, > and & only ever occur inside strings there.
std::string escapeHTML(const std::string& doc) {
  std::string out;
  out.reserve(doc.size());
  for (char c : doc) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

std::vector<v1::S3Config> cloneS3Configs(const std::vector<v1::S3Config>& configs) {
  return configs;  // protobuf messages copy deeply
}

sandboxFSState cloneFSState(const sandboxFSState& state) { return state; }

}  // namespace

bool hasReadOnlyOption(const google::protobuf::RepeatedPtrField<std::string>& options) {
  // The match is exact, so an option such as "RO" or "ro,nosuid" does not count.
  return std::any_of(options.begin(), options.end(), [](const std::string& o) { return o == "ro"; });
}

errord::Error requireReadOnlyMount(const v1::Mount& mount) {
  // The empty Error means success; callers test the result as a condition.
  if (hasReadOnlyOption(mount.options())) return {};
  return errord::Errorf(
      "mount target %q must include the \"ro\" option: S3/image mounts are read-only",
      mount.target());
}

std::string s3MountKey(const v1::S3Config& cfg) {
  // The NUL bytes keep the field borders: without them "ab" + "c" and "a" + "bc" would give the
  // same key. cleanupAllS3Unmounts splits the key at these bytes again, so the order and the
  // separator must change in both places.
  std::string key = cfg.endpoint();
  key.push_back('\0');
  key += cfg.bucket();
  key.push_back('\0');
  key += cfg.object();
  return key;
}

// The record

errord::Result<std::string> encodeSandboxFSStates(
    const std::map<std::string, sandboxFSState>& states) {
  // The ordered JSON type keeps insertion order and the map iterates by ascending ID, so equal
  // tables give equal text.
  nlohmann::ordered_json items = nlohmann::ordered_json::object();
  for (const auto& [id, state] : states) {
    nlohmann::ordered_json member = nlohmann::ordered_json::object();
    // The serialized message is raw bytes, which a JSON string cannot hold as they are, hence
    // Base64. Empty fields are left out, and the decoder reads a missing field as empty.
    if (!state.rootfs.empty()) member["rootfs"] = util::Base64Encode(state.rootfs);
    if (!state.s3.empty()) {
      auto list = nlohmann::ordered_json::array();
      for (const auto& c : state.s3) list.push_back(api::ToPlainJSON(c));
      member["s3"] = std::move(list);
    }
    if (!state.oci.empty()) member["oci"] = state.oci;
    items[id] = std::move(member);
  }
  nlohmann::ordered_json doc;
  doc["items"] = std::move(items);
  auto text = util::UnescapedMarshal(doc);
  if (!text) return errord::Unexpected(text.error());
  // Runs on the finished text; escaping the values before encoding would have their backslashes
  // escaped a second time.
  return escapeHTML(*text);
}

// Reads what encodeSandboxFSStates writes. A missing or null field counts as empty, an unknown
// field is ignored, and the first value of a wrong type fails the whole document, so no partial
// map is returned.
errord::Result<std::map<std::string, sandboxFSState>> decodeSandboxFSStates(
    const std::string& data) {
  nlohmann::json doc;
  try {
    // The parser throws on malformed text; the catch turns that into an error result like the
    // other failures here.
    doc = nlohmann::json::parse(data);
  } catch (const std::exception& e) {
    return errord::Unexpected(errord::Errorf("json: %s", e.what()));
  }
  auto typeError = [](const std::string& where, const char* want) {
    return errord::Unexpected(errord::Errorf("json: %s is not %s", where, want));
  };
  std::map<std::string, sandboxFSState> states;
  if (doc.is_null()) return states;
  if (!doc.is_object()) return typeError("document", "an object");
  auto items = doc.find("items");
  if (items == doc.end() || items->is_null()) return states;
  if (!items->is_object()) return typeError("items", "an object");
  for (const auto& [id, member] : items->items()) {
    sandboxFSState state;
    // The ID is kept with an empty state rather than dropped; restoreSandbox then reports it as
    // having no rootfs source.
    if (member.is_null()) {
      states[id] = state;
      continue;
    }
    if (!member.is_object()) return typeError("items." + id, "an object");
    if (auto it = member.find("rootfs"); it != member.end() && !it->is_null()) {
      if (!it->is_string()) return typeError("items." + id + ".rootfs", "a string");
      auto bytes = util::Base64Decode(it->get<std::string>());
      if (!bytes) return errord::Unexpected(bytes.error());
      state.rootfs = std::move(*bytes);
    }
    if (auto it = member.find("s3"); it != member.end() && !it->is_null()) {
      if (!it->is_array()) return typeError("items." + id + ".s3", "an array");
      for (const auto& c : *it) {
        auto cfg = api::FromPlainJSON<v1::S3Config>(c);
        if (!cfg) return errord::Unexpected(cfg.error());
        state.s3.push_back(std::move(*cfg));
      }
    }
    if (auto it = member.find("oci"); it != member.end() && !it->is_null()) {
      if (!it->is_array()) return typeError("items." + id + ".oci", "an array");
      for (const auto& u : *it) {
        if (!u.is_string()) return typeError("items." + id + ".oci", "a list of strings");
        state.oci.push_back(u.get<std::string>());
      }
    }
    states[id] = std::move(state);
  }
  return states;
}

// Mount tables

s3MountManager::s3MountManager(std::shared_ptr<langrtmanager::SharedImageService> svc)
    : svc_(std::move(svc)),
      unmountF_([svc = svc_](const std::string& endpoint, const std::string& bucket,
                             const std::string& object) -> errord::Error {
        // Without an image service the unmount is a successful no-op. The lambda captures svc_ and
        // not the parameter, which has been moved from by then, so svc_ must be declared before
        // unmountF_ in the class.
        if (!svc) return {};
        return svc->UmountOSS(imgapi::OSSUmountRequest{endpoint, bucket, object});
      }) {}

namespace {

// Joined with a NUL byte for the same reason as the mount key, so that two different pairs do not
// run together into one set.
std::string credentialsOf(const v1::S3Config& cfg) {
  std::string set = cfg.access_key_id();
  set.push_back('\0');
  set += cfg.access_key_secret();
  return set;
}

}  // namespace

// Returns the path of a shared mount and counts the caller as one more holder. The table is tried
// first, then the image service without the lock, then the table again. Each success must be
// paired with one unmountS3 for the same object and credentials.
errord::Result<std::string> s3MountManager::mountS3(const v1::S3Config* cfg) {
  // Checked before the key is built: an object without an endpoint, a bucket or a name cannot be
  // mounted.
  if (cfg == nullptr) return errord::Unexpected(errord::Error::New("s3_config is nil"));
  if (cfg->endpoint().empty() || cfg->bucket().empty() || cfg->object().empty()) {
    return errord::Unexpected(
        errord::Errorf("s3_config missing required fields: endpoint=%q, bucket=%q, object=%q",
                       cfg->endpoint(), cfg->bucket(), cfg->object()));
  }
  const std::string key = s3MountKey(*cfg);
  const credentialSet credentials = credentialsOf(*cfg);
  // Only holders of the same credential set share an entry; another set asks the image
  // service, so that it reads the object with its own credentials or is refused.
  auto find = [&]() -> imageMountEntry* {
    // Reads entries_, so it must be called with mu_ held, and the pointer it returns may be used
    // only until the lock is released.
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    auto set = it->second.find(credentials);
    return set == it->second.end() ? nullptr : &set->second;
  };
  {
    std::lock_guard lock(mu_);
    if (auto* entry = find()) {
      entry->refcount++;
      logging::Debugf("s3mount: reuse existing mount for %s/%s, refcount=%d", cfg->bucket(),
                      cfg->object(), entry->refcount);
      return entry->path;
    }
  }
  if (!svc_) {
    return errord::Unexpected(errord::Errorf("failed to mount S3 %s/%s: %w", cfg->bucket(),
                                             cfg->object(),
                                             errord::Error::New("image service is not available")));
  }
  // mu_ is not held here, so a slow mount does not block other objects. The price is that two
  // callers who both missed the entry can both reach this call.
  auto info = svc_->MountOSS(imgapi::OSSMountRequest{.Endpoint = cfg->endpoint(),
                                                     .Bucket = cfg->bucket(),
                                                     .Object = cfg->object(),
                                                     .AccessKeyID = cfg->access_key_id(),
                                                     .AccessKeySecret = cfg->access_key_secret()});
  if (!info) {
    return errord::Unexpected(
        errord::Errorf("failed to mount S3 %s/%s: %w", cfg->bucket(), cfg->object(), info.error()));
  }
  // Second lookup, for a caller who lost the race. If A and B both mounted, A stores the entry
  // with refcount 1; B raises it to 2 and returns its own service reference, which leaves two
  // holders on one service reference.
  std::unique_lock lock(mu_);
  if (auto* entry = find()) {
    entry->refcount++;
    // Copied while the lock is held, because another thread may erase the entry once it is
    // released.
    std::string path = entry->path;
    lock.unlock();
    logging::Debugf("s3mount: race detected for %s/%s, reusing existing", cfg->bucket(),
                    cfg->object());
    // The entry already holds the shared mount; give back the reference this call took on it.
    // The entry's own reference keeps the mount, so this never unmounts.
    (void)unmountF_(cfg->endpoint(), cfg->bucket(), cfg->object());
    return path;
  }
  // The count of 1 is this caller. The first credential set of an object also creates the inner
  // map here.
  entries_[key][credentials] = imageMountEntry{1, info->FilePath};
  lock.unlock();
  logging::Infof("s3mount: mounted %s/%s at %s", cfg->bucket(), cfg->object(), info->FilePath);
  return info->FilePath;
}

// Drops one holder. The entry is found by key and credentials, so the caller must pass the config
// it mounted with; one that is not in the table is logged and reported as success.
errord::Error s3MountManager::unmountS3(const v1::S3Config* cfg) {
  if (cfg == nullptr) return errord::Error::New("s3_config is nil");
  const std::string key = s3MountKey(*cfg);
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      logging::Warnf("s3mount: unmount called for unknown key %s/%s", cfg->bucket(), cfg->object());
      return {};
    }
    auto set = it->second.find(credentialsOf(*cfg));
    if (set == it->second.end()) {
      logging::Warnf("s3mount: unmount called for unknown key %s/%s", cfg->bucket(), cfg->object());
      return {};
    }
    // With a refcount of 2 this leaves 1 and returns, and the mount stays. With 1 it reaches 0 and
    // goes on to the unmount below.
    if (--set->second.refcount > 0) {
      logging::Debugf("s3mount: released one ref for %s/%s, refcount=%d", cfg->bucket(),
                      cfg->object(), set->second.refcount);
      return {};
    }
    // The entry goes before the service is called, so a mountS3 that comes in between asks the
    // service for a new reference instead of reusing one that is being given back. If the unmount
    // fails, the entry is not put back.
    it->second.erase(set);
    // An object without credential sets must not linger, since Size counts the outer keys.
    if (it->second.empty()) entries_.erase(it);
  }
  // Each credential set's entry holds one reference on the image service's mount of the object;
  // the service unmounts it with the last of them.
  logging::Infof("s3mount: last ref released for %s/%s, unmounting", cfg->bucket(), cfg->object());
  if (auto err = unmountF_(cfg->endpoint(), cfg->bucket(), cfg->object())) {
    logging::Warnf("s3mount: failed to unmount S3 %s/%s: %v", cfg->bucket(), cfg->object(), err);
    return err;
  }
  return {};
}

void s3MountManager::cleanupAllS3Unmounts() {
  std::map<std::string, std::map<credentialSet, imageMountEntry>> taken;
  {
    std::lock_guard lock(mu_);
    // The swap empties the table in one step under the lock; the service calls then run on the
    // local copy without it.
    taken.swap(entries_);
  }
  for (const auto& [key, sets] : taken) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      // Splits the key as s3MountKey joined it: "e\0b\0o" gives e, b and o. The last part has no
      // NUL after it, so substr takes the rest and the loop ends. A NUL inside a field would give
      // more than three parts, and that key is skipped below.
      size_t nul = key.find('\0', start);
      parts.push_back(key.substr(start, nul == std::string::npos ? nul : nul - start));
      if (nul == std::string::npos) break;
      start = nul + 1;
    }
    // Once per credential set: each holds its own reference on the image service's mount.
    for (const auto& [credentials, entry] : sets) {
      // The refcount is only logged. However many holders were left, one unmount per entry is
      // enough, because the entry took one reference from the service.
      logging::Infof("s3mount: cleanup remaining mount refcount=%d at %s", entry.refcount,
                     entry.path);
      if (parts.size() != 3) {
        logging::Warnf("s3mount: invalid key format, skipping: %q", key);
        continue;
      }
      if (auto err = unmountF_(parts[0], parts[1], parts[2])) {
        logging::Warnf("s3mount: cleanup failed for %s: %v", key, err);
      }
    }
  }
}

int64_t s3MountManager::Refcount(const v1::S3Config& cfg) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(s3MountKey(cfg));
  if (it == entries_.end()) return 0;
  // Adds up the holders over the credential sets: one set with 2 and another with 1 give 3.
  int64_t total = 0;
  for (const auto& [credentials, entry] : it->second) total += entry.refcount;
  return total;
}

size_t s3MountManager::Size() const {
  std::lock_guard lock(mu_);
  // Counts mounted objects, not credential sets: one object held with two sets counts once.
  return entries_.size();
}

ociMountManager::ociMountManager(std::shared_ptr<langrtmanager::SharedImageService> svc)
    : svc_(std::move(svc)), unmountF_([svc = svc_](const std::string& url) -> errord::Error {
        // Same arrangement as in s3MountManager: no service means a successful no-op, and svc_
        // must be initialised before this lambda copies it.
        if (!svc) return {};
        return svc->UmountOCI(imgapi::OCIUmountRequest{url});
      }) {}

// Follows the steps of mountS3, but the image URL alone is the key, so all holders of a URL share
// one entry. The URL is compared as text, so two spellings of one image get separate entries.
errord::Result<std::string> ociMountManager::mountOCI(const std::string& imageURL) {
  if (imageURL.empty()) return errord::Unexpected(errord::Error::New("image_url is empty"));
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(imageURL); it != entries_.end()) {
      it->second.refcount++;
      logging::Debugf("ocimount: reuse existing mount for %s, refcount=%d", imageURL,
                      it->second.refcount);
      return it->second.path;
    }
  }
  if (!svc_) {
    return errord::Unexpected(errord::Errorf(
        "failed to mount OCI image %s: %w", imageURL,
        errord::Error::New("image service is not available")));
  }
  auto resp = svc_->MountOCI(imgapi::OCIMountRequest{imageURL});
  if (!resp) {
    return errord::Unexpected(
        errord::Errorf("failed to mount OCI image %s: %w", imageURL, resp.error()));
  }
  // The lock was free during the service call, so another caller may have stored the entry
  // meanwhile; that one is kept and its path returned.
  std::unique_lock lock(mu_);
  if (auto it = entries_.find(imageURL); it != entries_.end()) {
    it->second.refcount++;
    std::string path = it->second.path;
    lock.unlock();
    logging::Debugf("ocimount: race detected for %s, reusing existing", imageURL);
    // See mountS3: the surplus shared reference goes back, the entry's keeps the mount.
    (void)unmountF_(imageURL);
    return path;
  }
  entries_[imageURL] = imageMountEntry{1, resp->MountPath};
  lock.unlock();
  logging::Infof("ocimount: mounted %s at %s", imageURL, resp->MountPath);
  return resp->MountPath;
}

// Counterpart of mountOCI, to be called once for each success. An unknown image is logged and
// reported as success; an empty URL is an error.
errord::Error ociMountManager::unmountOCI(const std::string& imageURL) {
  if (imageURL.empty()) return errord::Error::New("image_url is empty");
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(imageURL);
    if (it == entries_.end()) {
      logging::Warnf("ocimount: unmount called for unknown image %s", imageURL);
      return {};
    }
    if (--it->second.refcount > 0) {
      logging::Debugf("ocimount: released one ref for %s, refcount=%d", imageURL,
                      it->second.refcount);
      return {};
    }
    // Removed before the service call and not restored if that call fails, as in unmountS3.
    entries_.erase(it);
  }
  logging::Infof("ocimount: last ref released for %s, unmounting", imageURL);
  if (auto err = unmountF_(imageURL)) {
    logging::Warnf("ocimount: failed to unmount OCI image %s: %v", imageURL, err);
    return err;
  }
  return {};
}

void ociMountManager::cleanupAllOciUnmounts() {
  std::map<std::string, imageMountEntry> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(entries_);
  }
  // One unmount per image whatever its refcount, as the entry holds a single service reference. A
  // failure is logged and the loop goes on to the next image.
  for (const auto& [url, entry] : taken) {
    logging::Infof("ocimount: cleanup remaining mount refcount=%d at %s", entry.refcount, entry.path);
    if (auto err = unmountF_(url)) logging::Warnf("ocimount: cleanup failed for %s: %v", url, err);
  }
}

int64_t ociMountManager::Refcount(const std::string& imageURL) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(imageURL);
  return it == entries_.end() ? 0 : it->second.refcount;
}

size_t ociMountManager::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// preparedFS

std::string preparedFS::RootfsPath() const {
  // Once Rollback has dropped the reference the path is no longer backed by it, so the answer is
  // empty.
  if (!rootfs_ || !rootfsHeld_) return "";
  return rootfs_->Rootfs()->Path();
}

void preparedFS::Rollback() {
  // After a commit the references belong to the manager's tables, and giving them back here as
  // well would release them twice. Clearing the flag and both lists at the end makes a second
  // Rollback harmless.
  if (committed_) return;
  if (rootfs_ && rootfsHeld_) rootfs_->DecRef();
  rootfsHeld_ = false;
  for (const auto& c : s3_) (void)manager_->s3_->unmountS3(&c);
  for (const auto& u : oci_) (void)manager_->oci_->unmountOCI(u);
  s3_.clear();
  oci_.clear();
}

// fsManager

fsManager::fsManager(passkey, std::shared_ptr<imagemanager::api::Service> imgSvc,
                     std::shared_ptr<store::DbStore> store)
    : shared_(imgSvc ? std::make_shared<langrtmanager::SharedImageService>(std::move(imgSvc))
                     : nullptr),
      rootfs_(langrtmanager::NewLanguageRuntimeManager(
          langrtmanager::NewDefaultMounter(shared_ ? shared_->RootfsView() : nullptr))),
      s3_(std::make_unique<s3MountManager>(shared_)),
      oci_(std::make_unique<ociMountManager>(shared_)),
      store_(std::move(store)) {}

std::shared_ptr<fsManager> newFSManager(std::shared_ptr<imagemanager::api::Service> imgSvc,
                                        std::vector<std::shared_ptr<store::DbStore>> stores) {
  // Only the first store is used. Without one, record writes complete at once and Restore has
  // nothing to load.
  std::shared_ptr<store::DbStore> store = stores.empty() ? nullptr : stores.front();
  // The manager must be owned by a shared_ptr, because Prepare and restoreSandbox call
  // shared_from_this.
  return std::make_shared<fsManager>(fsManager::passkey{}, std::move(imgSvc), std::move(store));
}

// Takes the rootfs reference first and then the mounts in request order, filling in the host path
// of each S3 or image mount. The sandbox tables are not touched, so until a commit the result is
// the sole holder and Rollback can undo it all.
errord::Result<std::shared_ptr<preparedFS>> fsManager::Prepare(const v1::StartRequest& request) {
  // Adding the runtime is followed by IncRef, which takes the reference that Rollback, release or
  // Shutdown later drops.
  auto runtime = rootfs_->AddLangRuntime(&request, /*temporary=*/true);
  if (!runtime) return errord::Unexpected(runtime.error());
  (*runtime)->IncRef();

  auto prepared = std::make_shared<preparedFS>();
  prepared->manager_ = shared_from_this();
  prepared->rootfs_ = *runtime;
  prepared->rootfsHeld_ = true;
  prepared->source_ = request.rootfs();

  // Gives back exactly what is already listed in prepared, so a mount must be listed as soon as it
  // succeeds and before anything else can fail.
  auto fail = [&](errord::Error err) -> errord::Result<std::shared_ptr<preparedFS>> {
    prepared->Rollback();
    return errord::Unexpected(std::move(err));
  };
  for (const auto& original : request.mounts()) {
    v1::Mount m = original;
    switch (m.source_case()) {
      case v1::Mount::kS3Config: {
        if (auto err = requireReadOnlyMount(m)) return fail(errord::Errorf("invalid S3 mount: %w", err));
        auto path = s3_->mountS3(&m.s3_config());
        if (!path) return fail(errord::Errorf("failed to mount S3: %w", path.error()));
        // Must come before set_host_path: the source is a oneof, so setting the host path clears
        // the S3 config that the later unmount needs.
        prepared->s3_.push_back(m.s3_config());
        m.set_host_path(*path);
        break;
      }
      case v1::Mount::kImageUrl: {
        if (auto err = requireReadOnlyMount(m)) {
          return fail(errord::Errorf("invalid image mount: %w", err));
        }
        auto path = oci_->mountOCI(m.image_url());
        if (!path) return fail(errord::Errorf("failed to mount OCI image: %w", path.error()));
        // Listed before the host path replaces the URL in the oneof, as with S3 above.
        prepared->oci_.push_back(m.image_url());
        m.set_host_path(*path);
        break;
      }
      case v1::Mount::kHostPath:
        break;
      default:
        logging::Warnf("mount %s has no source, skipping", m.target());
        break;
    }
    prepared->mounts_.push_back(std::move(m));
  }
  return prepared;
}

void fsManager::forget(const std::string& sandboxID) {
  // Removes the table rows without dropping references or unmounting. Callers hold persistMu_, so
  // that no record is queued halfway through.
  std::lock_guard lock(mu_);
  sandboxRootfs_.erase(sandboxID);
  sandboxS3Mount_.erase(sandboxID);
  sandboxOCIMount_.erase(sandboxID);
  sandboxState_.erase(sandboxID);
}

errord::Result<std::shared_ptr<store::PendingWrite>> fsManager::stage(
    const std::string& sandboxID, const std::shared_ptr<preparedFS>& prepared) {
  // Refuses a preparedFS that was committed or rolled back, since it no longer owns the references
  // that the tables would take over.
  if (sandboxID.empty() || !prepared || prepared->committed_ || !prepared->rootfsHeld_) {
    return errord::Unexpected(
        errord::Error::New("sandbox filesystem commit requires an ID and prepared state"));
  }
  sandboxFSState state;
  {
    errord::Error err;
    if (!prepared->source_) {
      err = errord::Error::New("rootfs source is missing");
    } else if (!prepared->source_->SerializeToString(&state.rootfs)) {
      err = errord::Errorf("marshal rootfs source: %w", errord::Error::New("proto: marshal failed"));
    }
    if (err) {
      return errord::Unexpected(
          errord::Errorf("encode filesystem state for sandbox %s: %w", sandboxID, err));
    }
    state.s3 = cloneS3Configs(prepared->s3_);
    state.oci = prepared->oci_;
  }

  // The record is queued under persistMu_, in the order of the tables' changes, and waited for
  // after it, so that concurrent commits (with the writes queued before them, the pools' leases
  // of the Start) share one synced store commit.
  std::lock_guard persist(persistMu_);
  {
    std::lock_guard lock(mu_);
    // Checked before the tables change, so a duplicate ID leaves the first sandbox's rows, and
    // with them its references, intact.
    if (sandboxState_.count(sandboxID) != 0) {
      return errord::Unexpected(
          errord::Errorf("filesystem state for sandbox %s already exists", sandboxID));
    }
    sandboxRootfs_[sandboxID] = prepared->rootfs_;
    if (!prepared->s3_.empty()) sandboxS3Mount_[sandboxID] = cloneS3Configs(prepared->s3_);
    if (!prepared->oci_.empty()) sandboxOCIMount_[sandboxID] = prepared->oci_;
    sandboxState_[sandboxID] = std::move(state);
  }
  // Called after the block above has released mu_, because it takes mu_ itself.
  auto handed = handCurrentState();
  if (!handed) {
    // The rows go again, while prepared keeps its references and stays uncommitted, so the caller
    // can still roll it back.
    forget(sandboxID);
    return errord::Unexpected(
        errord::Errorf("persist filesystem state for sandbox %s: %w", sandboxID, handed.error()));
  }
  return handed;
}

namespace {

// The record's write, its error as Commit gives it.
class commitWrite final : public store::PendingWrite {
 public:
  commitWrite(std::shared_ptr<store::PendingWrite> inner, std::string sandboxID)
      : inner_(std::move(inner)), sandboxID_(std::move(sandboxID)) {}
  errord::Error Wait() override {
    // Waits for the inner write and puts the sandbox ID and the step in front of its error.
    if (errord::Error err = inner_->Wait()) {
      return errord::Errorf("persist filesystem state for sandbox %s: %w", sandboxID_,
                            errord::Errorf("store sandbox filesystem state: %w", err));
    }
    return {};
  }

 private:
  const std::shared_ptr<store::PendingWrite> inner_;
  const std::string sandboxID_;
};

}  // namespace

// Returns once the record is stored. On failure prepared stays uncommitted and still owns its
// references, so the caller should roll it back.
errord::Error fsManager::Commit(const std::string& sandboxID,
                                const std::shared_ptr<preparedFS>& prepared) {
  auto handed = stage(sandboxID, prepared);
  if (!handed) return handed.error();
  if (auto err = commitWrite(*handed, sandboxID).Wait()) {
    // Forgotten again; a later record that holds it only names a sandbox that a restart finds
    // unregistered and releases.
    std::lock_guard persist(persistMu_);
    forget(sandboxID);
    return err;
  }
  prepared->committed_ = true;
  return {};
}

errord::Result<std::shared_ptr<store::PendingWrite>> fsManager::CommitDeferred(
    const std::string& sandboxID, const std::shared_ptr<preparedFS>& prepared) {
  auto handed = stage(sandboxID, prepared);
  if (!handed) return errord::Unexpected(handed.error());
  // Marked committed before the write has finished. If the returned Wait fails, the tables still
  // hold the sandbox and Rollback does nothing any more, so its references have to go back through
  // release.
  prepared->committed_ = true;
  return std::make_shared<commitWrite>(std::move(*handed), sandboxID);
}

// Takes the sandbox out of the tables, writes the record without it if persist is set, and only
// then drops the references. An ID without rows has nothing to drop.
errord::Error fsManager::release(const std::string& sandboxID, bool persist) {
  if (sandboxID.empty()) return {};
  std::shared_ptr<langrtmanager::LanguageRuntime> rootfs;
  std::vector<v1::S3Config> s3;
  std::vector<std::string> oci;
  std::optional<sandboxFSState> state;
  {
    // Held from the table change to the end of the write, so no commit can queue a record in
    // between and a failed write can be reversed.
    std::unique_lock persistLock(persistMu_);
    {
      std::lock_guard lock(mu_);
      if (auto it = sandboxRootfs_.find(sandboxID); it != sandboxRootfs_.end()) {
        rootfs = it->second;
        sandboxRootfs_.erase(it);
      }
      if (auto it = sandboxS3Mount_.find(sandboxID); it != sandboxS3Mount_.end()) {
        s3 = cloneS3Configs(it->second);
        sandboxS3Mount_.erase(it);
      }
      if (auto it = sandboxOCIMount_.find(sandboxID); it != sandboxOCIMount_.end()) {
        oci = it->second;
        sandboxOCIMount_.erase(it);
      }
      if (auto it = sandboxState_.find(sandboxID); it != sandboxState_.end()) {
        state = std::move(it->second);
        sandboxState_.erase(it);
      }
    }
    if (persist) {
      if (auto err = persistCurrentState()) {
        std::lock_guard lock(mu_);
        // The record still names the sandbox, so the rows return and nothing is unmounted; release
        // can be called again.
        if (rootfs) sandboxRootfs_[sandboxID] = rootfs;
        if (!s3.empty()) sandboxS3Mount_[sandboxID] = s3;
        if (!oci.empty()) sandboxOCIMount_[sandboxID] = oci;
        if (state) sandboxState_[sandboxID] = std::move(*state);
        return errord::Errorf("persist released filesystem state for sandbox %s: %w", sandboxID,
                              err);
      }
    }
  }
  // Both locks are free by now, so unmounting does not hold up other sandboxes. Unmount failures
  // are only logged, as the sandbox has already left the tables.
  if (rootfs) rootfs->DecRef();
  for (const auto& c : s3) {
    if (auto err = s3_->unmountS3(&c)) {
      logging::Warnf("failed to unmount S3 for sandbox %s: %v", sandboxID, err);
    }
  }
  for (const auto& u : oci) {
    if (auto err = oci_->unmountOCI(u)) {
      logging::Warnf("failed to unmount OCI image for sandbox %s: %v", sandboxID, err);
    }
  }
  return {};
}

errord::Error fsManager::persistCurrentState() {
  // The caller must hold persistMu_; persistState is the variant that takes it.
  auto handed = handCurrentState();
  if (!handed) return handed.error();
  if (auto err = (*handed)->Wait()) return errord::Errorf("store sandbox filesystem state: %w", err);
  return {};
}

errord::Result<std::shared_ptr<store::PendingWrite>> fsManager::handCurrentState() {
  if (!store_) return std::make_shared<store::CompletedWrite>(errord::Error());
  std::map<std::string, sandboxFSState> snapshot;
  {
    std::lock_guard lock(mu_);
    // The record is a snapshot of all sandboxes, not a change to one, so a later write replaces an
    // earlier one. That is why writes must be queued in the order of the table changes. Copying
    // under mu_ lets the encoding run without it.
    for (const auto& [id, state] : sandboxState_) snapshot[id] = cloneFSState(state);
  }
  auto doc = encodeSandboxFSStates(snapshot);
  if (!doc) {
    return errord::Unexpected(errord::Errorf("encode sandbox filesystem state: %w", doc.error()));
  }
  return store_->StoreRawDeferred(kSandboxFSStateKey, *doc);
}

errord::Error fsManager::persistState() {
  // Must not be called with persistMu_ held; release therefore uses persistCurrentState.
  std::lock_guard persist(persistMu_);
  return persistCurrentState();
}

errord::Error fsManager::restoreSandbox(const std::string& sandboxID, const sandboxFSState& state) {
  // Serialized bytes are required to rebuild the rootfs, so an entry decoded from null or without
  // a rootfs ends here, before any reference is taken.
  if (state.rootfs.empty()) return errord::Error::New("rootfs source is missing");
  v1::StartRequest request;
  request.set_sandbox_id(sandboxID);
  if (!request.mutable_rootfs()->ParseFromString(state.rootfs)) {
    return errord::Errorf("unmarshal rootfs source: %w",
                          errord::Error::New("proto: cannot parse invalid wire-format data"));
  }
  auto runtime = rootfs_->AddLangRuntime(&request, /*temporary=*/true);
  if (!runtime) return errord::Errorf("restore rootfs: %w", runtime.error());
  (*runtime)->IncRef();

  // Dropped again as a rollback drops them when a later mount fails.
  preparedFS taken;
  taken.manager_ = shared_from_this();
  taken.rootfs_ = *runtime;
  taken.rootfsHeld_ = true;
  for (const auto& c : state.s3) {
    // The paths are not needed: a running sandbox keeps the ones it was started with.
    if (auto path = s3_->mountS3(&c); !path) {
      taken.Rollback();
      return errord::Errorf("restore S3 mount: %w", path.error());
    }
    // Listed only after its mount succeeded, so Rollback returns just the references that were
    // taken.
    taken.s3_.push_back(c);
  }
  for (const auto& u : state.oci) {
    if (auto path = oci_->mountOCI(u); !path) {
      taken.Rollback();
      return errord::Errorf("restore OCI mount: %w", path.error());
    }
    taken.oci_.push_back(u);
  }

  // The rows are written last, so a sandbox that failed to restore leaves none behind.
  std::lock_guard lock(mu_);
  sandboxRootfs_[sandboxID] = *runtime;
  if (!taken.s3_.empty()) sandboxS3Mount_[sandboxID] = cloneS3Configs(taken.s3_);
  if (!taken.oci_.empty()) sandboxOCIMount_[sandboxID] = taken.oci_;
  sandboxState_[sandboxID] = cloneFSState(state);
  return {};
}

errord::Error fsManager::Restore(const std::function<bool(const std::string&)>& sandboxExists) {
  if (!store_) return {};
  auto raw = store_->LoadRaw(kSandboxFSStateKey);
  if (!raw) {
    // No record yet, as on a first start, is not an error.
    if (errord::IsNotFound(raw.error())) return {};
    return errord::Errorf("load sandbox filesystem state: %w", raw.error());
  }
  auto states = decodeSandboxFSStates(*raw);
  if (!states) return errord::Errorf("decode sandbox filesystem state: %w", states.error());

  // Live sandboxes first, so that what an orphan shares with one of them stays mounted when the
  // orphan is released. Within each group the map's ascending byte order holds.
  std::vector<std::string> live, orphans;
  // Without a sandboxExists function all IDs count as live. With a, b and c recorded and b
  // unknown, a and c are restored first, then b.
  for (const auto& [id, state] : *states) {
    (sandboxExists && !sandboxExists(id) ? orphans : live).push_back(id);
  }
  std::vector<errord::Error> failures;
  auto restoreOne = [&](const std::string& id, bool orphan) {
    if (auto err = restoreSandbox(id, states->at(id))) {
      failures.push_back(errord::Errorf("sandbox %s: %w", id, err));
      return;
    }
    // An orphan is first restored so that release has references to drop through the usual path.
    // It is not persisted each time; the single write at the end covers them all.
    if (orphan) (void)release(id, /*persist=*/false);
  };
  for (const auto& id : live) restoreOne(id, false);
  for (const auto& id : orphans) restoreOne(id, true);
  // One failure does not stop the other sandboxes, but this call then leaves the stored record as
  // it was, still naming those that failed.
  if (!failures.empty()) return errord::Join(failures);
  return persistState();
}

void fsManager::Shutdown() {
  std::vector<std::shared_ptr<langrtmanager::LanguageRuntime>> refs;
  {
    std::lock_guard lock(mu_);
    // Collected under the lock and dropped after it; each row stands for one reference.
    for (auto& [id, rt] : sandboxRootfs_) refs.push_back(rt);
    sandboxRootfs_.clear();
    sandboxS3Mount_.clear();
    sandboxOCIMount_.clear();
    sandboxState_.clear();
  }
  for (const auto& rt : refs) rt->DecRef();
  // The sandbox tables are already cleared, so the mounts are not released per sandbox but all at
  // once, whatever their counts.
  s3_->cleanupAllS3Unmounts();
  oci_->cleanupAllOciUnmounts();
  // Writes a record without sandboxes, matching the emptied tables, so a later Restore finds
  // nothing to take again.
  if (auto err = persistState()) logging::Warnf("persist filesystem shutdown state: %v", err);
}

bool fsManager::Committed(const std::string& sandboxID) const {
  std::lock_guard lock(mu_);
  // True as soon as stage has filled the row, so also while the record's write is still awaited.
  return sandboxState_.count(sandboxID) != 0;
}

}  // namespace corvalod::server
