/*
 * Binds image files to loop block devices and takes over devices that are already bound. The
 * system calls go through an operations object, whose real form turns failures into errors that
 * carry the errno. An attach opens the backing file and loop-control, asks for a free number,
 * opens or creates that node and binds it, starting again when another user gets there first. The
 * open device descriptor then passes to a Device, whose release or detach closes it. Until that
 * hand-over, each error path has to close the descriptor itself.
 */
#include "pkg/loopdevice/loopdevice.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "internal/util/fileutil.h"
#include "internal/util/path.h"
#include "internal/util/scope_guard.h"

namespace corvalod::loopdevice {
namespace {

using errord::Error;
using errord::Errorf;

constexpr unsigned kLoopMajor = 7;

// Must be called directly after the failing call, since any later system call may overwrite errno.
Error LastErrno() { return Error::FromErrno(errno); }

// Serves the requests whose argument is a plain integer; those that take a struct pointer call
// ioctl themselves.
Error Ioctl(int fd, unsigned long request, unsigned long arg) {
  if (::ioctl(fd, request, arg) < 0) return LastErrno();
  return Error();
}

// The kernel keeps at most LO_NAME_SIZE bytes of the name; a longer path is cut.
void SetName(loop_info64& info, const std::string& backing_path) {
  // Copies no terminator, so the callers pass a zero-initialised struct, whose remaining bytes end
  // a shorter name.
  std::memcpy(info.lo_file_name, backing_path.data(),
              std::min(backing_path.size(), sizeof(info.lo_file_name)));
}

// The device number in a base name "loop" + decimal digits (leading zeros allowed).
bool ParseLoopName(std::string_view base, uint32_t* number) {
  if (!base.starts_with("loop")) return false;
  std::string_view digits = base.substr(4);
  // The digit check refuses a bare "loop" and partition names such as "loop0p1".
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                     [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *number);
  // "loop007" gives 7, while "loop4294967296" does not fit 32 bits, so from_chars reports an error
  // and the name is refused.
  return ec == std::errc() && end == digits.data() + digits.size();
}

}  // namespace

// --- systemOperations ---

Error systemOperations::clear(int fd) { return Ioctl(fd, LOOP_CLR_FD, 0); }

Error systemOperations::close(int fd) {
  if (::close(fd) != 0) return LastErrno();
  return Error();
}

Error systemOperations::configure(int fd, const loop_config& config) {
  if (::ioctl(fd, LOOP_CONFIGURE, &config) < 0) return LastErrno();
  return Error();
}

Error systemOperations::fstat(int fd, struct stat* st) {
  if (::fstat(fd, st) != 0) return LastErrno();
  return Error();
}

errord::Result<int> systemOperations::getFree(int fd) {
  // The device number is the ioctl's own return value, so 0 is a valid answer (loop0) and only a
  // negative one is a failure.
  int number = ::ioctl(fd, LOOP_CTL_GET_FREE);
  if (number < 0) return errord::Unexpected(LastErrno());
  return number;
}

Error systemOperations::makeDevice(const std::string& path, int number) {
  if (::mknod(path.c_str(), S_IFBLK | 0600, makedev(kLoopMajor, static_cast<unsigned>(number))) !=
      0) {
    return LastErrno();
  }
  // mknod's mode passes through the umask; the node is meant to be exactly owner read-write.
  if (::chmod(path.c_str(), 0600) != 0) return LastErrno();
  return Error();
}

errord::Result<int> systemOperations::open(const std::string& path, int flags, mode_t mode) {
  // A backing file is a request's path: its open never waits (on a FIFO, say), and the loop
  // set-up then refuses what is no regular file or block device.
  int fd = ::open(path.c_str(), flags | O_NONBLOCK, mode);
  if (fd < 0) return errord::Unexpected(LastErrno());
  // The flag was wanted for the open alone; it is taken off again so that callers get a descriptor
  // with just the flags they asked for.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    // The error is saved before the close, which could change errno.
    Error err = LastErrno();
    ::close(fd);
    return errord::Unexpected(err);
  }
  return fd;
}

Error systemOperations::setFD(int loop_fd, int backing_fd) {
  return Ioctl(loop_fd, LOOP_SET_FD, static_cast<unsigned long>(backing_fd));
}

Error systemOperations::setStatus(int fd, const loop_info64& info) {
  if (::ioctl(fd, LOOP_SET_STATUS64, &info) < 0) return LastErrno();
  return Error();
}

errord::Result<loop_info64> systemOperations::status(int fd) {
  loop_info64 info{};
  if (::ioctl(fd, LOOP_GET_STATUS64, &info) < 0) return errord::Unexpected(LastErrno());
  return info;
}

// --- Device ---

Device::~Device() {
  // After an explicit Release or Detach the once-guard makes this a no-op. A destructor can return
  // nothing, so a close error is dropped here; callers who need it call Release themselves.
  if (ops_) (void)Release();
}

Error Device::Release() {
  if (!ops_) return Error();
  return once_.Do([this] {
    Error err = ops_->close(fd_);
    return err ? Errorf("close loop device %s: %w", path_, err) : Error();
  });
}

Error Device::Detach() {
  if (!ops_) return Error();
  return once_.Do([this] {
    // Clearing comes first because the ioctl needs the open descriptor.
    Error clear_err = ops_->clear(fd_);
    // ENXIO: nothing is bound any more, which is what detaching wants.
    if (errord::IsErrno(clear_err, ENXIO)) clear_err = Error();
    if (clear_err) clear_err = Errorf("clear loop device %s: %w", path_, clear_err);
    // The close runs even when the clear failed, so a failed detach does not keep the descriptor
    // open.
    Error close_err = ops_->close(fd_);
    if (close_err) close_err = Errorf("close loop device %s: %w", path_, close_err);
    return errord::Join(clear_err, close_err);
  });
}

// --- Manager ---

errord::Result<Manager> New(const std::string& device_dir) {
  return NewWithOperations(device_dir, std::make_shared<systemOperations>());
}

errord::Result<Manager> NewWithOperations(const std::string& device_dir,
                                          std::shared_ptr<operations> ops) {
  std::string cleaned = util::CleanPath(device_dir);
  // The empty test must stand before front(), which is undefined on an empty string. The root is
  // compared after cleaning, so that longer spellings of it are caught too.
  if (device_dir.empty() || device_dir.front() != '/' || cleaned == "/") {
    return errord::Unexpected(Error::New("loop device directory must be an absolute non-root path"));
  }
  return Manager(std::move(cleaned), std::move(ops));
}

// The path is filled in before anything can fail, so callers can name the device in their own
// errors.
errord::Result<int> Manager::openDevice(uint32_t number, std::string* path) const {
  *path = deviceDir_ + "/loop" + std::to_string(number);
  auto fd = ops_->open(*path, O_RDWR | O_CLOEXEC, 0);
  // Only a missing node is worth creating. Another failure, such as ENXIO, goes straight to the
  // wrapped error below, where the attach loops can still test its errno.
  if (!fd && errord::IsErrno(fd.error(), ENOENT)) {
    Error err = ops_->makeDevice(*path, static_cast<int>(number));
    // EEXIST: another process created the node between our open and mknod; open theirs.
    if (err && !errord::IsErrno(err, EEXIST)) {
      return errord::Unexpected(Errorf("create loop device %s: %w", *path, err));
    }
    // Opened once more, with no further retry: if the node has vanished again, this error is what
    // the caller gets.
    fd = ops_->open(*path, O_RDWR | O_CLOEXEC, 0);
  }
  if (!fd) return errord::Unexpected(Errorf("open loop device %s: %w", *path, fd.error()));
  return *fd;
}

// The backing file and loop-control are opened once and reused for each attempt; only the device
// descriptor changes from one attempt to the next. Read-only state, autoclear and name go in
// together with the file, so the device is never bound without autoclear.
errord::Result<std::unique_ptr<Device>> Manager::AttachReadOnly(
    const std::string& backing_path) const {
  auto backing = ops_->open(backing_path, O_RDONLY | O_CLOEXEC, 0);
  if (!backing) {
    return errord::Unexpected(Errorf("open loop backing file %s: %w", backing_path, backing.error()));
  }
  // Runs on success as well: the kernel holds its own reference to the bound file, so our
  // descriptor is no longer needed.
  util::ScopeGuard close_backing([this, fd = *backing] { (void)ops_->close(fd); });
  // loop_config carries the backing descriptor in 32 bits; an int descriptor always fits, so the
  // "exceeds loop ABI" case cannot arise here.
  static_assert(sizeof(int) <= sizeof(loop_config{}.fd));

  const std::string control_path = deviceDir_ + "/loop-control";
  auto control = ops_->open(control_path, O_RDWR | O_CLOEXEC, 0);
  if (!control) {
    return errord::Unexpected(Errorf("open loop control %s: %w", control_path, control.error()));
  }
  util::ScopeGuard close_control([this, fd = *control] { (void)ops_->close(fd); });

  // The kernel reserves nothing when it reports a free number, so another process may bind the
  // device first. Just that race (ENXIO on open, EBUSY on binding) leads to another attempt; other
  // errors end the call at once.
  for (int attempt = 0; attempt < allocationRetries; ++attempt) {
    auto number = ops_->getFree(*control);
    if (!number) return errord::Unexpected(Errorf("get free loop device: %w", number.error()));
    std::string path;
    auto fd = openDevice(static_cast<uint32_t>(*number), &path);
    // ENXIO: the device reported free is being torn down by its last user's autoclear (or
    // removed); it is not ours to take, so ask for another.
    if (!fd && errord::IsErrno(fd.error(), ENXIO)) continue;
    if (!fd) return errord::Unexpected(fd.error());

    // Zeroed fields matter here: offset 0 and size limit 0 map the whole file from its start.
    loop_config config{};
    config.fd = static_cast<uint32_t>(*backing);
    config.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
    SetName(config.info, backing_path);
    Error err = ops_->configure(*fd, config);
    // The descriptor now belongs to the Device and must not be closed here.
    if (!err) return std::make_unique<Device>(path, *fd, ops_);
    (void)ops_->close(*fd);
    // EBUSY: another task or process bound the device after it was reported free.
    if (errord::IsErrno(err, EBUSY)) continue;
    return errord::Unexpected(Errorf("configure loop device %s: %w", path, err));
  }
  return errord::Unexpected(
      Errorf("allocate loop device: still busy after %d attempts", allocationRetries));
}

// Follows the same allocation loop as the read-only attach, but binds in two steps. Between them
// the device is bound without autoclear, so a failure in the second step has to undo the first
// explicitly.
errord::Result<std::unique_ptr<Device>> Manager::AttachWritable(
    const std::string& backing_path) const {
  auto backing = ops_->open(backing_path, O_RDWR | O_CLOEXEC, 0);
  if (!backing) {
    return errord::Unexpected(Errorf("open loop backing file %s: %w", backing_path, backing.error()));
  }
  util::ScopeGuard close_backing([this, fd = *backing] { (void)ops_->close(fd); });

  const std::string control_path = deviceDir_ + "/loop-control";
  auto control = ops_->open(control_path, O_RDWR | O_CLOEXEC, 0);
  if (!control) {
    return errord::Unexpected(Errorf("open loop control %s: %w", control_path, control.error()));
  }
  util::ScopeGuard close_control([this, fd = *control] { (void)ops_->close(fd); });

  for (int attempt = 0; attempt < allocationRetries; ++attempt) {
    auto number = ops_->getFree(*control);
    if (!number) return errord::Unexpected(Errorf("get free loop device: %w", number.error()));
    std::string path;
    auto fd = openDevice(static_cast<uint32_t>(*number), &path);
    // ENXIO: the device reported free is being torn down by its last user's autoclear (or
    // removed); it is not ours to take, so ask for another.
    if (!fd && errord::IsErrno(fd.error(), ENXIO)) continue;
    if (!fd) return errord::Unexpected(fd.error());

    if (Error err = ops_->setFD(*fd, *backing)) {
      (void)ops_->close(*fd);
      // EBUSY means that another user bound the device first. Nothing of ours is bound yet, so
      // closing the descriptor was enough clean-up before the next attempt.
      if (errord::IsErrno(err, EBUSY)) continue;
      return errord::Unexpected(Errorf("set backing file on loop device %s: %w", path, err));
    }
    loop_info64 info{};
    info.lo_flags = LO_FLAGS_AUTOCLEAR;
    SetName(info, backing_path);
    if (Error err = ops_->setStatus(*fd, info)) {
      // Autoclear was not set, so closing alone would leave the device bound to the file. The
      // clear needs the descriptor and therefore comes before the close; errors from either are
      // joined to the one that caused them.
      Error clear_err = ops_->clear(*fd);
      Error close_err = ops_->close(*fd);
      return errord::Unexpected(
          errord::Join(Errorf("configure loop device %s: %w", path, err), clear_err, close_err));
    }
    return std::make_unique<Device>(path, *fd, ops_);
  }
  return errord::Unexpected(
      Errorf("allocate loop device: still busy after %d attempts", allocationRetries));
}

errord::Result<std::unique_ptr<Device>> Manager::Adopt(const std::string& loop_source,
                                                       const std::string& backing_path,
                                                       bool read_only) const {
  uint32_t number = 0;
  // With a device directory of "/dev", a source of "/other/loop7" yields 7 and leads to
  // "/dev/loop7".
  if (!ParseLoopName(util::Base(loop_source), &number)) {
    return errord::Unexpected(Errorf("mount source %q is not a loop device", loop_source));
  }
  // Only the number counts: the node opened is the one in our own device directory.
  std::string path;
  auto fd = openDevice(number, &path);
  if (!fd) return errord::Unexpected(fd.error());
  // Closes the device descriptor and passes the error on. It does not unbind, so a device that
  // fails a check keeps its binding.
  auto fail = [&](Error err) {
    (void)ops_->close(*fd);
    return errord::Unexpected(std::move(err));
  };

  // This also rejects a device with nothing bound, for which the kernel answers ENXIO.
  auto info = ops_->status(*fd);
  if (!info) return fail(Errorf("read loop status for %s: %w", path, info.error()));

  // The file is opened just to identify it, yet with the access the caller wants, so a read-write
  // adoption also fails here when the file cannot be opened for writing.
  auto backing = ops_->open(backing_path, (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC, 0);
  if (!backing) {
    return fail(Errorf("open expected loop backing file %s: %w", backing_path, backing.error()));
  }
  struct stat st {};
  // Taking the stat from the descriptor ties the result to the file that was opened, even if the
  // path is replaced meanwhile. The descriptor has served its purpose after that, so it is closed
  // before the result is looked at.
  Error stat_err = ops_->fstat(*backing, &st);
  (void)ops_->close(*backing);
  if (stat_err) {
    return fail(Errorf("stat expected loop backing file %s: %w", backing_path, stat_err));
  }

  // Device and inode number identify the file whatever path was used to bind it. The stored name
  // would not do, as it may have been cut.
  if (info->lo_device != static_cast<uint64_t>(st.st_dev) ||
      info->lo_inode != static_cast<uint64_t>(st.st_ino)) {
    return fail(Errorf("loop device %s does not use backing file %s", path, backing_path));
  }
  const bool device_read_only = (info->lo_flags & LO_FLAGS_READ_ONLY) != 0;
  // The match must be exact in both directions: a writable device is refused for a read-only
  // request too.
  if (device_read_only != read_only) {
    return fail(Errorf("loop device %s read-only state is %t, want %t", path, device_read_only,
                       read_only));
  }
  // Without autoclear, Release would close the descriptor and leave the device bound for good, so
  // such a device is not taken over.
  if ((info->lo_flags & LO_FLAGS_AUTOCLEAR) == 0) {
    return fail(Errorf("loop device %s does not have autoclear enabled", path));
  }
  // Adoption has changed nothing on the device itself, but from here the Device owns the
  // descriptor, and its Detach unbinds the device like one attached here.
  return std::make_unique<Device>(path, *fd, ops_);
}

}  // namespace corvalod::loopdevice
