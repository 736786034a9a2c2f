// The registry credentials file: a JSON object of registry keys to credentials, either at the top
// level or inside an "auths" member (the layout of a container tool's auth file).
//
// A credential is kept exactly as the file gives it: the base64 text of "user:password". Nothing
// here decodes it, and no error text ever carries one.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/errord/errord.h"

namespace corvalod::registryauth {

// One credential: the pre-encoded basic credential, handed to the registry client as it stands.
struct Entry {
  std::string Auth;

  bool operator==(const Entry&) const = default;
};

// Normalised registry key (a host with its port where given, or host "/" path) to credential.
using Config = std::map<std::string, Entry>;

// Reads the whole file and parses it. "failed to read registry auths file: %w" or
// "failed to parse registry auths file: %w"; one bad entry refuses the whole file.
[[nodiscard]] errord::Result<Config> Load(const std::string& path);

// Parses the file's content. The errors are the JSON reader's (position only, never content),
// "invalid auths section: %w" or "invalid auth entry for %q: %w".
[[nodiscard]] errord::Result<Config> Parse(std::string_view data);

// The key under which an entry's name is filed: blanks and one trailing "/" trimmed; a registry
// URL ("https://host:port/v2/") reduced to its host, or to host "/" path for any other path.
std::string normalizeKey(std::string_view key);

}  // namespace corvalod::registryauth
