// Binding image files to Linux loop block devices through loop-control and the loop ioctls.
//
// Every device this manager attaches, and every device it adopts, has autoclear set: once its
// owner has finished with the Device and no filesystem uses it any more, the kernel unbinds it,
// even when the daemon ends without detaching it.
#pragma once

#include <linux/loop.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "internal/util/once_result.h"
#include "pkg/errord/errord.h"

namespace corvalod::loopdevice {

// The system calls the manager makes, one method per call, so that tests can stand in for the
// kernel where a real one cannot be driven into a state (a device that stays busy, a node that
// appears between two calls). Every failure carries its errno.
class operations {
 public:
  virtual ~operations() = default;
  // ioctl LOOP_CLR_FD on a loop device.
  [[nodiscard]] virtual errord::Error clear(int fd) = 0;
  [[nodiscard]] virtual errord::Error close(int fd) = 0;
  // ioctl LOOP_CONFIGURE.
  [[nodiscard]] virtual errord::Error configure(int fd, const loop_config& config) = 0;
  [[nodiscard]] virtual errord::Error fstat(int fd, struct stat* st) = 0;
  // ioctl LOOP_CTL_GET_FREE on loop-control: the number of a free device.
  [[nodiscard]] virtual errord::Result<int> getFree(int fd) = 0;
  // A block device node with permission bits 0600, major 7, minor `number`.
  [[nodiscard]] virtual errord::Error makeDevice(const std::string& path, int number) = 0;
  [[nodiscard]] virtual errord::Result<int> open(const std::string& path, int flags,
                                                 mode_t mode) = 0;
  // ioctl LOOP_SET_FD.
  [[nodiscard]] virtual errord::Error setFD(int loop_fd, int backing_fd) = 0;
  // ioctl LOOP_SET_STATUS64.
  [[nodiscard]] virtual errord::Error setStatus(int fd, const loop_info64& info) = 0;
  // ioctl LOOP_GET_STATUS64.
  [[nodiscard]] virtual errord::Result<loop_info64> status(int fd) = 0;
};

// The real system calls.
class systemOperations final : public operations {
 public:
  errord::Error clear(int fd) override;
  errord::Error close(int fd) override;
  errord::Error configure(int fd, const loop_config& config) override;
  errord::Error fstat(int fd, struct stat* st) override;
  errord::Result<int> getFree(int fd) override;
  errord::Error makeDevice(const std::string& path, int number) override;
  errord::Result<int> open(const std::string& path, int flags, mode_t mode) override;
  errord::Error setFD(int loop_fd, int backing_fd) override;
  errord::Error setStatus(int fd, const loop_info64& info) override;
  errord::Result<loop_info64> status(int fd) override;
};

// An attached loop device owned by the caller: bound, its node present at Path(), its descriptor
// open until Release or Detach.
//
// Release and Detach share one once-guard: whichever runs first does its work, and every later
// call of either (from any thread; concurrent callers wait) returns that first result and does
// nothing more, so the descriptor is closed exactly once and a number the process has since
// reused is never touched. A default-constructed Device is absent: both succeed and do nothing.
// Destroying a Device that is still open releases it.
class Device {
 public:
  Device() = default;
  Device(std::string path, int fd, std::shared_ptr<operations> ops)
      : path_(std::move(path)), fd_(fd), ops_(std::move(ops)) {}
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device();

  const std::string& Path() const { return path_; }

  // Closes the descriptor and leaves the binding in place; autoclear unbinds the device once its
  // last user (a mounted filesystem) is gone.
  [[nodiscard]] errord::Error Release();
  // Unbinds the device (an already unbound device counts as success), then closes the
  // descriptor; both errors are joined when both steps fail.
  [[nodiscard]] errord::Error Detach();

 private:
  std::string path_;
  int fd_ = -1;
  std::shared_ptr<operations> ops_;
  // Shared by Release and Detach; holds whichever ran first's result.
  util::OnceResult<errord::Error> once_;
};

// Attaches image files to loop devices whose nodes live in one device directory (normally /dev).
// It holds no state beyond its directory and operations; copies share the operations.
class Manager {
 public:
  // How often one attach call tries again when the device reported free was taken meanwhile.
  static constexpr int allocationRetries = 64;

  // Binds the file read-only with autoclear in one LOOP_CONFIGURE call.
  [[nodiscard]] errord::Result<std::unique_ptr<Device>> AttachReadOnly(
      const std::string& backing_path) const;
  // Binds the file read-write with LOOP_SET_FD, then sets autoclear and the name.
  [[nodiscard]] errord::Result<std::unique_ptr<Device>> AttachWritable(
      const std::string& backing_path) const;
  // Takes over the already bound device named by the number in `loop_source`'s base name (its
  // node in this manager's directory), after checking that it uses `backing_path`, has the wanted
  // read-only state and has autoclear set.
  [[nodiscard]] errord::Result<std::unique_ptr<Device>> Adopt(const std::string& loop_source,
                                                              const std::string& backing_path,
                                                              bool read_only) const;

  const std::string& deviceDir() const { return deviceDir_; }

 private:
  friend errord::Result<Manager> New(const std::string& device_dir);
  friend errord::Result<Manager> NewWithOperations(const std::string& device_dir,
                                                   std::shared_ptr<operations> ops);
  Manager(std::string device_dir, std::shared_ptr<operations> ops)
      : deviceDir_(std::move(device_dir)), ops_(std::move(ops)) {}

  // Opens device `number` read-write, creating its node when the directory lacks it.
  [[nodiscard]] errord::Result<int> openDevice(uint32_t number, std::string* path) const;

  std::string deviceDir_;
  std::shared_ptr<operations> ops_;
};

// A manager on the cleaned `device_dir`, which must be absolute and not the root directory.
// Nothing is touched on disk.
[[nodiscard]] errord::Result<Manager> New(const std::string& device_dir);
// The same with other operations, for tests.
[[nodiscard]] errord::Result<Manager> NewWithOperations(const std::string& device_dir,
                                                        std::shared_ptr<operations> ops);

}  // namespace corvalod::loopdevice
