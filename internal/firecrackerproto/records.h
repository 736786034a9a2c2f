// The records that travel between the daemon and the guest agent, as JSON payloads of frames.
//
// Keys are written in the order of the members below. A member marked "omitted when empty" is
// left out while it holds its zero value; every other member is always written, an empty list as
// null. Byte lists are standard padded Base64 text. Decoding is strict: a key a record lacks, a
// value of the wrong type and anything after the one JSON value are refused (see Decode).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/errord/errord.h"

namespace corvalod::firecrackerproto {

using Json = nlohmann::ordered_json;

struct ProcessSpec {
  std::vector<std::string> args;
  std::vector<std::string> env;  // omitted when empty
  std::string cwd;               // omitted when empty
  uint32_t uid = 0;              // omitted when 0
  uint32_t gid = 0;              // omitted when 0
  std::vector<uint32_t> additional_gids;  // omitted when empty

  Json ToJSON() const;
  bool operator==(const ProcessSpec&) const = default;
};

struct NetworkSpec {
  std::string interface;
  std::string mac;
  std::string address;
  std::string netmask;
  std::string gateway;

  Json ToJSON() const;
  bool operator==(const NetworkSpec&) const = default;
};

struct MountSpec {
  std::string device;
  std::string source;  // omitted when empty
  std::string target;
  std::string fs_type;
  std::vector<std::string> options;  // omitted when empty

  Json ToJSON() const;
  bool operator==(const MountSpec&) const = default;
};

struct NativeWritableMountSpec {
  std::string target;

  Json ToJSON() const;
  bool operator==(const NativeWritableMountSpec&) const = default;
};

struct FileSpec {
  std::string target;
  std::string content;  // bytes
  uint32_t mode = 0;
  bool readonly = false;  // omitted when false

  Json ToJSON() const;
  bool operator==(const FileSpec&) const = default;
};

struct ConfigureRequest {
  std::string hostname;
  std::string root_device;
  std::string root_fs_type;   // omitted when empty
  std::string root_source;    // omitted when empty
  std::string virtio_fs_tag;  // omitted when empty
  std::string overlay_device;
  bool root_readonly = false;  // omitted when false
  ProcessSpec process;
  NetworkSpec network;
  std::vector<MountSpec> mounts;                                  // omitted when empty
  std::vector<NativeWritableMountSpec> native_writable_mounts;    // omitted when empty
  std::vector<FileSpec> files;                                    // omitted when empty

  Json ToJSON() const;
  bool operator==(const ConfigureRequest&) const = default;
};

struct CheckpointRequest {
  std::string outcome;                   // "resume", "error" or "restore"
  std::vector<std::string> environment;  // omitted when empty

  Json ToJSON() const;
  bool operator==(const CheckpointRequest&) const = default;
};

struct Response {
  bool ok = false;
  std::string error;                 // omitted when empty
  std::optional<int64_t> exit_code;  // omitted when absent; only in the answer to Wait

  Json ToJSON() const;
  bool operator==(const Response&) const = default;
};

// Strict decoding of a payload into a record. An empty payload leaves the record as it is and
// succeeds. Otherwise the payload must hold exactly one JSON value (white space may follow) whose
// keys the record knows: "decode Firecracker message: %w" for a bad value,
// "decode Firecracker message trailer: %w" for bad text after it, and
// "decode Firecracker message: trailing JSON value" for a second value.
[[nodiscard]] errord::Error Decode(std::string_view payload, ConfigureRequest& out);
[[nodiscard]] errord::Error Decode(std::string_view payload, ProcessSpec& out);
[[nodiscard]] errord::Error Decode(std::string_view payload, NetworkSpec& out);
[[nodiscard]] errord::Error Decode(std::string_view payload, MountSpec& out);
[[nodiscard]] errord::Error Decode(std::string_view payload, FileSpec& out);
[[nodiscard]] errord::Error Decode(std::string_view payload, CheckpointRequest& out);
[[nodiscard]] errord::Error Decode(std::string_view payload, Response& out);

}  // namespace corvalod::firecrackerproto
