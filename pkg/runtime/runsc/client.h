// The daemon's client of runsc: create, checkpoint, delete and list run runsc's command line;
// start, network set-up, restore and wait are calls on the sandbox's control socket, whose path
// comes from runsc's per-sandbox state file. A sandbox has one container, the root container,
// whose ID is the sandbox's.
//
// The client holds no mutable state: operations may run at once, on one sandbox too. Start,
// Restore and Wait each open a control connection of their own and close it before returning.
// Every operation runs under the caller's context: a runsc command is killed and a control call
// interrupted when it ends, and the context's own error is returned.
//
// runsc gives the sandbox's user the files of its standard streams, so it is never handed a file
// of the host: its input is an empty pipe, and its output and error are pipes that a stdio relay
// (a small program of its own, started by Create, that outlives the daemon) copies into the
// output files. The relay ends once runsc has closed the pipes (at the sandbox's deletion); its
// lock file "stdio-relay.lock" in the bundle directory tells when (waitStdioRelay), its socket
// "stdio-relay.sock" there has it copy what the pipes hold at once (syncStdioRelay), and
// "stdio-relay.pid" there records it so that it can be ended (stdio_relay.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/util/context.h"
#include "internal/util/unique_fd.h"
#include "pkg/errord/errord.h"
#include "pkg/runtime/runsc/network.h"
#include "pkg/runtime/runsc/urpc.h"

namespace corvalod::runtime::runsc {

// The client's settings, fixed at construction.
struct Options {
  std::string Platform;          // "systrap" or "kvm"; empty: no platform flag
  std::string FilestoreDir;      // backs the writable root overlay; required by Create
  std::string OverlayTmpfsSize;  // runsc's size syntax; empty: no limit
  std::string DebugLogPath;      // empty: no debug-log flag
  bool IgnoreCgroups = false;
  std::string PlatformDevicePath;  // opened for a restore on "kvm"; empty: "/dev/kvm"
  std::string StdioRelay;          // the stdio relay program; required by Create
};

// One sandbox's arguments.
struct StartArgs {
  std::string ID;
  std::string BundleDir;
  std::string UserStdout;   // host path of the sandbox's standard output; empty: dropped
  std::string UserStderr;   // likewise for standard error
  std::string RootOverlay;  // runsc's root-overlay value; empty: built from the options
  NetworkConfig Network;
};

// The members of runsc's state file that the client reads.
struct containerState {
  std::string ID;      // "id"
  std::string Status;  // "status"
  struct {
    std::string ID;                 // "id"
    std::string ControlSocketPath;  // "controlSocketPath"
    int64_t Pid = 0;                // "pid"
  } Sandbox;                        // "sandbox"
};

// The argument of "containerManager.Restore": its descriptors are the checkpoint image, the two
// page files when present, then the platform device when opened.
struct restoreOpts : filePayloadRecord {
  bool HavePagesFile = false;
  bool HaveDeviceFile = false;
  bool Background = false;
  bool UseCheckpointGofer = false;

  nlohmann::ordered_json ToJSON() const;
};

// The client as the runsc handler uses it; replaceable as a whole.
class runscClient {
 public:
  virtual ~runscClient() = default;
  [[nodiscard]] virtual errord::Error Checkpoint(const util::Context& ctx, const std::string& id,
                                                 const std::string& imageDir, bool compress,
                                                 bool leaveRunning) = 0;
  [[nodiscard]] virtual errord::Error Create(const util::Context& ctx, const StartArgs& args) = 0;
  [[nodiscard]] virtual errord::Error Delete(const util::Context& ctx, const std::string& id,
                                             bool force) = 0;
  [[nodiscard]] virtual errord::Result<std::string> ListJSON(const util::Context& ctx) = 0;
  [[nodiscard]] virtual errord::Error Restore(const util::Context& ctx, const StartArgs& args,
                                              const std::string& imagePath) = 0;
  [[nodiscard]] virtual errord::Error Start(const util::Context& ctx, const StartArgs& args) = 0;
  [[nodiscard]] virtual errord::Result<int> Wait(const util::Context& ctx,
                                                 const std::string& id) = 0;
};

// The stdio relay's lock file and socket in the bundle directory.
inline constexpr char kStdioRelayLockFile[] = "stdio-relay.lock";
inline constexpr char kStdioRelaySocket[] = "stdio-relay.sock";
// How long a caller waits for the relay to copy what the pipes hold.
inline constexpr std::chrono::seconds kStdioRelaySyncWait{2};

// Waits until the stdio relay of `bundleDir` has ended, and with it put everything the sandbox
// wrote into the files; `ctx` ending or `limit` passing first gives false. A bundle without a
// relay gives true at once.
bool waitStdioRelay(const util::Context& ctx, const std::string& bundleDir,
                    std::chrono::milliseconds limit);
// Has the stdio relay of `bundleDir` copy what its pipes hold now into the files, and waits for
// it to say so: after the sandbox's process has ended, its whole output is then in the files.
// False when the relay did not answer within `limit` (or before `ctx` ended); true also when
// there is no relay any more, which copied everything before it ended.
bool syncStdioRelay(const util::Context& ctx, const std::string& bundleDir,
                    std::chrono::milliseconds limit);

// The limit of "containerManager.SetNetworkArgs" and "containerManager.StartRoot".
inline constexpr std::chrono::seconds kControlCallTimeout{30};
// The most bytes of the stderr file a create error quotes.
inline constexpr size_t kCreateStderrExcerpt = 4096;

class Client final : public runscClient {
 public:
  using ConnectFunc =
      std::function<errord::Result<std::unique_ptr<controlRPC>>(const std::string& socketPath)>;

  std::string Binary;
  std::string RootDir;
  runsc::Options Options;
  ConnectFunc connectControl;

  errord::Error Checkpoint(const util::Context& ctx, const std::string& id,
                           const std::string& imageDir, bool compress, bool leaveRunning) override;
  errord::Error Create(const util::Context& ctx, const StartArgs& args) override;
  errord::Error Delete(const util::Context& ctx, const std::string& id, bool force) override;
  errord::Result<std::string> ListJSON(const util::Context& ctx) override;
  errord::Error Restore(const util::Context& ctx, const StartArgs& args,
                        const std::string& imagePath) override;
  errord::Error Start(const util::Context& ctx, const StartArgs& args) override;
  errord::Result<int> Wait(const util::Context& ctx, const std::string& id) override;

  // The argument lists, without the program (exposed for tests).
  std::vector<std::string> globalArgs() const;
  std::vector<std::string> createArgs(const StartArgs& args) const;
  std::vector<std::string> checkpointArgs(const std::string& id, const std::string& imageDir,
                                          bool compress, bool leaveRunning) const;
  std::vector<std::string> deleteArgs(const std::string& id, bool force) const;
  std::vector<std::string> listArgs() const;

  std::string stateFilePath(const std::string& id) const;
  [[nodiscard]] errord::Result<containerState> loadState(const std::string& id) const;
  [[nodiscard]] errord::Error markStateRunning(const std::string& id) const;
  // The platform device for a restore: none (null) unless the platform is "kvm".
  [[nodiscard]] errord::Result<FilePtr> openPlatformDevice() const;

 private:
  // The sandbox's standard streams as runsc gets them: an empty pipe to read, and the write ends
  // of the pipes that a stdio relay, started here, copies into `out` and `err`.
  struct relayedStreams {
    util::UniqueFd in;
    util::UniqueFd out;
    util::UniqueFd err;
  };
  [[nodiscard]] errord::Result<relayedStreams> startStdioRelay(const StartArgs& args,
                                                               util::UniqueFd out,
                                                               util::UniqueFd err) const;
  // Opens the TAP, builds the network records, connects and sends them: the first steps of both
  // Start and Restore.
  [[nodiscard]] errord::Result<std::unique_ptr<controlRPC>> setUpNetwork(
      const util::Context& ctx, const StartArgs& args, const containerState& state) const;
};

// A client of `binary` with runsc's state in `rootDir`, connecting through connectRPC.
std::unique_ptr<Client> NewClientWithOptions(std::string binary, std::string rootDir,
                                             Options options);

// runsc's root-overlay value: "root:dir=<dir>", with ",size=<size>" when the size is set.
std::string RootFileOverlay(const std::string& dir, const std::string& size);

// The last kCreateStderrExcerpt bytes of the file, trimmed; "" for "", "/dev/null" or a file that
// cannot be read (or is no regular file: it is read without waiting).
std::string readOutputSnippet(const std::string& path);

// A wait status as an exit code: the exit status of a normal exit, the status unchanged for a
// stopped process, 128 plus the signal for a killed one.
int waitStatusExitCode(uint32_t status);

// Whether runsc's output says the container is unknown.
bool isRunscNotFound(const std::string& output);

// The checkpoint files of `imagePath`: the image, then "pages_meta.img" and "pages.img" of its
// directory when both are there (the flag says so).
struct restoreFiles {
  std::vector<FilePtr> Files;
  bool HavePagesFile = false;
};
[[nodiscard]] errord::Result<restoreFiles> openRestoreFiles(const std::string& imagePath);

// Replaces a runsc state file: a temporary file beside it named after it with ".tmp-" and a
// random suffix, written, given `mode`, synced, closed and renamed over it. Every failure returns
// its errno unchanged and removes the temporary file.
[[nodiscard]] errord::Error replaceRunscStateFile(const std::string& path, std::string_view data, mode_t mode);

// One control call that ends with `ctx`: the connection is interrupted (or closed, when it cannot
// be interrupted) and the context's error returned.
[[nodiscard]] errord::Error callContext(const util::Context& ctx, controlRPC& conn,
                                        const std::string& method, const callArg& arg,
                                        callResultSink* result);
// callContext under a limit (none when zero or less); a call cut by it reads
// "urpc method %q timed out after %s".
[[nodiscard]] errord::Error callContextWithTimeout(const util::Context& ctx, controlRPC& conn,
                                                   const std::string& method,
                                                   std::chrono::nanoseconds timeout,
                                                   const callArg& arg, callResultSink* result);

}  // namespace corvalod::runtime::runsc
