// Copies what arrives on pipes into files, for the small programs that stand between a sandbox and
// the files its output goes to (the runc shim, the stdio relay of runsc sandboxes): the sandbox
// writes into a pipe of its own and never holds the file, so nothing it runs can change the
// file's mode or owner, and no host file it was not meant to have reaches it.
//
//   util::StreamRelay relay;
//   relay.Add(std::move(pipe_read_end), std::move(file));
//   while (!relay.Done()) relay.Poll({}, -1);
//
// Data goes out in the order it came, as soon as it came. A file that stops taking it (a FIFO
// whose reader went, a full disk) gets nothing more of that stream, but its pipe is still read,
// so the writer never blocks on it. Both ends are switched to non-blocking mode: a slow file
// holds up only its own stream, and the caller's own events (`extra`) are still seen.
//
// The process must ignore SIGPIPE, so that a file without a reader fails the write instead.
// Not thread-safe: one loop owns a relay.
#pragma once

#include <poll.h>

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "internal/util/unique_fd.h"

namespace corvalod::util {

class StreamRelay {
 public:
  // Copies everything `from` (a pipe's read end) yields into `to`; an invalid `to` drops it.
  void Add(UniqueFd from, UniqueFd to);

  // Whether every pipe has reached its end and everything read from it went out (or was dropped).
  bool Done() const;

  // Waits up to `timeout_ms` (-1: no limit) for data on a pipe, room in a file that has data
  // waiting, or one of the `extra` events (their revents are set), and copies what it can.
  void Poll(std::span<pollfd> extra, int timeout_ms);

  // Copies what the pipes hold now, without waiting for more.
  void Drain();

  // Writes out what was read and not yet written, without reading more or waiting: for a relay
  // told to end. What a file does not take at once is dropped with the relay.
  void FlushRead();

 private:
  struct Stream {
    UniqueFd from;
    UniqueFd to;
    std::unique_ptr<char[]> buf;
    size_t start = 0;  // buf[start, end) is read and not yet written
    size_t end = 0;
    bool ended = false;   // the pipe has reached its end
    bool dropped = false;  // the file takes no more

    size_t Pending() const { return end - start; }
  };
  // Writes what the stream holds until the file would block (or drops it when the file takes no
  // more).
  static void Flush(Stream& s);
  // One read of the pipe; true when it yielded data or its end.
  static bool Fill(Stream& s);

  std::vector<Stream> streams_;
};

}  // namespace corvalod::util
