/*
 * Turns a sandbox's specification and start configuration into the drives, shared directories,
 * injected files and guest settings of its micro-VM, and manages the files behind them on the
 * host. prepareFirecrackerStorage leads the planning: it normalizes the mounts, checks the native
 * writable mounts against the result, then sends the root and each remaining mount to a drive, a
 * virtio-fs export, an injected file or a tmpfs. One drive counter ties the guest's device letters
 * to the plan, so the order of those steps matters. On the host side,
 * createFirecrackerStorageDirectory has to run before createFirecrackerOverlay. cloneFileOpts
 * tries a reflink and falls back to a sparse copy.
 */
#include "pkg/runtime/firecracker/storage.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "internal/util/fileutil.h"
#include "internal/util/fsutil.h"
#include "internal/util/netaddr.h"
#include "internal/util/path.h"
#include "internal/util/process.h"
#include "internal/util/strings.h"
#include "internal/util/unique_fd.h"

namespace corvalod::runtime::firecracker {

namespace proto = firecrackerproto;
using errord::Error;
using errord::Errorf;

namespace {

// The errno arrives as an argument, taken at the call site, so nothing done while the message is
// built can change it. Wrapping with %w keeps the errno in the error chain.
Error errnoAt(const char* op, const std::string& path, int e) {
  return Errorf("%s %s: %w", op, path, Error::FromErrno(e));
}

// os.Stat: follows links.
errord::Result<struct stat> statPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errnoAt("stat", path, errno);
  return st;
}

// filepath.EvalSymlinks followed by filepath.Abs.
errord::Result<std::string> resolve(const std::string& path) {
  // realpath fails unless the whole path exists, so a result names something that was there at the
  // time of the call. It writes at most PATH_MAX bytes, which is the size this buffer must have.
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return errnoAt("lstat", path, errno);
  return std::string(buf);
}

// Gives a single-letter name: index 0 is /dev/vda and index 23 is /dev/vdx. The index must stay
// below 26; the drive limit checked in prepareFirecrackerStorage keeps it at 23 or less.
std::string deviceName(int index) { return std::string("/dev/vd") + char('a' + index); }

// Two lower-case digits per byte, high half first: 0xfc gives 15 and 12, hence "fc", and the bytes
// 02 fc 00 give "02:fc:00".
std::string hexMAC(const std::vector<uint8_t>& mac) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < mac.size(); i++) {
    if (i > 0) out += ':';
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

void appendOnce(std::vector<std::string>& v, const std::string& s) {
  if (!contains(v, s)) v.push_back(s);
}

// Lexical cleaning of a mount destination (Go's filepath.Clean).
std::string cleanTarget(const std::string& p) { return p.empty() ? "" : util::CleanPath(p); }

}  // namespace

// Both paths are cleaned and given exactly one trailing slash before the prefix test, so the match
// falls on whole components. "/data" and "/data/logs" overlap because "/data/logs/" starts with
// "/data/", while "/data" and "/database" do not. The root becomes "/" and so overlaps every
// absolute path.
bool firecrackerMountTargetsOverlap(std::string_view a, std::string_view b) {
  auto norm = [](std::string_view p) {
    std::string c = util::CleanPath(p);
    if (c.ends_with("/")) c.pop_back();
    return c + "/";
  };
  const std::string x = norm(a), y = norm(b);
  return x.starts_with(y) || y.starts_with(x);
}

// Checks only the shape of the JSON; the targets themselves are judged by
// validateFirecrackerNativeWritableMounts. Blank text, a missing list and a null list all mean no
// mounts, but a top-level value that is not an object, null included, is an error.
errord::Result<std::vector<proto::NativeWritableMountSpec>> parseFirecrackerExtraConfig(
    std::string_view text) {
  std::vector<proto::NativeWritableMountSpec> out;
  if (util::TrimSpace(text).empty()) return out;
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) {
      return Errorf("decode Firecracker extra config: %w",
                    Error::New("json: cannot unmarshal " + std::string(j.type_name()) +
                               " into value of type firecrackerExtraConfig"));
    }
    if (!j.contains("nativeWritableMounts") || j["nativeWritableMounts"].is_null()) return out;
    const auto& list = j["nativeWritableMounts"];
    if (!list.is_array()) {
      return Errorf("decode Firecracker extra config: %w",
                    Error::New("json: cannot unmarshal " + std::string(list.type_name()) +
                               " into field firecrackerExtraConfig.nativeWritableMounts"));
    }
    for (const auto& m : list) {
      proto::NativeWritableMountSpec spec;
      // The key is looked up with contains first because operator[] on a const json value must not
      // be used with a missing key. An element that is null, or an object without a target, passes
      // through here with an empty target, which the validation then refuses.
      if (m.is_object() && m.contains("target") && !m["target"].is_null()) {
        if (!m["target"].is_string()) {
          return Errorf("decode Firecracker extra config: %w",
                        Error::New("json: cannot unmarshal " + std::string(m["target"].type_name()) +
                                   " into field firecrackerNativeWritableMount.target"));
        }
        spec.target = m["target"].get<std::string>();
      } else if (!m.is_object() && !m.is_null()) {
        return Errorf("decode Firecracker extra config: %w",
                      Error::New("json: cannot unmarshal " + std::string(m.type_name()) +
                                 " into value of type firecrackerNativeWritableMount"));
      }
      out.push_back(std::move(spec));
    }
  } catch (const nlohmann::json::exception& e) {
    return Errorf("decode Firecracker extra config: %w", Error::New(e.what()));
  }
  return out;
}

// Refuses the whole list at the first bad entry. The existing targets may be uncleaned, but the
// native ones must already be in their cleaned form.
Error validateFirecrackerNativeWritableMounts(
    const std::vector<proto::NativeWritableMountSpec>& mounts,
    const std::vector<std::string>& existing_targets) {
  if (mounts.size() > firecrackerMaxNativeWritableMounts) {
    return Errorf("Firecracker supports at most %d native writable mounts",
                  firecrackerMaxNativeWritableMounts);
  }
  for (size_t i = 0; i < mounts.size(); i++) {
    const std::string& t = mounts[i].target;
    // Comparing the target with its cleaned form accepts one spelling per path: "/data" passes,
    // while "/data/" and "/a/../b" are refused rather than rewritten. The later steps can
    // therefore hand the text on unchanged.
    if (t.empty() || !t.starts_with("/") || t == "/" || util::CleanPath(t) != t) {
      return Errorf("invalid Firecracker native writable mount target %q", t);
    }
    for (const char* sys : {"/dev", "/proc", "/run", "/sys", "/tmp"}) {
      // The overlap test works on components, so "/run/app" is refused but "/running" is accepted.
      if (firecrackerMountTargetsOverlap(t, sys)) {
        return Errorf("Firecracker native writable mount target %q conflicts with system mount %s",
                      t, sys);
      }
    }
    // Looking only at earlier entries compares each pair once. A duplicate counts as an overlap,
    // so two entries for "/data" are refused.
    for (size_t j = 0; j < i; j++) {
      if (firecrackerMountTargetsOverlap(mounts[j].target, t)) {
        return Errorf("Firecracker native writable mount targets %q and %q overlap",
                      mounts[j].target, t);
      }
    }
    for (const auto& existing : existing_targets) {
      if (existing.empty()) continue;
      // Overlap counts in both directions: an ordinary mount at "/data/cache" rules out a native
      // writable mount at "/data" as well as one at "/data/cache/x".
      if (firecrackerMountTargetsOverlap(t, util::CleanPath(existing))) {
        return Errorf("Firecracker native writable mount target %q overlaps mount target %q", t,
                      existing);
      }
    }
  }
  return {};
}

// One invalid target, whether empty, relative or the root itself, fails the whole list, even if
// its mount would be skipped later as a system mount.
errord::Result<std::vector<Mount>> normalizeFirecrackerMounts(const std::vector<Mount>& mounts) {
  // From the end, so that the last mount of a target wins and the last bad one is named.
  std::vector<Mount> kept;
  std::vector<std::string> seen;
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    const std::string target = cleanTarget(it->destination);
    if (target.empty() || !target.starts_with("/") || target == "/") {
      return Errorf("invalid Firecracker mount target %q", it->destination);
    }
    // Duplicates are found on the cleaned target, so "/data/" and "/data" count as the same mount.
    if (contains(seen, target)) continue;
    seen.push_back(target);
    Mount m = *it;
    m.destination = target;
    kept.push_back(std::move(m));
  }
  // Restores the specification's order after the backward walk, each target standing where its
  // last mount stood. For /data, /etc, /data/ the walk keeps the third and the second, and the
  // result is /etc, then /data.
  std::reverse(kept.begin(), kept.end());
  return kept;
}

// Only an exact target match is skipped, so the target must already be cleaned: a tmpfs on
// "/dev/shm" is dropped, one on "/dev/other" is not. Bind and EROFS mounts are never skipped, so a
// mount that brings content of its own to such a path still reaches the planning.
bool skipFirecrackerSystemMount(std::string_view type, std::string_view target) {
  const std::string t = util::ToLower(type);
  if (t == "bind" || t == "erofs" || t == "rofs") return false;
  for (const char* sys :
       {"/proc", "/dev", "/dev/pts", "/dev/shm", "/dev/mqueue", "/sys", "/sys/fs/cgroup", "/run",
        "/tmp"}) {
    if (target == sys) return true;
  }
  return false;
}

Error validateFirecrackerReadOnlyBind(const std::string& target, const std::string&,
                                      const std::string& source,
                                      const std::vector<std::string>& options) {
  if (source.empty()) return Errorf("Firecracker bind mount %s has no source", target);
  // Read-only must be stated, not assumed: a bind with neither option is refused, and so is one
  // that lists both "ro" and "rw".
  if (!contains(options, "ro") || contains(options, "rw")) {
    return Errorf("Firecracker bind mount %s must be explicitly read-only", target);
  }
  return {};
}

// The checks run from cheap to costly, so a file over the limit is refused on its status alone,
// before its content is read into memory. A file of exactly the limit is accepted.
errord::Result<std::pair<proto::FileSpec, int64_t>> firecrackerInjectedFile(
    const std::string& target, const std::string& type, const std::string& source,
    const std::vector<std::string>& options) {
  if (auto err = validateFirecrackerReadOnlyBind(target, type, source, options)) return err;
  auto st = statPath(source);
  if (!st) return st.error();
  if (!S_ISREG(st->st_mode)) {
    return Errorf("Firecracker only supports regular-file bind injection, got %s", source);
  }
  if (st->st_size > firecrackerMaxInjectedFile) {
    return Errorf("Firecracker bind source %s exceeds %d bytes", source, firecrackerMaxInjectedFile);
  }
  auto content = util::ReadRegularFile(source);
  if (!content) return content.error();
  // Only the nine permission bits travel to the guest; a source with mode 04755 is injected as
  // 0755, without its set-user-ID bit.
  proto::FileSpec file{.target = target,
                       .content = std::move(*content),
                       .mode = uint32_t(st->st_mode & 0777),
                       .readonly = true};
  // The size is that of the content read, not the one in the earlier status, so the running total
  // in prepareFirecrackerStorage counts the bytes that the plan really carries.
  const int64_t size = int64_t(file.content.size());
  return std::pair{std::move(file), size};
}

// Returns the path with its links resolved, and callers export that result, not the path they
// passed in.
errord::Result<std::string> validateFirecrackerDirectory(const std::string& path) {
  auto resolved = resolve(path);
  if (!resolved) return resolved.error();
  auto st = statPath(*resolved);
  if (!st) return st.error();
  if (!S_ISDIR(st->st_mode)) return Errorf("%s is not a directory", *resolved);
  return *resolved;
}

// Only the superblock's magic number is checked, not the rest of the image. The resolved path is
// returned, and the drive in the plan refers to that one.
errord::Result<std::string> validateEROFSImage(const std::string& path) {
  if (path.empty()) return Error::New("EROFS image path is empty");
  auto resolved = resolve(path);
  if (!resolved) return resolved.error();
  auto st = statPath(*resolved);
  if (!st) return st.error();
  if (!S_ISREG(st->st_mode)) return Errorf("%s is not a regular EROFS image", *resolved);
  // Not waiting on what took the file's place since the look (a FIFO, say).
  auto fd = util::OpenFdNonBlocking(*resolved, O_RDONLY | O_CLOEXEC);
  if (!fd) return fd.error();
  unsigned char magic[4];
  size_t got = 0;
  // A read may return fewer bytes than asked, so the loop continues from what it already has. A
  // file of 1024 bytes or less ends with "EOF"; one of 1026 bytes yields two bytes and then
  // "unexpected EOF".
  while (got < sizeof(magic)) {
    ssize_t n = ::pread(fd->Get(), magic + got, sizeof(magic) - got, off_t(1024 + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoAt("read", *resolved, errno);
    if (n == 0) return Error::New(got == 0 ? "EOF" : "unexpected EOF");
    got += size_t(n);
  }
  // The superblock starts at byte 1024 and stores its magic number in little-endian order. Putting
  // the word together byte by byte gives the same value on any host: e2 e1 f5 e0 becomes
  // 0xE0F5E1E2.
  const uint32_t word = uint32_t(magic[0]) | (uint32_t(magic[1]) << 8) |
                        (uint32_t(magic[2]) << 16) | (uint32_t(magic[3]) << 24);
  if (word != firecrackerEROFSMagic) {
    return Errorf("%s does not contain an EROFS superblock", *resolved);
  }
  return *resolved;
}

// A filter that accepts or refuses but never rewrites: on success the list comes back as it was,
// order and duplicates included.
errord::Result<std::vector<std::string>> validateFirecrackerTmpfsOptions(
    const std::vector<std::string>& options) {
  for (const auto& o : options) {
    static const char* kFlags[] = {"ro", "rw", "dev", "nodev", "exec", "noexec", "suid", "nosuid"};
    if (std::find(std::begin(kFlags), std::end(kFlags), o) != std::end(kFlags)) continue;
    const size_t eq = o.find('=');
    // The key needs a non-empty value: "size=64m" passes, while "size=" has its equals sign at
    // index 4 and a length of 5, so it falls through to the error. The value itself is not
    // examined here.
    if (eq != std::string::npos && eq + 1 < o.size()) {
      const std::string key = o.substr(0, eq);
      if (key == "size" || key == "mode" || key == "uid" || key == "gid" || key == "nr_inodes") {
        continue;
      }
    }
    return Errorf("unsupported tmpfs option %q", o);
  }
  return options;
}

errord::Result<std::vector<std::string>> firecrackerVirtioFSMountOptions(
    const std::vector<std::string>& options) {
  // Starting with "ro" makes the result read-only whatever the input holds, even an empty list.
  // For example, rbind, ro, nosuid, nosuid becomes ro, nosuid.
  std::vector<std::string> out{"ro"};
  for (const auto& o : options) {
    if (o == "ro") continue;
    if (o == "rw") return Error::New("virtio-fs directory mount cannot be writable");
    // These describe how the host would bind the directory and mean nothing for a virtio-fs mount
    // in the guest, so they are dropped without an error.
    if (o == "bind" || o == "rbind" || o == "private" || o == "rprivate") continue;
    if (o == "nodev" || o == "noexec" || o == "nosuid") {
      appendOnce(out, o);
      continue;
    }
    return Errorf("unsupported virtio-fs mount option %q", o);
  }
  return out;
}

// Unlike the virtio-fs variant this one cannot fail: "rw" is dropped instead of refused and
// unknown options pass through. "ro" is added at the end if it was not given, so rw, noatime
// becomes noatime, ro.
std::vector<std::string> firecrackerMountOptions(const std::vector<std::string>& options) {
  std::vector<std::string> out;
  for (const auto& o : options) {
    if (o == "rw" || o == "bind" || o == "rbind") continue;
    if (o == "ro" || o == "loop" || o == "nodev" || o == "noexec" || o == "nosuid") {
      appendOnce(out, o);
      continue;
    }
    out.push_back(o);
  }
  appendOnce(out, "ro");
  return out;
}

// Stops at the first error and returns no partial plan. The steps depend on each other: the native
// writable mounts are checked against normalized targets, and the root and the writable layer take
// their device letters before any mount does.
errord::Result<firecrackerStoragePlan> prepareFirecrackerStorage(const Spec* spec,
                                                                 bool virtio_fs_enabled,
                                                                 const StartConfig& config) {
  // 1. Preconditions.
  if (spec == nullptr || !spec->root || spec->root->path.empty()) {
    return Error::New("Firecracker rootfs is missing");
  }
  if (!spec->process || spec->process->args.empty()) {
    return Error::New("Firecracker sandbox process is missing");
  }
  const auto& net = config.Network;
  if (!net || !net->Interface || net->Interface->Name.empty()) {
    return Error::New("Firecracker TAP network is missing");
  }
  // An empty endpoint type is accepted as it stands; only a type that names something other than
  // TAP is refused.
  if (!net->EndpointType.empty() && net->EndpointType != networkmanager::kEndpointTypeTap) {
    return Errorf("Firecracker requires a TAP endpoint, got %q", net->EndpointType);
  }
  const std::vector<uint8_t> mac = net->GuestHardwareAddr();
  if (mac.empty()) return Error::New("Firecracker guest MAC is missing");
  const auto ip = util::ParseIPv4(net->Ip);
  const auto gateway = util::ParseIPv4(net->Gateway);
  if (!ip || !gateway || net->Mask.size() != 4) {
    return Error::New("Firecracker requires complete IPv4 network configuration");
  }
  const uint32_t mask = (uint32_t(net->Mask[0]) << 24) | (uint32_t(net->Mask[1]) << 16) |
                        (uint32_t(net->Mask[2]) << 8) | uint32_t(net->Mask[3]);

  // 2, 3. Mounts and the native writable mounts against all of them.
  auto mounts = normalizeFirecrackerMounts(spec->mounts);
  if (!mounts) return mounts.error();
  auto native = parseFirecrackerExtraConfig(config.ExtraConfig);
  if (!native) return native.error();
  std::vector<std::string> targets;
  for (const auto& m : *mounts) targets.push_back(m.destination);
  if (auto err = validateFirecrackerNativeWritableMounts(*native, targets)) return err;

  // 4. The guest configuration.
  firecrackerStoragePlan plan;
  auto& cfg = plan.configure;
  const auto& p = *spec->process;
  cfg.hostname = spec->hostname;
  cfg.root_readonly = spec->root->readonly;
  cfg.process.args = p.args;
  cfg.process.env = p.env;
  cfg.process.cwd = p.cwd;
  cfg.process.uid = p.user.uid;
  cfg.process.gid = p.user.gid;
  cfg.process.additional_gids = p.user.additionalGids;
  cfg.network = {"eth0", hexMAC(mac), util::FormatIPv4(*ip), util::FormatIPv4(mask),
                 util::FormatIPv4(*gateway)};
  cfg.native_writable_mounts = *native;

  // 5. The root.
  int next_drive = 0;
  const std::string& root_path = spec->root->path;
  auto root_st = statPath(root_path);
  if (!root_st) return Errorf("validate Firecracker rootfs: %w", root_st.error());
  if (S_ISDIR(root_st->st_mode)) {
    if (!virtio_fs_enabled) {
      return Errorf("validate Firecracker rootfs: %s is not a regular EROFS image", root_path);
    }
    auto dir = validateFirecrackerDirectory(root_path);
    if (!dir) return Errorf("validate Firecracker rootfs: %w", dir.error());
    // A directory root uses no drive, so the counter stays at 0 and the writable layer becomes
    // /dev/vda. With an image root the image is /dev/vda and the writable layer /dev/vdb.
    plan.virtioFSExports.push_back({*dir, "rootfs"});
    cfg.root_fs_type = "virtiofs";
    cfg.root_source = "rootfs";
  } else {
    auto image = validateEROFSImage(root_path);
    if (!image) return Errorf("validate Firecracker rootfs: %w", image.error());
    plan.rootDrive = {.ID = "rootfs", .Path = *image, .ReadOnly = true};
    cfg.root_device = deviceName(0);
    cfg.root_fs_type = "erofs";
    next_drive = 1;
  }
  // 6. The writable layer takes the next letter.
  cfg.overlay_device = deviceName(next_drive++);

  // 7. The mounts.
  int64_t injected = 0;
  // Guest mounts are appended in the normalized order, so a mount below another one's target keeps
  // its place after it if the specification listed them that way.
  for (const auto& m : *mounts) {
    const std::string& target = m.destination;
    if (skipFirecrackerSystemMount(m.type, target)) continue;
    const std::string type = util::ToLower(m.type);
    if (type == "bind") {
      // This check comes before the source is looked at, so it covers directories as well as
      // files, and a bind without a source is reported as such instead of as a failed stat.
      if (auto err = validateFirecrackerReadOnlyBind(target, m.type, m.source, m.options)) {
        return err;
      }
      auto st = statPath(m.source);
      if (!st) return st.error();
      if (S_ISDIR(st->st_mode)) {
        if (!virtio_fs_enabled) {
          return Errorf("Firecracker only supports regular-file bind injection, got %s", m.source);
        }
        auto dir = validateFirecrackerDirectory(m.source);
        if (!dir) return dir.error();
        auto opts = firecrackerVirtioFSMountOptions(m.options);
        if (!opts) return Errorf("validate Firecracker mount %s: %w", target, opts.error());
        // Numbered by the exports made so far, the root's included, so names stay unique within
        // the share: the first directory mount is mounts/0000 with an image root and mounts/0001
        // with a directory root.
        const std::string rel = errord::Sprintf("mounts/%04d", plan.virtioFSExports.size());
        plan.virtioFSExports.push_back({*dir, rel});
        cfg.mounts.push_back({"", rel, target, "virtiofs", *opts});
      } else {
        auto file = firecrackerInjectedFile(target, m.type, m.source, m.options);
        if (!file) return file.error();
        injected += file->second;
        // The limit is inclusive: four files of 1 MiB make exactly 4194304 bytes and pass, and one
        // more byte is refused.
        if (injected > firecrackerMaxInjectedTotal) {
          return Errorf("Firecracker injected files exceed %d bytes", firecrackerMaxInjectedTotal);
        }
        cfg.files.push_back(std::move(file->first));
      }
    } else if (type == "erofs" || type == "rofs") {
      auto image = validateEROFSImage(m.source);
      if (!image) return Errorf("validate Firecracker mount %s: %w", target, image.error());
      // The counter already includes the root image and the writable layer. With an image root the
      // mounts use indices 2 to 23, so 22 of them fit; with a directory root they use 1 to 23, so
      // 23 fit.
      if (next_drive >= firecrackerMaximumDriveCount) {
        return Errorf("Firecracker supports at most %d attached drives",
                      firecrackerMaximumDriveCount);
      }
      plan.mountDrives.push_back({.ID = errord::Sprintf("mount_%d", plan.mountDrives.size()),
                                  .Path = *image,
                                  .ReadOnly = true});
      cfg.mounts.push_back(
          {deviceName(next_drive++), "", target, "erofs", firecrackerMountOptions(m.options)});
    } else if (type == "tmpfs") {
      auto opts = validateFirecrackerTmpfsOptions(m.options);
      if (!opts) return Errorf("validate Firecracker tmpfs mount %s: %w", target, opts.error());
      cfg.mounts.push_back({"", "", target, "tmpfs", *opts});
    } else {
      return Errorf("Firecracker does not support mount type %q at %s", m.type, target);
    }
  }
  // 8. The share's tag.
  if (!plan.virtioFSExports.empty()) cfg.virtio_fs_tag = "sandboxfs";
  return plan;
}

// mkdir makes a single level, so the parent must exist. It also fails if the directory is already
// there, so a sandbox never takes over the storage of an earlier one with the same id.
errord::Result<std::string> createFirecrackerStorageDirectory(const std::string& storage_root,
                                                              const std::string& id) {
  auto dir = util::JoinWithinRoot(storage_root, id);
  if (!dir) return dir.error();
  int rc;
  do {
    rc = ::mkdir(dir->c_str(), 0700);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return Errorf("create Firecracker storage directory %s: %w", *dir, errnoAt("mkdir", *dir, errno));
  }
  return *dir;
}

// Expects the directory made by createFirecrackerStorageDirectory and does not create it. A size
// below 16 MiB (16777216 bytes) is refused before anything is touched.
errord::Result<std::string> createFirecrackerOverlay(const std::string& storage_root,
                                                     const std::string& id, uint64_t size) {
  if (size < firecrackerMinimumOverlay) {
    return Errorf("Firecracker writable layer must be at least %d bytes", firecrackerMinimumOverlay);
  }
  auto dir = util::JoinWithinRoot(storage_root, id);
  if (!dir) return dir.error();
  auto st = statPath(*dir);
  if (!st) return Errorf("inspect Firecracker storage directory: %w", st.error());
  if (!S_ISDIR(st->st_mode)) return Errorf("Firecracker storage path %s is not a directory", *dir);
  const std::string path = util::Join(*dir, "overlay.ext4");
  // O_EXCL makes a second call for the same sandbox fail here, before mkfs.ext4 could format over
  // an existing writable layer.
  auto fd = util::OpenFd(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!fd) return fd.error();
  // The range test must come before the cast, because off_t is signed and a larger size would turn
  // negative; that case is reported as EINVAL, since no system call has set errno. ftruncate sets
  // the length without writing data, which leaves the file sparse.
  if (size > uint64_t(INT64_MAX) || ::ftruncate(fd->Get(), off_t(size)) != 0) {
    return errnoAt("truncate", path, size > uint64_t(INT64_MAX) ? EINVAL : errno);
  }
  if (auto err = fd->Close()) return errnoAt("close", path, err.Errno());
  // mkfs.ext4 takes the size of the file system from the file's length, so the truncation has to
  // come first. -F lets it work on a regular file without asking, and -m 0 reserves no blocks for
  // the superuser. Both output streams are captured together for the error message.
  auto res = util::Run(util::Background(),
                       util::Command{.args = {"mkfs.ext4", "-q", "-F", "-m", "0", path},
                                     .stdout_to = util::Output::Capture(),
                                     .stderr_to = util::Output::SameAsStdout()});
  if (res.err) return Errorf("mkfs.ext4 writable layer: %w: %s", res.err, res.stdout_data);
  return path;
}

Error cleanupFirecrackerOverlay(const std::string& storage_root, const std::string& id) {
  // Joins root and id the same way as the two create functions, so the removal reaches the
  // directory they used.
  auto dir = util::JoinWithinRoot(storage_root, id);
  if (!dir) return dir.error();
  if (auto err = util::RemoveAllOneFilesystem(*dir)) {
    return Errorf("remove Firecracker writable layer: %w", err);
  }
  return {};
}

// Returns the errno as a value, so calls made after it cannot overwrite the reason for the
// failure.
int cloneFileIoctl(int dst_fd, int src_fd) {
  return ::ioctl(dst_fd, ioctlFICLONE, src_fd) == 0 ? 0 : errno;
}

// Tells "cannot clone here", such as EXDEV for two different file systems, from real failures. An
// error outside this list, such as ENOSPC or EIO, makes cloneFileOpts fail instead of copying.
bool isReflinkUnsupported(const Error& err) {
  for (int e : {EOPNOTSUPP, EINVAL, ENOTTY, EPERM, EXDEV}) {
    if (errord::IsErrno(err, e)) return true;
  }
  return false;
}

namespace {

// Copies the data extents of `in` to the same offsets of `out` and gives `out` the same length, so
// holes stay holes (a writable layer is mostly hole).
Error copySparse(int out, int in) {
  struct stat st {};
  if (::fstat(in, &st) != 0) return Error::FromErrno(errno);
  // The length is fixed once at the start. With 100 MiB that hold 4 KiB of data at offset 0 and 4
  // KiB at 64 MiB, the loop copies 8 KiB, and the final truncation supplies the rest as holes.
  const off_t size = st.st_size;
  off_t pos = 0;
  while (pos < size) {
    off_t data = ::lseek(in, pos, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      return Error::FromErrno(errno);
    }
    // The end of the file counts as a hole, so the last extent ends there even if no real hole
    // follows.
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) return Error::FromErrno(errno);
    // sendfile reads at the offset it is given but writes at the destination's own position, so
    // that position must be moved over each hole first.
    if (::lseek(out, data, SEEK_SET) != data) return Error::FromErrno(errno);
    off_t off = data;
    while (off < hole) {
      // Each call is capped at 1 GiB and advances off by what it copied, so a short transfer
      // simply continues: an extent of 2.5 GiB takes at least three calls.
      const ssize_t n = ::sendfile(out, in, &off, size_t(std::min<off_t>(hole - off, off_t(1) << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::FromErrno(errno);
      // Without this exit the loop would never end, because off would no longer advance.
      if (n == 0) break;  // the source shrank
    }
    pos = hole;
  }
  // Needed when the source ends in a hole: nothing was written there, so the destination would
  // otherwise stop after its last data extent.
  if (::ftruncate(out, size) != 0) return Error::FromErrno(errno);
  return {};
}

}  // namespace

// The destination must not exist yet. That protects an existing file, and it gives copySparse the
// empty file it relies on, since it writes nothing where the source has holes.
Error cloneFileOpts(const std::string& src, const std::string& dst, CloneFileFunc clone) {
  // The source may come from a checkpoint directory a request named: its open never waits.
  auto in = util::OpenFdNonBlocking(src, O_RDONLY | O_CLOEXEC);
  if (!in) return Errorf("open reflink source %s: %w", src, in.error());
  auto out = util::OpenFd(dst, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!out) return Errorf("create reflink destination %s: %w", dst, out.error());
  Error result;
  if (int e = clone(out->Get(), in->Get()); e != 0) {
    Error clone_err = Error::FromErrno(e);
    if (!isReflinkUnsupported(clone_err)) {
      result = Errorf("reflink %s to %s: %w", src, dst, clone_err);
    } else if (::lseek(out->Get(), 0, SEEK_SET) != 0 || ::lseek(in->Get(), 0, SEEK_SET) != 0) {
      result = Errorf("rewind reflink fallback destination: %w", Error::FromErrno(errno));
    } else if (auto err = copySparse(out->Get(), in->Get())) {
      result = Errorf("copy %s to %s after missing reflink support: %w", src, dst, err);
    }
  }
  // The close is checked even after a failure, because a write error may surface only there; its
  // error is joined to the earlier one so that neither is lost.
  if (auto err = out->Close()) result = errord::Join(result, errnoAt("close", dst, err.Errno()));
  return result;
}

}  // namespace corvalod::runtime::firecracker
