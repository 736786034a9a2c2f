// What the Kata shim stand-in reads and writes, from the public descriptions of its peers and not
// with the daemon's message classes: ttrpc frames and their Request and Response envelopes,
// containerd's task API CreateTaskRequest and ConnectRequest/Response, containerd's runtime options,
// and the checks a Kata shim makes at Create (its runtime options, its configuration file, the
// sandbox's DAN network description and the hypervisor sizing annotations of the specification).
//
// Field numbers: ttrpc Request {service 1, method 2, payload 3, timeout_nano 4, metadata 5},
// Response {status 1, payload 2}, google.rpc.Status {code 1, message 2, details 3};
// CreateTaskRequest {id 1, bundle 2, rootfs 3, terminal 4, stdin 5, stdout 6, stderr 7,
// checkpoint 8, parent_checkpoint 9, options 10}, Mount {type 1, source 2, target 3, options 4},
// google.protobuf.Any {type_url 1, value 2}; runtimeoptions.v1.Options {type_url 1,
// config_path 2, config_body 3}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvalod::fakes::kata {

inline constexpr size_t kHeaderSize = 10;
inline constexpr uint32_t kMaxPayload = 4 << 20;  // ttrpc's default limit
inline constexpr uint8_t kTypeRequest = 1;
inline constexpr uint8_t kTypeResponse = 2;

struct FrameHeader {
  uint32_t length = 0;
  uint32_t stream = 0;
  uint8_t type = 0;
  uint8_t flags = 0;
};

FrameHeader ParseHeader(const unsigned char* h);
std::string EncodeHeader(const FrameHeader& h);

struct Request {
  std::string service, method, payload;
  int64_t timeout_nano = 0;
  std::vector<std::pair<std::string, std::string>> metadata;
};
std::optional<Request> DecodeRequest(std::string_view body, std::string* error);
std::string EncodeRequest(const Request& r);

struct Response {
  int32_t code = 0;  // google.rpc.Status; 0 when absent
  std::string message;
  std::string payload;
};
std::optional<Response> DecodeResponse(std::string_view body, std::string* error);
std::string EncodeResponse(const Response& r);

struct Mount {
  std::string type, source, target;
  std::vector<std::string> options;
};

struct CreateTask {
  std::string id, bundle;
  std::vector<Mount> rootfs;
  bool terminal = false;
  std::string stdin, stdout, stderr, checkpoint, parent_checkpoint;
  bool has_options = false;
  std::string options_type_url, options_value;  // the Any
};
std::optional<CreateTask> DecodeCreate(std::string_view body, std::string* error);
// The CreateTaskRequest with its options field left out and every other field as it came.
std::string WithoutOptions(std::string_view body);

struct RuntimeOptions {
  std::string type_url, config_path, config_body;
};
std::optional<RuntimeOptions> DecodeRuntimeOptions(std::string_view body, std::string* error);

// What a Kata shim finds wrong with this Create ("" when nothing), with what it read put in
// `record`: "create" (the request's fields), "options", "config" (the configuration's path and
// its DAN directory), "dan" (the DAN file as read), "annotations" (the two sizing annotations),
// "spec" (whether the specification has a network namespace and host memory or CPU limits).
std::string CheckKataCreate(const CreateTask& create, nlohmann::ordered_json* record);

}  // namespace corvalod::fakes::kata
