/*
 * Runs single request-and-answer exchanges with a guest agent, each on a connection of its own,
 * and builds a health poll on top of them. The dial gets a relative bound cut to the time the
 * context has left; what follows runs under the context alone. The poll repeats the exchange until
 * one succeeds or the context ends.
 */
#include "pkg/runtime/firecracker/agent.h"

#include <algorithm>

#include "pkg/runtime/firecracker/poll_ticker.h"

namespace corvalod::runtime::firecracker {

namespace proto = firecrackerproto;
using errord::Error;
using namespace std::chrono_literals;

Error requestFirecrackerAgentPayload(const util::Context& ctx, const std::string& socket_path,
                                     proto::MessageType type,
                                     const std::optional<std::string>& payload,
                                     std::chrono::nanoseconds max_wait) {
  const auto deadline = ctx.Deadline();
  std::chrono::nanoseconds bound = max_wait;
  if (deadline) {
    const auto left = *deadline - util::Clock::now();
    if (left <= util::Clock::duration::zero()) return Error(errord::ErrDeadlineExceeded);
    // With a max_wait of 10 s and 150 ms left on the context, the dial gets 150 ms.
    bound = std::min<std::chrono::nanoseconds>(bound, left);
  }
  auto conn = proto::DialAgent(socket_path, bound, ctx);
  if (!conn) return conn.error();
  // From here the Context rules the connection; DialAgent left it attached.
  conn->SetDeadline(deadline);
  Error err = payload ? proto::WriteMessagePayload(*conn, type, *payload)
                      : proto::WriteMessage(*conn, type);
  if (!err) err = proto::ReadResponse(*conn);
  return err;  // the connection closes here on every way out
}

Error waitForFirecrackerAgent(const util::Context& ctx, const std::string& socket_path) {
  pollTicker ticker(20ms);
  for (;;) {
    // A failed exchange of whatever kind, a refusal by the agent included, counts as not ready
    // yet.
    if (!requestFirecrackerAgentWaiting(ctx, socket_path, proto::MessageHealth, kAgentRequestWait)) {
      return {};
    }
    if (auto err = ticker.Wait(ctx)) {
      return errord::Errorf("wait for Firecracker guest agent: %w", err);
    }
  }
}

}  // namespace corvalod::runtime::firecracker
