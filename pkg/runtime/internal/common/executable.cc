/*
 * A single stat, which follows links, decides whether a helper program is usable, and either
 * failure is worded with the caller's description.
 */
#include "pkg/runtime/internal/common/executable.h"

#include <sys/stat.h>

#include <cerrno>

namespace corvalod::runtime::common {

errord::Error validateExecutable(const std::string& path, const std::string& description) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    return errord::Errorf("%s %s: %w", description, path,
                          errord::Errorf("stat %s: %w", path, errord::Error::FromErrno(errno)));
  }
  // Any one of the three execute bits is enough, whoever it is meant for.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    return errord::Errorf("%s %s is not an executable regular file", description, path);
  }
  return {};
}

}  // namespace corvalod::runtime::common
