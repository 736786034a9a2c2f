// Chain lower directories: hard-link copies of layer trees, one per layer chain, with the
// directories' metadata and extended attributes (of every namespace, so the overlay's opaque
// markers come along) copied onto new directories.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "pkg/errord/errord.h"

namespace corvalod::oci {

// Directories are new (metadata copied after their content), symbolic links are new with the
// same text, everything else is a hard link to the source entry.
[[nodiscard]] errord::Error buildHardlinkTree(const std::string& sourceRoot, const std::string& targetRoot);
// Owner, then all twelve mode bits (set-ID and sticky included), then times, then attributes.
[[nodiscard]] errord::Error copyDirectoryMetadata(const std::string& sourcePath, const std::string& targetPath,
                                                  const struct stat& info);
[[nodiscard]] errord::Error copyOwnership(const std::string& targetPath, const struct stat& info);
[[nodiscard]] errord::Error copyTimes(const std::string& targetPath, const struct stat& info);
[[nodiscard]] errord::Error copyXattrs(const std::string& sourcePath, const std::string& targetPath);
[[nodiscard]] errord::Result<std::vector<std::string>> listXattrs(const std::string& path);
[[nodiscard]] errord::Result<std::string> getXattr(const std::string& path, const std::string& name);
// ENOTSUP/EOPNOTSUPP, EPERM and ENODATA, through any wrapping.
bool isIgnorableXattrErr(const errord::Error& err);

}  // namespace corvalod::oci
