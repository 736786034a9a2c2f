// A stand-in for the guest agent of a Firecracker micro-VM, run as a host process (there is no
// guest here), and the VMM's vsock bridge in front of it.
//
// The agent answers the framed protocol on each connection the bridge hands it: Health ok;
// Configure decoded strictly, its block devices checked against the VM's drive order and its
// virtio-fs sources against the share, then the workload started as a child of this process, in
// its process group, with the request's arguments, environment, directory and IDs (chrooted into
// the shared root when the root is a virtio-fs export of a known share), writing to this
// process's output; Wait answered with the exit code once the workload has ended (the code, or
// 128 plus the signal); Shutdown answered, then the workload killed and the shutdown hook run;
// SetNetwork, Flush, Shrink and Checkpoint ok; any other type refused. The knobs of knobs.h
// apply per message.
//
// Frames and records are read and written with agent_wire.h, the agent's own reading of the
// protocol, never with the daemon's codec. A frame that is not of this protocol (magic, version,
// length) ends its connection without an answer.
//
// Standalone (unit tests), VsockBridge::Start serves the agent on a Unix socket of its own.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/util/context.h"
#include "internal/util/unix_conn.h"
#include "test/fakes/firecracker/agent_wire.h"
#include "test/fakes/firecracker/knobs.h"

namespace corvalod::fakes::firecracker {

// One drive of the VM, in the order the VMM was given them (the guest sees /dev/vda, vdb, ...).
struct AgentDrive {
  std::string id;
  bool read_only = false;
};

struct AgentOptions {
  std::string id;  // the sandbox ID, which selects the knobs
  std::vector<AgentDrive> drives;
  bool has_fs_device = false;  // the VM has a virtio-fs device (tag "sandboxfs")
  std::string share_dir;       // what its virtiofsd serves; empty: unknown, sources unchecked
  // Runs after the answer to Shutdown was written and the workload was killed.
  std::function<void()> on_shutdown;
};

class FakeGuestAgent {
 public:
  explicit FakeGuestAgent(AgentOptions options);
  ~FakeGuestAgent();  // Stop()
  FakeGuestAgent(const FakeGuestAgent&) = delete;
  FakeGuestAgent& operator=(const FakeGuestAgent&) = delete;

  // Answers the frames of one connection until the peer closes it, `ctx` ends or the agent stops.
  // `ctx` must be derived from Context().
  void Serve(util::UnixConn conn, const util::Context& ctx);
  // Ends when the agent stops.
  const util::Context& Context() const { return ctx_; }
  // While paused no answer is written (a paused VM runs no guest code).
  void SetPaused(bool paused);
  // Kills the workload, wakes every connection and waits for the workload's reaper.
  void Stop();
  pid_t WorkloadPid() const;
  // The Configure payload the agent accepted; empty before.
  std::string ConfigurePayload() const;
  // Starts the workload of a Configure payload again, as a VM resumed from a snapshot has it.
  [[nodiscard]] errord::Error Restart(const std::string& payload);

 private:
  struct Answer {
    bool write = true;  // false: close without an answer
    bool ok = true;
    std::string error;
    std::optional<int64_t> exit_code;
  };
  Answer handle(uint16_t type, const std::string& payload, const Knobs& knobs,
                const util::Context& ctx);
  Answer configure(const std::string& payload);
  errord::Error startWorkload(const wire::Configure& req);
  void killWorkload();

  AgentOptions options_;
  util::Context ctx_;
  util::CancelFunc cancel_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool paused_ = false;       // guarded by mu_
  bool configured_ = false;   // guarded by mu_
  std::string configurePayload_;  // guarded by mu_
  pid_t pid_ = -1;            // guarded by mu_; the workload while it runs
  std::optional<int> exit_code_;  // guarded by mu_; once the workload has ended
  std::jthread reaper_;
};

// Listens on a Unix socket and plays the VMM's side of the vsock handshake: reads "CONNECT
// <port>\n", answers "OK <n>\n" when the port is the agent's and `agent_up` says the agent
// listens (else closes), and hands the connection to the agent on a thread of its own.
class VsockBridge {
 public:
  static errord::Result<std::unique_ptr<VsockBridge>> Start(const std::string& path,
                                                            FakeGuestAgent* agent,
                                                            std::string id,
                                                            std::function<bool()> agent_up = {});
  ~VsockBridge();  // Stop()
  void Stop();
  const std::string& Path() const { return listener_.Path(); }

 private:
  VsockBridge() = default;
  void acceptLoop();
  void serveOne(util::UnixConn conn);

  util::UnixListener listener_;
  FakeGuestAgent* agent_ = nullptr;
  std::string id_;
  std::function<bool()> agent_up_;
  util::Context ctx_;
  util::CancelFunc cancel_;
  std::mutex mu_;
  std::vector<std::jthread> connections_;  // guarded by mu_
  std::jthread acceptor_;
  uint64_t next_port_ = 1073741824;
};

}  // namespace corvalod::fakes::firecracker
