/*
 * Lists the folders the configuration gives the daemon, then tests a request's host path against
 * them by comparing resolved path strings. ownedFoldersOf fills in names and paths only, so
 * resolveOwnedFolders has to run before checkNotOwnedFolder, which compares `real` and keeps
 * `path` for its message. Both sides pass through realPathOfExistingPrefix, which makes them
 * absolute, clean and comparable. No state is kept between calls, so each answer reflects the file
 * system at the moment of resolving.
 */
#include "service/owned_folders.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "internal/util/cgroup_mode.h"
#include "internal/util/client_text.h"
#include "internal/util/path.h"
#include "internal/util/strings.h"
#include "pkg/cgroupmanager/cgroup_pool.h"
#include "pkg/runtime/runsc/handler.h"

namespace corvalod::server {
namespace {

// Whether `inner` lies below `outer` (both clean and absolute).
bool below(const std::string& inner, const std::string& outer) {
  // The root already ends in the separator: for "/etc" the test below would look at index 1, find
  // 'e' and answer false.
  if (outer == "/") return inner != "/";
  // The separator keeps siblings apart: "/data/store2" starts with "/data/store" but has '2' at
  // that index. The size test excludes equal paths and keeps the index in range.
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) return "/" + path;
  return std::string(cwd) + "/" + path;
}

}  // namespace

std::vector<ownedFolder> ownedFoldersOf(const config::Config& cfg) {
  const auto& runtimeCfg = cfg.PluginConfig.RuntimeConfig;
  const std::pair<const char*, std::string> named[] = {
      {"rootDir", cfg.RootDir},
      {"storeDir", cfg.StoreDir},
      {"plugin.runtime.filestore_dir", runtimeCfg.FilestoreDir},
      {"plugin.image.root", cfg.PluginConfig.ImageManagerConfig.ImageManagerRoot},
      {"plugin.runtime.runc.state_root", runtimeCfg.Runc.StateRoot},
      {"the run-time folder", kRunTimeFolder},
      {"the eBPF pin folder", kBpfPinFolder},
  };
  std::vector<ownedFolder> folders;
  for (const auto& [name, path] : named) {
    // An empty path would resolve to the working directory and claim it as owned. Trimming only
    // decides whether to skip; the path is stored as configured.
    if (!util::TrimASCIISpace(path).empty()) folders.push_back({name, path});
  }
  // runsc's debug logs of every sandbox, beside rootDir's parent.
  if (!util::TrimASCIISpace(cfg.RootDir).empty()) {
    folders.push_back({"the runsc log folder", runtime::runsc::LogFolder(cfg.RootDir)});
  }
  // The pooled cgroups of every sandbox, in each hierarchy of the host: below /sys/fs/cgroup on
  // a unified host, below each /sys/fs/cgroup/<hierarchy> on a legacy or hybrid one.
  const auto& res = cfg.PluginConfig.ResourceConfig;
  if (!res.DisableCgroup) {
    if (auto root = cgroupmanager::normalizeCgroupRoot(res.CgroupRootName)) {
      const std::string name = "the cgroup pool " + *root;
      if (util::HostCgroupLayout().mode == util::Unified) {
        folders.push_back({name, std::string(util::kCgroupMount) + *root});
      } else {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(util::kCgroupMount, ec)) {
          std::error_code dirEc;
          // is_directory follows links, so links are excluded separately; a link to another
          // hierarchy would only list the same folder twice.
          if (entry.is_directory(dirEc) && !entry.is_symlink(dirEc)) {
            folders.push_back({name, entry.path().string() + *root});
          }
        }
      }
    }
  }
  return folders;
}

std::string realPathOfExistingPrefix(const std::string& path) {
  const std::string full = absolute(path);
  // The components as written: ".." after a link goes up from the link's target, as the kernel
  // takes it, so nothing is folded before the existing part is resolved.
  std::vector<std::string> parts;
  for (std::string_view part : util::Split(full, '/')) {
    if (!part.empty() && part != ".") parts.emplace_back(part);
  }
  // Drops one trailing component per round until realpath succeeds. With "/a/link" leading to "/b"
  // and no "new" in it, "/a/link/new/x" fails at n = 4 and 3, resolves to "/b" at 2 and returns
  // "/b/new/x". n == 0 ends the loop even if "/" fails.
  for (size_t n = parts.size();; --n) {
    std::string prefix = "/";
    for (size_t i = 0; i < n; ++i) prefix += (i == 0 ? "" : "/") + parts[i];
    std::unique_ptr<char, decltype(&free)> resolved(realpath(prefix.c_str(), nullptr), &free);
    if (resolved || n == 0) {
      std::string out = resolved ? std::string(resolved.get()) : prefix;
      for (size_t i = n; i < parts.size(); ++i) out += "/" + parts[i];
      // Cleaning comes last: it folds any ".." in the unresolved rest, and the double slash left
      // when the prefix resolved to "/".
      return util::CleanPath(out);
    }
  }
}

std::vector<ownedFolder> resolveOwnedFolders(std::vector<ownedFolder> folders) {
  for (ownedFolder& folder : folders) folder.real = realPathOfExistingPrefix(folder.path);
  return folders;
}

errord::Error checkNotOwnedFolder(std::string_view field, const std::string& path,
                                  const std::vector<ownedFolder>& folders) {
  const std::string real = realPathOfExistingPrefix(path);
  for (const ownedFolder& folder : folders) {
    const std::string& owned = folder.real;
    // With "/data/store" owned, "/data" contains it and "/data/store/x" lies inside it. A `real`
    // left empty counts as holding every absolute path, so an unresolved list refuses everything.
    const char* relation = real == owned           ? "is"
                           : below(real, owned)    ? "lies inside"
                           : below(owned, real)    ? "contains"
                                                   : nullptr;
    if (relation == nullptr) continue;
    return errord::Errorf("%s %q %s %s %q, a folder the daemon alone owns", std::string(field),
                          util::ClientText(path), relation, folder.name, folder.path);
  }
  return {};
}

}  // namespace corvalod::server
