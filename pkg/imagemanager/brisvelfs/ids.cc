/*
 * Builds a daemon's ID and name from the request's strings, checks an ID's form and splits an
 * object key; results depend on the arguments alone.
 */
#include "pkg/imagemanager/brisvelfs/ids.h"

#include <algorithm>

#include "internal/util/path.h"
#include "pkg/imagemanager/oci/manager.h"

namespace corvalod::imagemanager::brisvelfs {

std::string OSSDaemonID(const std::string& endpoint, const std::string& bucket, const std::string& object) {
  return oci::Sha256Hex("v2:" + endpoint + bucket + object);
}

std::string NydusDaemonName(const std::string& imageURL) {
  std::string name = imageURL;
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

bool ValidDaemonID(const std::string& id) {
  // The length test also refuses an empty ID, for which all_of alone is true.
  return id.size() == 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

errord::Result<objectParts> splitObject(const std::string& object) {
  if (object.empty()) return errord::Errorf("empty object");
  // Tested before cleaning, so "/" gets this error and not "invalid object".
  if (object.back() == '/') return errord::Errorf("object should not end with '/'");
  const std::string cleaned = util::CleanPath(object);
  const std::string name = util::Base(cleaned);
  if (cleaned == "." || cleaned == "/" || name == "..") return errord::Errorf("invalid object: %s", object);
  const std::string dir = util::Dir(cleaned);
  objectParts parts;
  parts.name = name;
  // A root Dir already ends in a slash: "/top" must give "/", not "//".
  if (dir != ".") parts.prefix = dir == "/" ? "/" : dir + "/";
  return parts;
}

}  // namespace corvalod::imagemanager::brisvelfs
