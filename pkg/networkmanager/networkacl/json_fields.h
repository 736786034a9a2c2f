// Readers of the fields of the package's JSON records (the policy and the persisted state).
//
// A missing or null field leaves its target as it is; a field of the wrong kind throws the JSON
// library's type_error, which the decoders turn into their error.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvalod::networkacl::json_fields {

using nlohmann::ordered_json;

[[noreturn]] inline void TypeError(const ordered_json& j, const std::string& what) {
  throw ordered_json::type_error::create(302, what, &j);
}

inline void RequireObject(const ordered_json& j, const char* record) {
  if (!j.is_object()) TypeError(j, std::string(record) + " must be an object, not " + j.type_name());
}

// The value of `key`, or nullptr when it is missing or null.
inline const ordered_json* Member(const ordered_json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

template <typename T>
T ReadUnsigned(const ordered_json& v, const char* key) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u <= std::numeric_limits<T>::max()) return static_cast<T>(u);
  } else if (v.is_number_integer()) {
    auto s = v.get<int64_t>();
    if (s >= 0 && static_cast<uint64_t>(s) <= std::numeric_limits<T>::max()) {
      return static_cast<T>(s);
    }
  }
  TypeError(v, std::string("\"") + key + "\" must be an unsigned integer of at most " +
                   std::to_string(std::numeric_limits<T>::max()));
}

template <typename T>
void GetUnsigned(const ordered_json& j, const char* key, T& out) {
  if (const ordered_json* v = Member(j, key)) out = ReadUnsigned<T>(*v, key);
}

inline void GetInt64(const ordered_json& j, const char* key, int64_t& out) {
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

inline void GetBool(const ordered_json& j, const char* key, bool& out) {
  const ordered_json* v = Member(j, key);
  if (v == nullptr) return;
  if (!v->is_boolean()) TypeError(*v, std::string("\"") + key + "\" must be a boolean");
  out = v->get<bool>();
}

inline void GetString(const ordered_json& j, const char* key, std::string& out) {
  const ordered_json* v = Member(j, key);
  if (v == nullptr) return;
  if (!v->is_string()) TypeError(*v, std::string("\"") + key + "\" must be a string");
  out = v->get<std::string>();
}

// Appends the elements of the array `key`, each read by the from_json of its record type.
template <typename T>
void GetList(const ordered_json& j, const char* key, std::vector<T>& out) {
  const ordered_json* v = Member(j, key);
  if (v == nullptr) return;
  if (!v->is_array()) TypeError(*v, std::string("\"") + key + "\" must be an array");
  for (const ordered_json& item : *v) {
    T element{};
    from_json(item, element);
    out.push_back(std::move(element));
  }
}

}  // namespace corvalod::networkacl::json_fields
