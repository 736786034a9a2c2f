// The backend configuration that a brisvel_fs process reads through its --cfg argument: one JSON
// object whose sections describe the object-store or registry backend. The values are passed
// through as the daemon defines them (its units, its meanings); this code only copies, encodes and
// decodes them.
//
// Encoding: "type" is always written; every other key, the sections included, is left out when
// it is empty, zero, false or absent. A section that is present is written even when all its keys
// are left out. Decoding ignores unknown keys, takes null as absent and refuses a value of the
// wrong type or out of its range (a "retry_limit" above 255).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/errord/errord.h"

namespace corvalod::imagemanager::brisvelfs {

struct ProxyConfig {
  std::string URL;           // "url"
  std::string PingURL;       // "ping_url"
  bool Fallback = false;     // "fallback"
  uint64_t CheckInterval = 0;      // "check_interval"
  bool UseHTTP = false;            // "use_http"
  uint64_t CheckPauseElapsed = 0;  // "check_pause_elapsed"

  bool operator==(const ProxyConfig&) const = default;
};

// The object-store backend.
struct OssConfig {
  std::string Scheme;           // "scheme"
  std::string Endpoint;         // "endpoint"
  std::string BucketName;       // "bucket_name"
  std::string ObjectPrefix;     // "object_prefix"
  std::string AccessKeyID;      // "access_key_id" (a credential)
  std::string AccessKeySecret;  // "access_key_secret" (a credential)
  bool SkipVerify = false;      // "skip_verify"
  uint32_t Timeout = 0;         // "timeout"
  uint32_t ConnectTimeout = 0;  // "connect_timeout"
  uint8_t RetryLimit = 0;       // "retry_limit"
  std::optional<ProxyConfig> Proxy;  // "proxy"

  bool operator==(const OssConfig&) const = default;
};

// The registry backend of Nydus daemons.
struct RegistryConfig {
  std::string Scheme;              // "scheme"
  std::string Host;                // "host"
  std::string Repo;                // "repo"
  std::string Auth;                // "auth" (a credential)
  bool SkipVerify = false;         // "skip_verify"
  uint32_t Timeout = 0;            // "timeout"
  uint32_t ConnectTimeout = 0;     // "connect_timeout"
  uint8_t RetryLimit = 0;          // "retry_limit"
  std::string RegistryToken;       // "registry_token" (a credential)
  std::string BlobURLScheme;       // "blob_url_scheme"
  std::string BlobRedirectedHost;  // "blob_redirected_host"
  std::optional<ProxyConfig> Proxy;  // "proxy"

  bool operator==(const RegistryConfig&) const = default;
};

struct BackendConfig {
  std::string BackendType;                 // "type"
  std::optional<OssConfig> Oss;            // "oss"
  std::optional<RegistryConfig> Registry;  // "registry"

  // A copy that shares no section with this one. The sections are values, so a plain copy is
  // already deep; the operation is kept by name for the manager, which copies its templates.
  BackendConfig DeepCopy() const { return *this; }

  // Decodes one JSON object from the file at `path` into this record.
  [[nodiscard]] errord::Error LoadTemplate(const std::string& path);

  bool operator==(const BackendConfig&) const = default;
};

nlohmann::ordered_json BackendConfigToJson(const BackendConfig& config);
// Decodes a document into a record; keys the document lacks keep the values `into` had.
[[nodiscard]] errord::Error BackendConfigFromJson(const nlohmann::json& doc, BackendConfig& into);
// The text of the first JSON value in `text` (later content is ignored, as a stream decoder
// does), decoded into `into`.
[[nodiscard]] errord::Error DecodeBackendConfig(std::string_view text, BackendConfig& into);

// The first JSON value of `text`; what follows it is not read.
[[nodiscard]] errord::Result<nlohmann::json> DecodeFirstJSONValue(std::string_view text);

}  // namespace corvalod::imagemanager::brisvelfs
