// The daemon's API messages and service, generated from sandbox-api.proto, and the two encodings
// of them that the daemon writes itself: the plain JSON form embedded in its own JSON records and
// the one-line text form of its debug logs.
//
// Inside namespace corvalod write v1::StartRequest: a bare runtime::v1 would resolve to the
// runtime package of this project.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "api/runtime/v1/sandbox-api.grpc.pb.h"
#include "api/runtime/v1/sandbox-api.pb.h"
#include "pkg/errord/errord.h"

namespace corvalod {
namespace v1 = ::runtime::v1;
}  // namespace corvalod

namespace corvalod::api {

// Plain JSON form: an object keyed by the schema's snake_case field names, in field-number order,
// without the fields that hold their zero value (an absent message is left out; a present empty
// one is written as {}). 64-bit integers are JSON numbers, enums their numbers, map entries
// sorted by key. It is not the protobuf JSON mapping (no camelCase keys, no 64-bit integers as
// strings). The registry's "status" file embeds LinuxSandboxResources this way and the filesystem
// manager's record embeds S3Config.
[[nodiscard]] nlohmann::ordered_json ToPlainJSON(const google::protobuf::Message& msg);

// Reads the plain JSON form into `msg` (cleared first). Keys match field names exactly, or else
// case-insensitively; unknown keys and null values are skipped. A value of the wrong JSON type, or
// an integer out of the field's range, is an error naming the field.
[[nodiscard]] errord::Error FromPlainJSON(const nlohmann::ordered_json& json,
                                          google::protobuf::Message* msg);
[[nodiscard]] errord::Error FromPlainJSON(const nlohmann::json& json,
                                          google::protobuf::Message* msg);

template <typename M, typename Json>
[[nodiscard]] errord::Result<M> FromPlainJSON(const Json& json) {
  M msg;
  if (auto err = FromPlainJSON(json, &msg)) return errord::Unexpected(err);
  return msg;
}

// What object-store credentials are replaced with wherever a message is printed.
inline constexpr std::string_view kCredentialMask = "******";

// Replaces the non-empty access_key_id and access_key_secret of every S3Config inside `msg`
// (nested messages, lists and map values included) by kCredentialMask.
void MaskCredentials(google::protobuf::Message* msg);

// The message in the one-line protobuf text format, credentials masked; `msg` is not changed.
[[nodiscard]] std::string DebugText(const google::protobuf::Message& msg);

// The text form of an enum value: its name, or its decimal number when the enum does not declare
// it (enums are open: such numbers decode and are refused by the component that reads them).
template <typename E>
[[nodiscard]] std::string EnumText(E value) {
  const auto* desc = google::protobuf::GetEnumDescriptor<E>();
  if (const auto* v = desc->FindValueByNumber(static_cast<int>(value))) return v->name();
  return std::to_string(static_cast<int>(value));
}

}  // namespace corvalod::api
