/*
 * Converts backend configurations to and from JSON, with optional "oss" and "registry" sections
 * that may each hold a proxy. Reading is a merge: a missing or null key keeps the value already in
 * the target, so a document can be laid over defaults or an earlier configuration. Each level
 * fills a copy and stores it only when its keys have been read, so an error leaves the caller's
 * configuration as it was. LoadTemplate passes a file's text through DecodeBackendConfig to
 * BackendConfigFromJson. Writing leaves out empty text, false flags and zero numbers.
 */
#include "pkg/imagemanager/brisvelfs/backend_config.h"

#include <limits>
#include <sstream>

#include "internal/util/fileutil.h"

namespace corvalod::imagemanager::brisvelfs {
namespace {

using errord::Error;
using errord::Errorf;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Describes a value for an error message. A number is shown with its value, which helps with range
// errors; for the other kinds only the kind is named, so the text of a misplaced string does not
// enter the message.
std::string JsonKind(const Json& v) {
  if (v.is_number_float()) return "number " + v.dump();
  if (v.is_number()) return "number " + v.dump();
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return v.type_name();
}

// For example, a retry_limit of 300 in "oss" gives "json: cannot unmarshal number 300 into field
// oss.retry_limit of type uint8".
Error TypeError(const Json& v, std::string_view field, std::string_view want) {
  return Errorf("json: cannot unmarshal %s into field %s of type %s", JsonKind(v), field, want);
}

// Reads member `key` of `doc` with `read` unless it is missing or null.
template <typename F>
Error Member(const Json& doc, const char* key, F read) {
  auto it = doc.find(key);
  // Null counts as missing, so it cannot be used to clear a value that is already set.
  if (it == doc.end() || it->is_null()) return {};
  return read(*it);
}

// The section is the dotted prefix of the key, such as "oss.", or empty at the top level. It
// serves the error message only; the lookup uses the bare key. On an error the output is left
// untouched.
Error Text(const Json& doc, const std::string& section, const char* key, std::string& out) {
  return Member(doc, key, [&](const Json& v) -> Error {
    if (!v.is_string()) return TypeError(v, section + key, "string");
    out = v.get<std::string>();
    return {};
  });
}

Error Flag(const Json& doc, const std::string& section, const char* key, bool& out) {
  return Member(doc, key, [&](const Json& v) -> Error {
    if (!v.is_boolean()) return TypeError(v, section + key, "bool");
    out = v.get<bool>();
    return {};
  });
}

// An unsigned integer of type T: a whole, non-negative number within T's range.
template <typename T>
Error Unsigned(const Json& doc, const std::string& section, const char* key, const char* type_name,
               T& out) {
  return Member(doc, key, [&](const Json& v) -> Error {
    // The parser marks whole numbers without a minus sign as unsigned, so -1 and 1.0 are both
    // refused by the first test. The second keeps the cast below from truncating: 300 for a uint8
    // is an error and does not become 44. A Json built in code from a signed int is refused too,
    // even when positive.
    if (!v.is_number_unsigned() || v.get<uint64_t>() > std::numeric_limits<T>::max()) {
      return TypeError(v, section + key, type_name);
    }
    out = static_cast<T>(v.get<uint64_t>());
    return {};
  });
}

// Checked before a section's members are read, so that a section of the wrong kind is an error and
// not taken for an empty one.
Error Object(const Json& v, const std::string& field) {
  if (!v.is_object()) return TypeError(v, field, "object");
  return {};
}

// The section is the parent's prefix: "oss." makes the field "oss.proxy", and a bad url is then
// reported as "oss.proxy.url".
Error ProxyFromJson(const Json& v, const std::string& section, std::optional<ProxyConfig>& out) {
  const std::string field = section + "proxy";
  if (auto err = Object(v, field)) return err;
  // Starts from the proxy already present, so keys missing from the document keep their values;
  // without one it starts from the defaults.
  ProxyConfig p = out.value_or(ProxyConfig{});
  const std::string s = field + ".";
  if (auto err = Text(v, s, "url", p.URL)) return err;
  if (auto err = Text(v, s, "ping_url", p.PingURL)) return err;
  if (auto err = Flag(v, s, "fallback", p.Fallback)) return err;
  if (auto err = Unsigned(v, s, "check_interval", "uint64", p.CheckInterval)) return err;
  if (auto err = Flag(v, s, "use_http", p.UseHTTP)) return err;
  if (auto err = Unsigned(v, s, "check_pause_elapsed", "uint64", p.CheckPauseElapsed)) return err;
  out = std::move(p);
  return {};
}

// Once this succeeds the section is present, even if the object was empty. An empty object is thus
// different from a missing or null one, for which BackendConfigFromJson does not call this at all.
Error OssFromJson(const Json& v, std::optional<OssConfig>& out) {
  if (auto err = Object(v, "oss")) return err;
  OssConfig o = out.value_or(OssConfig{});
  const std::string s = "oss.";
  if (auto err = Text(v, s, "scheme", o.Scheme)) return err;
  if (auto err = Text(v, s, "endpoint", o.Endpoint)) return err;
  if (auto err = Text(v, s, "bucket_name", o.BucketName)) return err;
  if (auto err = Text(v, s, "object_prefix", o.ObjectPrefix)) return err;
  if (auto err = Text(v, s, "access_key_id", o.AccessKeyID)) return err;
  if (auto err = Text(v, s, "access_key_secret", o.AccessKeySecret)) return err;
  if (auto err = Flag(v, s, "skip_verify", o.SkipVerify)) return err;
  if (auto err = Unsigned(v, s, "timeout", "uint32", o.Timeout)) return err;
  if (auto err = Unsigned(v, s, "connect_timeout", "uint32", o.ConnectTimeout)) return err;
  if (auto err = Unsigned(v, s, "retry_limit", "uint8", o.RetryLimit)) return err;
  // Merges into the proxy of the working copy, so a bad proxy discards the other changes to the
  // section as well.
  if (auto err = Member(v, "proxy", [&](const Json& p) { return ProxyFromJson(p, s, o.Proxy); })) {
    return err;
  }
  out = std::move(o);
  return {};
}

// Follows the same copy, merge and store steps as OssFromJson. A new field has to be added here
// and in BackendConfigToJson, or it is lost on a round trip.
Error RegistryFromJson(const Json& v, std::optional<RegistryConfig>& out) {
  if (auto err = Object(v, "registry")) return err;
  RegistryConfig r = out.value_or(RegistryConfig{});
  const std::string s = "registry.";
  if (auto err = Text(v, s, "scheme", r.Scheme)) return err;
  if (auto err = Text(v, s, "host", r.Host)) return err;
  if (auto err = Text(v, s, "repo", r.Repo)) return err;
  if (auto err = Text(v, s, "auth", r.Auth)) return err;
  if (auto err = Flag(v, s, "skip_verify", r.SkipVerify)) return err;
  if (auto err = Unsigned(v, s, "timeout", "uint32", r.Timeout)) return err;
  if (auto err = Unsigned(v, s, "connect_timeout", "uint32", r.ConnectTimeout)) return err;
  if (auto err = Unsigned(v, s, "retry_limit", "uint8", r.RetryLimit)) return err;
  if (auto err = Text(v, s, "registry_token", r.RegistryToken)) return err;
  if (auto err = Text(v, s, "blob_url_scheme", r.BlobURLScheme)) return err;
  if (auto err = Text(v, s, "blob_redirected_host", r.BlobRedirectedHost)) return err;
  if (auto err = Member(v, "proxy", [&](const Json& p) { return ProxyFromJson(p, s, r.Proxy); })) {
    return err;
  }
  out = std::move(r);
  return {};
}

// An empty string is left out, so reading the output back over a configuration that has text there
// keeps the old text. The output reproduces the source only when it is read into a fresh
// configuration.
void PutText(OJson& doc, const char* key, const std::string& v) {
  if (!v.empty()) doc[key] = v;
}
// Only true is written; a reader cannot tell a false flag from one that was not set.
void PutFlag(OJson& doc, const char* key, bool v) {
  if (v) doc[key] = true;
}
// Zero is left out in the same way. The parameter is wide enough for the 8-, 32- and 64-bit fields
// passed to it.
void PutNumber(OJson& doc, const char* key, uint64_t v) {
  if (v != 0) doc[key] = v;
}

// A proxy with nothing set becomes an empty object, which reads back as a proxy that is present
// with default values.
OJson ProxyToJson(const ProxyConfig& p) {
  OJson doc = OJson::object();
  PutText(doc, "url", p.URL);
  PutText(doc, "ping_url", p.PingURL);
  PutFlag(doc, "fallback", p.Fallback);
  PutNumber(doc, "check_interval", p.CheckInterval);
  PutFlag(doc, "use_http", p.UseHTTP);
  PutNumber(doc, "check_pause_elapsed", p.CheckPauseElapsed);
  return doc;
}

}  // namespace

// The ordered JSON type keeps keys in the order they are inserted, so the order of the statements
// here is the order in the output.
OJson BackendConfigToJson(const BackendConfig& config) {
  OJson doc = OJson::object();
  // Written even when empty, unlike the other text fields.
  doc["type"] = config.BackendType;
  if (config.Oss) {
    const OssConfig& o = *config.Oss;
    OJson s = OJson::object();
    PutText(s, "scheme", o.Scheme);
    PutText(s, "endpoint", o.Endpoint);
    PutText(s, "bucket_name", o.BucketName);
    PutText(s, "object_prefix", o.ObjectPrefix);
    PutText(s, "access_key_id", o.AccessKeyID);
    PutText(s, "access_key_secret", o.AccessKeySecret);
    PutFlag(s, "skip_verify", o.SkipVerify);
    PutNumber(s, "timeout", o.Timeout);
    PutNumber(s, "connect_timeout", o.ConnectTimeout);
    PutNumber(s, "retry_limit", o.RetryLimit);
    if (o.Proxy) s["proxy"] = ProxyToJson(*o.Proxy);
    doc["oss"] = std::move(s);
  }
  // Sections are written by presence alone, whatever the type says, so both can appear in one
  // document.
  if (config.Registry) {
    const RegistryConfig& r = *config.Registry;
    OJson s = OJson::object();
    PutText(s, "scheme", r.Scheme);
    PutText(s, "host", r.Host);
    PutText(s, "repo", r.Repo);
    PutText(s, "auth", r.Auth);
    PutFlag(s, "skip_verify", r.SkipVerify);
    PutNumber(s, "timeout", r.Timeout);
    PutNumber(s, "connect_timeout", r.ConnectTimeout);
    PutNumber(s, "retry_limit", r.RetryLimit);
    PutText(s, "registry_token", r.RegistryToken);
    PutText(s, "blob_url_scheme", r.BlobURLScheme);
    PutText(s, "blob_redirected_host", r.BlobRedirectedHost);
    if (r.Proxy) s["proxy"] = ProxyToJson(*r.Proxy);
    doc["registry"] = std::move(s);
  }
  return doc;
}

// Lays a document over a configuration. If the target has an oss timeout of 10 and the document is
// {"oss":{"endpoint":"e"}}, the endpoint changes and the timeout stays 10. A null document changes
// nothing and is no error.
Error BackendConfigFromJson(const Json& doc, BackendConfig& into) {
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return Errorf("json: cannot unmarshal %s into a backend configuration", JsonKind(doc));
  }
  // The sections are merged into this copy, so an error in "registry" also drops what was read
  // from "oss".
  BackendConfig c = into;
  if (auto err = Text(doc, "", "type", c.BackendType)) return err;
  if (auto err = Member(doc, "oss", [&](const Json& v) { return OssFromJson(v, c.Oss); })) return err;
  if (auto err = Member(doc, "registry", [&](const Json& v) { return RegistryFromJson(v, c.Registry); })) {
    return err;
  }
  into = std::move(c);
  return {};
}

// Text such as {"type":"oss"} tail yields the object and no error. Empty text is a parse error,
// unlike the text null, which decodes to a null value.
errord::Result<Json> DecodeFirstJSONValue(std::string_view text) {
  // A stream parse reads one value and stops, so text after it is not looked at.
  std::istringstream in{std::string(text)};
  Json doc;
  try {
    in >> doc;
  } catch (const nlohmann::json::exception& e) {
    // The parser reports by exception; it is turned into an error value here so that callers need
    // no try block.
    return errord::Unexpected(Error::New(e.what()));
  }
  return doc;
}

Error DecodeBackendConfig(std::string_view text, BackendConfig& into) {
  auto doc = DecodeFirstJSONValue(text);
  if (!doc) return doc.error();
  return BackendConfigFromJson(*doc, into);
}

// Merges the file over the fields already set in this object, so values loaded earlier survive
// where the file is silent. If the file cannot be read or decoded, the object is unchanged.
Error BackendConfig::LoadTemplate(const std::string& path) {
  auto text = util::ReadFile(path);
  if (!text) return Errorf("failed to open backend config template file, err= %w", text.error());
  if (auto err = DecodeBackendConfig(*text, *this)) {
    return Errorf("invalid json fmt file, path = %s, err = %w", path, err);
  }
  return {};
}

}  // namespace corvalod::imagemanager::brisvelfs
