/*
 * Supplies the defaults of a sandbox whose loader declares none, and turns one JSON listing entry
 * into a State, refusing members of the wrong type.
 */
#include "pkg/runtime/runtime.h"

namespace corvalod::runtime {

SandboxDefaults LoaderSandboxDefaults(const OciLoader* loader) {
  if (const auto* provider = As<SandboxDefaultsProvider>(loader))
    return provider->SandboxDefaults();
  return SandboxDefaults{.Hostname = std::string(kDefaultSandboxHostname), .MountDestinations = {}};
}

errord::Result<State> StateFromJson(const nlohmann::json& doc) {
  if (!doc.is_object()) {
    return errord::Unexpected(
        errord::Errorf("decode sandbox state: want an object, got %s", doc.type_name()));
  }
  State state;
  // A missing or null member leaves the field as it was, so an empty object decodes to empty texts
  // and pid 0.
  auto text = [&](const char* key, std::string& out) -> errord::Error {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return {};
    if (!it->is_string())
      return errord::Errorf("decode sandbox state member %s: want a string, got %s", key,
                            it->type_name());
    out = it->get<std::string>();
    return {};
  };
  if (auto err = text("id", state.ID)) return errord::Unexpected(err);
  if (auto err = text("status", state.Status)) return errord::Unexpected(err);
  if (auto err = text("created", state.Created)) return errord::Unexpected(err);
  if (auto it = doc.find("pid"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_integer()) {
      return errord::Unexpected(errord::Errorf(
          "decode sandbox state member pid: want an integer, got %s", it->type_name()));
    }
    // The JSON parser stores non-negative integers as unsigned 64-bit values. Without this check
    // 9223372036854775808, one above INT64_MAX, would come out of the conversion below as a
    // negative pid.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return errord::Unexpected(
          errord::Error::New("decode sandbox state member pid: out of range"));
    }
    state.InitProcessPid = it->get<int64_t>();
  }
  return state;
}

}  // namespace corvalod::runtime
