#include "internal/util/stream_relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace corvalod::util {
namespace {

// A pipe's default capacity: one read takes what a writer can have queued.
constexpr size_t kBufferBytes = 64 * 1024;

void SetNonBlocking(int fd) {
  const int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) (void)fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

}  // namespace

void StreamRelay::Add(UniqueFd from, UniqueFd to) {
  Stream s;
  SetNonBlocking(from.Get());
  if (to) SetNonBlocking(to.Get());
  s.dropped = !to;
  s.from = std::move(from);
  s.to = std::move(to);
  s.buf = std::make_unique<char[]>(kBufferBytes);
  streams_.push_back(std::move(s));
}

bool StreamRelay::Done() const {
  for (const auto& s : streams_) {
    if (!s.ended || s.Pending() > 0) return false;
  }
  return true;
}

void StreamRelay::Flush(Stream& s) {
  while (s.Pending() > 0) {
    const ssize_t n = write(s.to.Get(), s.buf.get() + s.start, s.Pending());
    if (n > 0) {
      s.start += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    // The file takes no more (EPIPE, ENOSPC, EIO...): the rest of the stream is dropped.
    s.dropped = true;
    s.to.Reset();
    break;
  }
  s.start = s.end = 0;
}

bool StreamRelay::Fill(Stream& s) {
  for (;;) {
    const ssize_t n = read(s.from.Get(), s.buf.get(), kBufferBytes);
    if (n > 0) {
      s.start = 0;
      s.end = s.dropped ? 0 : static_cast<size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return false;
    // The end of the pipe (or a read that cannot go on, which ends it the same way).
    s.ended = true;
    s.from.Reset();
    return true;
  }
}

void StreamRelay::Poll(std::span<pollfd> extra, int timeout_ms) {
  std::vector<pollfd> fds;
  std::vector<Stream*> owners;
  for (auto& s : streams_) {
    if (s.Pending() > 0) {
      fds.push_back({.fd = s.to.Get(), .events = POLLOUT, .revents = 0});
    } else if (!s.ended) {
      fds.push_back({.fd = s.from.Get(), .events = POLLIN, .revents = 0});
    } else {
      continue;
    }
    owners.push_back(&s);
  }
  for (const auto& e : extra) fds.push_back({.fd = e.fd, .events = e.events, .revents = 0});
  const int n = poll(fds.data(), fds.size(), timeout_ms);
  for (size_t i = 0; i < extra.size(); ++i) extra[i].revents = n > 0 ? fds[owners.size() + i].revents : 0;
  if (n <= 0) return;
  for (size_t i = 0; i < owners.size(); ++i) {
    if (fds[i].revents == 0) continue;
    Stream& s = *owners[i];
    // Data read goes straight out again while the file takes it, without another round of poll.
    if (s.Pending() > 0 || Fill(s)) Flush(s);
  }
}

void StreamRelay::Drain() {
  for (auto& s : streams_) {
    while (!s.ended) {
      Flush(s);
      if (s.Pending() > 0) break;  // the file is full
      if (!Fill(s)) break;         // nothing more queued
    }
  }
}

void StreamRelay::FlushRead() {
  for (auto& s : streams_) {
    if (s.Pending() > 0) Flush(s);
  }
}

}  // namespace corvalod::util
