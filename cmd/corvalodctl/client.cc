/*
 * Reaches the daemon in two stages. Dial probes the Unix socket with plain system calls, so each
 * way of failing gets its own words, and then opens the gRPC channel that both stubs of a
 * Connection share. Callers take a fresh Context for a call, make it through a stub, and hand a
 * failed status to CallError, which turns it into one printable line.
 */
#include "cmd/corvalodctl/client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "internal/util/unique_fd.h"
#include "pkg/errord/format.h"

namespace corvalod::ctl {
namespace {

// How long the channel may take to connect once the socket has accepted a plain connection.
constexpr auto kConnectTimeout = std::chrono::seconds(10);

// Where the socket came from, for the hint after a failure.
std::string From(SocketSource source) {
  switch (source) {
    case SocketSource::kFlag:
      return "given with --socket";
    case SocketSource::kEnvironment:
      return "from CORVALOD_SOCKET";
    case SocketSource::kDefault:
      break;
  }
  return "the default; give another with --socket or CORVALOD_SOCKET";
}

errord::Error Unreachable(const std::string& socket, SocketSource source, const std::string& why) {
  return errord::Errorf("no daemon answers on socket %s (%s): %s", socket, From(source), why);
}

}  // namespace

// The table is indexed by the code's number, so its order must follow gRPC's numbering: 3 gives
// INVALID_ARGUMENT and 16 UNAUTHENTICATED. A code past the end, such as 17, comes back as "17".
std::string CodeName(grpc::StatusCode code) {
  static constexpr const char* kNames[] = {
      "OK",        "CANCELLED",         "UNKNOWN",        "INVALID_ARGUMENT", "DEADLINE_EXCEEDED",
      "NOT_FOUND", "ALREADY_EXISTS",    "PERMISSION_DENIED", "RESOURCE_EXHAUSTED",
      "FAILED_PRECONDITION", "ABORTED", "OUT_OF_RANGE",   "UNIMPLEMENTED",    "INTERNAL",
      "UNAVAILABLE", "DATA_LOSS",       "UNAUTHENTICATED"};
  const int n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(std::size(kNames))) return kNames[n];
  return std::to_string(n);
}

// The stubs are built from the member channel_, not from the parameter, which has been moved from
// by then. This relies on channel_ being declared before them in the class.
Connection::Connection(std::string socket, std::shared_ptr<grpc::Channel> channel)
    : socket_(std::move(socket)),
      channel_(std::move(channel)),
      api_(v1::SandboxService::NewStub(channel_)),
      health_(grpc::health::v1::Health::NewStub(channel_)) {}

errord::Result<std::unique_ptr<Connection>> Connection::Dial(const std::string& socket,
                                                             SocketSource source) {
  struct sockaddr_un addr = {};
  // A path as long as sun_path is refused too: the copy below adds no terminator and needs the
  // last zero byte of the cleared struct to end the path.
  if (socket.size() >= sizeof(addr.sun_path)) {
    return errord::Unexpected(Unreachable(
        socket, source, errord::Sprintf("the path is longer than %d bytes", sizeof(addr.sun_path) - 1)));
  }
  struct stat st = {};
  if (stat(socket.c_str(), &st) != 0) {
    return errord::Unexpected(Unreachable(socket, source, std::strerror(errno)));
  }
  if (!S_ISSOCK(st.st_mode)) return errord::Unexpected(Unreachable(socket, source, "not a socket"));
  // A plain connect tells a refused connection (a socket left by a daemon that is gone) from a
  // permission the caller lacks (the socket is root's), which gRPC's own message does not.
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errord::Unexpected(errord::Errorf("socket: %w", errord::Error::FromErrno(errno)));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket.data(), socket.size());
  if (connect(fd.Get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
    // Taken at once, since building the message may itself change errno.
    const int e = errno;
    std::string why = std::strerror(e);
    if (e == EACCES || e == EPERM) why += " (the daemon's socket is root's: run as root)";
    return errord::Unexpected(Unreachable(socket, source, why));
  }
  // The probe has served its purpose; gRPC makes a connection of its own.
  fd.Reset();
  auto channel = grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials());
  // CreateChannel returns before anything is connected, so a daemon that accepts connections but
  // does not speak gRPC shows up here.
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + kConnectTimeout)) {
    return errord::Unexpected(Unreachable(
        socket, source, errord::Sprintf("gRPC did not connect within %v", kConnectTimeout)));
  }
  return std::unique_ptr<Connection>(new Connection(socket, std::move(channel)));
}

std::unique_ptr<grpc::ClientContext> Connection::Context(std::chrono::milliseconds timeout) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  // The deadline is a point in time, not a duration: it runs from this moment, so the context
  // belongs right before its call.
  ctx->set_deadline(std::chrono::system_clock::now() + timeout);
  return ctx;
}

// For example "sandbox sbox-x: NOT_FOUND: not found". A daemon that answers UNAVAILABLE itself
// over a ready channel gets no socket suffix; GetState(false) looks at the state without starting
// a new connection attempt.
errord::Error Connection::CallError(std::string_view what, const grpc::Status& status) const {
  const grpc::StatusCode code = status.error_code();
  std::string message = status.error_message();
  // The daemon went away or never answered: say where the client looked.
  if (code == grpc::StatusCode::UNAVAILABLE && channel_->GetState(false) != GRPC_CHANNEL_READY) {
    message += errord::Sprintf(" (socket %s)", socket_);
  }
  return errord::Errorf("%s: %s: %s", what, CodeName(code), message);
}

}  // namespace corvalod::ctl
