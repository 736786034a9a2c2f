// A ttrpc client: the RPC protocol of containerd shims over one Unix stream connection.
//
// A frame is a 10-byte header (payload length and stream ID, both big-endian 32-bit, then the
// message type and a flags byte) followed by the payload, at most 4 MiB. A call sends one
// request frame on a new odd stream ID and reads frames until the response of that stream comes.
// The request carries the call's deadline as `timeout_nano` for the server, and the client
// enforces it too. A call that fails on the connection (cancelled, timed out, a broken or
// oversized frame) shuts the socket down: every later call fails with "ttrpc: closed".
//
// Calls on one client run one after another; the client is safe to share between threads.
#pragma once

#include <google/protobuf/message_lite.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/util/context.h"
#include "internal/util/unix_conn.h"
#include "pkg/errord/errord.h"

namespace corvalod::runtime::kata {

inline constexpr size_t ttrpcHeaderSize = 10;
inline constexpr uint32_t ttrpcMaxMessageSize = 4 << 20;
inline constexpr uint8_t ttrpcMessageTypeRequest = 1;
inline constexpr uint8_t ttrpcMessageTypeResponse = 2;

inline constexpr errord::Sentinel ErrTTRPCClosed{"ttrpc: closed"};

// The text of a gRPC status code as Go's codes package prints it ("NotFound").
std::string ttrpcCodeName(int code);

class ttrpcClient {
 public:
  explicit ttrpcClient(util::UnixConn conn);
  ttrpcClient(const ttrpcClient&) = delete;
  ttrpcClient& operator=(const ttrpcClient&) = delete;
  ~ttrpcClient();

  // Calls service/method with `req` and decodes the answer into `resp`. A status other than OK
  // is "rpc error: code = <name> desc = <message>", carrying the status (StatusPartsOf()).
  [[nodiscard]] errord::Error Call(const util::Context& ctx, std::string_view service,
                                   std::string_view method,
                                   const google::protobuf::MessageLite& req,
                                   google::protobuf::MessageLite* resp);

  // Shuts the socket down; later calls fail with ErrTTRPCClosed.
  void Close();

 private:
  [[nodiscard]] errord::Error fail(errord::Error err);

  std::mutex mu_;
  util::UnixConn conn_;
  uint32_t nextStream_ = 1;
  bool closed_ = false;
};

}  // namespace corvalod::runtime::kata
