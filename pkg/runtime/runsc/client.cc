/*
 * Runs gVisor sandboxes in two ways: the runsc binary is executed to create, checkpoint, delete
 * and list containers, while start, restore and wait are calls on the sandbox's control socket.
 * The state file that runsc keeps below the root directory links the two, since it names that
 * socket. Create must therefore come first; Start or Restore then reads the state, sends the
 * network setup over a new connection, issues its own call on the same connection and marks the
 * state running. The sandbox's output goes through pipes to a separate relay process, which is
 * found again by files in the bundle directory. Control calls block, so they run on a helper
 * thread that is joined before the caller's data goes away.
 */
#include "pkg/runtime/runsc/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/logging/logging.h"
#include "internal/util/fileutil.h"
#include "internal/util/path.h"
#include "internal/util/process.h"
#include "internal/util/strings.h"
#include "internal/util/unique_fd.h"
#include "pkg/runtime/runsc/stdio_relay.h"

namespace corvalod::runtime::runsc {

namespace {

using errord::Error;
using Clock = std::chrono::steady_clock;

constexpr const char* kDevNull = "/dev/null";

// Closes a control connection on every way out of an operation.
struct connCloser {
  // Null means there is nothing to close; setUpNetwork sets it back to null to hand an open
  // connection to its caller.
  controlRPC* conn = nullptr;
  ~connCloser() {
    if (conn != nullptr) (void)conn->Close();
  }
};

// The host TAP record as Go's %+v prints it.
std::string interfaceText(const networkmanager::HostInterface& iface) {
  std::vector<std::string> octets;
  // Two hex digits and the terminator fill buf exactly, so the bytes 02 and ff become "02" and
  // "ff", joined below as "02:ff".
  for (uint8_t b : iface.HardwareAddr) {
    char buf[3];
    std::snprintf(buf, sizeof(buf), "%02x", b);
    octets.emplace_back(buf);
  }
  static constexpr const char* kFlagNames[] = {"up", "broadcast", "loopback", "pointtopoint",
                                               "multicast", "running"};
  std::vector<std::string> flags;
  // Bit i of Flags stands for name i, so the order of kFlagNames matters. Flags 0x13 has bits 0, 1
  // and 4 set and prints "up|broadcast|multicast"; bits beyond the table are left out, and with no
  // known bit set the text is "0".
  for (size_t i = 0; i < std::size(kFlagNames); ++i) {
    if ((iface.Flags & (uint64_t{1} << i)) != 0) flags.emplace_back(kFlagNames[i]);
  }
  return errord::Sprintf("{Index:%d MTU:%d Name:%s HardwareAddr:%s Flags:%s}", iface.Index,
                         iface.MTU, iface.Name, util::JoinStrings(octets, ":"),
                         flags.empty() ? std::string("0") : util::JoinStrings(flags, "|"));
}

// A standard output or error file of the sandbox, for its stdio relay: none (the stream is
// dropped) for an empty path, else the file, created (with its parents) and truncated, never
// through a link in its last component and without waiting on a FIFO that has no reader. Writes
// go to its end, so a stdout and a stderr that name one file do not overwrite each other.
errord::Result<util::UniqueFd> openOutputFile(const std::string& path) {
  // An empty path is a success with an invalid descriptor, not an error; startStdioRelay puts the
  // null device in its place.
  if (path.empty()) return util::UniqueFd();
  if (auto err = util::Os().MkdirAll(util::Dir(path), 0755)) return err;
  return util::OpenFdNonBlocking(
      path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0644);
}

// Whether the file exists; a stat failure other than not-found is an error.
errord::Result<bool> fileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return errord::Errorf("stat checkpoint page file %s: %w", path, Error::FromErrno(errno));
}

// Opens a checkpoint file for handing to the sandbox. The descriptor is shared through the
// returned pointer and stays open until the last holder lets go, so it can sit in a list of files
// while a call is under way.
errord::Result<FilePtr> openReadOnly(const std::string& path) {
  auto fd = util::OpenFdNonBlocking(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return fd.error();
  return std::make_shared<File>(File{std::move(*fd), path});
}

callArg idArg(const std::string& id) { return callArg{.Arg = id}; }

// The stdio relay's socket, named through a descriptor of the bundle directory so that a long
// bundle path still fits an address; the descriptor must stay open while the address is used.
struct relayAddress {
  util::UniqueFd dir;
  sockaddr_un addr{};
};
errord::Result<relayAddress> stdioRelayAddress(const std::string& bundleDir) {
  relayAddress a;
  // O_PATH is enough here, as the descriptor only serves as a starting point for names and is
  // never read.
  a.dir = util::UniqueFd(::open(bundleDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!a.dir) return errord::Errorf("open %s: %w", bundleDir, Error::FromErrno(errno));
  a.addr.sun_family = AF_UNIX;
  // With descriptor 7 the address begins "/proc/self/fd/7/", however long the bundle path is;
  // sun_path holds only 108 bytes on Linux. The link is resolved in the process that uses the
  // address, so the text means nothing to another process.
  std::snprintf(a.addr.sun_path, sizeof(a.addr.sun_path), "/proc/self/fd/%d/%s", a.dir.Get(),
                kStdioRelaySocket);
  return a;
}

// A listening socket for the relay's syncs, in place of any earlier one.
errord::Result<util::UniqueFd> listenStdioRelay(const std::string& bundleDir) {
  auto addr = stdioRelayAddress(bundleDir);
  if (!addr) return addr.error();
  // bind refuses a name that already exists, even when nobody listens on it any more, so a socket
  // left by an earlier relay has to go first. A missing one is the normal case.
  if (::unlinkat(addr->dir.Get(), kStdioRelaySocket, 0) != 0 && errno != ENOENT) {
    return errord::Errorf("remove %s: %w", util::Join(bundleDir, kStdioRelaySocket),
                          Error::FromErrno(errno));
  }
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Listening starts before the relay runs and the relay inherits the socket, so a sync that
  // connects early waits in the queue instead of being refused.
  if (!fd || ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr->addr), sizeof(addr->addr)) != 0 ||
      ::listen(fd.Get(), 4) != 0) {
    return errord::Errorf("listen on %s: %w", util::Join(bundleDir, kStdioRelaySocket),
                          Error::FromErrno(errno));
  }
  return fd;
}

}  // namespace

// Gives only the flags that describe the open files. The descriptors in Files are not part of the
// JSON; Restore passes the whole struct as the payload beside it.
nlohmann::ordered_json restoreOpts::ToJSON() const {
  return nlohmann::ordered_json{{"HavePagesFile", HavePagesFile},
                                {"HaveDeviceFile", HaveDeviceFile},
                                {"Background", Background},
                                {"use_checkpoint_gofer", UseCheckpointGofer}};
}

// Binary and RootDir are used as given, without a check. Both setUpNetwork and Wait connect
// through the connectControl member, so replacing it after this call changes how either reaches a
// sandbox.
std::unique_ptr<Client> NewClientWithOptions(std::string binary, std::string rootDir,
                                             Options options) {
  auto c = std::make_unique<Client>();
  c->Binary = std::move(binary);
  c->RootDir = std::move(rootDir);
  c->Options = std::move(options);
  c->connectControl = connectRPC;
  return c;
}

// Builds the value of --overlay2: "/data" with size "1g" gives "root:dir=/data,size=1g", and an
// empty size leaves the second part out.
std::string RootFileOverlay(const std::string& dir, const std::string& size) {
  std::string out = "root:dir=" + dir;
  if (!size.empty()) out += ",size=" + size;
  return out;
}

// Fetches the end of a sandbox's stderr file for an error message. Whatever prevents that (no
// path, the null device, a failed open or read, something other than a regular file) yields an
// empty string, so that Create can still report the failure of runsc itself.
std::string readOutputSnippet(const std::string& path) {
  if (path.empty() || path == kDevNull) return "";
  auto fd = util::OpenFdNonBlocking(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (!fd) return "";
  struct stat st;
  // The type is checked on the open descriptor, so the file that was tested is the file that is
  // read. A FIFO or device is refused because it has no tail to seek to.
  if (::fstat(fd->Get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  // Only the tail is read: a chatty sandbox may leave a large file.
  const off_t size = st.st_size;
  // With a limit of 4000 bytes, a file of 10000 is read from offset 6000 and a file of 300 from 0.
  // The cut goes by bytes and may fall inside a line or a character.
  off_t offset = size > static_cast<off_t>(kCreateStderrExcerpt)
                     ? size - static_cast<off_t>(kCreateStderrExcerpt)
                     : 0;
  std::string out(kCreateStderrExcerpt, '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd->Get(), out.data() + got, out.size() - got, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    // The file may be shorter than the buffer, or may have been truncated since fstat; either way
    // the end of the file closes the loop.
    if (n == 0) break;
    got += static_cast<size_t>(n);
    offset += n;
  }
  // Drops the zero bytes that were never filled, which would otherwise end up in the message.
  out.resize(got);
  return std::string(util::TrimSpace(out));
}

// Turns a Unix wait status into a shell-style exit code. The low seven bits hold the signal:
// status 0x0300 has none and gives 3, status 9 gives 128 + 9 = 137, and 0x89, the same signal with
// the core dump bit, gives 137 too. The pattern 0x7f marks a stopped process, not a signal, and
// such a status is returned unchanged.
int waitStatusExitCode(uint32_t status) {
  const uint32_t low = status & 0x7f;
  if (low == 0) return static_cast<int>((status >> 8) & 0xff);
  if (low == 0x7f) return static_cast<int>(status);
  return 128 + static_cast<int>(low);
}

// Recognises a missing container by the wording of runsc's output. Either phrase counts wherever
// it stands, so this belongs only where the command has already failed, as in Delete.
bool isRunscNotFound(const std::string& output) {
  return output.find("does not exist") != std::string::npos ||
         output.find("not found") != std::string::npos;
}

// The options that stand before the subcommand; each argument builder below starts from them.
// RootDir must be the directory stateFilePath uses, or the client would look for state files where
// runsc does not write them.
std::vector<std::string> Client::globalArgs() const {
  std::vector<std::string> args = {"--root", RootDir};
  if (!Options.Platform.empty()) args.push_back("--platform=" + Options.Platform);
  if (Options.IgnoreCgroups) args.push_back("--ignore-cgroups");
  return args;
}

std::vector<std::string> Client::createArgs(const StartArgs& a) const {
  auto args = globalArgs();
  args.push_back("-network=sandbox");
  args.push_back("--net-raw");
  if (!Options.DebugLogPath.empty()) args.push_back("-debug-log=" + Options.DebugLogPath);
  // An overlay given for this one sandbox replaces the client-wide one completely; the configured
  // directory and size are not merged into it.
  const std::string overlay = !a.RootOverlay.empty()
                                  ? a.RootOverlay
                                  : RootFileOverlay(Options.FilestoreDir, Options.OverlayTmpfsSize);
  args.push_back("--overlay2=" + overlay);
  args.insert(args.end(), {"create", "--bundle", a.BundleDir, a.ID});
  return args;
}

// The id comes last, after the subcommand's own flags. Without leaveRunning no flag is passed,
// which leaves the container's fate to runsc's default of stopping it.
std::vector<std::string> Client::checkpointArgs(const std::string& id, const std::string& imageDir,
                                                bool compress, bool leaveRunning) const {
  auto args = globalArgs();
  args.push_back("checkpoint");
  args.push_back(std::string("--compression=") + (compress ? "flate-best-speed" : "none"));
  if (leaveRunning) args.push_back("--leave-running");
  args.insert(args.end(), {"--image-path", imageDir, id});
  return args;
}

std::vector<std::string> Client::deleteArgs(const std::string& id, bool force) const {
  auto args = globalArgs();
  args.push_back("delete");
  if (force) args.push_back("--force");
  args.push_back(id);
  return args;
}

std::vector<std::string> Client::listArgs() const {
  auto args = globalArgs();
  args.insert(args.end(), {"list", "--format", "json"});
  return args;
}

// The id appears twice, as the sandbox's and as the container's, because the root container shares
// the id of its sandbox: "ab" gives "ab_sandbox:ab.state".
std::string Client::stateFilePath(const std::string& id) const {
  return util::Join(RootDir, errord::Sprintf("%s_sandbox:%s.state", id, id));
}

// Creates the container without starting it. The output files are opened first, so a bad path
// fails before any process exists; then the relay starts, since runsc must inherit the writing
// ends of its pipes. When runsc fails, the message carries the tail of the stderr file, if there
// is one to read.
Error Client::Create(const util::Context& ctx, const StartArgs& a) {
  if (a.ID.empty()) return Error::New("container id is empty");
  if (a.BundleDir.empty()) return errord::Errorf("bundle dir is empty for %s", a.ID);
  if (Options.FilestoreDir.empty()) {
    return errord::Errorf("filestore directory is empty for %s", a.ID);
  }
  if (auto err = util::Os().MkdirAll(RootDir, 0711)) {
    return errord::Errorf("create runsc root %s: %w", RootDir, err);
  }
  auto out = openOutputFile(a.UserStdout);
  if (!out) return errord::Errorf("open stdout file %q: %w", a.UserStdout, out.error());
  auto errf = openOutputFile(a.UserStderr);
  if (!errf) return errord::Errorf("open stderr file %q: %w", a.UserStderr, errf.error());
  auto streams = startStdioRelay(a, std::move(*out), std::move(*errf));
  if (!streams) return errord::Errorf("start stdio relay for %s: %w", a.ID, streams.error());

  util::Command cmd;
  cmd.args = {Binary};
  auto args = createArgs(a);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  // This pipe's writing end is already closed, so whoever reads standard input sees its end at
  // once.
  cmd.stdin_fd = streams->in.Get();
  cmd.stdout_to = util::Output::Fd(streams->out.Get());
  cmd.stderr_to = util::Output::Fd(streams->err.Get());
  logging::Debugf("runsc create command started, id: %s, args: %v", a.ID, args);
  const auto started = Clock::now();
  auto res = util::Run(ctx, cmd);
  logging::Debugf("runsc create command finished, id: %s, cost: %v", a.ID,
                  Clock::now() - started);
  // From here only runsc holds the pipes: the relay ends when runsc has closed them.
  streams->out.Reset();
  streams->err.Reset();
  if (!res.err) return Error();
  // A cancelled or expired context is itself the reason why runsc failed, so it is returned as it
  // is and not wrapped as a failure of the command.
  if (auto err = ctx.Err()) return err;
  // What runsc wrote on its way out reaches the stderr file through the relay.
  (void)syncStdioRelay(ctx, a.BundleDir, kStdioRelaySyncWait);
  const std::string excerpt = readOutputSnippet(a.UserStderr);
  if (excerpt.empty()) return errord::Errorf("runsc create %s failed: %w", a.ID, res.err);
  return errord::Errorf("runsc create %s failed: %w: %s", a.ID, res.err, excerpt);
}

// Starts the process that copies the sandbox's output from two pipes into `out` and `err`, and
// returns the ends that runsc is to inherit. The lock, the pipes and the listening socket must all
// exist before the relay runs, as it receives them as open descriptors in a fixed order: lock,
// stdout pipe and file, stderr pipe and file, listener. Reordering extra_fds means changing the
// relay as well.
errord::Result<Client::relayedStreams> Client::startStdioRelay(const StartArgs& a,
                                                               util::UniqueFd out,
                                                               util::UniqueFd err) const {
  if (Options.StdioRelay.empty()) return Error::New("no stdio relay program is configured");
  // A fresh lock each time: one an earlier relay of this bundle still holds stays with it.
  const std::string lockPath = util::Join(a.BundleDir, kStdioRelayLockFile);
  if (::unlink(lockPath.c_str()) != 0 && errno != ENOENT) {
    return errord::Errorf("remove %s: %w", lockPath, Error::FromErrno(errno));
  }
  // O_EXCL insists on a new file after the unlink; if another one appeared in between, the call
  // fails instead of sharing that file's lock.
  auto lock = util::OpenFd(lockPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!lock) return lock.error();
  // A flock belongs to the open file, not to the process. The relay inherits that open file, so
  // the lock survives the closing of this descriptor and is freed once the relay's last copy
  // closes; waitStdioRelay relies on this.
  if (::flock(lock->Get(), LOCK_EX | LOCK_NB) != 0) {
    return errord::Errorf("lock %s: %w", lockPath, Error::FromErrno(errno));
  }
  auto in = util::MakePipe();
  if (!in) return in.error();
  // Closing the only writing end now makes the pipe an empty input; kept open, it would leave a
  // reader waiting.
  in->write.Reset();
  auto outPipe = util::MakePipe();
  if (!outPipe) return outPipe.error();
  auto errPipe = util::MakePipe();
  if (!errPipe) return errPipe.error();
  // The relay's pipes read nothing while it has no file: a dropped stream still needs a reader.
  util::UniqueFd outFile = out ? std::move(out) : util::UniqueFd(::open(kDevNull, O_WRONLY | O_CLOEXEC));
  util::UniqueFd errFile = err ? std::move(err) : util::UniqueFd(::open(kDevNull, O_WRONLY | O_CLOEXEC));
  if (!outFile || !errFile) return errord::Errorf("open %s: %w", kDevNull, Error::FromErrno(errno));
  auto listener = listenStdioRelay(a.BundleDir);
  if (!listener) return listener.error();
  // The relay forks away at once (its first process ends here, printing the pid of the one that
  // relays) and takes the lock with it.
  auto res = util::Run(util::Background(),
                       util::Command{.args = {Options.StdioRelay, "--id", a.ID, "--bundle", a.BundleDir},
                                     .stdout_to = util::Output::Capture(),
                                     .stderr_to = util::Output::Null(),
                                     .extra_fds = {lock->Get(), outPipe->read.Get(), outFile.Get(),
                                                   errPipe->read.Get(), errFile.Get(),
                                                   listener->Get()}});
  if (res.err) return res.err;
  // Recorded before runsc gets the pipes, so that whatever keeps them open later, a Delete finds
  // the relay. Until then only this process writes to the pipes: a failure here drops them, and
  // the relay ends by itself.
  const std::string_view printed = util::TrimASCIISpace(res.stdout_data);
  // The whole trimmed output has to be one number: "812" is accepted, while "812 x" stops at the
  // space and is refused. Values of 1 and below are refused since they name init or, when passed
  // to kill, whole groups of processes.
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(printed.data(), printed.data() + printed.size(), pid);
  if (ec != std::errc() || end != printed.data() + printed.size() || pid <= 1) {
    return errord::Errorf("stdio relay printed no pid: %q", res.stdout_data);
  }
  const std::string pidPath = util::Join(a.BundleDir, kStdioRelayPidFile);
  if (auto werr = util::AtomicReplaceFile(pidPath, std::to_string(pid), 0644)) {
    return errord::Errorf("record stdio relay pid: %w", werr);
  }
  // On return this process closes its copies of the reading ends, the files, the listener and the
  // lock, and the relay keeps its own. The relay can therefore see the end of a stream as soon as
  // all writers have closed it.
  return relayedStreams{.in = std::move(in->read),
                        .out = std::move(outPipe->write),
                        .err = std::move(errPipe->write)};
}

// Asks the bundle's relay to catch up and waits for its answer. Connecting is the whole request;
// nothing is sent. True means that the relay answered or is gone, false that this could not be
// established within `limit`, before `ctx` ended or because of another error.
bool syncStdioRelay(const util::Context& ctx, const std::string& bundleDir,
                    std::chrono::milliseconds limit) {
  util::UniqueFd conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!conn) return false;
  auto addr = stdioRelayAddress(bundleDir);
  // Without the bundle directory there is no relay to wait for, which counts as done; other
  // failures leave the question open.
  if (!addr) return errord::IsErrno(addr.error(), ENOENT);
  if (::connect(conn.Get(), reinterpret_cast<const sockaddr*>(&addr->addr), sizeof(addr->addr)) != 0) {
    // No socket, or nobody listens on it: the relay has ended.
    return errno == ENOENT || errno == ECONNREFUSED;
  }
  const auto deadline = Clock::now() + limit;
  for (;;) {
    char done;
    // The socket does not block, so an answer that is still to come shows as EAGAIN. A result of 0
    // is the closed connection.
    const ssize_t n = ::recv(conn.Get(), &done, 1, 0);
    // An answer, or a relay that ended (and closed the connection) in between.
    if (n >= 0) return true;
    if (errno != EAGAIN && errno != EINTR) return false;
    // Checked on each round, and the poll below lasts at most 10 ms, so a cancelled context is
    // noticed about that quickly.
    if (ctx.Err() || Clock::now() >= deadline) return false;
    pollfd p{.fd = conn.Get(), .events = POLLIN, .revents = 0};
    (void)::poll(&p, 1, 10);
  }
}

// Waits until the relay has ended, by trying for a shared lock on the file that the relay holds
// exclusively. Several waiters can succeed together, and the lock goes with the descriptor on
// return. False covers a passed limit, an ended context and other errors alike.
bool waitStdioRelay(const util::Context& ctx, const std::string& bundleDir,
                    std::chrono::milliseconds limit) {
  const std::string lockPath = util::Join(bundleDir, kStdioRelayLockFile);
  util::UniqueFd fd(::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // No lock file means that no relay is recorded for this bundle, so there is nothing to wait for.
  if (!fd) return errno == ENOENT;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (::flock(fd.Get(), LOCK_SH | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    // With 4 ms left the pause is 4 ms, otherwise 10 ms, so the wait does not run past its limit
    // by a whole step.
    if (ctx.Sleep(std::min<Clock::duration>(left, std::chrono::milliseconds(10)))) return false;
  }
}

// Opens the host TAP, describes it to the sandbox with SetNetworkArgs and returns the connection
// still open, because Start and Restore go on to use it. The TAP and the arguments are prepared
// before connecting, so an error in them never touches the sandbox.
errord::Result<std::unique_ptr<controlRPC>> Client::setUpNetwork(const util::Context& ctx,
                                                                 const StartArgs& a,
                                                                 const containerState& st) const {
  if (!a.Network.Interface) return errord::Errorf("network interface is nil for %s", a.ID);
  logging::Debugf("runsc start opening TAP, id: %s, interface: %s", a.ID,
                  interfaceText(*a.Network.Interface));
  auto tap = OpenTAP(*a.Network.Interface);
  if (!tap) return tap.error();
  logging::Debugf("runsc start opened TAP, id: %s", a.ID);
  auto netArgs = BuildNetworkArgs(*tap, a.Network);
  if (!netArgs) return netArgs.error();
  logging::Debugf("runsc start built network args, id: %s", a.ID);

  const std::string& socket = st.Sandbox.ControlSocketPath;
  logging::Debugf("runsc start connecting control socket, id: %s, socket: %s", a.ID, socket);
  auto conn = connectControl(socket);
  if (!conn) return errord::Errorf("connect runsc control socket for %s: %w", a.ID, conn.error());
  // Declared after conn and so destroyed before it: the connection object still exists when the
  // closer uses it.
  connCloser closer{conn->get()};
  logging::Debugf("runsc start connected control socket, id: %s", a.ID);
  // The payload points at the local netArgs. That holds because callContext does not return before
  // the call has let go of its argument.
  if (auto err = callContextWithTimeout(ctx, **conn, "containerManager.SetNetworkArgs",
                                        kControlCallTimeout,
                                        callArg{.Arg = netArgs->ToJSON(), .Payload = &*netArgs},
                                        nullptr)) {
    return errord::Errorf("set network arguments for %s: %w", a.ID, err);
  }
  // From here the caller has to close the connection; were the closer still armed, it would
  // receive a closed one.
  closer.conn = nullptr;
  return std::move(*conn);
}

// Needs a container that Create has made and whose state file names a control socket. The network
// must be set before StartRoot, and both calls are bounded by kControlCallTimeout as well as by
// `ctx`.
Error Client::Start(const util::Context& ctx, const StartArgs& a) {
  logging::Debugf("runsc start rpc flow started, id: %s", a.ID);
  auto st = loadState(a.ID);
  if (!st) return errord::Errorf("load runsc state for %s: %w", a.ID, st.error());
  logging::Debugf("runsc start loaded state, id: %s, control_socket: %s", a.ID,
                  st->Sandbox.ControlSocketPath);
  auto conn = setUpNetwork(ctx, a, *st);
  if (!conn) return conn.error();
  connCloser closer{conn->get()};
  if (auto err = callContextWithTimeout(ctx, **conn, "containerManager.StartRoot",
                                        kControlCallTimeout, idArg(a.ID), nullptr)) {
    return errord::Errorf("start root container %s: %w", a.ID, err);
  }
  // The start went through the control socket and not through a runsc command, so the status in
  // the state file is updated here. An error at this point comes after the container has started;
  // the caller cannot take it to mean that nothing runs.
  if (auto err = markStateRunning(a.ID)) {
    return errord::Errorf("mark runsc state running for %s: %w", a.ID, err);
  }
  return Error();
}

// Takes the place of Start for a created container whose contents come from a checkpoint.
// `imagePath` names the image file itself; the page files are looked for beside it.
Error Client::Restore(const util::Context& ctx, const StartArgs& a, const std::string& imagePath) {
  if (a.ID.empty()) return Error::New("container id is empty");
  if (imagePath.empty()) return errord::Errorf("checkpoint image path is empty for %s", a.ID);
  if (!a.Network.Interface) return errord::Errorf("network interface is nil for %s", a.ID);
  auto st = loadState(a.ID);
  if (!st) return errord::Errorf("load runsc state for %s: %w", a.ID, st.error());
  auto conn = setUpNetwork(ctx, a, *st);
  if (!conn) return conn.error();
  connCloser closer{conn->get()};

  auto files = openRestoreFiles(imagePath);
  if (!files) return errord::Errorf("open checkpoint files for %s: %w", a.ID, files.error());
  auto device = openPlatformDevice();
  if (!device) return errord::Errorf("open platform device for %s: %w", a.ID, device.error());
  restoreOpts opts;
  // The order of the files is part of the call: image, page metadata, pages, device. With
  // everything present there are four, with neither page files nor device just the image; the two
  // flags tell the receiver which of them it got.
  opts.Files = std::move(files->Files);
  opts.HavePagesFile = files->HavePagesFile;
  // A null pointer is the normal result for a platform that needs no device file.
  if (*device) {
    opts.Files.push_back(*device);
    opts.HaveDeviceFile = true;
  }
  // No timeout of its own, unlike the calls in Start: loading a large image may take long, so only
  // `ctx` limits it.
  if (auto err = callContext(ctx, **conn, "containerManager.Restore",
                             callArg{.Arg = opts.ToJSON(), .Payload = &opts}, nullptr)) {
    return errord::Errorf("restore root container %s: %w", a.ID, err);
  }
  if (auto err = markStateRunning(a.ID)) {
    return errord::Errorf("mark runsc state running for %s: %w", a.ID, err);
  }
  return Error();
}

Error Client::Checkpoint(const util::Context& ctx, const std::string& id,
                         const std::string& imageDir, bool compress, bool leaveRunning) {
  if (id.empty()) return Error::New("container id is empty");
  if (imageDir.empty()) return errord::Errorf("checkpoint image directory is empty for %s", id);
  util::Command cmd;
  cmd.args = {Binary};
  auto args = checkpointArgs(id, imageDir, compress, leaveRunning);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  // Both streams land in one buffer, so the error below shows all that runsc printed, in order.
  cmd.stderr_to = util::Output::SameAsStdout();
  auto res = util::Run(ctx, cmd);
  if (!res.err) return Error();
  if (auto err = ctx.Err()) return err;
  return errord::Errorf("runsc checkpoint %s failed: %w: %s", id, res.err,
                        std::string(util::TrimSpace(res.stdout_data)));
}

// Blocks until the sandbox reports the container's end, with `ctx` as the only limit, and converts
// the reported wait status into an exit code. It opens a connection of its own, so a long wait
// does not hold up one used by another operation.
errord::Result<int> Client::Wait(const util::Context& ctx, const std::string& id) {
  auto st = loadState(id);
  if (!st) return errord::Errorf("load runsc state for %s: %w", id, st.error());
  auto conn = connectControl(st->Sandbox.ControlSocketPath);
  if (!conn) return errord::Errorf("connect runsc control socket for %s: %w", id, conn.error());
  connCloser closer{conn->get()};
  uint32_t status = 0;
  callResultSink sink{.Decode = [&status](const nlohmann::json& v) -> Error {
    // A negative number, a fraction, a string or a value above 4294967295 is an error; converting
    // it without this check would produce a wrong status.
    if (!v.is_number_unsigned() || v.get<uint64_t>() > UINT32_MAX) {
      return errord::Errorf("json: cannot unmarshal %s into Go value of type uint32", v.dump());
    }
    status = v.get<uint32_t>();
    return Error();
  }};
  if (auto err = callContext(ctx, **conn, "containerManager.Wait", idArg(id), &sink)) {
    return err;
  }
  return waitStatusExitCode(status);
}

Error Client::Delete(const util::Context& ctx, const std::string& id, bool force) {
  util::Command cmd;
  cmd.args = {Binary};
  auto args = deleteArgs(id, force);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.stderr_to = util::Output::SameAsStdout();
  auto res = util::Run(ctx, cmd);
  if (!res.err) return Error();
  if (auto err = ctx.Err()) return err;
  // A forced delete of a container that is already gone succeeds, so it can be repeated after a
  // partial cleanup. Without force the same output is an error.
  if (force && isRunscNotFound(res.stdout_data)) return Error();
  return errord::Errorf("runsc delete %s failed: %w: %s", id, res.err, res.stdout_data);
}

errord::Result<std::string> Client::ListJSON(const util::Context& ctx) {
  util::Command cmd;
  cmd.args = {Binary};
  auto args = listArgs();
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  // Anything runsc prints on stderr is dropped, so that a warning cannot get into the JSON the
  // caller parses.
  cmd.stderr_to = util::Output::Null();
  auto res = util::Run(ctx, cmd);
  if (!res.err) return std::move(res.stdout_data);
  if (auto err = ctx.Err()) return err;
  return errord::Errorf("runsc list failed: %w", res.err);
}

// Reads the few fields of runsc's state file that the client uses. Missing or null fields are left
// at their defaults, a field of the wrong type is a parse error, and the control socket path is
// the one field that must be there, as Start, Restore and Wait cannot go on without it.
errord::Result<containerState> Client::loadState(const std::string& id) const {
  const std::string path = stateFilePath(id);
  auto data = util::ReadFile(path);
  if (!data) return data.error();
  containerState st;
  try {
    const auto doc = nlohmann::json::parse(*data);
    if (!doc.is_object()) throw std::runtime_error("state is not a JSON object");
    auto text = [](const nlohmann::json& obj, const char* key) -> std::string {
      auto it = obj.find(key);
      if (it == obj.end() || it->is_null()) return "";
      // Throws for a value that is not a string; the handler below turns that into an error naming
      // the file.
      return it->get<std::string>();
    };
    st.ID = text(doc, "id");
    st.Status = text(doc, "status");
    if (auto sb = doc.find("sandbox"); sb != doc.end() && !sb->is_null()) {
      if (!sb->is_object()) throw std::runtime_error("\"sandbox\" is not a JSON object");
      st.Sandbox.ID = text(*sb, "id");
      st.Sandbox.ControlSocketPath = text(*sb, "controlSocketPath");
      if (auto pid = sb->find("pid"); pid != sb->end() && !pid->is_null()) {
        st.Sandbox.Pid = pid->get<int64_t>();
      }
    }
  } catch (const std::exception& e) {
    return errord::Errorf("parse runsc state %s: %w", path, Error::New(e.what()));
  }
  if (st.Sandbox.ControlSocketPath.empty()) {
    return errord::Errorf("state file %s does not contain sandbox.controlSocketPath", path);
  }
  return st;
}

// Changes one field and writes the rest back. The document is edited as ordered JSON and not
// rebuilt from containerState, which would lose the fields that loadState does not read.
Error Client::markStateRunning(const std::string& id) const {
  const std::string path = stateFilePath(id);
  auto data = util::ReadFile(path);
  if (!data) return data.error();
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(*data);
    if (!doc.is_object()) throw std::runtime_error("state is not a JSON object");
  } catch (const std::exception& e) {
    return errord::Errorf("parse runsc state %s: %w", path, Error::New(e.what()));
  }
  doc["status"] = "running";
  std::string encoded;
  try {
    encoded = doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return errord::Errorf("encode runsc state %s: %w", path, Error::New(e.what()));
  }
  auto st = util::Os().Stat(path);
  if (!st) return st.error();
  // The new file starts with the narrow permissions of a temporary file, so the old permission
  // bits are carried over; if none are set, 0640 is used.
  mode_t mode = st->st_mode & 0777;
  if (mode == 0) mode = 0640;
  // Replaced whole, so that runsc never reads a half-written state.
  return replaceRunscStateFile(path, encoded, mode);
}

// Writes `data` to a temporary file next to `path` and renames it into place. Being in the same
// directory keeps both on one file system, where a rename is atomic: a reader finds either the old
// contents or the new. On failure the temporary file is removed and the old state stays as it was.
Error replaceRunscStateFile(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  // mkostemp writes the chosen name into `tmp` itself, so the later unlink and rename use the real
  // name.
  util::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return Error::FromErrno(errno);
  // Callers build the error from errno before this runs, so the close and unlink in here cannot
  // change what is reported.
  auto fail = [&](Error err) {
    fd.Reset();
    ::unlink(tmp.c_str());
    return err;
  };
  size_t done = 0;
  while (done < data.size()) {
    // write may take only part of the data; `done` moves on by what was accepted and the loop
    // sends the remainder.
    const ssize_t n = ::write(fd.Get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::FromErrno(errno));
    done += static_cast<size_t>(n);
  }
  // The data is flushed before the rename; otherwise a crash could leave the final name on a file
  // whose contents never reached the disk.
  if (::fchmod(fd.Get(), mode) != 0 || ::fsync(fd.Get()) != 0) return fail(Error::FromErrno(errno));
  // Release gives up ownership first, so the descriptor is closed exactly once, even when close
  // reports an error and `fail` runs.
  if (::close(fd.Release()) != 0) return fail(Error::FromErrno(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(Error::FromErrno(errno));
  return {};
}

// Opens the device file that a restored sandbox needs on the kvm platform. Other platforms get a
// null pointer, which is a success; only a failed open is an error.
errord::Result<FilePtr> Client::openPlatformDevice() const {
  if (Options.Platform != "kvm") return FilePtr();
  const std::string path =
      Options.PlatformDevicePath.empty() ? "/dev/kvm" : Options.PlatformDevicePath;
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return errord::Errorf("open %s: %w", path, Error::FromErrno(errno));
  return std::make_shared<File>(File{std::move(fd), path});
}

// Opens the image and, when they exist, the two page files beside it. The image always comes
// first, followed by the metadata and then the pages, and Restore depends on that order.
errord::Result<restoreFiles> openRestoreFiles(const std::string& imagePath) {
  restoreFiles out;
  auto image = openReadOnly(imagePath);
  if (!image) return errord::Errorf("open checkpoint image: %w", image.error());
  out.Files.push_back(*image);
  const std::string dir = util::Dir(imagePath);
  const std::string meta = util::Join(dir, "pages_meta.img");
  const std::string pages = util::Join(dir, "pages.img");
  auto haveMeta = fileExists(meta);
  if (!haveMeta) return haveMeta.error();
  auto havePages = fileExists(pages);
  if (!havePages) return havePages.error();
  // The page files are useful only as a pair. One without the other points to a checkpoint that
  // was not completely written or copied, and is refused before the sandbox is asked to load it.
  if (*haveMeta != *havePages) {
    return errord::Errorf("incomplete checkpoint page files: %s exists=%t, %s exists=%t",
                          "pages_meta.img", *haveMeta, "pages.img", *havePages);
  }
  if (*haveMeta) {
    for (const auto& p : {meta, pages}) {
      auto f = openReadOnly(p);
      if (!f) return errord::Errorf("open checkpoint page file %s: %w", p, f.error());
      out.Files.push_back(*f);
    }
    out.HavePagesFile = true;
  }
  return out;
}

// Makes a blocking control call obey a context: a second thread makes the call while this one
// waits for its outcome or for the end of `ctx`. If the context ends first, the connection is
// interrupted or closed to unblock the call, and should not be counted on for another one. `arg`
// and `result` need to live only until this returns.
Error callContext(const util::Context& ctx, controlRPC& conn, const std::string& method,
                  const callArg& arg, callResultSink* result) {
  struct Outcome {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Error> err;
  } outcome;
  // Joined on every way out: the call borrows the argument and the result.
  std::jthread task([&] {
    Error err = conn.Call(method, arg, result);
    {
      std::lock_guard lock(outcome.mu);
      outcome.err = std::move(err);
    }
    // Signalling after the unlock is fine because `task` is declared after `outcome`: the thread
    // is joined before the condition variable is destroyed.
    outcome.cv.notify_all();
  });
  {
    std::unique_lock lock(outcome.mu);
    ctx.Wait(outcome.cv, lock, [&] { return outcome.err.has_value(); });
    // An outcome that is already there wins, even if the context ended at the same moment.
    if (outcome.err) return *outcome.err;
  }
  // The context ended first: make the blocked call fail, then drop its outcome.
  if (auto* in = dynamic_cast<interruptibleControlRPC*>(&conn)) {
    (void)in->Interrupt();
  } else {
    (void)conn.Close();
  }
  // Only after the join is it certain that the call no longer writes to `result`. A call that
  // managed to finish in the meantime is still reported as the context's error.
  task.join();
  return ctx.Err();
}

// Adds a time limit and log lines to callContext. A timeout of zero or less means no limit beyond
// that of `ctx`.
Error callContextWithTimeout(const util::Context& ctx, controlRPC& conn, const std::string& method,
                             std::chrono::nanoseconds timeout, const callArg& arg,
                             callResultSink* result) {
  logging::Debugf("runsc urpc call %s started", method);
  const auto started = Clock::now();
  Error err;
  if (timeout <= std::chrono::nanoseconds::zero()) {
    err = callContext(ctx, conn, method, arg, result);
  } else {
    auto [limited, cancel] = util::WithTimeout(ctx, timeout);
    err = callContext(limited, conn, method, arg, result);
    cancel();
  }
  logging::Debugf("runsc urpc call %s finished, cost: %v, err: %v", method,
                  Clock::now() - started, err);
  // Only an exceeded deadline gets the method and the timeout added to its message; a cancelled
  // context and errors from the call itself pass through unchanged.
  if (errord::IsDeadlineExceeded(err)) {
    return Error::Wrap(errord::Sprintf("urpc method %q timed out after %s", method, timeout),
                       {err});
  }
  return err;
}

}  // namespace corvalod::runtime::runsc
