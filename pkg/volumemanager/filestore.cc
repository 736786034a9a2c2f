/*
 * Prepares a storage directory, either plain or with an image file mounted on it through a loop
 * device, and reports its capacity scaled by an overcommit ratio. Start picks the form from the
 * configuration and, when a size is set, mounts through the ensureMount hook; Stop hands the kept
 * loop device to cleanupMount. Both default hooks read /proc/self/mountinfo before they change a
 * mount, so one left by an earlier process can be adopted and one of another type is refused.
 * started_ decides whether Stop has work to do, while healthy_ is what callers see.
 */
#include "pkg/volumemanager/filestore.h"

#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "internal/logging/logging.h"
#include "internal/util/fileutil.h"
#include "internal/util/path.h"
#include "internal/util/process.h"
#include "internal/util/strings.h"

namespace corvalod::volumemanager {

namespace {

// Runs a program by name with its output combined.
util::ProcessResult runCombined(std::vector<std::string> args) {
  // Both streams end up in stdout_data, so what a tool prints on stderr reaches the error texts
  // and the nrext64 check in formatFilestoreImage.
  util::Command cmd{.args = std::move(args)};
  cmd.stdout_to = util::Output::Capture();
  cmd.stderr_to = util::Output::SameAsStdout();
  return util::Run(util::Background(), cmd);
}

// Removes a file; a missing one is fine.
errord::Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errord::Error::FromErrno(errno);
  return {};
}

}  // namespace

std::string filestoreFSType(bool xfs) { return xfs ? "xfs" : "ext4"; }

// The image lies outside the mount point, since a mount would hide a file kept inside it. For
// /srv/fs/store the result is /srv/fs/xfs.img or /srv/fs/ext4.img.
std::string filestoreImagePath(const std::string& dir, bool xfs) {
  return util::Join(util::Dir(dir), filestoreFSType(xfs) + ".img");
}

filestoreModule::filestoreModule(Config cfg)
    : ensureMount(ensureFilestoreMount), cleanupMount(cleanupFilestoreMount), cfg_(std::move(cfg)) {}

// The flags go down first and come up only at the end, so an early return leaves the module
// unhealthy and a following Stop has nothing to do.
errord::Error filestoreModule::Start() {
  started_.store(false);
  healthy_.store(false);
  if (!cfg_.FilestoreDir.empty()) {
    if (auto err = util::Os().MkdirAll(cfg_.FilestoreDir, 0755)) {
      return errord::Errorf("create filestore directory %s: %w", cfg_.FilestoreDir, err);
    }
    if (cfg_.Size.empty()) {
      logging::Infof("volumemanager: using ordinary filestore directory %s", cfg_.FilestoreDir);
    } else {
      auto loops = loopdevice::New(cfg_.LoopDeviceDir.empty() ? "/dev" : cfg_.LoopDeviceDir);
      if (!loops) return errord::Errorf("initialize loop manager: %w", loops.error());
      auto dev = ensureMount(cfg_.FilestoreDir, cfg_.Size, cfg_.XFSEnabled, *loops);
      if (!dev) return errord::Errorf("mount filestore: %w", dev.error());
      loopDevice_ = std::move(*dev);
    }
  }
  started_.store(true);
  healthy_.store(true);
  return {};
}

errord::Error filestoreModule::Stop() {
  if (!started_.load()) return {};
  healthy_.store(false);
  // Without a size nothing was mounted; the directory and its files are left in place.
  if (cfg_.Size.empty()) {
    started_.store(false);
    return {};
  }
  // The hook only borrows the device. On an error loopDevice_ and started_ are both kept, so the
  // next Stop calls the clean-up again with the same device.
  if (auto err = cleanupMount(cfg_.FilestoreDir, cfg_.XFSEnabled, loopDevice_.get())) return err;
  loopDevice_.reset();
  started_.store(false);
  return {};
}

errord::Result<resourcemanager::EphemeralStorageCapacity> filestoreModule::EphemeralStorageCapacity() {
  if (cfg_.FilestoreDir.empty()) return errord::Unexpected(errord::Errorf("filestore_dir is not configured"));
  struct statfs st {};
  if (::statfs(cfg_.FilestoreDir.c_str(), &st) != 0) {
    return errord::Unexpected(
        errord::Errorf("statfs %s: %w", cfg_.FilestoreDir, errord::Error::FromErrno(errno)));
  }
  // Tested while still signed: a negative size would become a huge factor after the cast below.
  if (st.f_bsize <= 0) {
    return errord::Unexpected(errord::Errorf("statfs %s returned invalid block size %d",
                                             cfg_.FilestoreDir, static_cast<int64_t>(st.f_bsize)));
  }
  const auto bs = static_cast<uint64_t>(st.f_bsize);
  // For example, 1000 blocks of 4096 bytes at ratio 1.5 give 6144000 bytes.
  auto capacity = scaleStorageBytes(bs * st.f_blocks, cfg_.OvercommitRatio);
  if (!capacity) return errord::Unexpected(errord::Errorf("scale filestore capacity: %w", capacity.error()));
  // f_bavail counts the blocks open to unprivileged users, so blocks reserved for root are not
  // offered as allocatable.
  auto available = scaleStorageBytes(bs * st.f_bavail, cfg_.OvercommitRatio);
  if (!available) {
    return errord::Unexpected(errord::Errorf("scale filestore available bytes: %w", available.error()));
  }
  return resourcemanager::EphemeralStorageCapacity{.capacity = *capacity, .allocatable = *available};
}

errord::Result<uint64_t> scaleStorageBytes(uint64_t physical, double ratio) {
  if (std::isnan(ratio) || std::isinf(ratio) || ratio < 1) {
    return errord::Unexpected(errord::Errorf("overcommit ratio must be finite and at least 1.0, got %g", ratio));
  }
  // Returned untouched because a double holds every whole number only up to 2^53; a larger byte
  // count could be rounded on the way through.
  if (ratio == 1) return physical;
  const double product = static_cast<double>(physical) * ratio;
  // The bound is 2^64, which a double holds exactly. Casting a product at or above it to uint64_t
  // would be undefined. Below it the cast drops the fraction: 3 bytes at ratio 1.5 give 4.
  if (product >= 18446744073709551616.0) {
    return errord::Unexpected(errord::Errorf(
        "logical storage overflows uint64: physical bytes %d, ratio %g", physical, ratio));
  }
  return static_cast<uint64_t>(product);
}

// Decodes octal escapes for space, tab, newline and backslash in one pass. Output is not scanned
// again, so \134040 becomes the text \040 and not a space. Other escapes, and those with fewer
// than three characters left, are copied as they stand.
std::string unescapeMountInfoPath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string_view code = s.substr(i + 1, 3);
      char c = 0;
      if (code == "040") c = ' ';
      else if (code == "011") c = '\t';
      else if (code == "012") c = '\n';
      else if (code == "134") c = '\\';
      if (c != 0) {
        out.push_back(c);
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

mountedFS parseMountedFilesystem(std::string_view mountinfo, const std::string& dir) {
  for (const auto& line : util::Split(mountinfo, '\n')) {
    // The number of optional fields before the separator varies, so type and source are located
    // from the separator and not by counting from the line's start.
    const size_t sep = line.find(" - ");
    if (sep == std::string::npos) continue;
    const auto before = util::Fields(line.substr(0, sep));
    const auto after = util::Fields(line.substr(sep + 3));
    if (before.size() < 5 || after.size() < 2) continue;
    // Fields are split before they are decoded, so an escaped space cannot cut a path in two. dir
    // must be given in its plain, unescaped form.
    if (unescapeMountInfoPath(before[4]) != dir) continue;
    return {.type = std::string(after[0]), .source = unescapeMountInfoPath(after[1])};
  }
  return {};
}

errord::Result<mountedFS> mountedFilesystem(const std::string& dir) {
  auto text = util::ReadFile("/proc/self/mountinfo");
  if (!text) return errord::Unexpected(errord::Errorf("read /proc/self/mountinfo: %v", text.error()));
  return parseMountedFilesystem(*text, dir);
}

errord::Error formatFilestoreImage(const std::string& image, bool xfs) {
  if (!xfs) {
    // The target is a regular file and not a block device; -F makes mkfs.ext4 accept it without
    // asking.
    auto res = runCombined({"mkfs.ext4", "-q", "-F", image});
    if (res.err) return errord::Errorf("mkfs.ext4: %s: %v", res.stdout_data, res.err);
    return {};
  }
  auto res = runCombined({"mkfs.xfs", "-f", "-m", "reflink=1", "-i", "nrext64=0", image});
  // Both texts must appear before the second try, so a failure for another reason is reported at
  // once. The retry drops only nrext64 and keeps reflink.
  if (res.err && res.stdout_data.find("unknown option") != std::string::npos &&
      res.stdout_data.find("nrext64") != std::string::npos) {
    res = runCombined({"mkfs.xfs", "-f", "-m", "reflink=1", image});
  }
  if (res.err) return errord::Errorf("mkfs.xfs: %s: %v", res.stdout_data, res.err);
  return {};
}

errord::Result<std::unique_ptr<loopdevice::Device>> ensureFilestoreMount(
    const std::string& dir, const std::string& size, bool xfs, const loopdevice::Manager& loops) {
  if (auto err = util::Os().MkdirAll(dir, 0755)) {
    return errord::Unexpected(errord::Errorf("mkdir %s: %v", dir, err));
  }
  const std::string fsType = filestoreFSType(xfs);
  const std::string image = filestoreImagePath(dir, xfs);
  auto mounted = mountedFilesystem(dir);
  if (!mounted) return errord::Unexpected(mounted.error());
  // The right type alone is not enough: Adopt also gets the expected image path, and its failure
  // ends the start with the mount left alone.
  if (mounted->type == fsType) {
    auto dev = loops.Adopt(mounted->source, image, false);
    if (!dev) return errord::Unexpected(errord::Errorf("recover mounted filestore: %w", dev.error()));
    return std::move(*dev);
  }
  if (!mounted->type.empty()) {
    return errord::Unexpected(errord::Errorf("%s is mounted as %s from %s, want %s", dir,
                                             mounted->type, mounted->source, fsType));
  }
  // Reached only when nothing is mounted on dir, so this cannot unlink the image under a live
  // mount there. The old file has to go because truncate would keep its contents.
  if (auto err = removeFile(image)) {
    return errord::Unexpected(errord::Errorf("remove stale filestore image %s: %w", image, err));
  }
  auto res = runCombined({"truncate", "-s", size, image});
  if (res.err) {
    (void)removeFile(image);
    return errord::Unexpected(errord::Errorf("truncate %s: %s: %v", image, res.stdout_data, res.err));
  }
  if (auto err = formatFilestoreImage(image, xfs)) {
    (void)removeFile(image);
    return errord::Unexpected(err);
  }
  auto dev = loops.AttachWritable(image);
  if (!dev) {
    (void)removeFile(image);
    return errord::Unexpected(dev.error());
  }
  // With discard, blocks freed in the filesystem are passed down to the loop device, which can
  // give the space back to the image's filesystem. The "--" ends option parsing before the two
  // paths.
  res = runCombined({"mount", "-t", fsType, "-o", "defaults,discard", "--", (*dev)->Path(), dir});
  if (res.err) {
    (void)(*dev)->Detach();
    (void)removeFile(image);
    return errord::Unexpected(errord::Errorf("mount %s %s (%s) -> %s: %s: %v", fsType, image,
                                             (*dev)->Path(), dir, res.stdout_data, res.err));
  }
  return std::move(*dev);
}

errord::Error cleanupFilestoreMount(const std::string& dir, bool xfs, loopdevice::Device* device) {
  // An empty dir is what Stop passes when a size is set without a directory; Start mounted nothing
  // in that case.
  if (dir.empty()) return {};
  const std::string fsType = filestoreFSType(xfs);
  auto mounted = mountedFilesystem(dir);
  if (!mounted) return mounted.error();
  if (!mounted->type.empty()) {
    if (mounted->type != fsType) {
      return errord::Errorf("%s is mounted as %s, want %s", dir, mounted->type, fsType);
    }
    auto res = runCombined({"umount", dir});
    if (res.err) return errord::Errorf("umount %s: %s: %v", dir, res.stdout_data, res.err);
    if (device != nullptr) {
      // Unmounting can already release an autoclear loop device, so ENXIO, meaning nothing is
      // bound to it, counts as detached.
      if (auto err = device->Detach(); err && !errord::IsErrno(err, ENXIO)) {
        return errord::Errorf("detach filestore loop %s: %w", device->Path(), err);
      }
    }
  } else if (device != nullptr) {
    if (auto err = device->Detach()) {
      return errord::Errorf("detach unmounted filestore loop %s: %w", device->Path(), err);
    }
  }
  if (auto err = removeFile(filestoreImagePath(dir, xfs))) {
    return errord::Errorf("remove filestore image: %w", err);
  }
  // rmdir removes only an empty directory, so files found under the mount point make the clean-up
  // fail instead of being deleted.
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) {
    return errord::Errorf("remove filestore mountpoint: %w", errord::Error::FromErrno(errno));
  }
  return {};
}

std::shared_ptr<Module> New(const Config& cfg) { return std::make_shared<filestoreModule>(cfg); }

}  // namespace corvalod::volumemanager
