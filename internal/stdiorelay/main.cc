// stdio-relay: stands between a sandbox and the files its standard output and error go to.
//
//   stdio-relay --id ID
//
// with, as descriptors, 3 a file whose lock (flock) the caller took for the relay, 4 and 5 the
// read end of the sandbox's stdout pipe and the stdout file, 6 and 7 the same for stderr, and 8 a
// listening Unix socket. The sandbox's runtime gets only the pipes' write ends, so nothing the
// sandbox runs can change the files' mode or owner. The relay copies each pipe into its file as
// data comes, until both pipes have reached their end (every writer, the sandbox's runtime
// included, has closed them).
//
// A connection to the socket asks for what the pipes hold now: the relay copies it into the
// files, answers one byte and closes the connection. Once the sandbox's process has ended,
// everything it wrote is in the files when the answer comes.
//
// It runs apart from its starter: it forks at once and the parent exits, so the starter can reap
// it on the spot and the relay outlives a restart of the daemon; the child runs in a session of
// its own. The lock goes with the last copy of descriptor 3, when the relay ends: a caller that
// can take it again knows that everything the sandbox wrote is in the files.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "internal/util/stream_relay.h"
#include "internal/util/unique_fd.h"

namespace {

constexpr int kLockFd = 3;
constexpr int kStdoutPipeFd = 4;
constexpr int kStdoutFileFd = 5;
constexpr int kStderrPipeFd = 6;
constexpr int kStderrFileFd = 7;
constexpr int kSyncListenerFd = 8;

}  // namespace

int main(int argc, char** argv) {
  // The identifier is only for whoever lists the processes.
  if (argc != 3 || std::strcmp(argv[1], "--id") != 0 || argv[2][0] == '\0') {
    std::fprintf(stderr, "usage: stdio-relay --id ID\n");
    return 2;
  }
  for (int fd = kLockFd; fd <= kSyncListenerFd; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) {
      std::fprintf(stderr, "stdio-relay: descriptor %d is not open\n", fd);
      return 2;
    }
  }
  const pid_t child = fork();
  if (child < 0) {
    std::perror("stdio-relay: fork");
    return 1;
  }
  if (child > 0) return 0;
  setsid();
  // Nothing else the starter had open belongs here.
  syscall(SYS_close_range, static_cast<unsigned>(kSyncListenerFd) + 1, ~0U, 0U);
  if (chdir("/") != 0) {
    // Only keeps some directory busy.
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGINT, SIG_IGN);

  corvalod::util::UniqueFd lock(kLockFd);
  corvalod::util::UniqueFd listener(kSyncListenerFd);
  corvalod::util::StreamRelay relay;
  relay.Add(corvalod::util::UniqueFd(kStdoutPipeFd), corvalod::util::UniqueFd(kStdoutFileFd));
  relay.Add(corvalod::util::UniqueFd(kStderrPipeFd), corvalod::util::UniqueFd(kStderrFileFd));
  while (!relay.Done()) {
    pollfd sync{.fd = listener.Get(), .events = POLLIN, .revents = 0};
    relay.Poll({&sync, 1}, -1);
    if (!(sync.revents & POLLIN)) continue;
    corvalod::util::UniqueFd conn(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) continue;
    relay.Drain();
    const char done = 1;
    (void)!send(conn.Get(), &done, 1, MSG_NOSIGNAL);
  }
  return 0;
}
