// Image references: [registry/]repository[:tag][@algorithm:hex], as container tools write them.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errord/errord.h"

namespace corvalod::imageregistry {

// The public registry: its index host, which a reference without a registry names, and its
// short name, under which credentials may also be filed.
inline constexpr const char* kDefaultRegistry = "index.docker.io";
inline constexpr const char* kDefaultRegistryShortName = "docker.io";

struct Reference {
  std::string registry;    // host[:port]
  std::string repository;  // "library/busybox" for the public registry's official images
  std::string tag;         // "latest" when neither a tag nor a digest was given
  std::string digest;      // set for a digest reference
  bool plainHTTP = false;  // plain HTTP to the registry is permitted

  // The tag or the digest, as a manifest request names it.
  const std::string& identifier() const { return digest.empty() ? tag : digest; }
  // "registry/repository:tag" or "registry/repository@digest".
  std::string String() const;
};

// Parses a reference. Registry hosts are names or IP addresses with an optional numeric port;
// repository components are lower-case letters and digits joined by ".", "_", "__" or dashes.
[[nodiscard]] errord::Result<Reference> ParseReference(std::string_view text, bool plainHTTP);

// True for "sha256:" and 64 lower-case hex digits; other algorithms are refused (content could
// not be verified).
bool ValidDigest(std::string_view digest);

}  // namespace corvalod::imageregistry
