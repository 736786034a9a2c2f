// The registry's documents as the client reads them: the authentication challenge of a 401
// answer, manifests, indexes and image configurations. Each reader takes the bytes the registry
// sent and nothing else, so a damaged or hostile document gives an error and never more.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/errord/errord.h"
#include "pkg/imagemanager/imageregistry/client.h"

namespace corvalod::imageregistry {

struct Challenge {
  std::string scheme;  // lower case: "basic", "bearer", or empty for none
  std::map<std::string, std::string> params;  // names in lower case
};

// WWW-Authenticate: Bearer realm="...",service="...",scope="..."
Challenge ParseChallenge(std::string_view header);

bool IsIndex(const std::string& mediaType);
bool IsManifest(const std::string& mediaType);

// A manifest or index document: a JSON object ("decode manifest: ...").
[[nodiscard]] errord::Result<nlohmann::json> DecodeManifestDocument(const std::string& raw);
// The text under `key`, or "" when it is absent or not a string.
std::string JSONText(const nlohmann::json& doc, const char* key);
// The linux/amd64 entry of an index.
[[nodiscard]] errord::Result<Descriptor> PlatformManifest(const nlohmann::json& index);

struct ManifestContent {
  Descriptor config;
  std::vector<Descriptor> layers;  // bottom first
};
// The configuration and layers of an image manifest.
[[nodiscard]] errord::Result<ManifestContent> DecodeManifestContent(const nlohmann::json& manifest);

// An image configuration's fields the image code reads.
[[nodiscard]] errord::Result<ConfigFile> DecodeConfigFile(const std::string& body);

}  // namespace corvalod::imageregistry
