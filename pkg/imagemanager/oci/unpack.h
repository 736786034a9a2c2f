// Unpacking one layer archive into an empty directory, with whiteouts converted into the form
// the overlay file system reads in a lower directory: a character device 0:0 for a deleted name
// (or, without the right to make device nodes, an empty file with the overlay attribute
// "whiteout"), and the overlay attribute "opaque" on a directory that hides its lower contents.
//
// Confinement: every path an entry leads to (target, parents, a hard link's source, a
// whiteout's directory) is resolved with openat2(RESOLVE_IN_ROOT) below the destination, so a
// symbolic link that an earlier entry made is followed as if the destination were the root; the
// last element is then worked on with *at calls that do not follow it.
#pragma once

#include <cstdint>
#include <string>

#include "internal/util/tar_reader.h"
#include "pkg/errord/errord.h"
#include "pkg/imagemanager/imageregistry/client.h"

namespace corvalod::oci {

// Unpacks the archive read from `tarStream` into `destination` (an existing, empty directory).
// Returns the bytes written to regular files. On failure the partial tree stays for the caller
// to discard. The stream is read up to the archive's end marker.
[[nodiscard]] errord::Result<int64_t> extractLayerTar(imageregistry::ReadCloser& tarStream,
                                                      const std::string& destination);
[[nodiscard]] errord::Result<int64_t> extractLayerTarFrom(util::TarReader& reader, const std::string& destination);

// The name made relative and lexically clean, never above the root; "" means skip the entry.
std::string cleanArchivePath(const std::string& name);
// Whether the last element of `rel` starts with ".wh.".
bool isWhiteout(const std::string& rel);

// Sets "trusted.overlay.<key>", or else "user.overlay.<key>"; "unable to set overlay xattr %q".
[[nodiscard]] errord::Error setOverlayXattr(const std::string& path, const std::string& key, const std::string& value);

}  // namespace corvalod::oci
