/*
 * Runs checkpoints of running sandboxes and vets the directories that checkpoints write and
 * restores read. A request is validated, its sandbox and handler are looked up, the sandbox and
 * then the output directory are marked busy, and the handler is called under a timeout. For
 * runtimes with the GuardedCheckpoint trait that call also waits for a single slot and, where the
 * sandbox's own cgroup must hold the extra memory, reserves it on the node first. One mutex guards
 * both sets of busy marks and another guards the slot. A failed attempt cleans its directory
 * before the marks are dropped, so nobody else can claim it half cleaned.
 */
#include "pkg/errord/grpc.h"
#include "service/checkpoint/checkpoint.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <utility>
#include <vector>

#include "internal/util/cgroup_mode.h"
#include "internal/util/client_text.h"
#include "internal/util/scope_guard.h"
#include "internal/util/strings.h"
#include "pkg/errord/format.h"
#include "service/runtimecatalog/runtime_catalog.h"

namespace corvalod::server {
namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

// Go's *PathError text: "<op> <path>: <errno text>", keeping the errno.
errord::Error pathError(std::string_view op, const std::string& path, int e) {
  return errord::Errorf("%s %s: %w", op, path, errord::Error::FromErrno(e));
}

// Lexical clean of an absolute path: repeated slashes joined, "." removed, ".." folded (never
// above the root), no trailing slash.
std::string cleanAbsolute(std::string_view path) {
  // For "/a//b/../c/" the normal form is "/a/c/", since it keeps a trailing slash; the loop then
  // cuts it to "/a/c". The size test keeps "/" itself from becoming empty.
  std::string cleaned = std::filesystem::path(path).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned;
}

// Only the ASCII blanks, whatever the locale.
bool blank(std::string_view s) { return util::TrimASCIISpace(s).empty(); }

// The names in a directory, without "." and "..". Stops at the first entry when `first_only`.
errord::Result<std::vector<std::string>> readDirNames(const std::string& path, bool first_only) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return errord::Unexpected(pathError("open", path, errno));
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end.
    // Clearing it before each call is what tells the two apart.
    errno = 0;
    dirent* entry = readdir(dir);
    if (entry == nullptr) {
      // Saved before closedir, which may overwrite errno.
      int e = errno;
      closedir(dir);
      if (e != 0) return errord::Unexpected(pathError("readdirent", path, e));
      return names;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The view points into storage owned by the directory stream, so the name is copied before
    // closedir can free it.
    names.emplace_back(name);
    if (first_only) {
      closedir(dir);
      return names;
    }
  }
}

// The refusal of a directory a checkpoint in progress writes into, for a second checkpoint and
// for a restore alike.
errord::Error directoryInUse(const std::string& dir) {
  return errord::Errorf("checkpoint directory %s is in use by a checkpoint in progress: %w", dir,
                        errord::Error(errord::ErrFailedPrecondition));
}

// Removes `path` and everything below it without following symbolic links.
errord::Error removeAll(const std::string& path) {
  // With an error code the call reports filesystem failures instead of throwing, and a path that
  // is already gone counts as success. The error names the top path, not the entry that failed.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return pathError("unlinkat", path, ec.value());
  return {};
}

}  // namespace

// The reservation made here and the release in releaseDevices must use the same key, so both get
// it from this function. Sandbox "s1" gives "firecracker-checkpoint:s1".
std::string firecrackerCheckpointReservationOwner(std::string_view sandboxID) {
  return "firecracker-checkpoint:" + std::string(sandboxID);
}

int64_t saturatingAdd(int64_t value, int64_t increment) {
  int64_t sum;
  if (__builtin_add_overflow(value, increment, &sum)) {
    // A sum can only overflow when both operands have the same sign, so the sign of the increment
    // tells which end was passed. The largest value plus 1 stays at the largest value.
    return increment > 0 ? kMaxInt64 : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

// The headroom is one and a half times the limit, with a fixed floor. A limit of 4 GiB gives 4 + 2
// = 6 GiB unless the floor is higher. The sum saturates, so a huge limit can't wrap to a negative
// headroom.
int64_t firecrackerCheckpointHeadroom(int64_t hostLimit) {
  int64_t headroom = saturatingAdd(hostLimit, hostLimit / 2);
  return headroom < minimumFirecrackerCheckpointHeadroom ? minimumFirecrackerCheckpointHeadroom
                                                         : headroom;
}

v1::LinuxSandboxResources addResourceMemory(const v1::LinuxSandboxResources& resource,
                                            int64_t bytes) {
  // Works on a copy, so the other limits carry over and the caller's message keeps its normal
  // memory limit, which is still needed for comparison.
  v1::LinuxSandboxResources expanded = resource;
  expanded.set_memory_limit_in_bytes(saturatingAdd(resource.memory_limit_in_bytes(), bytes));
  return expanded;
}

std::optional<v1::LinuxSandboxResources> checkpointGuestMemoryResources(
    const runtime::Spec* sandboxSpec) {
  // Each level of the spec is optional and is tested before the next is read.
  if (sandboxSpec == nullptr || !sandboxSpec->linux || !sandboxSpec->linux->resources ||
      !sandboxSpec->linux->resources->memory || !sandboxSpec->linux->resources->memory->limit) {
    return std::nullopt;
  }
  int64_t limit = *sandboxSpec->linux->resources->memory->limit;
  // A limit of zero or below gives no base to compute headroom from, so it is treated like a
  // missing one. withTransientFirecrackerCheckpointMemory then refuses, unless the handler
  // supplies host figures of its own.
  if (limit <= 0) return std::nullopt;
  v1::LinuxSandboxResources guest;
  guest.set_memory_limit_in_bytes(limit);
  return guest;
}

// True means the caller still has to write the expanded limit, false that the cgroup already has
// it. With normal 100 and expanded 250, a live value of 100 gives true, 250 gives false and 180 is
// an error, because a limit set by something else must not be overwritten.
errord::Result<bool> shouldRaiseFirecrackerCheckpointMemoryLimit(int64_t normalLimit,
                                                                 int64_t expandedLimit,
                                                                 int64_t liveLimit) {
  // The two limits must differ, or the live value couldn't say which state the cgroup is in. This
  // also catches a normal limit already at the integer maximum, where the saturating sum adds
  // nothing.
  if (!(normalLimit > 0 && normalLimit < expandedLimit)) {
    return errord::Unexpected(errord::Errorf("invalid expected limits: normal=%d expanded=%d",
                                             normalLimit, expandedLimit));
  }
  if (liveLimit == normalLimit) return true;
  if (liveLimit == expandedLimit) return false;
  return errord::Unexpected(
      errord::Errorf("unexpected live limit %d; expected normal %d or expanded %d", liveLimit,
                     normalLimit, expandedLimit));
}

errord::Result<std::string> validateCheckpointPath(std::string_view path, bool mustExist) {
  // The blank test comes first, so front() is not called on an empty string.
  if (blank(path) || path.front() != '/') {
    return errord::Unexpected(errord::Errorf("checkpoint directory must be an absolute path: %w",
                                             errord::Error(errord::ErrInvalidArgument)));
  }
  std::string cleaned = cleanAbsolute(path);
  // Tested after cleaning, so spellings such as "/./" or "/a/.." are caught as well.
  if (cleaned == "/") {
    return errord::Unexpected(errord::Errorf("checkpoint directory cannot be root: %w",
                                             errord::Error(errord::ErrInvalidArgument)));
  }
  size_t pos = 0;
  // Checks the path from the top down: "/a/b/c" is inspected as "/a", "/a/b" and "/a/b/c".
  // Searching from pos + 1 skips the leading slash, and when no slash is left the prefix is the
  // whole path.
  while (pos != std::string::npos) {
    pos = cleaned.find('/', pos + 1);
    std::string prefix = cleaned.substr(0, pos);
    const bool last = pos == std::string::npos;
    struct stat st;
    // lstat looks at the component itself; stat would follow a link and the symbolic-link test
    // below would not fire.
    if (lstat(prefix.c_str(), &st) != 0) {
      int e = errno;
      // Only the final component may be missing, and only for output. A missing parent is an error
      // in both modes.
      if (e == ENOENT && last && !mustExist) break;
      return errord::Unexpected(errord::Errorf("inspect checkpoint path %s: %w", prefix,
                                               pathError("lstat", prefix, e)));
    }
    if (S_ISLNK(st.st_mode)) {
      return errord::Unexpected(errord::Errorf("checkpoint path %s is a symbolic link: %w", prefix,
                                               errord::Error(errord::ErrInvalidArgument)));
    }
    if (!S_ISDIR(st.st_mode)) {
      return errord::Unexpected(errord::Errorf("checkpoint path %s is not a directory: %w", prefix,
                                               errord::Error(errord::ErrInvalidArgument)));
    }
  }
  return cleaned;
}

// Accepts a missing directory, which it makes, or an existing empty one. The flag in the result
// records which it was, and cleanup relies on it to decide how much it may remove.
errord::Result<checkpointDirectory> prepareCheckpointOutputDirectory(std::string_view path) {
  auto cleaned = validateCheckpointPath(path, /*mustExist=*/false);
  if (!cleaned) return errord::Unexpected(cleaned.error());
  const std::string& dir = *cleaned;
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    int e = errno;
    if (e != ENOENT) {
      return errord::Unexpected(
          errord::Errorf("inspect checkpoint directory %s: %w", dir, pathError("lstat", dir, e)));
    }
    // The parent chain is checked again right before the directory is made in it, this time with
    // no component allowed to be missing.
    std::string parent = std::filesystem::path(dir).parent_path().string();
    if (auto checked = validateCheckpointPath(parent, /*mustExist=*/true); !checked) {
      return errord::Unexpected(
          errord::Errorf("invalid checkpoint parent directory: %w", checked.error()));
    }
    // Makes one level only, open to the owner alone. If something else made the directory since
    // the lstat, mkdir fails and the attempt ends, so the created flag isn't set for a directory
    // of someone else's.
    if (mkdir(dir.c_str(), 0700) != 0) {
      return errord::Unexpected(
          errord::Errorf("create checkpoint directory %s: %w", dir, pathError("mkdir", dir, errno)));
    }
    return checkpointDirectory{dir, true};
  }
  if (!S_ISDIR(st.st_mode)) {
    return errord::Unexpected(errord::Errorf("checkpoint directory %s is not a directory: %w", dir,
                                             errord::Error(errord::ErrInvalidArgument)));
  }
  // One name is enough to know that the directory isn't empty, so a large one is not read through.
  auto names = readDirNames(dir, /*first_only=*/true);
  if (!names) {
    return errord::Unexpected(
        errord::Errorf("read checkpoint directory %s: %w", dir, names.error()));
  }
  if (!names->empty()) {
    return errord::Unexpected(errord::Errorf("checkpoint directory %s is not empty: %w", dir,
                                             errord::Error(errord::ErrFailedPrecondition)));
  }
  // The directory was there before, so cleanup will empty it but leave it in place.
  return checkpointDirectory{dir, false};
}

// The counterpart for restore: the directory must exist and hold something. What it holds is not
// looked at here. The cleaned path is returned because the busy marks are kept in that spelling.
errord::Result<std::string> validateCheckpointInputDirectory(std::string_view path) {
  auto cleaned = validateCheckpointPath(path, /*mustExist=*/true);
  if (!cleaned) return errord::Unexpected(cleaned.error());
  auto names = readDirNames(*cleaned, /*first_only=*/true);
  if (!names) {
    return errord::Unexpected(
        errord::Errorf("read checkpoint directory %s: %w", *cleaned, names.error()));
  }
  if (names->empty()) {
    return errord::Unexpected(errord::Errorf("checkpoint directory %s is empty: %w", *cleaned,
                                             errord::Error(errord::ErrFailedPrecondition)));
  }
  return *cleaned;
}

errord::Error checkpointDirectory::cleanup() const {
  // Made by this attempt, so the directory goes along with its content.
  if (created) return removeAll(path);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    int e = errno;
    // Already gone, so there is nothing left to clean.
    if (e == ENOENT) return {};
    return pathError("lstat", path, e);
  }
  // The path was a real directory when it was prepared. If something else stands there now, its
  // content isn't this attempt's to delete.
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return errord::Error::New("checkpoint path changed during cleanup");
  }
  auto names = readDirNames(path, /*first_only=*/false);
  if (!names) return names.error();
  std::vector<errord::Error> errs;
  for (const auto& name : *names) {
    // A failed entry doesn't end the loop: the rest is still removed, and the failures are
    // reported together.
    if (auto err = removeAll(path + "/" + name)) errs.push_back(err);
  }
  return errord::Join(errs);
}

// The errors are already in gRPC form, so Checkpoint passes them on unconverted. The null test
// must stay first, as the others read the request.
errord::Error validateCheckpointRequest(const v1::CheckpointRequest* request) {
  if (request == nullptr) {
    return errord::ToGRPCf(errord::ErrInvalidArgument, "checkpoint request is nil");
  }
  if (blank(request->id())) {
    return errord::ToGRPCf(errord::ErrInvalidArgument, "sandbox ID is required");
  }
  // Zero is refused, not taken to mean "no limit".
  if (request->timeout_seconds() == 0) {
    return errord::ToGRPCf(errord::ErrInvalidArgument,
                           "checkpoint timeout_seconds must be greater than zero");
  }
  // Every system call would cut the path at the NUL and write into the directory before it.
  if (request->checkpoint_dir().find('\0') != std::string::npos) {
    return errord::ToGRPCf(errord::ErrInvalidArgument, "checkpoint_dir %q holds a NUL byte",
                           util::ClientText(request->checkpoint_dir()));
  }
  return {};
}

bool hostCgroupUnified() { return util::HostCgroupLayout().mode == util::Unified; }

// The cgroup probe can be supplied by the caller. Without one the host is asked, so cgroupUnified_
// is callable either way.
checkpointCoordinator::checkpointCoordinator(Options options)
    : cgroupMgr_(std::move(options.cgroupMgr)),
      resourceMod_(std::move(options.resourceMod)),
      cgroupUnified_(options.cgroupUnified ? std::move(options.cgroupUnified)
                                           : std::function<bool()>(hostCgroupUnified)) {}

bool checkpointCoordinator::beginCheckpoint(const std::string& id) {
  std::lock_guard lock(checkpointMu_);
  // False means the sandbox was already marked. Such a caller must not call finishCheckpoint, or
  // it would clear the mark of the checkpoint that is still running.
  return checkpointing_.insert(id).second;
}

void checkpointCoordinator::finishCheckpoint(const std::string& id) {
  std::lock_guard lock(checkpointMu_);
  checkpointing_.erase(id);
}

// Directories are compared as text, so callers must pass the cleaned path: "/a/b" and "/a/b/"
// would count as two. As with beginCheckpoint, only the caller that got true may release the mark.
bool checkpointCoordinator::beginCheckpointDirectory(const std::string& dir) {
  std::lock_guard lock(checkpointMu_);
  return directories_.insert(dir).second;
}

void checkpointCoordinator::finishCheckpointDirectory(const std::string& dir) {
  std::lock_guard lock(checkpointMu_);
  directories_.erase(dir);
}

errord::Result<std::string> checkpointCoordinator::validateRestoreDirectory(std::string_view path) {
  // Looked at after the directory: it is not empty only once a checkpoint into it has begun, and
  // a checkpoint marks its directory before it makes or writes it.
  auto dir = validateCheckpointInputDirectory(path);
  if (!dir) return dir;
  // Taken after the directory was read, so the mutex isn't held during filesystem work.
  std::lock_guard lock(checkpointMu_);
  if (directories_.contains(*dir)) return errord::Unexpected(directoryInUse(*dir));
  return dir;
}

// There is one slot per coordinator, so guarded operations run one at a time. The caller must run
// the returned function once it is done, and the coordinator must outlive that function because it
// captures `this`.
errord::Result<std::function<void()>> checkpointCoordinator::acquireFirecrackerCheckpointMemorySlot(
    const util::Context& ctx) {
  std::unique_lock lock(slotMu_);
  // A false result means the context ended before the slot came free; the slot is not taken then
  // and there is nothing to release.
  if (!ctx.Wait(slotCv_, lock, [this] { return !slotHeld_; })) {
    return errord::Unexpected(ctx.Err());
  }
  slotHeld_ = true;
  return std::function<void()>([this] {
    {
      std::lock_guard release_lock(slotMu_);
      slotHeld_ = false;
    }
    // Notified after the inner block has dropped the mutex, so a woken waiter can take it at once.
    // Each waiter tests slotHeld_ again, so only one gets through.
    slotCv_.notify_all();
  });
}

errord::Error checkpointCoordinator::withTransientFirecrackerCheckpointMemory(
    const util::Context& ctx, const std::string& runtimeName, const std::string& sandboxID,
    const std::string& cgroupPath, const std::optional<v1::LinuxSandboxResources>& guestResources,
    runtime::Handler* handler, bool isCheckpoint, const std::function<errord::Error()>& operation) {
  // Runtimes without the trait skip the slot and the memory accounting altogether.
  if (!runtimeTraits(runtimeName, handler).GuardedCheckpoint) return operation();

  auto release_slot = acquireFirecrackerCheckpointMemorySlot(ctx);
  if (!release_slot) return release_slot.error();
  // Frees the slot on every return below. It is taken ahead of the unified-host shortcut, so
  // checkpoints there still run one after another.
  util::ScopeGuard slot_guard(std::move(*release_slot));

  // The handler moves the VMM into a cgroup of its own while it writes a snapshot on a unified
  // host, so the sandbox's cgroup needs no headroom then.
  if (isCheckpoint && cgroupUnified_()) return operation();

  if (!cgroupMgr_ || cgroupPath.empty()) {
    return errord::Error::New("Firecracker checkpoint requires a managed cgroup");
  }
  if (!resourceMod_) {
    return errord::Error::New("Firecracker checkpoint requires node memory reservation");
  }
  // The guest's limit is the starting point, but a handler that knows what the host side needs
  // replaces it. The result must match what the cgroup is normally given, since it is compared
  // with the live limit below.
  std::optional<v1::LinuxSandboxResources> host = guestResources;
  if (auto* provider = handler ? runtime::As<runtime::HostResourcesProvider>(handler) : nullptr) {
    host = provider->HostResources(guestResources);
  }
  if (!host || host->memory_limit_in_bytes() <= 0) {
    return errord::Errorf("Firecracker checkpoint needs the persisted guest memory limit for sandbox %s",
                          sandboxID);
  }
  // With a normal limit of 4 GiB and a headroom of 6 GiB, the expanded limit is 10 GiB. Only the 6
  // GiB are reserved on the node.
  const int64_t normal = host->memory_limit_in_bytes();
  const int64_t headroom = firecrackerCheckpointHeadroom(normal);
  const v1::LinuxSandboxResources expanded = addResourceMemory(*host, headroom);

  // Read and judged before anything is reserved, so an unreadable or unexpected limit ends the
  // attempt with nothing to undo.
  auto live = cgroupMgr_->ReadMemoryLimit(cgroupPath);
  if (!live) {
    return errord::Errorf("read Firecracker checkpoint cgroup memory limit for sandbox %s: %w",
                          sandboxID, live.error());
  }
  auto raise = shouldRaiseFirecrackerCheckpointMemoryLimit(
      normal, expanded.memory_limit_in_bytes(), *live);
  if (!raise) {
    return errord::Errorf("validate Firecracker checkpoint cgroup memory limit for sandbox %s: %w",
                          sandboxID, raise.error());
  }
  // Reserved before the limit is raised, so the cgroup isn't allowed to grow into memory the node
  // hasn't granted. The reservation is also made when the limit already stands at the expanded
  // value.
  auto reservation =
      resourceMod_->ReserveTransientMemory(firecrackerCheckpointReservationOwner(sandboxID), headroom);
  if (!reservation.granted) {
    return errord::Errorf(
        "insufficient node memory for Firecracker checkpoint: need %d bytes of transient headroom",
        headroom);
  }
  if (*raise) {
    if (auto err = cgroupMgr_->Prepare(cgroupPath, expanded)) {
      // The operation won't run, so the node gets the headroom back right away.
      reservation.release();
      return errord::Errorf("raise Firecracker checkpoint cgroup memory limit: %w", err);
    }
  }
  errord::Error result = operation();
  // Given back whether the operation succeeded or failed; its result is passed on unchanged.
  reservation.release();
  return result;
}

// The three callbacks may be empty. Without a lookup the sandbox is not found, without handlers
// the call is not implemented, and without a collector the resource map is empty.
errord::Result<v1::CheckpointResponse> checkpointCoordinator::Checkpoint(
    const util::Context& ctx, const v1::CheckpointRequest* request, const SandboxLookup& lookup,
    const HandlerLookup& handlers, const ResourceLookup& collect) {
  if (auto err = validateCheckpointRequest(request)) return errord::Unexpected(err);
  const std::string& id = request->id();
  auto record = lookup ? lookup(id)
                       : errord::Result<sandbox::Sandbox>(
                             errord::Unexpected(errord::Error(errord::ErrNotFound)));
  if (!record) return errord::Unexpected(errord::ToGRPC(record.error()));
  if (!record->Metadata || record->Metadata->runtime_handler().empty()) {
    return errord::Unexpected(errord::ToGRPCf(errord::ErrFailedPrecondition,
                                              "sandbox %s has no runtime metadata", id));
  }
  if (!record->Status || record->Status->Get().State() != v1::SANDBOX_STATE_RUNNING) {
    return errord::Unexpected(
        errord::ToGRPCf(errord::ErrFailedPrecondition, "sandbox %s is not running", id));
  }
  const std::string runtimeName = record->Metadata->runtime_handler();
  std::shared_ptr<runtime::Handler> handler = handlers ? handlers(runtimeName) : nullptr;
  if (!handler) return errord::Unexpected(errord::ToGRPC(errord::ErrNotImplemented));
  // Wrapped in a function so that resources are collected only if checkpointSandbox asks for them,
  // which it does for guarded runtimes alone.
  auto resources = [&]() -> errord::Result<std::map<std::string, std::string>> {
    if (!collect) return std::map<std::string, std::string>{};
    auto occupied = collect(id);
    if (!occupied) return errord::Unexpected(occupied.error());
    return occupied->Resources;
  };
  // The error comes back in gRPC form and is not converted a second time.
  if (auto err = checkpointSandbox(ctx, *request, runtimeName, handler.get(), record->Spec.get(),
                                   resources)) {
    return errord::Unexpected(err);
  }
  return v1::CheckpointResponse();
}

errord::Error checkpointCoordinator::checkpointSandbox(const util::Context& ctx,
                                                       const v1::CheckpointRequest& request,
                                                       const std::string& runtimeName,
                                                       runtime::Handler* handler,
                                                       const runtime::Spec* sandboxSpec,
                                                       const ResourceCollector& collect) {
  const std::string& id = request.id();
  // Support is found by asking the handler for the interface. This comes before any mark is set or
  // directory made, so a refusal leaves nothing behind.
  auto* checkpointer = handler ? runtime::As<runtime::CheckpointHandler>(handler) : nullptr;
  if (checkpointer == nullptr) {
    return errord::ToGRPCf(errord::ErrNotImplemented, "runtime %q does not support checkpoint",
                           runtimeName);
  }
  if (!beginCheckpoint(id)) {
    return errord::ToGRPCf(errord::ErrFailedPrecondition,
                           "checkpoint is already in progress for sandbox %s", id);
  }
  // Created only after the mark was won. Guards run in reverse order, so on return the timeout is
  // cancelled first, then the directory is released and the sandbox last.
  util::ScopeGuard finish_guard([this, &id] { finishCheckpoint(id); });

  // The directory is marked before it is made or found empty, and only released once a failed
  // attempt has cleaned it.
  auto cleaned = validateCheckpointPath(request.checkpoint_dir(), /*mustExist=*/false);
  if (!cleaned) return errord::ToGRPC(cleaned.error());
  if (!beginCheckpointDirectory(*cleaned)) return errord::ToGRPC(directoryInUse(*cleaned));
  util::ScopeGuard directory_guard([this, path = *cleaned] { finishCheckpointDirectory(path); });

  auto dir = prepareCheckpointOutputDirectory(*cleaned);
  if (!dir) return errord::ToGRPC(dir.error());

  // The clock starts once the directory is ready. Waiting for the slot and writing the snapshot
  // share this one budget, and an earlier end of the caller's context still applies.
  auto [opCtx, cancel] =
      util::WithTimeout(ctx, std::chrono::seconds(request.timeout_seconds()));
  util::ScopeGuard cancel_guard(cancel);

  std::string cgroupPath;
  std::optional<v1::LinuxSandboxResources> guest;
  if (runtimeTraits(runtimeName, handler).GuardedCheckpoint) {
    auto resources = collect ? collect()
                             : errord::Result<std::map<std::string, std::string>>(
                                   std::map<std::string, std::string>{});
    if (!resources) {
      (void)dir->cleanup();
      return errord::ToGRPC(resources.error());
    }
    // Without a "cgroup" entry the path stays empty. That is accepted on a unified host, while
    // elsewhere withTransientFirecrackerCheckpointMemory refuses to go on.
    if (auto it = resources->find("cgroup"); it != resources->end()) cgroupPath = it->second;
    guest = checkpointGuestMemoryResources(sandboxSpec);
  }

  runtime::CheckpointConfig config;
  config.ID = id;
  config.Directory = dir->path;
  config.CgroupPath = cgroupPath;
  config.Compress = request.compress();
  config.LeaveRunning = request.leave_running();
  config.SnapshotType = request.snapshot_type();

  errord::Error err = withTransientFirecrackerCheckpointMemory(
      opCtx, runtimeName, id, cgroupPath, guest, handler, /*isCheckpoint=*/true,
      [&] { return checkpointer->Checkpoint(opCtx, config); });
  // On success the directory keeps its content and only the guards run.
  if (!err) return {};

  // Past the deadline, or cancelled by the caller, the context's end is the cause the client
  // should see, whatever the handler made of it.
  if (auto ctx_err = opCtx.Err()) err = ctx_err;
  errord::Error answer = errord::Errorf(
      "checkpoint sandbox %s failed; source sandbox state is not guaranteed: %w", id, err);
  // A failed cleanup is added to the checkpoint's error and doesn't replace it, so the client
  // learns both the cause and that files may remain.
  if (auto cleanup_err = dir->cleanup()) {
    answer = errord::Join(answer, errord::Errorf("clean checkpoint residuals in %s: %w", dir->path,
                                                 cleanup_err));
  }
  return errord::ToGRPC(answer);
}

}  // namespace corvalod::server
