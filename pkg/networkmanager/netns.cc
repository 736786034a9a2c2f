// Named network namespaces of runc endpoints: /var/run/netns/runc-<sandbox ID>.
#include <dirent.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "config/config.h"
#include "internal/util/fileutil.h"
#include "pkg/networkmanager/interface_pool.h"

namespace corvalod::networkmanager {
namespace {

bool ContainsNoSuch(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("no such") != std::string::npos;
}

}  // namespace

errord::Error ValidateEphemeralNetNSPath(const std::string& path) {
  const std::string clean = util::CleanPath(path);
  const auto slash = clean.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : clean.substr(0, slash));
  const std::string base = slash == std::string::npos ? clean : clean.substr(slash + 1);
  if (dir != kEphemeralNetNSDir) {
    return errord::Errorf("network namespace %q is outside %s", path, kEphemeralNetNSDir);
  }
  if (!base.starts_with("runc-")) return errord::Errorf("network namespace %q is not owned by runc", path);
  if (!config::IsValidSandboxID(base.substr(5))) {
    return errord::Errorf("network namespace %q has an invalid sandbox ID", path);
  }
  return {};
}

errord::Result<std::string> sandboxIDFromEphemeralNetNSPath(const std::string& path) {
  if (auto err = ValidateEphemeralNetNSPath(path)) return errord::Unexpected(err);
  const std::string clean = util::CleanPath(path);
  return clean.substr(clean.rfind('/') + 1 + 5);
}

errord::Error deleteEphemeralNetNS(const std::string& path) {
  if (path.empty()) return {};
  if (auto err = ValidateEphemeralNetNSPath(path)) return err;
  const std::string clean = util::CleanPath(path);
  const std::string name = clean.substr(clean.rfind('/') + 1);
  const std::string bound = std::string(kEphemeralNetNSDir) + "/" + name;
  errord::Error err;
  // EINVAL: a file that is no longer a mount point; it is removed all the same.
  if (umount2(bound.c_str(), MNT_DETACH) != 0 && errno != EINVAL) {
    err = errord::Errorf("umount %s: %w", bound, errord::Error::FromErrno(errno));
  } else if (unlink(bound.c_str()) != 0) {
    err = errord::Errorf("remove %s: %w", bound, errord::Error::FromErrno(errno));
  }
  if (!err || errord::IsErrno(err, ENOENT) || ContainsNoSuch(err.Message())) return {};
  return errord::Errorf("delete network namespace %s: %w", name, err);
}

errord::Result<std::vector<std::string>> listNamedNetNS() {
  DIR* d = opendir(kEphemeralNetNSDir);
  if (!d) {
    return errord::Unexpected(
        errord::Errorf("open %s: %w", kEphemeralNetNSDir, errord::Error::FromErrno(errno)));
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace corvalod::networkmanager
