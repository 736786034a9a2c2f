// The root-filesystem cache: sandboxes whose root-filesystem source is the same share one mount.
//
// The first sandbox of a source mounts it, concurrent sandboxes of the same source wait for that
// one creation, and the last one to go unmounts it. Each sandbox holds its share through a
// LanguageRuntime, which holds one reference on the shared RootFS.
//
// Lock order, outermost first: a runtime's mu, then a root filesystem's mu, then the cache's
// rfMu; and a runtime's mu, then the cache's lrMu. rfMu and lrMu are held only to look up, insert
// or remove table entries, never while mounting, unmounting or waiting. A root filesystem's mu is
// held while its last DecRef unmounts, so IncRef either comes before the release or is refused
// after it, never on an unmounted root filesystem.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/runtime/v1/api.h"
#include "pkg/errord/errord.h"
#include "pkg/imagemanager/imageconfig/process.h"
#include "pkg/rootfscache/mounter.h"
#include "pkg/rootfscache/rootfs_config.h"

namespace corvalod::langrtmanager {

// One mounted root filesystem.
class RootFS {
 public:
  RootFS(std::shared_ptr<ImageMounter> mounter, std::function<void()> cleanup, RootfsConfig cfg);

  // Refused with "this rootfs has already been deleted" once the last reference went.
  [[nodiscard]] errord::Error IncRef();
  // The last reference unmounts (a failure is logged and ignored) and leaves the cache.
  void DecRef();
  // Mounts through the mounter and keeps the path, environment and process it answers.
  [[nodiscard]] errord::Error MountImage();
  // The image's default process, asked from the mounter once and then kept.
  [[nodiscard]] errord::Result<imageconfig::Process> ResolveImageProcess();

  // Set by MountImage before anyone else sees the root filesystem, unchanged afterwards.
  const std::string& Path() const { return path_; }
  const std::vector<std::string>& Env() const { return env_; }
  const RootfsConfig& Config() const { return cfg_; }

  int64_t RefCount() const;
  bool Deleted() const;

 private:
  const RootfsConfig cfg_;
  std::string path_;
  std::vector<std::string> env_;
  const std::shared_ptr<ImageMounter> mounter_;
  const std::function<void()> cleanupFunc_;
  mutable std::mutex mu_;
  std::optional<imageconfig::Process> imageProcess_;  // guarded by mu_
  int64_t refcnt_ = 0;                                // guarded by mu_
  bool deleted_ = false;                              // guarded by mu_
};

// A new root filesystem of `cfg`, mounted at once; a failed mount leaves none.
[[nodiscard]] errord::Result<std::shared_ptr<RootFS>> NewRootFS(
    std::shared_ptr<ImageMounter> mounter, std::function<void()> cleanup, RootfsConfig cfg);

// One sandbox's reference on a shared root filesystem.
class LanguageRuntime {
 public:
  LanguageRuntime(std::string id, std::shared_ptr<RootFS> rootfs, std::function<void()> cleanup,
                  bool temporary);

  const std::string& ID() const { return id_; }
  const std::shared_ptr<RootFS>& Rootfs() const { return rootfs_; }

  void IncRef();
  // A temporary runtime whose count drops from 1 to 0 drops its root-filesystem reference and
  // leaves the cache's table. A count below zero is logged and left as it is.
  void DecRef();
  void SetTemporary(bool flag);

  int64_t RefCount() const;

 private:
  const std::string id_;
  const std::shared_ptr<RootFS> rootfs_;
  const std::function<void()> cleanupFunc_;
  mutable std::mutex mu_;
  int64_t refcnt_ = 0;      // guarded by mu_
  bool temporary_ = false;  // guarded by mu_
};

class LangRTManager {
 public:
  explicit LangRTManager(std::shared_ptr<ImageMounter> mounter);

  // The runtime of the request's sandbox_id, created with a reference on the shared root
  // filesystem of the request's rootfs when it does not exist yet. The caller takes its own
  // reference with IncRef.
  [[nodiscard]] errord::Result<std::shared_ptr<LanguageRuntime>> AddLangRuntime(
      const v1::StartRequest* request, bool temporary);
  // The shared root filesystem of `cfg`, mounted on first use; its count is the callers' to raise.
  [[nodiscard]] errord::Result<std::shared_ptr<RootFS>> GetRootfs(const RootfsConfig& cfg);

  // Introspection for tests and diagnostics.
  std::shared_ptr<LanguageRuntime> LookupRuntime(const std::string& id) const;
  size_t RuntimeCount() const;
  size_t RootfsCount() const;

 private:
  struct rootfsEntry {
    std::shared_ptr<RootFS> rootfs;
    errord::Error err;
    std::promise<void> done;
    std::shared_future<void> ready;  // fired when the creation has ended, either way
  };
  // The tables live apart from the manager so that the cleanup actions held by runtimes and root
  // filesystems never point into a manager that is gone.
  struct tables {
    mutable std::shared_mutex lrMu;
    std::map<std::string, std::shared_ptr<LanguageRuntime>> lrtMap;  // guarded by lrMu
    mutable std::mutex rfMu;
    std::map<RootfsConfig, std::shared_ptr<rootfsEntry>> rootfsMap;  // guarded by rfMu
  };

  const std::shared_ptr<ImageMounter> mounter_;
  const std::shared_ptr<tables> tables_;
};

std::shared_ptr<LangRTManager> NewLanguageRuntimeManager(std::shared_ptr<ImageMounter> mounter);

// The cache's key for a request's root filesystem; refuses a source member that does not match
// the type.
[[nodiscard]] errord::Result<RootfsConfig> RootfsConfigFromRequest(const v1::RootfsConfig& rootfs);

}  // namespace corvalod::langrtmanager
