/*
 * Gives dial, accept, read and write on non-blocking Unix stream sockets the feel of blocking
 * calls that can be ended. Read and Write try the system call first and turn to waitReady on
 * EAGAIN, then try again; waitReady polls the socket beside the eventfd its Context raises and
 * looks at Context and deadline on each turn. Accept has the same shape, with one more eventfd
 * that Shutdown raises. Dial and Listen share unixAddress, so the same text leads both to the same
 * socket. ReadFull and WriteAll loop over the partial transfers.
 */
#include "internal/util/unix_conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace corvalod::util {

using errord::Error;
using errord::Errorf;

namespace {

// Fills `addr` for `path` and returns the length to pass with it, or 0 for a path that is empty or
// too long. A name that begins with a NUL byte is in the abstract namespace, where every byte of the
// given length counts, trailing NULs too; a path keeps its terminating NUL.
socklen_t unixAddress(const std::string& path, sockaddr_un& addr) {
  addr.sun_family = AF_UNIX;
  // With the 108-byte sun_path of Linux the longest name is 107 bytes, for abstract names as well;
  // a path needs the last byte for its NUL.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return 0;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // "/a" gives the offset of sun_path + 2 + 1, while "\0x" gives the offset + 2. The extra NUL is
  // counted but not written here, so the caller must pass a zeroed `addr`.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '\0' ? 0 : 1));
}

}  // namespace

Error IOTimeoutError() { return Error::Wrap("i/o timeout", {errord::ErrDeadlineExceeded}); }

Error ReadFull(Reader& r, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  // With n = 0 the loop never runs and the result is success without touching the reader.
  while (got < n) {
    auto res = r.Read(p + got, n - got);
    if (!res) return res.error();
    // `got` tells a clean end from a cut record: a stream that ends after 2 of 3 bytes gives
    // ErrUnexpectedEOF, one that ends at 0 gives ErrEOF.
    if (*res == 0) return got == 0 ? Error(ErrEOF) : Error(ErrUnexpectedEOF);
    got += *res;
  }
  return {};
}

Error WriteAll(Writer& w, std::string_view data) {
  while (!data.empty()) {
    auto res = w.Write(data.data(), data.size());
    if (!res) return res.error();
    // Without this a writer that keeps reporting 0 would loop here forever.
    if (*res == 0) return Error::New("short write");
    data.remove_prefix(*res);
  }
  return {};
}

UnixConn::UnixConn(UniqueFd fd, std::string peer) : fd_(std::move(fd)), peer_(std::move(peer)) {}

UnixConn& UnixConn::operator=(UnixConn&& other) noexcept {
  if (this != &other) {
    fd_ = std::move(other.fd_);
    peer_ = std::move(other.peer_);
    deadline_ = other.deadline_;
    ctx_ = std::move(other.ctx_);
    wake_ = std::move(other.wake_);
  }
  return *this;
}

UnixConn::~UnixConn() = default;

errord::Result<UnixConn> UnixConn::Dial(const Context& ctx, const std::string& path,
                                        std::optional<Clock::time_point> deadline) {
  // Checked before the path and the socket, so an ended Context wins over a bad path.
  if (auto err = ctx.Err()) return err;
  auto fail = [&](Error cause) { return Errorf("dial unix %s: %w", path, cause); };
  sockaddr_un addr{};
  const socklen_t addrLen = unixAddress(path, addr);
  if (addrLen == 0) return fail(Errorf("connect: %w", Error::FromErrno(EINVAL)));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(Errorf("socket: %w", Error::FromErrno(errno)));
  for (;;) {
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), addrLen) == 0) break;
    const int e = errno;
    if (e == EINTR) continue;
    // A listener whose backlog is full makes a non-blocking connect fail at once with EAGAIN, and
    // there is nothing to poll for: try again shortly, within the bounds.
    if (e != EAGAIN) return fail(Errorf("connect: %w", Error::FromErrno(e)));
    // Reached after a failed attempt, so even a deadline that has already passed allows one
    // connect.
    if (deadline && Clock::now() >= *deadline) return fail(IOTimeoutError());
    Clock::duration pause = std::chrono::milliseconds(1);
    // The last pause shrinks to the time left: with 0.3 ms to go it sleeps 0.3 ms, not 1 ms.
    if (deadline) pause = std::min<Clock::duration>(pause, *deadline - Clock::now());
    if (auto err = ctx.Sleep(pause)) return fail(err);
  }
  // The deadline bounded the dial alone; the new connection has none until SetDeadline.
  return UnixConn(std::move(fd), path);
}

void UnixConn::SetContext(const Context& ctx) {
  // Needed ahead of the early return below, which skips WakeOn and would leave the former Context
  // registered.
  wake_.Forget();
  ctx_ = ctx;
  if (!ctx_.StopToken().stop_possible()) return;  // it never ends
  wake_.WakeOn(ctx_);  // without an eventfd the Context is checked between polls
}

Error UnixConn::waitReady(short events) {
  for (;;) {
    // Comes before the deadline, so when both have ended the caller sees the Context's error.
    if (auto err = ctx_.Err()) return err;
    int timeout_ms = -1;
    if (deadline_) {
      auto left = *deadline_ - Clock::now();
      if (left <= Clock::duration::zero()) return IOTimeoutError();
      // Rounded up: 0.4 ms left becomes 1 ms. Rounding down to 0 would make poll return at once
      // and spin until the deadline.
      timeout_ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    const bool has_wake = wake_.Valid();
    if (!has_wake && ctx_.StopToken().stop_possible() && (timeout_ms < 0 || timeout_ms > 50)) {
      timeout_ms = 50;  // no eventfd: look at the Context between short polls
    }
    pollfd fds[2] = {{fd_.Get(), events, 0}, {wake_.Get(), POLLIN, 0}};
    int rc = ::poll(fds, has_wake ? 2 : 1, timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno);
    }
    if (rc == 0) continue;  // the deadline check above decides
    // Any event counts, also POLLERR and POLLHUP, which poll reports unasked; the caller's next
    // recv or send then yields the real outcome.
    if (fds[0].revents != 0) return {};
    // Only the wake fd: the Context ended, and the check at the top reports it.
  }
}

errord::Result<size_t> UnixConn::Read(void* buf, size_t n) {
  if (!fd_) return Errorf("read unix %s: %w", peer_, Error::FromErrno(EBADF));
  for (;;) {
    // Tried before any wait, so bytes already queued are returned even when the deadline has
    // passed or the Context has ended.
    ssize_t got = ::recv(fd_.Get(), buf, n, 0);
    if (got >= 0) return static_cast<size_t>(got);
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      return Errorf("read unix %s: %w", peer_, Error::FromErrno(e));
    }
    if (auto err = waitReady(POLLIN)) return Errorf("read unix %s: %w", peer_, err);
  }
}

errord::Result<size_t> UnixConn::Write(const void* buf, size_t n) {
  if (!fd_) return Errorf("write unix %s: %w", peer_, Error::FromErrno(EBADF));
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would by
    // default end the process. The count may be below `n`, which WriteAll makes up for.
    ssize_t put = ::send(fd_.Get(), buf, n, MSG_NOSIGNAL);
    if (put >= 0) return static_cast<size_t>(put);
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      return Errorf("write unix %s: %w", peer_, Error::FromErrno(e));
    }
    if (auto err = waitReady(POLLOUT)) return Errorf("write unix %s: %w", peer_, err);
  }
}

Error UnixConn::CloseWrite() {
  if (::shutdown(fd_.Get(), SHUT_WR) != 0) {
    return Errorf("shutdown unix %s: %w", peer_, Error::FromErrno(errno));
  }
  return {};
}

void UnixConn::Close() {
  // The registration goes before the descriptor. peer_ stays, so a later Read or Write fails with
  // EBADF and still names the peer.
  wake_.Forget();
  fd_.Reset();
}

errord::Result<UnixListener> UnixListener::Listen(const std::string& path, int backlog) {
  auto fail = [&](Error cause) { return Errorf("listen unix %s: %w", path, cause); };
  sockaddr_un addr{};
  const socklen_t addrLen = unixAddress(path, addr);
  if (addrLen == 0) return fail(Errorf("bind: %w", Error::FromErrno(EINVAL)));
  UnixListener l;
  l.fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!l.fd_) return fail(Errorf("socket: %w", Error::FromErrno(errno)));
  if (::bind(l.fd_.Get(), reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) {
    return fail(Errorf("bind: %w", Error::FromErrno(errno)));
  }
  if (::listen(l.fd_.Get(), backlog) != 0) return fail(Errorf("listen: %w", Error::FromErrno(errno)));
  // A failure here is fatal, unlike in UnixConn: Shutdown has no other means to wake an Accept
  // that polls without a timeout.
  if (!l.wake_.Open()) return fail(Errorf("eventfd: %w", Error::FromErrno(errno)));
  l.path_ = path;
  return l;
}

errord::Result<UnixConn> UnixListener::Accept(const Context& ctx) {
  // Local to the call, so each Accept follows its own Context and the registration ends on return.
  WakeFd ctx_wake;
  if (ctx.StopToken().stop_possible()) ctx_wake.WakeOn(ctx);
  for (;;) {
    if (auto err = ctx.Err()) return err;
    // An accepted socket does not inherit O_NONBLOCK on Linux, and UnixConn relies on it to reach
    // waitReady instead of blocking in recv.
    int fd = ::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return UnixConn(UniqueFd(fd), path_);
    const int e = errno;
    // ECONNABORTED concerns one client that gave up while queued; the listener itself is still
    // good.
    if (e == EINTR || e == ECONNABORTED) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      return Errorf("accept unix %s: %w", path_, Error::FromErrno(e));
    }
    pollfd fds[3] = {{fd_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}, {ctx_wake.Get(), POLLIN, 0}};
    const int n = ctx_wake.Valid() ? 3 : 2;
    int rc = ::poll(fds, n, ctx.StopToken().stop_possible() && !ctx_wake.Valid() ? 50 : -1);
    if (rc < 0 && errno != EINTR) return Errorf("accept unix %s: %w", path_, Error::FromErrno(errno));
    // wake_ is not read here, so it stays readable and later calls end too. As accept4 runs first,
    // connections already queued are handed out before ErrEOF. An ended Context falls through to
    // the check at the top.
    if (rc > 0 && fds[1].revents != 0) return Error(ErrEOF);
  }
}

void UnixListener::Shutdown() { wake_.Raise(); }

}  // namespace corvalod::util
