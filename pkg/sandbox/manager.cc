// The registry's records, bundle loading, identifiers, resources and removal. The event loop,
// monitors and housekeeping are in monitor.cc.
#include "pkg/sandbox/manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>


#include "internal/logging/logging.h"
#include "internal/util/fileutil.h"
#include "internal/util/fsutil.h"
#include "internal/util/path.h"
#include "internal/util/strings.h"
#include "internal/util/unique_fd.h"
#include "pkg/errord/format.h"
#include "pkg/runtime/bundle_loader.h"
#include "pkg/sandbox/spec_decode.h"

namespace corvalod::sandbox {
namespace {

// The entries of a directory in name order, as Go's os.ReadDir gives them.
struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// Entries whose stat fails, like symlinks to directories, come back with is_dir false, so
// loadSandboxes passes over them instead of failing the whole listing.
errord::Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  auto fd = util::OpenFd(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) return errord::Unexpected(fd.error());
  DIR* d = ::fdopendir(fd->Get());
  if (d == nullptr) {
    // The descriptor still belongs to fd on this path, so returning closes it. Ownership passes to
    // the DIR only once fdopendir has succeeded.
    return errord::Unexpected(errord::Errorf("open %s: %w", dir, errord::Error::FromErrno(errno)));
  }
  (void)fd->Release();  // the DIR owns it now
  std::vector<DirEntry> out;
  while (struct dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW judges the entry itself: a link that points at a directory is not taken
    // for a bundle.
    bool is_dir = ::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    out.push_back({std::move(name), is_dir});
  }
  ::closedir(d);
  // readdir promises no order. Sorting by name makes the load order, and so the log, the same from
  // one start to the next.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace

// Builds the manager and recovers what the disk holds, in a fixed order: the recycle folder, the
// records, their identifiers, then the monitors. A bundle that fails to load is logged and left
// out, while a failure to list or create the folders fails the whole call.
errord::Result<std::unique_ptr<Manager>> NewManager(const std::string& root,
                                                    std::shared_ptr<HandlerMap> handlers,
                                                    std::shared_ptr<HealthChannel> healthChan,
                                                    std::shared_ptr<OOMChecker> cgroupMgr,
                                                    int64_t maxSandboxNum, ManagerOptions options) {
  std::string recycle = util::Join(root, "_recycle");
  // This must exist before loadSandboxes runs, because loadSandbox renames bundles without
  // "meta.pb" into it. Both folders sit under root, which normally keeps that rename within one
  // filesystem, as rename requires.
  if (auto err = util::MkdirPrivate(recycle)) return errord::Unexpected(err);
  if (!handlers) handlers = std::make_shared<HandlerMap>();
  std::unique_ptr<Manager> m(new Manager(util::Join(root, "containers"), recycle, std::move(handlers),
                                         std::move(healthChan), std::move(cgroupMgr), maxSandboxNum,
                                         options));
  if (auto err = m->loadSandboxes()) return errord::Unexpected(err);
  std::vector<Sandbox> loaded;
  // Each recovered identifier is reserved, so ReserveID cannot hand it out again and it counts
  // towards maxSandboxNum_. The records are copied so that monitors start after the iteration has
  // ended, with all identifiers already reserved.
  m->sandboxes_.ForEach([&](const std::string& key, const Sandbox& record) {
    (void)m->idGenerator_->Reserve(key);
    loaded.push_back(record);
  });
  for (const auto& record : loaded) {
    if (record.Metadata) m->startMonitorGoroutine(record.Metadata, m->newMonitorStop(record.Metadata->id()));
  }
  if (!loaded.empty()) {
    logging::Infof("recovered %d sandboxes from disk, monitors started", loaded.size());
  }
  return m;
}

// Sets up state only; the records are loaded by NewManager afterwards. A maxSandboxNum of zero or
// less selects the default limit, so 0 does not mean "no sandboxes" or "no limit". The stop
// context hangs off Background and therefore ends only through stopCancel_.
Manager::Manager(std::string root, std::string recyclePath, std::shared_ptr<HandlerMap> handlers,
                 std::shared_ptr<HealthChannel> healthChan, std::shared_ptr<OOMChecker> cgroupMgr,
                 int64_t maxSandboxNum, ManagerOptions options)
    : root_(std::move(root)),
      recyclePath_(std::move(recyclePath)),
      serviceHandler_(std::move(handlers)),
      cgroupMgr_(std::move(cgroupMgr)),
      syncEventChan_(options.EventQueueSize),
      idGenerator_(util::NewUUIDGenerator(std::string(kSandboxDirPrefix), {})),
      healthChan_(std::move(healthChan)),
      maxSandboxNum_(maxSandboxNum <= 0 ? config::DefaultMaxSandboxNum : maxSandboxNum),
      options_(options) {
  auto [ctx, cancel] = util::WithCancel(util::Background());
  stopCtx_ = ctx;
  stopCancel_ = cancel;
}

// Replaces the previous observer; a null one turns the notifications off. A notification already
// under way keeps using the observer it copied.
void Manager::SetOnSandboxStopped(std::shared_ptr<StopObserver> observer) {
  std::lock_guard lock(observerMu_);
  OnSandboxStopped_ = std::move(observer);
}

// Fills sandboxes_ from the bundle folders, keyed by folder name. One bad bundle must not keep the
// others from being recovered, so a load error only skips that entry.
errord::Error Manager::loadSandboxes() {
  std::vector<DirEntry> entries;
  auto listed = ReadDir(root_);
  if (!listed) {
    logging::Debugf("read dir %s failed: %v", root_, listed.error());
    // A missing folder is the normal first start and is created empty. Any other error is
    // returned, since carrying on would look like a host without sandboxes.
    if (!errord::IsErrno(listed.error(), ENOENT)) return listed.error();
    if (auto err = util::MkdirPrivate(root_)) return err;
  } else {
    entries = std::move(*listed);
  }
  logging::Debugf("manager loaded sandboxes under %s", root_);
  for (const auto& entry : entries) {
    if (!entry.is_dir || !entry.name.starts_with(kSandboxDirPrefix)) {
      logging::Debugf("manager load skip %s", entry.name);
      continue;
    }
    const std::string dir = util::Join(root_, entry.name);
    // The callback is asked only about folders that have no "meta.pb". A folder it claims stays
    // where it is and its identifier is reserved, but it gets no record, so Get answers not found.
    // Without this branch loadSandbox would move it to the recycle folder.
    if (options_.KeepUnrecorded && !util::PathExists(util::Join(dir, kMetaFileName)) &&
        options_.KeepUnrecorded(entry.name)) {
      (void)idGenerator_->Reserve(entry.name);
      logging::Debugf("manager load keeps unrecorded sandbox %s in place", entry.name);
      continue;
    }
    auto record = loadSandbox(dir);
    if (!record) {
      logging::Errorf("load sandbox %s failed: %v", entry.name, record.error());
      continue;
    }
    sandboxes_.Set(entry.name, std::move(*record));
  }
  return {};
}

// Builds a record from the files of one bundle. Metadata and status are required, the spec is not:
// when it cannot be read, the record still carries a non-null, empty Spec. CommitMetadata uses the
// same path as startup, so both give records of the same shape.
errord::Result<Sandbox> Manager::loadSandbox(const std::string& sandboxRoot) {
  auto raw = util::ReadFile(util::Join(sandboxRoot, kMetaFileName));
  if (!raw) {
    // Only a "meta.pb" that does not exist marks a bundle as abandoned. After any other read error
    // the folder stays in place, because the sandbox may still be registered. The error is
    // returned in both cases, so a recycled bundle never becomes a record.
    if (errord::IsErrno(raw.error(), ENOENT)) {
      std::string target = util::Join(recyclePath_, util::Base(util::CleanPath(sandboxRoot)));
      // The rename fails when a non-empty folder of the same name is already in the recycle
      // folder. The bundle then stays under root_ and is tried again at the next load.
      if (::rename(sandboxRoot.c_str(), target.c_str()) != 0) {
        auto err = errord::Errorf("rename %s %s: %w", sandboxRoot, target, errord::Error::FromErrno(errno));
        logging::Warnf("move sandbox %s to recycle bin failed: %v", sandboxRoot, err);
      }
    }
    return errord::Unexpected(raw.error());
  }
  auto md = std::make_shared<v1::SandboxMetadata>();
  if (!md->ParseFromString(*raw)) {
    return errord::Unexpected(errord::Error::New("proto: cannot parse invalid wire-format data"));
  }
  auto status = LoadStatus(sandboxRoot);
  if (!status) {
    logging::Warnf("load status for sandbox %s failed: %v", md->id(), status.error());
    return errord::Unexpected(status.error());
  }
  auto spec = std::make_shared<runtime::Spec>();
  auto data = util::ReadFile(util::Join(sandboxRoot, kSpecFileName));
  if (!data) {
    logging::Warnf("load spec for sandbox %s failed: %v", md->id(), data.error());
  } else {
    // The decoder can return an error together with a spec. What it managed to decode is kept and
    // the error is only logged, so a damaged field does not cost the sandbox its registration.
    LenientSpec decoded = DecodeSpecLenient(*data);
    if (decoded.error) {
      logging::Warnf("load spec for sandbox %s failed: %v", md->id(), decoded.error);
    }
    *spec = std::move(decoded.spec);
  }
  Sandbox record;
  record.Metadata = std::move(md);
  record.Status = std::move(*status);
  record.Spec = std::move(spec);
  record.PATH = sandboxRoot;
  return record;
}

// Runs both halves of a store in one go. Nothing shows in the registry until the second half:
// PrepareMetadata touches only the disk, and CommitMetadata sets the record.
errord::Error Manager::StoreMetadata(const std::string& id, const v1::SandboxMetadata* data) {
  auto prepared = PrepareMetadata(id, data);
  if (!prepared) return prepared.error();
  return CommitMetadata(id, std::move(*prepared));
}

// Does the part of a store that can fail early: checking, creating the bundle folder, encoding and
// writing. The folder stays behind if a later step fails.
errord::Result<util::PreparedFile> Manager::PrepareMetadata(const std::string& id,
                                                            const v1::SandboxMetadata* data) {
  // The folder is chosen by id while the file carries its own, so the two must agree or a reload
  // would give a record whose metadata names another sandbox. Null data gets the same error.
  if (data == nullptr || data->id() != id) {
    return errord::Unexpected(errord::Errorf("sandbox metadata ID does not match %q", id));
  }
  auto dir = util::JoinWithinRoot(root_, id);
  if (!dir) return errord::Unexpected(errord::Errorf("resolve sandbox %q root: %w", id, dir.error()));
  if (auto err = util::MkdirPrivate(*dir)) {
    return errord::Unexpected(errord::Errorf("create sandbox root %s: %w", *dir, err));
  }
  std::string encoded;
  if (!data->SerializeToString(&encoded)) {
    return errord::Unexpected(errord::Errorf("marshal sandbox metadata %s: %w", data->id(),
                                             errord::Error::New("proto: failed to marshal message")));
  }
  auto prepared = util::PreparedFile::Write(util::Join(*dir, kMetaFileName), encoded, 0600);
  if (!prepared) {
    return errord::Unexpected(errord::Errorf("save sandbox metadata %s: %w", id, prepared.error()));
  }
  return std::move(*prepared);
}

// Puts the prepared file in place and then publishes the record. If the reload fails, "meta.pb" is
// already on disk while sandboxes_ keeps what it held before, so an error here does not mean that
// nothing was stored.
errord::Error Manager::CommitMetadata(const std::string& id, util::PreparedFile prepared) {
  auto begin = std::chrono::steady_clock::now();
  if (auto err = prepared.Commit()) return errord::Errorf("save sandbox metadata %s: %w", id, err);
  const std::string dir = util::Dir(prepared.Path());
  // The record is read back from disk rather than built from the caller's message, so the registry
  // holds what a restart would recover.
  auto record = loadSandbox(dir);
  if (!record) return errord::Errorf("load stored sandbox metadata %s: %w", id, record.error());
  sandboxes_.Set(id, std::move(*record));
  logging::Debugf("store sandbox %s metadata success, cost %v", id,
                                std::chrono::steady_clock::now() - begin);
  return {};
}

// Returns a copy of the record. Metadata and Spec are shared pointers, so the copy refers to the
// same objects as the registry's record.
errord::Result<Sandbox> Manager::Get(const std::string& id) const {
  auto record = sandboxes_.Get(id);
  if (!record) return errord::Unexpected(errord::ErrNotFound);
  return std::move(*record);
}

// A record must pass all options. Null options are ignored, and an empty list returns every
// record.
std::vector<Sandbox> Manager::List(const std::vector<ListOption>& options) const {
  std::vector<Sandbox> out;
  sandboxes_.ForEach([&](const std::string&, const Sandbox& record) {
    for (const auto& option : options) {
      // This return leaves the lambda only: it skips one record and the iteration goes on.
      if (option && !option(record)) return;
    }
    out.push_back(record);
  });
  return out;
}

ListOption Manager::ListFilterById(const std::string& id) {
  return [id](const Sandbox& record) {
    if (!record.Metadata) {
      logging::Errorf("ListFilterById: Got invalid sandbox %+v", FormatSandbox(record));
      return false;
    }
    return record.Metadata->id() == id;
  };
}

// All wanted labels must match. An empty wanted value places no condition on its key: {app: web,
// tier: ""} accepts a sandbox labelled just {app: web}. The checks before the loop still apply, so
// {tier: ""} rejects a sandbox with no labels at all, while an empty filter accepts it.
ListOption Manager::ListFilterByLabels(const std::map<std::string, std::string>& labels) {
  return [labels](const Sandbox& record) {
    if (!record.Metadata) {
      logging::Errorf("ListFilterByLabels: Got invalid sandbox %+v", FormatSandbox(record));
      return false;
    }
    if (labels.empty()) return true;
    const auto& have = record.Metadata->labels();
    if (have.empty()) return false;
    for (const auto& [key, value] : labels) {
      if (value.empty()) continue;
      auto it = have.find(key);
      if (it == have.end() || it->second != value) return false;
    }
    return true;
  };
}

ListOption Manager::ListFilterByLabels(const google::protobuf::Map<std::string, std::string>& labels) {
  return ListFilterByLabels(std::map<std::string, std::string>(labels.begin(), labels.end()));
}

std::vector<MetricsTarget> Manager::SandboxMetricsTargets() const {
  std::vector<MetricsTarget> out;
  sandboxes_.ForEach([&](const std::string&, const Sandbox& record) {
    if (!record.Status || record.Status->Get().State() != v1::SANDBOX_STATE_RUNNING) return;
    if (auto target = sandboxMetricsTarget(record)) out.push_back(std::move(*target));
  });
  return out;
}

// The observer is copied under the lock and called outside it, so it may call SetOnSandboxStopped
// without deadlocking, and the copy keeps it alive if it is replaced meanwhile.
void Manager::notifySandboxStopped(const Sandbox& record) {
  std::shared_ptr<StopObserver> observer;
  {
    std::lock_guard lock(observerMu_);
    observer = OnSandboxStopped_;
  }
  if (!observer) return;
  if (auto target = sandboxMetricsTarget(record)) observer->MarkSandboxStopped(*target);
}

void Manager::emptyRecycle() const {
  // A folder that cannot be read, like any other failure but a mount, is tried again next pass.
  auto entries = ReadDir(recyclePath_);
  if (!entries) return;
  // A pass must stay short (a long one makes the daemon not ready): what a full bin does not take
  // stays here for a later pass rather than being removed in place.
  std::vector<errord::Error> errs;
  for (const auto& entry : *entries) {
    errs.push_back(util::DiscardTree(options_.Garbage.get(), util::Join(recyclePath_, entry.name), {},
                                     util::GarbageBin::WhenFull::kKeep));
  }
  // The errors are looked at only after every entry has been tried, so one stuck entry does not
  // hold up the rest, and leftover mounts give one warning per pass.
  auto err = errord::Join(errs);
  if (errord::Is(err, util::ErrStillMounted)) logging::Warnf("empty recycle bin %s: %v", recyclePath_, err);
}

// Returns true only when the whole folder is out of the way. False can also mean that a leftover
// mount kept part of it in place, with "meta.pb" already removed.
bool Manager::CleanSandboxRoot(const std::string& id) {
  auto dir = util::JoinWithinRoot(root_, id);
  if (!dir) {
    logging::Warnf("refuse to clean sandbox %q: %v", id, dir.error());
    return false;
  }
  // "meta.pb" goes first, durably: a daemon killed while the rest is removed must not find a
  // registered sandbox whose "config.json" is already gone (its Delete would fail for good and
  // no pooled lease could be told apart); a bundle without "meta.pb" is recycled at load.
  const std::string meta = *dir + "/" + std::string(kMetaFileName);
  if (::unlink(meta.c_str()) == 0) {
    if (auto fd = util::OpenFd(*dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) (void)::fsync(fd->Get());
  } else if (errno != ENOENT) {
    logging::Warnf("remove sandbox %s metadata failed: %v", id, errord::Error::FromErrno(errno));
  }
  // The rest goes into the bin: the identifier is free once the folder is out of the way, and
  // the removal of what the sandbox wrote runs behind the answer.
  auto err = util::DiscardTree(options_.Garbage.get(), *dir);
  if (!err) return true;
  bool report = errord::Is(err, util::ErrStillMounted);
  // ENOTEMPTY means a directory still had entries when it was to be removed, so the tree gets one
  // more try. Whatever error remains after that is logged, not just a leftover mount.
  if (errord::IsErrno(err, ENOTEMPTY)) {
    err = util::DiscardTree(options_.Garbage.get(), *dir);
    report = static_cast<bool>(err);
  }
  if (report) logging::Warnf("remove sandbox %s root failed: %v", *dir, err);
  return !err;
}

// Takes a sandbox out of the registry but, unlike Delete, keeps its folder and its reserved
// identifier. The in-memory steps come after the sync, so an error leaves the record and monitor
// untouched and the call can be repeated. Once the record is gone, a repeat returns success as
// long as the folder can still be opened and synced.
errord::Error Manager::Unregister(const std::string& id) {
  auto dir = util::JoinWithinRoot(root_, id);
  if (!dir) return errord::Errorf("resolve sandbox %q root: %w", id, dir.error());
  const std::string meta = *dir + "/" + std::string(kMetaFileName);
  if (::unlink(meta.c_str()) != 0 && errno != ENOENT) {
    return errord::Errorf("remove sandbox %s metadata: %w", id, errord::Error::FromErrno(errno));
  }
  // Also when it was already gone: a call whose sync failed leaves the removal to a retry.
  auto fd = util::OpenFd(*dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) return errord::Errorf("sync sandbox %s root: %w", id, fd.error());
  if (::fsync(fd->Get()) != 0) {
    return errord::Errorf("sync sandbox %s root: %w", id, errord::Error::FromErrno(errno));
  }
  auto record = sandboxes_.Get(id);
  if (!record) return {};
  notifySandboxStopped(*record);
  sandboxes_.Remove(id);
  stopMonitor(id);
  if (auto notifier = exitNotifiers_.Remove(id)) (*notifier)->close();
  return {};
}

// Also works for an identifier without a record, such as one reserved for a start that stored no
// metadata: the folder is cleaned and the identifier released. The result of the cleaning is not
// passed on, so the identifier becomes free even when a mount keeps the folder in place.
void Manager::Delete(const std::string& id) {
  auto record = sandboxes_.Get(id);
  if (record) notifySandboxStopped(*record);
  // The identifier goes last: a Start that reserves it again must not lose its new bundle.
  CleanSandboxRoot(id);
  ReleaseID(id);
  if (!record) return;
  sandboxes_.Remove(id);
  stopMonitor(id);
  if (auto notifier = exitNotifiers_.Remove(id)) (*notifier)->close();
}

errord::Result<config::SandboxID> Manager::ReserveID(const std::string& requestedID) {
  // The limit counts reserved identifiers, not records. With a limit of 2, two reservations that
  // have no metadata yet already make a third fail.
  if (idGenerator_->Len() >= maxSandboxNum_) return errord::Unexpected(errord::ErrSandboxNumExceed);
  if (requestedID.empty()) {
    auto generated = idGenerator_->Next();
    if (!generated) return errord::Unexpected(generated.error());
    // The generator only makes "sbox-<uuid>", which the rule always accepts.
    auto id = config::SandboxID::Parse(*generated);
    if (!id) {
      idGenerator_->Release(*generated);
      return errord::Unexpected(errord::Errorf("generated sandbox id %q is invalid", *generated));
    }
    return *id;
  }
  const std::optional<config::SandboxID> id = config::SandboxID::Parse(requestedID);
  if (!id) {
    return errord::Unexpected(errord::Errorf("sandbox id %q must use %s<suffix> as one path component: %w",
                                             requestedID, kSandboxIDPrefix,
                                             errord::Error(errord::ErrInvalidArgument)));
  }
  // Reserve refuses an identifier that is already held, including those reserved at load for
  // recovered or kept bundles.
  if (!idGenerator_->Reserve(requestedID)) {
    return errord::Unexpected(
        errord::Errorf("sandbox %s: %w", requestedID, errord::Error(errord::ErrAlreadyExists)));
  }
  return *id;
}

void Manager::ReleaseID(const std::string& id) { idGenerator_->Release(id); }

// Reads the spec from the bundle rather than from the record, so it also answers for a sandbox
// that Unregister has dropped. Here an unreadable spec is an error, whereas loadSandbox tolerates
// it.
errord::Result<OccupiedResource> Manager::CollectResourceByID(const std::string& id) const {
  auto path = util::JoinWithinRoot(root_, id, kSpecFileName);
  if (!path) return errord::Unexpected(path.error());
  auto spec = runtime::LoadSpec(*path);
  if (!spec) return errord::Unexpected(spec.error());
  return resourcesOfSpec(id, *spec);
}

// Gathers resources from the annotations that start with the common prefix, keyed by what follows
// it, and then takes away those already marked released.
errord::Result<OccupiedResource> Manager::resourcesOfSpec(const std::string& id,
                                                          const runtime::Spec& spec) const {
  OccupiedResource out;
  out.ID = id;
  const std::string prefix = ResourceAnnotationKey("");
  for (const auto& [key, value] : spec.annotations) {
    if (key.starts_with(prefix)) out.Resources[key.substr(prefix.size())] = value;
  }
  std::string cgroup(kResourceCgroup);
  // The cgroup path from the spec is only a fallback; an annotation that names the cgroup wins.
  if (!out.Resources.contains(cgroup) && spec.linux && !spec.linux->cgroupsPath.empty()) {
    out.Resources[cgroup] = spec.linux->cgroupsPath;
  }
  auto released = releasedResources(id);
  if (!released) return errord::Unexpected(released.error());
  // This has to follow the cgroup fallback. Done earlier, a released cgroup would be filled in
  // again from cgroupsPath and reported as still occupied.
  for (const auto& name : *released) out.Resources.erase(name);
  logging::Debugf("collect resource for %s success, details: %+v", id,
                                FormatResources(out.Resources));
  return out;
}

errord::Result<std::set<std::string>> Manager::releasedResources(const std::string& id) const {
  auto path = util::JoinWithinRoot(root_, id, kReleasedFileName);
  if (!path) return errord::Unexpected(path.error());
  std::set<std::string> names;
  auto text = util::ReadFile(*path);
  if (!text) {
    // No file means nothing has been released yet. Other errors are passed on, since an empty
    // answer would make released resources look occupied again.
    if (errord::IsErrno(text.error(), ENOENT)) return names;
    return errord::Unexpected(text.error());
  }
  for (const auto& line : util::Split(*text, '\n')) {
    if (!line.empty()) names.insert(std::string(line));
  }
  return names;
}

// Adds or removes one name by rewriting the whole list. The file holds one name per line, so a
// name containing a line break would be read back as two.
errord::Error Manager::MarkResourceReleased(const std::string& id, const std::string& name,
                                           bool released) {
  auto names = releasedResources(id);
  if (!names) return names.error();
  // Skips the write when nothing changes. Marking a name already listed makes insert report false,
  // and unmarking one that is not listed makes erase return 0; both return success here.
  if (released ? !names->insert(name).second : names->erase(name) == 0) return {};
  auto path = util::JoinWithinRoot(root_, id, kReleasedFileName);
  if (!path) return path.error();
  std::string text;
  for (const auto& n : *names) text += n + "\n";
  return util::AtomicWriteFile(*path, text, 0644);
}

// The mark is the file's existence, and its content is empty. A repeated call finds it and writes
// nothing.
errord::Error Manager::MarkDeleting(const std::string& id) {
  auto path = util::JoinWithinRoot(root_, id, kDeletingFileName);
  if (!path) return path.error();
  if (::access(path->c_str(), F_OK) == 0) return {};
  if (auto err = util::AtomicWriteFile(*path, "", 0644)) {
    return errord::Errorf("mark sandbox %s deleting: %w", id, err);
  }
  return {};
}

errord::Error Manager::PrepareLaunch(const std::string& id, const std::string& runtimeName) {
  auto dir = util::JoinWithinRoot(root_, id);
  if (!dir) return errord::Errorf("resolve sandbox %q root: %w", id, dir.error());
  if (auto err = util::MkdirPrivate(*dir)) {
    return errord::Errorf("create sandbox root %s: %w", *dir, err);
  }
  // Marks left by an earlier use of the same identifier would make DeleteBegun true for the new
  // sandbox, and an old released list would hide its resources from resourcesOfSpec. Usually
  // neither file exists, hence ENOENT is accepted.
  for (std::string_view mark : {kDeletingFileName, kReleasedFileName}) {
    const std::string path = util::Join(*dir, mark);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return errord::Errorf("remove stale %s of sandbox %s: %w", mark, id,
                            errord::Error::FromErrno(errno));
    }
  }
  // Not synced: only a restart of the daemon needs it, and a crash of the host that could lose it
  // also ends the sandbox.
  if (auto err = util::AtomicReplaceFile(util::Join(*dir, kLaunchedRuntimeFileName), runtimeName,
                                         0644)) {
    return errord::Errorf("record the runtime of sandbox %s: %w", id, err);
  }
  return {};
}

// A deletion counts as begun once the mark exists or at least one resource is listed as released.
// A list that became empty again through unmarking does not count, and an unreadable one gives
// false.
bool Manager::DeleteBegun(const std::string& id) const {
  auto path = util::JoinWithinRoot(root_, id, kDeletingFileName);
  if (!path) return false;
  if (::access(path->c_str(), F_OK) == 0) return true;
  auto released = releasedResources(id);
  return released && !released->empty();
}

}  // namespace corvalod::sandbox
