// The guest agent's side of the framed vsock protocol, written here from the protocol's
// description and not with the daemon's codec: the 12-byte frame header (the magic "VOFC",
// version 2, the message type and the payload length, big-endian), the message type numbers, and
// strict decoding of the records the host sends, key by key: a key a record lacks, a value of the
// wrong type or outside its range, a missing key that is always written, text after the one JSON
// value, or a payload where the message has none are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvalod::fakes::firecracker::wire {

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint16_t kVersion = 2;
inline constexpr uint32_t kMaxPayload = 16u << 20;  // the bound itself is allowed
inline constexpr uint32_t kAgentPort = 52;

enum MessageType : uint16_t {
  kHealth = 1,
  kConfigure = 2,
  kShutdown = 3,
  kExec = 4,
  kExecTTY = 5,
  kWait = 6,
  kSetNetwork = 7,
  kFlush = 8,
  kShrink = 9,
  kCheckpoint = 10,
  kResponse = 100,
};

// "Configure", or the number as text.
std::string TypeName(uint16_t type);

// "" when `h` is a header of this protocol version, with its type and length; else why not.
std::string ParseHeader(const unsigned char* h, uint16_t* type, uint32_t* length);
std::string EncodeFrame(uint16_t type, std::string_view payload);

struct Process {
  std::vector<std::string> args, env;
  std::string cwd;
  uint32_t uid = 0, gid = 0;
  std::vector<uint32_t> additional_gids;
};

struct Network {
  std::string interface, mac, address, netmask, gateway;
};

struct Mount {
  std::string device, source, target, fs_type;
  std::vector<std::string> options;
};

struct File {
  std::string target;
  std::string content;  // the decoded bytes
  uint32_t mode = 0;
  bool readonly = false;
};

struct Configure {
  std::string hostname, root_device, root_fs_type, root_source, virtio_fs_tag, overlay_device;
  bool root_readonly = false;
  Process process;
  Network network;
  std::vector<Mount> mounts;
  std::vector<std::string> native_writable_mounts;  // their targets
  std::vector<File> files;
};

struct Checkpoint {
  std::string outcome;
  std::vector<std::string> environment;
};

// "" on success.
std::string DecodeConfigure(std::string_view payload, Configure* out);
std::string DecodeNetwork(std::string_view payload, Network* out);
std::string DecodeCheckpoint(std::string_view payload, Checkpoint* out);
// "" when the message of `type` carries no payload, as it must not.
std::string CheckEmpty(uint16_t type, std::string_view payload);

// The Response record: {"ok":...,"error":... (when not empty),"exit_code":... (when set)}.
std::string EncodeResponse(bool ok, const std::string& error = "",
                           std::optional<int64_t> exit_code = std::nullopt);

}  // namespace corvalod::fakes::firecracker::wire
