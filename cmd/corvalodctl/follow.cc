#include "cmd/corvalodctl/follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pkg/errord/format.h"

namespace corvalod::ctl {
namespace {

constexpr const char* kMarker = ".corvalodctl";
constexpr size_t kMaxBytesPerPump = 4 << 20;
constexpr const char* kFiles[] = {"stdout", "stderr", kMarker};

errord::Error Errno(const std::string& what) {
  return errord::Errorf("%s: %w", what, errord::Error::FromErrno(errno));
}

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

errord::Result<OutputFolder> OutputFolder::Create(const std::string& sandbox_id) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string templ = base + "/corvalodctl-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    return errord::Unexpected(Errno("make an output folder below " + base));
  }
  OutputFolder folder(templ);
  for (const char* name : kFiles) {
    const std::string path = folder.path_ + "/" + name;
    util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd || (std::string_view(name) == kMarker &&
                !WriteAll(fd.Get(), sandbox_id.data(), sandbox_id.size()))) {
      auto err = Errno("make " + path);
      (void)RemoveOutputFolderOf(folder.Stdout(), sandbox_id);
      return errord::Unexpected(err);
    }
  }
  return folder;
}

errord::Error RemoveOutputFolderOf(const std::string& file, const std::string& sandbox_id) {
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  const std::string dir = file.substr(0, slash);
  // Only a folder made by OutputFolder: its name, its marker, and nothing else in it. It is opened
  // once, without following a link, and everything below goes through that descriptor.
  if (dir.substr(dir.rfind('/') + 1).rfind("corvalodctl-", 0) != 0) return {};
  util::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d) return errno == ENOENT ? errord::Error() : Errno("open " + dir);
  util::UniqueFd marker(::openat(d.Get(), kMarker, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!marker) return {};
  char text[4096];
  const ssize_t n = ::read(marker.Get(), text, sizeof(text));
  if (n < 0 || std::string_view(text, static_cast<size_t>(n)) != sandbox_id) return {};
  for (const char* name : kFiles) {
    if (::unlinkat(d.Get(), name, 0) != 0 && errno != ENOENT) return Errno("remove " + dir + "/" + name);
  }
  // Fails, and leaves the folder, when something else was put in it.
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) return Errno("remove " + dir);
  return {};
}

OutputFollower::OutputFollower(const std::vector<Stream>& streams) {
  for (const auto& s : streams) {
    bool seen = false;
    for (const auto& f : followed_) seen = seen || f.path == s.path;
    if (seen || s.path.empty()) continue;
    Followed f{.path = s.path, .out_fd = s.out_fd};
    // What the file held before this sandbox wrote to it is not the sandbox's output.
    struct stat st = {};
    if (::stat(s.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) f.offset = st.st_size;
    followed_.push_back(std::move(f));
  }
}

void OutputFollower::Pump() {
  for (auto& f : followed_) {
    if (!f.done) PumpOne(f);
  }
}

void OutputFollower::PumpOne(Followed& f) {
  if (!f.in) {
    // O_NONBLOCK: a FIFO in the output's place must not hold the client up.
    f.in.Reset(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!f.in) {
      if (errno == ENOENT) return;  // the daemon has not made it yet
      std::fprintf(stderr, "corvalodctl: cannot follow %s: %s\n", f.path.c_str(), std::strerror(errno));
      f.done = true;
      return;
    }
  }
  struct stat st = {};
  if (::fstat(f.in.Get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size < f.offset) {
    f.offset = 0;  // truncated: what it holds now is new
  }
  char buf[64 * 1024];
  // A bounded share a call, so a sandbox that writes faster than the terminal takes it does not
  // keep the caller from its other work (the end of the wait, a signal).
  for (size_t copied = 0; copied < kMaxBytesPerPump; copied += sizeof(buf)) {
    const ssize_t n = ::pread(f.in.Get(), buf, sizeof(buf), f.offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) f.done = true;  // not a file that can be read at an offset
    if (n <= 0) return;
    f.offset += n;
    if (!WriteAll(f.out_fd, buf, static_cast<size_t>(n))) {
      // The reader of our output has gone (a closed pipe): nothing more to show on it.
      f.done = true;
      return;
    }
  }
}

}  // namespace corvalod::ctl
