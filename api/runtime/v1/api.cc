/*
 * Converts protobuf messages to plain JSON and back through reflection, and masks credentials
 * before a message is printed. Writing goes from ToPlainJSON to ValueToJSON, which calls
 * ToPlainJSON again for a nested message; reading goes from FromPlainJSON to MessageFromJSON and
 * on to ValueFromJSON, directly or through MapFromJSON, and recurses the same way. Reading stops
 * at the first bad value and passes its error up, leaving in the message what was read before it.
 * MaskIn does the masking for both public entries: MaskCredentials applies it to the caller's
 * message, DebugText to a copy.
 */
#include "api/runtime/v1/api.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

#include "internal/util/strings.h"

namespace corvalod::api {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Descriptor::field(i) follows the order of declaration in the schema, which need not be the order
// of the numbers. ToPlainJSON gets its key order from this sort, since ordered_json keeps keys as
// inserted; in MessageFromJSON it decides which of several bad fields is reported.
std::vector<const FieldDescriptor*> FieldsByNumber(const Descriptor* desc) {
  std::vector<const FieldDescriptor*> fields;
  fields.reserve(desc->field_count());
  for (int i = 0; i < desc->field_count(); ++i) fields.push_back(desc->field(i));
  std::sort(fields.begin(), fields.end(),
            [](const FieldDescriptor* a, const FieldDescriptor* b) { return a->number() < b->number(); });
  return fields;
}

// One value of a field (the element `index` of a repeated field, or the singular value when
// index < 0).
nlohmann::ordered_json ValueToJSON(const Message& msg, const FieldDescriptor* f, int index) {
  const Reflection* r = msg.GetReflection();
  // Reflection has separate getters for singular and repeated fields and aborts when the wrong
  // kind is called, so a negative index may only be passed for a singular field.
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return rep ? r->GetRepeatedInt32(msg, f, index) : r->GetInt32(msg, f);
    case FieldDescriptor::CPPTYPE_INT64:
      return rep ? r->GetRepeatedInt64(msg, f, index) : r->GetInt64(msg, f);
    case FieldDescriptor::CPPTYPE_UINT32:
      return rep ? r->GetRepeatedUInt32(msg, f, index) : r->GetUInt32(msg, f);
    case FieldDescriptor::CPPTYPE_UINT64:
      return rep ? r->GetRepeatedUInt64(msg, f, index) : r->GetUInt64(msg, f);
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return rep ? r->GetRepeatedDouble(msg, f, index) : r->GetDouble(msg, f);
    case FieldDescriptor::CPPTYPE_FLOAT:
      // A float is widened to double in the JSON value, so 0.1f is dumped as 0.10000000149011612;
      // the cast in ValueFromJSON turns that back into the same float.
      return rep ? r->GetRepeatedFloat(msg, f, index) : r->GetFloat(msg, f);
    case FieldDescriptor::CPPTYPE_BOOL:
      return rep ? r->GetRepeatedBool(msg, f, index) : r->GetBool(msg, f);
    case FieldDescriptor::CPPTYPE_ENUM:
      // GetEnumValue gives the raw number, so a number the enum does not declare is written too.
      return rep ? r->GetRepeatedEnumValue(msg, f, index) : r->GetEnumValue(msg, f);
    case FieldDescriptor::CPPTYPE_STRING:
      return rep ? r->GetRepeatedString(msg, f, index) : r->GetString(msg, f);
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return ToPlainJSON(rep ? r->GetRepeatedMessage(msg, f, index) : r->GetMessage(msg, f));
  }
  return nullptr;
}

// Decides which fields ToPlainJSON leaves out.
bool IsZero(const Message& msg, const FieldDescriptor* f) {
  const Reflection* r = msg.GetReflection();
  if (f->is_repeated()) return r->FieldSize(msg, f) == 0;
  // Oneof members and message fields have presence: a set member counts even when it is empty.
  if (f->containing_oneof() != nullptr || f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    // A proto3 `optional` scalar sits in a synthetic oneof, so it takes this path as well: set to
    // 0 it is written, unset it is not.
    return !r->HasField(msg, f);
  }
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return r->GetInt32(msg, f) == 0;
    case FieldDescriptor::CPPTYPE_INT64: return r->GetInt64(msg, f) == 0;
    case FieldDescriptor::CPPTYPE_UINT32: return r->GetUInt32(msg, f) == 0;
    case FieldDescriptor::CPPTYPE_UINT64: return r->GetUInt64(msg, f) == 0;
    // -0.0 compares equal to 0 and is left out as well.
    case FieldDescriptor::CPPTYPE_DOUBLE: return r->GetDouble(msg, f) == 0;
    case FieldDescriptor::CPPTYPE_FLOAT: return r->GetFloat(msg, f) == 0;
    case FieldDescriptor::CPPTYPE_BOOL: return !r->GetBool(msg, f);
    case FieldDescriptor::CPPTYPE_ENUM: return r->GetEnumValue(msg, f) == 0;
    case FieldDescriptor::CPPTYPE_STRING: return r->GetString(msg, f).empty();
    default: return true;
  }
}

// The text of a map key as a JSON object key.
std::string MapKeyText(const Message& entry, const FieldDescriptor* key_field) {
  nlohmann::ordered_json v = ValueToJSON(entry, key_field, -1);
  // dump() would put quotes around a string, so text keys are taken as they are; an integer key 7
  // becomes "7" and a boolean key "true".
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Returns a pointer into `obj`, or nullptr when no key fits. An exact match wins wherever it
// stands; without one, the first key in iteration order that differs only in case is taken.
template <typename Json>
const Json* FindMember(const Json& obj, const std::string& name) {
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          // tolower is undefined for negative values other than EOF, and the bytes of non-ASCII
          // UTF-8 text are negative where char is signed.
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return &*it;
    }
  }
  return nullptr;
}

errord::Error TypeError(const FieldDescriptor* f, std::string_view want, std::string_view got) {
  return errord::Errorf("plain json: field %s: want %s, got %s", f->full_name(), want, got);
}

// Declared ahead because ValueFromJSON and MessageFromJSON call each other.
template <typename Json>
errord::Error MessageFromJSON(const Json& json, Message* msg);

// Reads a JSON integer into [lo, hi].
template <typename Json, typename T>
errord::Error IntegerFromJSON(const Json& v, const FieldDescriptor* f, T* out) {
  // False for every number stored as floating point, so 1.0 is refused just like 1.5.
  if (!v.is_number_integer()) return TypeError(f, "an integer", v.type_name());
  // The parser stores non-negative integers as unsigned and negative ones as signed. Comparing as
  // uint64_t keeps large values intact: 9223372036854775808 for an int64 field is one above the
  // maximum and is refused, where a conversion to int64_t would have made it negative.
  if (v.is_number_unsigned()) {
    auto u = v.template get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return errord::Errorf("plain json: field %s: %d out of range", f->full_name(), u);
    }
    *out = static_cast<T>(u);
    return {};
  }
  // A signed value is not always negative: JSON built in C++ from an int, as ToPlainJSON does for
  // int32 fields, holds 5 as signed. The upper bound therefore has to be checked here too.
  auto i = v.template get<int64_t>();
  if constexpr (std::is_unsigned_v<T>) {
    if (i < 0) return errord::Errorf("plain json: field %s: %d out of range", f->full_name(), i);
    // The cast is sound only because negative values were turned away above; -1 would otherwise
    // become the largest uint64_t.
    if (static_cast<uint64_t>(i) > std::numeric_limits<T>::max()) {
      return errord::Errorf("plain json: field %s: %d out of range", f->full_name(), i);
    }
  } else {
    if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        i > static_cast<int64_t>(std::numeric_limits<T>::max())) {
      return errord::Errorf("plain json: field %s: %d out of range", f->full_name(), i);
    }
  }
  *out = static_cast<T>(i);
  return {};
}

// Sets one value of `f` (appended when the field is repeated) from `v`.
template <typename Json>
errord::Error ValueFromJSON(const Json& v, const FieldDescriptor* f, Message* msg) {
  const Reflection* r = msg->GetReflection();
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      int32_t x = 0;
      if (auto err = IntegerFromJSON(v, f, &x)) return err;
      rep ? r->AddInt32(msg, f, x) : r->SetInt32(msg, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      int64_t x = 0;
      if (auto err = IntegerFromJSON(v, f, &x)) return err;
      rep ? r->AddInt64(msg, f, x) : r->SetInt64(msg, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      uint32_t x = 0;
      if (auto err = IntegerFromJSON(v, f, &x)) return err;
      rep ? r->AddUInt32(msg, f, x) : r->SetUInt32(msg, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      uint64_t x = 0;
      if (auto err = IntegerFromJSON(v, f, &x)) return err;
      rep ? r->AddUInt64(msg, f, x) : r->SetUInt64(msg, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      int32_t x = 0;
      // Enums are read as numbers only, so an enum name is a type error. Any int32 is accepted,
      // declared or not.
      if (auto err = IntegerFromJSON(v, f, &x)) return err;
      rep ? r->AddEnumValue(msg, f, x) : r->SetEnumValue(msg, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT: {
      if (!v.is_number()) return TypeError(f, "a number", v.type_name());
      // Integers pass is_number() too, so 500 is read as 500.0.
      auto x = v.template get<double>();
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
        rep ? r->AddDouble(msg, f, x) : r->SetDouble(msg, f, x);
      } else {
        rep ? r->AddFloat(msg, f, static_cast<float>(x)) : r->SetFloat(msg, f, static_cast<float>(x));
      }
      return {};
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      if (!v.is_boolean()) return TypeError(f, "a boolean", v.type_name());
      rep ? r->AddBool(msg, f, v.template get<bool>()) : r->SetBool(msg, f, v.template get<bool>());
      return {};
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      if (!v.is_string()) return TypeError(f, "a string", v.type_name());
      rep ? r->AddString(msg, f, v.template get<std::string>())
          : r->SetString(msg, f, v.template get<std::string>());
      return {};
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      // Both calls make the message exist before `v` is looked at. An empty object thus yields a
      // present, empty message, which ToPlainJSON writes as {} again, and a failed read leaves a
      // partly filled one behind.
      Message* sub = rep ? r->AddMessage(msg, f) : r->MutableMessage(msg, f);
      return MessageFromJSON(v, sub);
    }
  }
  return {};
}

// Reflection presents a map as a repeated field of entry messages, so each JSON member is appended
// as an entry whose key and value are then set.
template <typename Json>
errord::Error MapFromJSON(const Json& v, const FieldDescriptor* f, Message* msg) {
  if (!v.is_object()) return TypeError(f, "an object", v.type_name());
  const Descriptor* entry_desc = f->message_type();
  const FieldDescriptor* key_field = entry_desc->map_key();
  const FieldDescriptor* value_field = entry_desc->map_value();
  // Checked before the loop, so a map with another key type is refused even for an empty object.
  if (key_field->cpp_type() != FieldDescriptor::CPPTYPE_STRING) {
    return errord::Errorf("plain json: field %s: only text map keys are supported", f->full_name());
  }
  const Reflection* r = msg->GetReflection();
  for (auto it = v.begin(); it != v.end(); ++it) {
    Message* entry = r->AddMessage(msg, f);
    entry->GetReflection()->SetString(entry, key_field, it.key());
    // Unlike a null field, a null map value keeps its key: {"a":null} in a string map gives "a"
    // with an empty string.
    if (it->is_null()) continue;
    if (auto err = ValueFromJSON(*it, value_field, entry)) return err;
  }
  return {};
}

template <typename Json>
errord::Error MessageFromJSON(const Json& json, Message* msg) {
  if (!json.is_object()) {
    return errord::Errorf("plain json: %s: want an object, got %s", msg->GetDescriptor()->full_name(),
                          json.type_name());
  }
  // The loop runs over the schema's fields, not the JSON members, which is why unknown keys go
  // unnoticed.
  for (const FieldDescriptor* f : FieldsByNumber(msg->GetDescriptor())) {
    const Json* v = FindMember(json, f->name());
    if (v == nullptr || v->is_null()) continue;
    if (f->is_map()) {
      if (auto err = MapFromJSON(*v, f, msg)) return err;
    } else if (f->is_repeated()) {
      if (!v->is_array()) return TypeError(f, "an array", v->type_name());
      for (const auto& elem : *v) {
        // A null element is not skipped as a null field is; ValueFromJSON refuses it with a type
        // error.
        if (auto err = ValueFromJSON(elem, f, msg)) return err;
      }
    } else if (auto err = ValueFromJSON(*v, f, msg)) {
      return err;
    }
  }
  return {};
}

constexpr std::string_view kS3ConfigType = "runtime.v1.S3Config";

void MaskIn(Message* msg) {
  const Descriptor* desc = msg->GetDescriptor();
  const Reflection* r = msg->GetReflection();
  if (desc->full_name() == kS3ConfigType) {
    for (const char* name : {"access_key_id", "access_key_secret"}) {
      const FieldDescriptor* f = desc->FindFieldByName(name);
      // An empty credential stays empty, so the printed form still shows whether one was set.
      if (f != nullptr && !r->GetString(*msg, f).empty()) {
        r->SetString(msg, f, std::string(kCredentialMask));
      }
    }
    return;
  }
  std::vector<const FieldDescriptor*> set;
  // ListFields returns only fields that are set. MutableMessage creates what is absent, so walking
  // every field of the descriptor would add empty messages while masking.
  r->ListFields(*msg, &set);
  for (const FieldDescriptor* f : set) {
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      // Map fields come through here as lists of entries; a masked value is written back to the map.
      for (int i = 0; i < r->FieldSize(*msg, f); ++i) MaskIn(r->MutableRepeatedMessage(msg, f, i));
    } else {
      MaskIn(r->MutableMessage(msg, f));
    }
  }
}

}  // namespace

nlohmann::ordered_json ToPlainJSON(const Message& msg) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const FieldDescriptor* f : FieldsByNumber(msg.GetDescriptor())) {
    if (IsZero(msg, f)) continue;
    const Reflection* r = msg.GetReflection();
    if (f->is_map()) {
      const FieldDescriptor* key_field = f->message_type()->map_key();
      const FieldDescriptor* value_field = f->message_type()->map_value();
      std::vector<std::pair<std::string, const Message*>> entries;
      for (int i = 0; i < r->FieldSize(msg, f); ++i) {
        const Message& entry = r->GetRepeatedMessage(msg, f, i);
        entries.emplace_back(MapKeyText(entry, key_field), &entry);
      }
      // Protobuf leaves the iteration order of a map open; sorting gives equal maps equal text.
      // Keys are compared as text, so an integer key 10 comes before 9.
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      nlohmann::ordered_json obj = nlohmann::ordered_json::object();
      // Map values do not go through IsZero: a key whose value is 0 is written as 0, since leaving
      // it out would lose the key.
      for (const auto& [key, entry] : entries) obj[key] = ValueToJSON(*entry, value_field, -1);
      out[f->name()] = std::move(obj);
    } else if (f->is_repeated()) {
      nlohmann::ordered_json arr = nlohmann::ordered_json::array();
      // Zero elements are kept as well, so [0,5] keeps its length and positions.
      for (int i = 0; i < r->FieldSize(msg, f); ++i) arr.push_back(ValueToJSON(msg, f, i));
      out[f->name()] = std::move(arr);
    } else {
      out[f->name()] = ValueToJSON(msg, f, -1);
    }
  }
  return out;
}

errord::Error FromPlainJSON(const nlohmann::ordered_json& json, Message* msg) {
  // Reading appends to repeated fields, so without this the old elements would stay in front of
  // the new ones.
  msg->Clear();
  return MessageFromJSON(json, msg);
}

// This JSON type iterates its keys in sorted order, so among keys that differ only in case it may
// pick another one than the overload above.
errord::Error FromPlainJSON(const nlohmann::json& json, Message* msg) {
  msg->Clear();
  return MessageFromJSON(json, msg);
}

void MaskCredentials(Message* msg) { MaskIn(msg); }

std::string DebugText(const Message& msg) {
  // New() creates an empty message of the same concrete type; masking that copy leaves the
  // caller's credentials usable.
  std::unique_ptr<Message> copy(msg.New());
  copy->CopyFrom(msg);
  MaskIn(copy.get());
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  // Keeps é readable in the log instead of printing it as \303\251.
  printer.SetUseUtf8StringEscaping(true);
  std::string out;
  printer.PrintToString(*copy, &out);
  // Single-line mode ends every field with a blank, the last one too.
  return std::string(util::TrimASCIISpace(out));
}

}  // namespace corvalod::api
