/*
 * Turns the map of per-sandbox entries into one JSON text and back. encodeState builds the
 * document through the to_json overloads, and decodeState walks it through the matching from_json
 * ones, so a key changed on one side must change on the other. Errors thrown while building,
 * parsing or reading are caught in these two functions and come back as error results. The
 * functions share no state and need no call order.
 */
#include "pkg/networkmanager/networkacl/state.h"

#include <limits>
#include <string>

#include "pkg/errord/format.h"
#include "pkg/networkmanager/networkacl/json_fields.h"

namespace corvalod::networkacl {

using nlohmann::ordered_json;
using namespace json_fields;

// Without the test, unsigned addition would wrap the largest value to 0.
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
  // Resetting first means a reused target keeps nothing old, and a null value yields the zero
  // grant.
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
  // Empty grants and a false orphaned flag are left out; decoding starts from a zero entry, so
  // absent keys read back the same.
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
  GetList(j, "domain_grants", entry.DomainGrants);
  GetBool(j, "orphaned", entry.Orphaned);
}

errord::Result<std::string> encodeState(const std::map<std::string, persistedEntry>& entries) {
  try {
    ordered_json doc = ordered_json::object();
    auto& out = doc["entries"] = ordered_json::object();
    for (const auto& [id, entry] : entries) out[id] = entry;
    // Invalid UTF-8 becomes the replacement character instead of throwing, so such a string does
    // not read back byte for byte.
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
    // Entries decoded before the failure are dropped: the caller gets the whole map or an error.
    return errord::Unexpected(errord::Error::New(e.what()));
  }
  return entries;
}

}  // namespace corvalod::networkacl
