// The client of a Firecracker VMM's HTTP API on its Unix socket "api.sock".
//
// Every request opens a connection of its own (no keep-alive), carries a JSON body and is bounded
// only by its caller's Context: the client has no time-out of its own, and a Context that ends in
// the middle of a request fails it with the Context's error as the cause. An answer of 400 or
// above fails with the status line's code and reason and at most the first 4096 bytes of the
// body, trimmed. Nothing is shared between requests, so one client may serve several threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/util/context.h"
#include "pkg/errord/errord.h"
#include "pkg/runtime/firecracker/drive.h"

namespace corvalod::runtime::firecracker {

using Json = nlohmann::ordered_json;

// The most of an error answer's body kept in the error.
inline constexpr size_t kAPIErrorBodyLimit = 4096;

class firecrackerAPI {
 public:
  explicit firecrackerAPI(std::string socket_path) : socket_path_(std::move(socket_path)) {}

  const std::string& SocketPath() const { return socket_path_; }

  // Returns once the API socket accepts a connection (tried every 5 ms, each attempt bounded by
  // 50 ms); "wait for Firecracker API socket %s: %w" when the Context ends first.
  [[nodiscard]] errord::Error waitReady(const util::Context& ctx) const;

  // Sends one request and reads its answer.
  [[nodiscard]] errord::Error request(const util::Context& ctx, std::string_view method,
                                      std::string_view path, const Json& body) const;

  // PUT /snapshot/create; `fs_state_path` is sent only when not empty.
  [[nodiscard]] errord::Error createSnapshot(const util::Context& ctx,
                                             const std::string& state_path,
                                             const std::string& mem_path,
                                             const std::string& fs_state_path,
                                             const std::string& snapshot_type) const;

  // PUT /snapshot/load. With a virtiofsd socket the memory back-end is the shared live file
  // (with the snapshot's memory as its source) and the virtio-fs device is overridden; without
  // one the memory file backs the VM directly.
  [[nodiscard]] errord::Error loadSnapshot(const util::Context& ctx, const std::string& state_path,
                                           const std::string& mem_path,
                                           const std::string& live_mem_path,
                                           const std::string& tap_name,
                                           const std::string& vsock_path,
                                           const std::string& virtiofsd_socket,
                                           const std::string& fs_state_path) const;

 private:
  std::string socket_path_;
};

inline firecrackerAPI newFirecrackerAPI(std::string socket_path) {
  return firecrackerAPI(std::move(socket_path));
}

// The boot sequence: boot source, machine configuration, the virtio-fs device (only with a
// virtiofsd socket), each drive in order, the network interface, the vsock device, and
// InstanceStart; each request only after the one before succeeded, the first error returned
// unchanged.
[[nodiscard]] errord::Error configureFirecrackerVM(
    const util::Context& ctx, const firecrackerAPI& client, const std::string& kernel_path,
    const std::string& initrd_path, const std::string& kernel_args, uint32_t vcpus,
    uint32_t mem_mib, const std::string& tap_name, const std::string& guest_mac,
    const std::string& vsock_path, const std::string& virtiofsd_socket,
    const std::vector<firecrackerDrive>& drives);

// Removes a stale socket file; one that does not exist counts as removed.
[[nodiscard]] errord::Error removeFirecrackerSocket(const std::string& path);

// `segment` escaped as one URL path segment (Go's url.PathEscape).
std::string escapePathSegment(std::string_view segment);

}  // namespace corvalod::runtime::firecracker
