#include "pkg/networkmanager/networkacl/state.h"

#include <limits>
#include <string>

#include "pkg/errord/format.h"

namespace corvalod::networkacl {

using nlohmann::ordered_json;

namespace {

[[noreturn]] void TypeError(const ordered_json& j, const std::string& what) {
  throw ordered_json::type_error::create(302, what, &j);
}

void RequireObject(const ordered_json& j, const char* record) {
  if (!j.is_object()) TypeError(j, std::string(record) + " must be an object, not " + j.type_name());
}

// The value of `key`, or nullptr when it is missing or null.
const ordered_json* Member(const ordered_json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

void GetString(const ordered_json& j, const char* key, std::string& out) {
  const ordered_json* v = Member(j, key);
  if (v == nullptr) return;
  if (!v->is_string()) TypeError(*v, std::string("\"") + key + "\" must be a string");
  out = v->get<std::string>();
}

void GetBool(const ordered_json& j, const char* key, bool& out) {
  const ordered_json* v = Member(j, key);
  if (v == nullptr) return;
  if (!v->is_boolean()) TypeError(*v, std::string("\"") + key + "\" must be a boolean");
  out = v->get<bool>();
}

void GetInt64(const ordered_json& j, const char* key, int64_t& out) {
  const ordered_json* v = Member(j, key);
  if (v == nullptr) return;
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return;
    }
  } else if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return;
  }
  TypeError(*v, std::string("\"") + key + "\" must be a signed 64-bit integer");
}

template <typename T>
void GetUnsigned(const ordered_json& j, const char* key, T& out) {
  const ordered_json* v = Member(j, key);
  if (v == nullptr) return;
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u <= std::numeric_limits<T>::max()) {
      out = static_cast<T>(u);
      return;
    }
  } else if (v->is_number_integer() && v->get<int64_t>() >= 0) {
    auto u = static_cast<uint64_t>(v->get<int64_t>());
    if (u <= std::numeric_limits<T>::max()) {
      out = static_cast<T>(u);
      return;
    }
  }
  TypeError(*v, std::string("\"") + key + "\" must be an unsigned integer of at most " +
                    std::to_string(std::numeric_limits<T>::max()));
}

}  // namespace

uint64_t nextGeneration(uint64_t generation) {
  return generation == std::numeric_limits<uint64_t>::max() ? 1 : generation + 1;
}

void to_json(ordered_json& j, const persistedDomainGrant& grant) {
  j = ordered_json::object();
  j["question"] = grant.Question;
  j["ip"] = grant.IP;
  j["expires_at_unix_nano"] = grant.ExpiresAt;
  j["rule_index"] = grant.RuleIndex;
}

void from_json(const ordered_json& j, persistedDomainGrant& grant) {
  grant = persistedDomainGrant{};
  if (j.is_null()) return;
  RequireObject(j, "domain grant");
  GetString(j, "question", grant.Question);
  GetString(j, "ip", grant.IP);
  GetInt64(j, "expires_at_unix_nano", grant.ExpiresAt);
  GetUnsigned(j, "rule_index", grant.RuleIndex);
}

void to_json(ordered_json& j, const persistedEntry& entry) {
  j = ordered_json::object();
  j["ip"] = entry.IP;
  j["host_veth"] = entry.HostVeth;
  j["ifindex"] = entry.IfIndex;
  j["generation"] = entry.Generation;
  j["policy"] = entry.Policy;
  if (!entry.DomainGrants.empty()) {
    auto grants = ordered_json::array();
    for (const auto& grant : entry.DomainGrants) grants.push_back(grant);
    j["domain_grants"] = std::move(grants);
  }
  if (entry.Orphaned) j["orphaned"] = true;
}

void from_json(const ordered_json& j, persistedEntry& entry) {
  entry = persistedEntry{};
  if (j.is_null()) return;
  RequireObject(j, "network ACL entry");
  GetString(j, "ip", entry.IP);
  GetString(j, "host_veth", entry.HostVeth);
  GetInt64(j, "ifindex", entry.IfIndex);
  GetUnsigned(j, "generation", entry.Generation);
  if (const ordered_json* v = Member(j, "policy")) from_json(*v, entry.Policy);
  if (const ordered_json* v = Member(j, "domain_grants")) {
    if (!v->is_array()) TypeError(*v, "\"domain_grants\" must be an array");
    for (const ordered_json& item : *v) {
      persistedDomainGrant grant;
      from_json(item, grant);
      entry.DomainGrants.push_back(std::move(grant));
    }
  }
  GetBool(j, "orphaned", entry.Orphaned);
}

errord::Result<std::string> encodeState(const std::map<std::string, persistedEntry>& entries) {
  try {
    ordered_json doc = ordered_json::object();
    auto& out = doc["entries"] = ordered_json::object();
    for (const auto& [id, entry] : entries) out[id] = entry;
    return doc.dump(-1, ' ', /*ensure_ascii=*/false, ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return errord::Unexpected(errord::Errorf("json: %s", e.what()));
  }
}

errord::Result<std::map<std::string, persistedEntry>> decodeState(std::string_view data) {
  std::map<std::string, persistedEntry> entries;
  try {
    auto doc = ordered_json::parse(data);
    RequireObject(doc, "network ACL state");
    if (const ordered_json* v = Member(doc, "entries")) {
      RequireObject(*v, "\"entries\"");
      for (const auto& [id, item] : v->items()) {
        persistedEntry entry;
        from_json(item, entry);
        entries[id] = std::move(entry);
      }
    }
  } catch (const std::exception& e) {
    return errord::Unexpected(errord::Error::New(e.what()));
  }
  return entries;
}

}  // namespace corvalod::networkacl
