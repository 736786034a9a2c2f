// The options of a command turned into the daemon's requests, and the readers of the values users
// write (sizes, CPUs, durations, ports, volumes). Nothing here talks to the daemon or looks at
// more of the host than the StartContext hands in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/runtime/v1/api.h"
#include "cmd/corvalodctl/cli.h"
#include "pkg/errord/errord.h"

namespace corvalod::ctl {

// What a Start request needs of the client's world.
struct StartContext {
  std::string cwd;                                             // relative host paths start here
  std::function<bool(const std::string&)> is_directory;        // of a host path
  std::function<std::optional<std::string>(const std::string&)> getenv;  // for -e KEY
  std::function<errord::Result<std::string>(const std::string&)> read_file;  // "-": stdin
  std::function<std::string()> new_id;                         // "sbox-<uuid>"
};

// The runtime of a Start that names none: the one the shipped configuration loads.
inline constexpr std::string_view kDefaultRuntime = "runc";

// A Start request from the options of run, start or restore, running `command`. Host paths (the
// local root, mounts' sources, the output files, the policy file) are made absolute from
// `ctx.cwd`, since the daemon reads them from its own working folder. stdout and stderr stay empty
// unless given.
[[nodiscard]] errord::Result<v1::StartRequest> BuildStartRequest(
    const Options& options, const std::vector<std::string>& command, const StartContext& ctx);

// A network policy read from its protobuf JSON form (snake_case or camelCase names, enums by name
// or number); `source` names the file in the message.
[[nodiscard]] errord::Result<v1::NetworkPolicy> ParseNetworkPolicy(const std::string& json,
                                                                   const std::string& source);

// "0.5" CPUs or "500m" millicores -> millicores (at least 1).
[[nodiscard]] errord::Result<int64_t> ParseMillicores(const std::string& text);
// "64" MiB, "512k", "64m", "2g", "1t" (binary units, a trailing "b" or "ib" allowed) -> MiB, a
// whole number and at least 1.
[[nodiscard]] errord::Result<int64_t> ParseMemoryMiB(const std::string& text);
// "90s", "5m", "1h30m", "250ms", or plain seconds "30" -> a positive duration.
[[nodiscard]] errord::Result<std::chrono::milliseconds> ParseDuration(const std::string& text);
// "8080:80", "8080:80/udp" or the daemon's own "udp:8080:80" -> "udp:8080:80".
[[nodiscard]] errord::Result<std::string> ParsePublish(const std::string& text);
// "HOST:TARGET", "HOST:TARGET:ro" or ":rw" -> a bind mount, HOST made absolute from `cwd`.
[[nodiscard]] errord::Result<v1::Mount> ParseVolume(const std::string& text, const std::string& cwd);

// `path` as an absolute, lexically clean path, relative ones from `cwd`.
std::string AbsolutePath(const std::string& path, const std::string& cwd);

}  // namespace corvalod::ctl
