#include "pkg/imagemanager/registryauth/registryauth.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/util/fileutil.h"
#include "internal/util/strings.h"

namespace corvalod::registryauth {
namespace {

using errord::Error;
using errord::Errorf;
using Json = nlohmann::ordered_json;

// The file holds secrets, so a syntax error names the position only: the reader's own message
// quotes the text around the fault, which may be part of a credential.
errord::Result<Json> ParseJson(std::string_view data) {
  try {
    return Json::parse(data);
  } catch (const Json::parse_error& e) {
    return Errorf("invalid JSON at offset %d", static_cast<uint64_t>(e.byte));
  } catch (const std::exception&) {
    return Error::New("invalid JSON");
  }
}

Error CannotUnmarshal(const Json& v, std::string_view into) {
  return Errorf("json: cannot unmarshal %s into %s", v.type_name(), into);
}

// One entry's credential: "Auth" when it is not empty, else "auth". Member names are matched as
// a case-insensitive JSON decoder matches struct fields: an exact name first, and any other
// capitalisation of "auth" counts as "Auth".
errord::Result<std::string> EntryCredential(const Json& value) {
  if (value.is_null()) return std::string();
  if (!value.is_object()) return CannotUnmarshal(value, "a registry auth entry");
  std::string upper, lower;
  for (const auto& [name, member] : value.items()) {
    std::string* field = nullptr;
    if (name == "Auth") {
      field = &upper;
    } else if (name == "auth") {
      field = &lower;
    } else if (util::ToLower(name) == "auth") {
      field = &upper;
    } else {
      continue;
    }
    if (member.is_null()) continue;
    if (!member.is_string()) return CannotUnmarshal(member, "the string field Auth");
    *field = member.get<std::string>();
  }
  return upper.empty() ? lower : upper;
}

}  // namespace

std::string normalizeKey(std::string_view key) {
  std::string_view k = util::TrimSpace(key);
  if (k.empty()) return "";
  if (k.ends_with('/')) k.remove_suffix(1);
  std::string_view rest;
  if (k.starts_with("http://")) {
    rest = k.substr(7);
  } else if (k.starts_with("https://")) {
    rest = k.substr(8);
  } else {
    return std::string(k);
  }
  // Authority up to the path, query or fragment; user information is not part of the host.
  const size_t end = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, end);
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host.empty()) return std::string(k);
  std::string_view path;
  if (end != std::string_view::npos && rest[end] == '/') {
    path = rest.substr(end);
    path = path.substr(0, path.find_first_of("?#"));
  }
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty() || path == "v1" || path == "v2") return std::string(host);
  return std::string(host) + "/" + std::string(path);
}

errord::Result<Config> Parse(std::string_view data) {
  auto doc = ParseJson(data);
  if (!doc) return doc.error();
  Config config;
  if (doc->is_null()) return config;
  if (!doc->is_object()) return CannotUnmarshal(*doc, "a map of registry entries");

  const Json* entries = &*doc;
  for (const auto& [name, value] : doc->items()) {
    if (util::ToLower(name) != "auths") continue;
    if (value.is_null()) return config;
    if (!value.is_object()) {
      return Errorf("invalid auths section: %w", CannotUnmarshal(value, "a map of registry entries"));
    }
    entries = &value;
    break;
  }

  std::vector<std::string> names;
  for (const auto& [name, value] : entries->items()) names.push_back(name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  for (const std::string& name : names) {
    auto auth = EntryCredential(entries->at(name));
    if (!auth) return Errorf("invalid auth entry for %q: %w", name, auth.error());
    std::string key = normalizeKey(name);
    if (key.empty()) continue;
    auto it = config.find(key);
    if (it == config.end()) {
      config.emplace(std::move(key), Entry{std::move(*auth)});
    } else if (it->second.Auth.empty() || !auth->empty()) {
      it->second.Auth = std::move(*auth);
    }
  }
  return config;
}

errord::Result<Config> Load(const std::string& path) {
  auto data = util::ReadFile(path);
  if (!data) return Errorf("failed to read registry auths file: %w", data.error());
  auto config = Parse(*data);
  if (!config) return Errorf("failed to parse registry auths file: %w", config.error());
  return config;
}

}  // namespace corvalod::registryauth
