// Daemon identity: the ID and name under which a request finds its daemon again, and the split
// of an object key into the prefix and the name the daemon serves.
#pragma once

#include <string>

#include "pkg/errord/errord.h"

namespace corvalod::imagemanager::brisvelfs {

// The SHA-256 of "v2:" followed by endpoint, bucket and object with no separator, in 64 lower-case
// hex digits. Because the parts are joined bare, two objects can share an ID ("data" + "2x/f" and
// "data2" + "x/f"); the manager refuses a request whose object differs from the record's.
std::string OSSDaemonID(const std::string& endpoint, const std::string& bucket, const std::string& object);

// The reference with every "/" replaced by "_".
std::string NydusDaemonName(const std::string& imageURL);

// True for 64 lower-case hex digits, the form of every daemon ID.
bool ValidDaemonID(const std::string& id);

struct objectParts {
  std::string prefix;  // the directory part with a trailing "/", or empty
  std::string name;    // the last element
};

// "empty object", "object should not end with '/'", or "invalid object: %s" (the key as given)
// for a key that cleans to "." or "/", or whose last element is "..": such a name would put the
// object's file outside the daemon's mount point.
[[nodiscard]] errord::Result<objectParts> splitObject(const std::string& object);

}  // namespace corvalod::imagemanager::brisvelfs
