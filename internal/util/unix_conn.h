// A connected Unix stream socket whose every read and write ends with a deadline or a Context.
//
//   auto conn = util::UnixConn::Dial(ctx, "/run/x/api.sock", util::Clock::now() + 50ms);
//   if (!conn) return conn.error();   // "dial unix /run/x/api.sock: connect: ..."
//   conn->SetDeadline(util::Clock::now() + 1s);
//   if (auto err = conn->WriteAll(request)) return err;
//
// A passed deadline fails the blocked call with "i/o timeout", which wraps
// errord::ErrDeadlineExceeded so that callers tell an expired bound from a refusal by kind; a
// Context that ends fails it with the Context's own error. The descriptor is non-blocking and
// every wait is a poll of it together with an eventfd the Context raises, so nothing waits out a
// timer. One connection is used by one thread at a time; different connections share nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/util/context.h"
#include "internal/util/unique_fd.h"
#include "internal/util/wake_fd.h"
#include "pkg/errord/errord.h"

namespace corvalod::util {

// End of stream before anything was read, and in the middle of a record (Go's io.EOF and
// io.ErrUnexpectedEOF).
inline constexpr errord::Sentinel ErrEOF{"EOF"};
inline constexpr errord::Sentinel ErrUnexpectedEOF{"unexpected EOF"};

// "i/o timeout", wrapping errord::ErrDeadlineExceeded.
errord::Error IOTimeoutError();

// Byte streams, so that framing code can be tested against readers and writers that misbehave.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at most `n` bytes; 0 means end of stream.
  [[nodiscard]] virtual errord::Result<size_t> Read(void* buf, size_t n) = 0;
};
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes up to `n` bytes and tells how many.
  [[nodiscard]] virtual errord::Result<size_t> Write(const void* buf, size_t n) = 0;
};

// Reads exactly `n` bytes: ErrEOF when the stream ended before the first, ErrUnexpectedEOF when it
// ended after some; a read error is returned unchanged.
[[nodiscard]] errord::Error ReadFull(Reader& r, void* buf, size_t n);
// Writes all of `data`; a write that reports no bytes and no error is a short write.
[[nodiscard]] errord::Error WriteAll(Writer& w, std::string_view data);

class UnixConn : public Reader, public Writer {
 public:
  UnixConn() = default;
  // Adopts a connected stream socket (an accepted connection, an end of a socketpair). `peer`
  // names it in error texts.
  explicit UnixConn(UniqueFd fd, std::string peer = "");
  UnixConn(UnixConn&&) noexcept = default;
  UnixConn& operator=(UnixConn&& other) noexcept;
  ~UnixConn() override;

  // Connects to the socket at `path`; the attempt ends at `deadline` (when given) or with `ctx`.
  // A Context that has ended already opens nothing.
  [[nodiscard]] static errord::Result<UnixConn> Dial(
      const Context& ctx, const std::string& path,
      std::optional<Clock::time_point> deadline = std::nullopt);

  // Bounds every later Read and Write (nothing: no bound).
  void SetDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
  // Later reads and writes also end when `ctx` ends.
  void SetContext(const Context& ctx);

  [[nodiscard]] errord::Result<size_t> Read(void* buf, size_t n) override;
  [[nodiscard]] errord::Result<size_t> Write(const void* buf, size_t n) override;
  [[nodiscard]] errord::Error WriteAll(std::string_view data) { return util::WriteAll(*this, data); }
  [[nodiscard]] errord::Error ReadFull(void* buf, size_t n) { return util::ReadFull(*this, buf, n); }

  // Ends the sending direction (the peer reads end of stream); reads go on.
  [[nodiscard]] errord::Error CloseWrite();
  void Close();

  int Fd() const { return fd_.Get(); }
  bool Valid() const { return fd_.Valid(); }
  const std::string& Peer() const { return peer_; }

 private:
  // Waits until the socket is ready for `events`, the deadline passes or the Context ends.
  errord::Error waitReady(short events);

  UniqueFd fd_;
  std::string peer_;
  std::optional<Clock::time_point> deadline_;
  Context ctx_;
  WakeFd wake_;  // raised by ctx_ when it ends
};

// A listening Unix stream socket. A path that begins with a NUL byte names an abstract socket
// (no file); Dial reaches it by the same text.
class UnixListener {
 public:
  UnixListener() = default;
  UnixListener(UnixListener&&) noexcept = default;
  UnixListener& operator=(UnixListener&&) noexcept = default;

  // Binds and listens at `path` (which must not exist). The socket file stays when the listener
  // closes: the owner removes it.
  [[nodiscard]] static errord::Result<UnixListener> Listen(const std::string& path,
                                                           int backlog = 128);
  // Waits for the next connection, or until `ctx` ends (its error) or the listener is shut down
  // from another thread (ErrEOF).
  [[nodiscard]] errord::Result<UnixConn> Accept(const Context& ctx = Background());
  // Wakes every Accept, now and later, with ErrEOF; safe from any thread.
  void Shutdown();

  const std::string& Path() const { return path_; }
  int Fd() const { return fd_.Get(); }

 private:
  UniqueFd fd_;
  WakeFd wake_;  // raised by Shutdown
  std::string path_;
};

}  // namespace corvalod::util
