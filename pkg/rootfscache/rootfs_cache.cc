/*
 * Shares mounted root filesystems between sandboxes, so that a source is mounted once and
 * unmounted when its last user leaves. AddLangRuntime turns a request into a configuration, gets
 * the root filesystem from GetRootfs, takes a reference and files a runtime under the sandbox ID.
 * The last DecRef of a temporary runtime gives that reference back, and the last DecRef of a
 * RootFS unmounts it and clears its table entry. DecRef runs these cleanups with the object's own
 * lock held and they take a table lock, so no table lock may be held while calling into a runtime
 * or a RootFS.
 */
#include "pkg/rootfscache/rootfs_cache.h"

#include <utility>

#include "internal/logging/logging.h"
#include "pkg/errord/format.h"

namespace corvalod::langrtmanager {
namespace {

// An empty credential stays empty, so a log line still shows whether one was given.
std::string maskCredential(const std::string& s) {
  return s.empty() ? s : std::string(api::kCredentialMask);
}

}  // namespace

// Used in log lines and error messages, so both credential fields must go through the mask.
std::string String(const RootfsConfig& cfg) {
  return errord::Sprintf("{%s %s %s %s %s %s %s %s}", api::EnumText(cfg.SrcType), cfg.Endpoint,
                         cfg.Bucket, cfg.Object, maskCredential(cfg.AccessKeyID),
                         maskCredential(cfg.AccessKeySecret), cfg.ImageUrl, cfg.Path);
}

// Copies only the fields of the request's own type. The result is the cache key, so a stray path
// in an IMAGE request cannot turn the same image into a second entry.
errord::Result<RootfsConfig> RootfsConfigFromRequest(const v1::RootfsConfig& rootfs) {
  RootfsConfig cfg;
  cfg.SrcType = rootfs.type();
  switch (rootfs.type()) {
    case v1::S3: {
      // Protobuf returns an empty default message for an unset field, so without this check a
      // missing config would pass as one with blank fields.
      if (rootfs.source_case() != v1::RootfsConfig::kS3Config) {
        return errord::Unexpected(errord::Error::New("S3Config is nil while rootfs type is S3."));
      }
      const auto& s3 = rootfs.s3_config();
      cfg.Endpoint = s3.endpoint();
      cfg.Bucket = s3.bucket();
      cfg.Object = s3.object();
      cfg.AccessKeyID = s3.access_key_id();
      cfg.AccessKeySecret = s3.access_key_secret();
      break;
    }
    case v1::IMAGE:
      if (rootfs.image_url().empty()) {
        return errord::Unexpected(
            errord::Error::New("Image URL is empty while rootfs type is IMAGE."));
      }
      cfg.ImageUrl = rootfs.image_url();
      break;
    case v1::LOCAL:
      if (rootfs.path().empty()) {
        return errord::Unexpected(errord::Error::New("Path empty while rootfs type is LOCAL."));
      }
      cfg.Path = rootfs.path();
      break;
    default:
      return errord::Unexpected(
          errord::Errorf("Rootfs Type not supported: %v", api::EnumText(rootfs.type())));
  }
  return cfg;
}

// RootFS

RootFS::RootFS(std::shared_ptr<ImageMounter> mounter, std::function<void()> cleanup,
               RootfsConfig cfg)
    : cfg_(std::move(cfg)), mounter_(std::move(mounter)), cleanupFunc_(std::move(cleanup)) {}

// NewRootFS calls this before anyone else has the object, so the path and environment are written
// without the lock. The process is guarded because ResolveImageProcess may fill it in later.
errord::Error RootFS::MountImage() {
  auto mounted = mounter_->Mount(cfg_);
  if (!mounted) return mounted.error();
  path_ = std::move(mounted->path);
  env_ = std::move(mounted->env);
  std::lock_guard lock(mu_);
  imageProcess_ = std::move(mounted->process);
  return {};
}

// The check and the increment share one lock with DecRef, so a root filesystem being released
// cannot be revived; the caller has to ask GetRootfs again.
errord::Error RootFS::IncRef() {
  std::lock_guard lock(mu_);
  if (deleted_) return errord::Error::New("this rootfs has already been deleted");
  refcnt_++;
  return {};
}

void RootFS::DecRef() {
  std::lock_guard lock(mu_);
  int64_t before = refcnt_--;
  // True just on the step from 1 to 0. A surplus DecRef finds 0, takes the count to -1 and only
  // warns, so nothing is unmounted twice.
  if (before == 1) {
    logging::Infof("No one refers rootfs %v, try to release it", String(cfg_));
    deleted_ = true;
    if (auto err = mounter_->Umount(cfg_)) {
      logging::Warnf("Failed to umount image %v: %v, just ignore", path_, err);
    }
    // Comes after the unmount: until the entry is gone, GetRootfs keeps returning this object and
    // IncRef refuses it, so the same source is not mounted again while the old mount is being
    // removed.
    if (cleanupFunc_) cleanupFunc_();
  } else if (refcnt_ < 0) {
    logging::Warnf("Refcount %v < 0, leak happens.", refcnt_);
  }
}

// The lock is held across the service call, so concurrent callers wait and then find the stored
// answer. Errors are not stored; the next call asks again.
errord::Result<imageconfig::Process> RootFS::ResolveImageProcess() {
  std::lock_guard lock(mu_);
  if (imageProcess_) return *imageProcess_;
  auto answer = mounter_->ImageProcess(cfg_);
  if (!answer) return errord::Unexpected(answer.error());
  // The call succeeded but the image service had no process to give.
  if (!*answer) return errord::Unexpected(errord::Error::New("image process config is unavailable"));
  imageProcess_ = **answer;
  return *imageProcess_;
}

int64_t RootFS::RefCount() const {
  std::lock_guard lock(mu_);
  return refcnt_;
}

bool RootFS::Deleted() const {
  std::lock_guard lock(mu_);
  return deleted_;
}

// When the mount fails, `cleanup` is not run; the caller has to undo its own bookkeeping, as
// GetRootfs does.
errord::Result<std::shared_ptr<RootFS>> NewRootFS(std::shared_ptr<ImageMounter> mounter,
                                                  std::function<void()> cleanup, RootfsConfig cfg) {
  auto rootfs = std::make_shared<RootFS>(std::move(mounter), std::move(cleanup), std::move(cfg));
  if (auto err = rootfs->MountImage()) return errord::Unexpected(err);
  return rootfs;
}

// LanguageRuntime

LanguageRuntime::LanguageRuntime(std::string id, std::shared_ptr<RootFS> rootfs,
                                 std::function<void()> cleanup, bool temporary)
    : id_(std::move(id)),
      rootfs_(std::move(rootfs)),
      cleanupFunc_(std::move(cleanup)),
      temporary_(temporary) {}

void LanguageRuntime::IncRef() {
  std::lock_guard lock(mu_);
  refcnt_++;
}

// A runtime that is not temporary stays in the table at count 0 and keeps its root filesystem for
// the next use. The caller must hold its own shared_ptr during the call, since the cleanup drops
// the table's.
void LanguageRuntime::DecRef() {
  std::lock_guard lock(mu_);
  int64_t before = refcnt_--;
  if (temporary_ && before == 1) {
    logging::Infof("Release language runtime %v.", id_);
    rootfs_->DecRef();
    if (cleanupFunc_) cleanupFunc_();
  } else if (refcnt_ < 0) {
    logging::Warnf("Refcount %v < 0, leak happens.", refcnt_);
  }
}

// Changes only the flag. Setting it at count 0 releases nothing; that is decided in DecRef on the
// step from 1 to 0.
void LanguageRuntime::SetTemporary(bool flag) {
  std::lock_guard lock(mu_);
  temporary_ = flag;
}

int64_t LanguageRuntime::RefCount() const {
  std::lock_guard lock(mu_);
  return refcnt_;
}

// LangRTManager

LangRTManager::LangRTManager(std::shared_ptr<ImageMounter> mounter)
    : mounter_(std::move(mounter)), tables_(std::make_shared<tables>()) {}

std::shared_ptr<LangRTManager> NewLanguageRuntimeManager(std::shared_ptr<ImageMounter> mounter) {
  return std::make_shared<LangRTManager>(std::move(mounter));
}

// The first caller for a configuration files an entry and mounts without the table lock, so other
// sources are not held up; later callers wait for that entry. The returned root filesystem carries
// no reference yet, so it may be released before the caller's IncRef.
errord::Result<std::shared_ptr<RootFS>> LangRTManager::GetRootfs(const RootfsConfig& cfg) {
  std::shared_ptr<rootfsEntry> entry;
  bool creator = false;
  {
    std::lock_guard lock(tables_->rfMu);
    auto it = tables_->rootfsMap.find(cfg);
    if (it != tables_->rootfsMap.end()) {
      entry = it->second;
    } else {
      entry = std::make_shared<rootfsEntry>();
      entry->ready = entry->done.get_future().share();
      tables_->rootfsMap.emplace(cfg, entry);
      creator = true;
    }
  }
  if (!creator) {
    // The creator writes `err` or `rootfs` before it sets the promise, so both can be read without
    // a lock once the wait returns.
    entry->ready.wait();
    if (entry->err) return errord::Unexpected(entry->err);
    return entry->rootfs;
  }

  logging::Infof("rootfs %v not exists, try to create it", String(cfg));
  // Weak, because the entry holds the RootFS and the RootFS holds this cleanup: strong pointers
  // would form a cycle. The cleanup may also run after the manager is gone.
  std::weak_ptr<tables> weakTables = tables_;
  std::weak_ptr<rootfsEntry> weakEntry = entry;
  auto removeEntry = [weakTables, weakEntry, cfg] {
    auto t = weakTables.lock();
    auto e = weakEntry.lock();
    if (!t || !e) return;
    std::lock_guard lock(t->rfMu);
    auto it = t->rootfsMap.find(cfg);
    // Compares the entry itself, so a newer one filed under the same configuration is left alone.
    if (it != t->rootfsMap.end() && it->second == e) t->rootfsMap.erase(it);
  };
  auto rootfs = NewRootFS(mounter_, removeEntry, cfg);
  if (!rootfs) {
    entry->err = rootfs.error();
    // Out of the cache before anyone is woken, so a later request mounts again instead of
    // receiving this failure.
    removeEntry();
    entry->done.set_value();
    return errord::Unexpected(
        errord::Errorf("failed to create rootfs with config %v: %v", String(cfg), rootfs.error()));
  }
  entry->rootfs = *rootfs;
  entry->done.set_value();
  return *rootfs;
}

errord::Result<std::shared_ptr<LanguageRuntime>> LangRTManager::AddLangRuntime(
    const v1::StartRequest* request, bool temporary) {
  if (request == nullptr) return errord::Unexpected(errord::Error::New("start request is nil"));
  if (!request->has_rootfs()) return errord::Unexpected(errord::Error::New("rootfs is nil"));
  const std::string& id = request->sandbox_id();
  // An ID already present keeps its runtime and root filesystem whatever source the request names;
  // only the flag is updated. This spares a mount, but it has to be repeated below because no lock
  // is held while mounting.
  if (auto existing = LookupRuntime(id)) {
    logging::Debugf("Language runtime %v already exists!", id);
    existing->SetTemporary(temporary);
    return existing;
  }

  auto cfg = RootfsConfigFromRequest(request->rootfs());
  if (!cfg) return errord::Unexpected(cfg.error());

  std::shared_ptr<RootFS> rootfs;
  for (;;) {
    auto got = GetRootfs(*cfg);
    if (!got) return errord::Unexpected(got.error());
    // Refused only when the root filesystem was released meanwhile; by then it has left the
    // cache, so the next round mounts the source anew.
    if (auto err = (*got)->IncRef()) {
      logging::Warnf("Get reference of rootfs %v failed: %v, retry", String(*cfg), err);
      continue;
    }
    rootfs = *got;
    break;
  }

  std::unique_lock lock(tables_->lrMu);
  if (auto it = tables_->lrtMap.find(id); it != tables_->lrtMap.end()) {
    auto existing = it->second;
    // Released first because SetTemporary takes the runtime's lock, and a runtime's DecRef takes
    // these two locks in the opposite order: holding on could deadlock.
    lock.unlock();
    logging::Debugf("Language runtime %v already exists (added concurrently)!", id);
    existing->SetTemporary(temporary);
    // Gives back the reference taken above, which unmounts the source if nobody else uses it.
    rootfs->DecRef();
    return existing;
  }
  // The cleanup removes this very runtime, never a newer one that took the ID afterwards.
  auto self = std::make_shared<const LanguageRuntime*>(nullptr);
  std::weak_ptr<tables> weakTables = tables_;
  auto runtime = std::make_shared<LanguageRuntime>(
      id, rootfs,
      [weakTables, id, self] {
        auto t = weakTables.lock();
        if (!t) return;
        std::unique_lock lock(t->lrMu);
        auto it = t->lrtMap.find(id);
        // `self` holds a plain address, filled in once the runtime exists, so the runtime's
        // cleanup does not keep the runtime alive.
        if (it != t->lrtMap.end() && it->second.get() == *self) t->lrtMap.erase(it);
      },
      temporary);
  *self = runtime.get();
  tables_->lrtMap.emplace(id, runtime);
  lock.unlock();
  logging::Debugf("Add language runtime: %v", id);
  return runtime;
}

// The shared_ptr keeps the object alive but adds nothing to its reference count, so the runtime
// can still be released meanwhile.
std::shared_ptr<LanguageRuntime> LangRTManager::LookupRuntime(const std::string& id) const {
  std::shared_lock lock(tables_->lrMu);
  auto it = tables_->lrtMap.find(id);
  return it == tables_->lrtMap.end() ? nullptr : it->second;
}

size_t LangRTManager::RuntimeCount() const {
  std::shared_lock lock(tables_->lrMu);
  return tables_->lrtMap.size();
}

// Entries whose mount is still under way are counted too.
size_t LangRTManager::RootfsCount() const {
  std::lock_guard lock(tables_->rfMu);
  return tables_->rootfsMap.size();
}

}  // namespace corvalod::langrtmanager
