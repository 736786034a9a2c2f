// The framed protocol between the daemon and the guest agent of a Firecracker micro-VM.
//
// The VMM exposes the guest's vsock as a Unix socket on the host. Each exchange has a connection of
// its own: DialAgent connects and performs the one-line handshake with the VMM's vsock bridge
// ("CONNECT 52\n", answered by a line that starts with "OK "), then the host writes one request
// frame, reads one Response frame and closes. The Wait exchange keeps its connection open until
// the workload ends.
//
// A frame is a 12-byte header (the magic "VOFC", version 2, the message type, the payload length;
// big-endian) and a JSON payload of at most 16 MiB, empty for a request without a record.
//
// Nothing here keeps state between calls: every exchange may run in any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/firecrackerproto/records.h"
#include "internal/util/context.h"
#include "internal/util/unix_conn.h"
#include "pkg/errord/errord.h"

namespace corvalod::firecrackerproto {

// The guest vsock port the agent listens on.
inline constexpr uint32_t AgentPort = 52;
inline constexpr uint16_t Version = 2;
inline constexpr std::string_view Magic = "VOFC";
inline constexpr size_t HeaderSize = 12;
// The largest payload; the bound itself is allowed.
inline constexpr size_t maxMessageSize = 16 * 1024 * 1024;

using MessageType = uint16_t;
inline constexpr MessageType MessageHealth = 1;
inline constexpr MessageType MessageConfigure = 2;
inline constexpr MessageType MessageShutdown = 3;
inline constexpr MessageType MessageExec = 4;     // reserved, never sent
inline constexpr MessageType MessageExecTTY = 5;  // reserved, never sent
inline constexpr MessageType MessageWait = 6;
inline constexpr MessageType MessageSetNetwork = 7;
inline constexpr MessageType MessageFlush = 8;
inline constexpr MessageType MessageShrink = 9;
inline constexpr MessageType MessageCheckpoint = 10;
inline constexpr MessageType MessageResponse = 100;

// A message type's name ("Configure"), or its number as text when it has none.
std::string MessageTypeName(MessageType type);

struct Message {
  MessageType type = 0;
  std::string payload;
};

// Connects to the VMM's vsock socket at `socket_path` and performs the handshake for AgentPort.
// A positive `timeout` bounds the connect and, as one deadline, the handshake; the connection is
// handed over without a deadline. `ctx` ends the attempt early and stays attached to the
// connection, so that its reads and writes end with it.
[[nodiscard]] errord::Result<util::UnixConn> DialAgent(
    const std::string& socket_path, std::chrono::nanoseconds timeout,
    const util::Context& ctx = util::Background());

// Writes one frame whose payload is `payload` (empty for a request without a record).
[[nodiscard]] errord::Error WriteMessagePayload(util::Writer& w, MessageType type,
                                                std::string_view payload);
// Writes one frame without a record.
[[nodiscard]] errord::Error WriteMessage(util::Writer& w, MessageType type);
// Writes one frame carrying `record` as JSON.
template <typename Record>
[[nodiscard]] errord::Error WriteMessage(util::Writer& w, MessageType type, const Record& record) {
  return WriteMessagePayload(
      w, type, record.ToJSON().dump(-1, ' ', false, Json::error_handler_t::replace));
}
// Writes the whole buffer (a write that reports no bytes is a short write).
[[nodiscard]] errord::Error writeAll(util::Writer& w, std::string_view data);

// Reads one frame. The caller looks at its type.
[[nodiscard]] errord::Result<Message> ReadMessage(util::Reader& r);

// Reads the Response to a request; a refusal becomes an error carrying the agent's text.
[[nodiscard]] errord::Error ReadResponse(util::Reader& r);
// Reads the answer to Wait and gives the workload's exit code.
[[nodiscard]] errord::Result<int64_t> ReadWaitResponse(util::Reader& r);

// The per-VM directory under `root` that holds "api.sock", "agent.vsock" and "virtiofs.sock": 24
// lower-case hexadecimal digits, the first 12 bytes of the SHA-256 digest of the sandbox ID.
std::string HostRuntimeDirectory(std::string_view root, std::string_view sandbox_id);

}  // namespace corvalod::firecrackerproto
