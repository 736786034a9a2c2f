// The runtime's two exchanges with a VM's guest agent over the VMM's vsock socket.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "internal/firecrackerproto/protocol.h"
#include "internal/util/context.h"
#include "pkg/errord/errord.h"

namespace corvalod::runtime::firecracker {

// The longest dial-and-handshake wait for Health, Configure, Shutdown, SetNetwork and Checkpoint,
// and for Flush and Shrink.
inline constexpr std::chrono::seconds kAgentRequestWait{1};
inline constexpr std::chrono::seconds kAgentFlushWait{2};

// One exchange: dial and handshake within the smaller of `max_wait` and the time the Context has
// left, then the request and its Response bounded by the Context alone (its deadline and its
// cancellation). A Context without time left opens nothing and fails with its deadline error.
// Errors keep their causes' kinds. `payload` is the record's JSON text; nothing: no record.
[[nodiscard]] errord::Error requestFirecrackerAgentPayload(
    const util::Context& ctx, const std::string& socket_path, firecrackerproto::MessageType type,
    const std::optional<std::string>& payload, std::chrono::nanoseconds max_wait);

[[nodiscard]] inline errord::Error requestFirecrackerAgentWaiting(
    const util::Context& ctx, const std::string& socket_path, firecrackerproto::MessageType type,
    std::chrono::nanoseconds max_wait) {
  return requestFirecrackerAgentPayload(ctx, socket_path, type, std::nullopt, max_wait);
}
template <typename Record>
[[nodiscard]] errord::Error requestFirecrackerAgentWaiting(
    const util::Context& ctx, const std::string& socket_path, firecrackerproto::MessageType type,
    const Record& record, std::chrono::nanoseconds max_wait) {
  return requestFirecrackerAgentPayload(
      ctx, socket_path, type,
      record.ToJSON().dump(-1, ' ', false, firecrackerproto::Json::error_handler_t::replace),
      max_wait);
}

// Returns once the agent has answered Health, trying every 20 ms; "wait for Firecracker guest
// agent: %w" with the Context's error when it ends first (the last attempt's own error is not
// reported).
[[nodiscard]] errord::Error waitForFirecrackerAgent(const util::Context& ctx,
                                                    const std::string& socket_path);

}  // namespace corvalod::runtime::firecracker
