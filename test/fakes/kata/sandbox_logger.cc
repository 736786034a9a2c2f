// A stand-in sandbox logger in the shims' binary-logger convention: the log URI's query comes as
// arguments ("stdout" PATH "stderr" PATH, in any order), the task's standard output and error
// arrive on descriptors 3 and 4, and closing descriptor 5 tells the shim the logger is ready.
// Each stream is appended to its file (an empty or missing target drops it) until it ends.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

int main(int argc, char** argv) {
  std::string targets[2];
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "stdout") targets[0] = argv[i + 1];
    if (key == "stderr") targets[1] = argv[i + 1];
  }
  int out[2] = {-1, -1};
  for (int s = 0; s < 2; s++) {
    if (targets[s].empty()) continue;
    out[s] = ::open(targets[s].c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out[s] < 0) return 1;
  }
  ::close(5);
  pollfd fds[2] = {{3, POLLIN, 0}, {4, POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    for (int s = 0; s < 2; s++) {
      if (fds[s].fd < 0 || fds[s].revents == 0) continue;
      const ssize_t n = ::read(fds[s].fd, buf, sizeof(buf));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[s].fd = -1;
        open--;
        continue;
      }
      if (out[s] >= 0) {
        for (ssize_t off = 0; off < n;) {
          const ssize_t w = ::write(out[s], buf + off, static_cast<size_t>(n - off));
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) break;
          off += w;
        }
      }
    }
  }
  return 0;
}
