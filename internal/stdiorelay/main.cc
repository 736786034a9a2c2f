// stdio-relay: stands between a sandbox and the files its standard output and error go to.
//
//   stdio-relay --id ID --bundle BUNDLE
//
// with, as descriptors, 3 a file whose lock (flock) the caller took for the relay, 4 and 5 the
// read end of the sandbox's stdout pipe and the stdout file, 6 and 7 the same for stderr, and 8 a
// listening Unix socket. The sandbox's runtime gets only the pipes' write ends, so nothing the
// sandbox runs can change the files' mode or owner. The relay copies each pipe into its file as
// data comes, until both pipes have reached their end (every writer, the sandbox's runtime
// included, has closed them), or until it is sent SIGTERM: it then writes out what it has read
// and ends, and what writers send after that goes nowhere.
//
// A connection to the socket asks for what the pipes hold now: the relay copies it into the
// files, answers one byte and closes the connection. Once the sandbox's process has ended,
// everything it wrote is in the files when the answer comes.
//
// It runs apart from its starter: it forks at once, the parent prints the pid of the child (the
// process that relays) on its standard output and exits, so the starter can reap it on the spot,
// record the pid, and the relay outlives a restart of the daemon; the child runs in a session of
// its own. The lock goes with the last copy of descriptor 3, when the relay ends: a caller that
// can take it again knows that everything the sandbox wrote is in the files. The identifier and
// the bundle (the directory that holds the lock, the socket and the recorded pid) are on the
// command line so that whoever finds the recorded pid again can tell the relay it names.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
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
  if (argc != 5 || std::strcmp(argv[1], "--id") != 0 || argv[2][0] == '\0' ||
      std::strcmp(argv[3], "--bundle") != 0 || argv[4][0] == '\0') {
    std::fprintf(stderr, "usage: stdio-relay --id ID --bundle BUNDLE\n");
    return 2;
  }
  for (int fd = kLockFd; fd <= kSyncListenerFd; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) {
      std::fprintf(stderr, "stdio-relay: descriptor %d is not open\n", fd);
      return 2;
    }
  }
  // SIGTERM is taken through a descriptor from the start, so that it never ends the relay before
  // what it read is out.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  if (sigprocmask(SIG_BLOCK, &term, nullptr) != 0) {
    std::perror("stdio-relay: sigprocmask");
    return 1;
  }
  const pid_t child = fork();
  if (child < 0) {
    std::perror("stdio-relay: fork");
    return 1;
  }
  if (child > 0) {
    // The starter records this pid: without it nothing could find the relay again.
    if (std::printf("%d\n", static_cast<int>(child)) < 0 || std::fflush(stdout) != 0) {
      kill(child, SIGKILL);
      return 1;
    }
    return 0;
  }
  setsid();
  // The starter reads the parent's output to its end: the child keeps none of its streams.
  {
    corvalod::util::UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
    for (int fd = 0; null && fd <= 2; ++fd) (void)dup2(null.Get(), fd);
  }
  // Nothing else the starter had open belongs here.
  syscall(SYS_close_range, static_cast<unsigned>(kSyncListenerFd) + 1, ~0U, 0U);
  if (chdir("/") != 0) {
    // Only keeps some directory busy.
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  corvalod::util::UniqueFd stop(signalfd(-1, &term, SFD_CLOEXEC | SFD_NONBLOCK));
  // Without the descriptor SIGTERM ends the relay at once, as it would by default.
  if (!stop) (void)sigprocmask(SIG_UNBLOCK, &term, nullptr);

  corvalod::util::UniqueFd lock(kLockFd);
  corvalod::util::UniqueFd listener(kSyncListenerFd);
  corvalod::util::StreamRelay relay;
  relay.Add(corvalod::util::UniqueFd(kStdoutPipeFd), corvalod::util::UniqueFd(kStdoutFileFd));
  relay.Add(corvalod::util::UniqueFd(kStderrPipeFd), corvalod::util::UniqueFd(kStderrFileFd));
  while (!relay.Done()) {
    pollfd events[2] = {{.fd = listener.Get(), .events = POLLIN, .revents = 0},
                        {.fd = stop.Get(), .events = POLLIN, .revents = 0}};
    relay.Poll(events, -1);
    if (events[1].revents & POLLIN) {
      relay.FlushRead();
      return 0;
    }
    if (!(events[0].revents & POLLIN)) continue;
    corvalod::util::UniqueFd conn(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) continue;
    relay.Drain();
    const char done = 1;
    (void)!send(conn.Get(), &done, 1, MSG_NOSIGNAL);
  }
  return 0;
}
