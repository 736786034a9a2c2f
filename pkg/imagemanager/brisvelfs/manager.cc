/*
 * Runs the set of brisvel_fs daemons under one root directory: it creates their records, finds
 * them again after a restart, and removes them with their directories. NewManager builds the
 * layout, loads templates and credentials, rebuilds records from the saved meta files, and starts
 * the two workers last. CreateDaemon prepares a record and its directories but mounts nothing; the
 * caller does that with the record and the options written back. Removal, whether from
 * CleanupDaemon, reconciliation or garbage collection, ends in cleanupDaemonResources, and the
 * record is closed only after the manager's lock is released.
 */
#include "pkg/imagemanager/brisvelfs/manager.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "internal/logging/logging.h"
#include "internal/util/fileutil.h"
#include "internal/util/fsutil.h"
#include "internal/util/path.h"
#include "pkg/imagemanager/brisvelfs/ids.h"
#include "pkg/imagemanager/diskusage/diskusage.h"
#include "pkg/imagemanager/imageregistry/reference.h"

namespace corvalod::imagemanager::brisvelfs {
namespace {

using errord::Error;
using errord::Errorf;
using json = nlohmann::json;

constexpr mode_t kDirMode = 0755;

int64_t nowUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Error mkdirAll(const std::string& path) { return util::Os().MkdirAll(path, kDirMode); }

// The names in `dir` that are regular files, sorted.
errord::Result<std::vector<std::string>> regularFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Errorf("open %s: %w", dir, Error::FromErrno(errno));
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // lstat does not follow links, so a symlink to a file is left out, as is an entry that
    // vanished since readdir returned it.
    if (::lstat(util::Join(dir, name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting makes recovery take the meta files in the same order at
  // each start.
  std::sort(names.begin(), names.end());
  return names;
}

// A daemon directory, image-meta directory or file recovery would delete must be the manager's
// own for that ID: the removal deletes the directories with everything in them.
Error checkOwnPaths(const std::string& root, const DaemonMeta& m) {
  // The ID goes first because the expected paths below are built from it; 64 hex digits can hold
  // no slash or "..", so the joined paths stay under the root.
  if (!ValidDaemonID(m.ID)) return Errorf("daemon ID %q is not 64 lower-case hex digits", m.ID);
  const std::string dir = util::Join(root, "daemons", m.ID);
  // The references point into `m`, so the table must not outlive this call. The two cache paths
  // may be empty because a daemon sets only one of them: an object-store daemon has cache_path, a
  // Nydus daemon has cache_dir.
  struct want {
    const char* key;
    const std::string& got;
    std::string expected;
    bool mayBeEmpty;
  } checks[] = {
      {"daemon_dir", m.DaemonDir, dir, false},
      {"image_meta_dir", m.ImageMetaDir, util::Join(root, "image_metas", m.ID), false},
      {"cfg_path", m.CfgPath, util::Join(dir, "backend.cfg"), false},
      {"daemon_log_path", m.DaemonLogPath, util::Join(dir, "daemon.log"), false},
      {"pid_file_path", m.PidFilePath, util::Join(dir, "pid"), false},
      {"chunk_db_dir", m.ChunkDBDir, util::Join(root, "chunk_db"), false},
      {"cache_path", m.CachePath, util::Join(dir, "cache"), true},
      {"cache_dir", m.CacheDir, util::Join(dir, "cache_dir"), true},
  };
  for (const want& w : checks) {
    // Plain string comparison: with root /r, daemon_dir must read exactly /r/daemons/<ID>. The
    // first mismatch decides the error.
    if (w.got == w.expected || (w.mayBeEmpty && w.got.empty())) continue;
    return Errorf("%s %q is not the manager's own for daemon %s", w.key, w.got, m.ID);
  }
  return Error();
}

}  // namespace

// ---- credentials ------------------------------------------------------------------------------

errord::Result<OSSAuthsConfig> parseOSSAuths(std::string_view text) {
  json doc;
  try {
    // Stream extraction stops after the first JSON value, so text that follows it is not an error
    // here; json::parse on the whole string would reject it.
    std::istringstream in{std::string(text)};
    in >> doc;
  } catch (const json::parse_error& e) {
    // The exception's own message quotes the text last read, which could be part of a key, so only
    // the byte offset is passed on.
    return Errorf("invalid JSON at offset %d", static_cast<uint64_t>(e.byte));
  } catch (const json::exception&) {
    return Errorf("invalid JSON");
  }
  OSSAuthsConfig out;
  // A file holding just `null` counts as no credentials, the same as an empty object.
  if (doc.is_null()) return out;
  if (!doc.is_object()) return Errorf("OSS auths must be a JSON object");
  for (const auto& [key, value] : doc.items()) {
    // A null entry is dropped instead of stored empty, so a later lookup of that key finds
    // nothing.
    if (value.is_null()) continue;
    if (!value.is_object()) return Errorf("invalid OSS auth entry for %q", key);
    OSSAuthEntry entry;
    // A field that is missing or null stays an empty string and the entry is still kept: {"ep/b":
    // {"access_key_id": "x"}} yields ID "x" with an empty secret.
    for (auto [name, field] : {std::pair{"access_key_id", &entry.access_key_id},
                               std::pair{"access_key_secret", &entry.access_key_secret}}) {
      auto it = value.find(name);
      if (it == value.end() || it->is_null()) continue;
      if (!it->is_string()) return Errorf("invalid OSS auth entry for %q: %s is not a string", key, name);
      *field = it->get<std::string>();
    }
    out[key] = std::move(entry);
  }
  return out;
}

// ---- construction -----------------------------------------------------------------------------

errord::Result<std::shared_ptr<manager>> NewManager(ManagerConfig config) {
  // The constructor is private to this friend function, so make_shared cannot be used. Owning the
  // object from here on means an early error return runs the destructor, which closes the records
  // loaded so far; the workers are not yet joinable then.
  std::shared_ptr<manager> m(new manager());
  m->ctx_ = config.Context;
  m->binPath_ = config.BinPath;
  m->root_ = util::CleanPath(config.Root);
  m->nydusClient_ = config.NydusClient;
  m->timings_ = config.Timings;
  m->statfs_ = config.Statfs;
  m->usage_ = config.Usage ? config.Usage : usageFunc([](const std::string& p) { return corvalod::diskusage::UsedPercentByFree(p); });
  if (!config.DisableCgroup) m->cgroupCtrl_ = imgcgroup::NewController(config.CgroupMemoryLimit, config.CgroupLocations);
  // Must be engaged before loadExistedDaemons, which writes into it. It is set even when nothing
  // is recovered, so garbage collection stays off until ReconcileRecoveredDaemons has run once and
  // reset it.
  m->recovered_.emplace();
  // The order matters: prepare creates the daemon_configs directory that loading reads, the cgroup
  // step needs the loaded records, and the workers come last because the steps before them use the
  // manager's state without locking.
  if (Error err = m->prepare(config)) return Errorf("failed to prepare brisvelfs manager: %w", err);
  if (Error err = m->loadExistedDaemons()) return Errorf("failed to load existed daemons: %w", err);
  m->addExistingDaemonsToCgroup();
  m->startWorkers(config.GCInterval, config.ChunkDBInterval);
  return m;
}

// Both workers are asked to stop before either is joined, so their waits end together. The
// explicit joins are needed although jthread joins by itself: the loop at the end walks daemons_
// without mu_, so the collector must be gone by then.
manager::~manager() {
  gcWorker_.request_stop();
  chunkWorker_.request_stop();
  workerWake_.notify_all();
  if (gcWorker_.joinable()) gcWorker_.join();
  if (chunkWorker_.joinable()) chunkWorker_.join();
  // Rescues still running were registered with this member, so they have to finish before it is
  // destroyed.
  rescues_.Wait();
  // The processes keep running; only the records' own tasks end.
  for (auto& [id, d] : daemons_) d->Close();
}

// All four input files are required, even if one kind of daemon is never created. The first
// failing step ends the start, so its error is the one reported.
Error manager::prepare(const ManagerConfig& config) {
  const std::pair<const char*, const char*> dirs[] = {
      {"chunk_db", "failed to create chunk_db dir: %w"},
      {"image_metas", "failed to create image_meta dir: %w"},
      {"daemons", "failed to create daemons dir: %w"},
      {"daemon_configs", "failed to create daemon configs dir: %w"},
      {kLogStagingDir, "failed to create daemon_log_staging dir: %w"},
  };
  for (const auto& [name, text] : dirs) {
    if (Error err = mkdirAll(util::Join(root_, name))) return Errorf(text, err);
  }
  // Logs whose rescue a previous run did not finish.
  const std::string staging = util::Join(root_, kLogStagingDir);
  // Clearing is best effort: neither an unreadable staging directory nor a failed unlink stops the
  // start.
  if (auto names = regularFiles(staging)) {
    for (const std::string& n : *names) ::unlink(util::Join(staging, n).c_str());
  }

  // `into` refers to the manager's own template members, so decoding fills them directly. `open`
  // and `load` are format strings that take the underlying error.
  struct templ {
    const std::string& path;
    BackendConfig& into;
    const char* required;
    const char* open;
    const char* load;
  } templates[] = {
      {config.OSSCfgPath, ossCfgTemplate_, "oss config template path is required",
       "failed to open oss config template file: %w", "failed to load oss config template file: %w"},
      {config.NydusCfgPath, nydusCfgTemplate_, "nydus config template path is required",
       "failed to open nydus config template file: %w", "failed to load nydus config template file: %w"},
  };
  for (const templ& t : templates) {
    if (t.path.empty()) return Errorf(t.required);
    auto text = util::ReadFile(t.path);
    if (!text) return Errorf(t.open, text.error());
    if (Error err = DecodeBackendConfig(*text, t.into)) return Errorf(t.load, err);
  }

  if (config.OSSAuthsPath.empty()) return Errorf("oss auths path is required");
  auto ossText = util::ReadFile(config.OSSAuthsPath);
  if (!ossText) return Errorf("failed to open OSS auths file: %w", ossText.error());
  auto oss = parseOSSAuths(*ossText);
  if (!oss) return Errorf("failed to load OSS auths file: %w", oss.error());
  ossAuths_ = std::move(*oss);
  // Only the count is logged, since the entries hold secrets.
  logging::Infof("loaded OSS auths for %d endpoint/bucket pairs", ossAuths_.size());

  if (config.RegistryAuthsPath.empty()) return Errorf("registry auths path is required");
  auto reg = registryauth::Load(config.RegistryAuthsPath);
  if (!reg) return Errorf("failed to load registry auths file: %w", reg.error());
  registryAuths_ = std::move(*reg);
  logging::Infof("loaded registry auths for %d hosts/repos", registryAuths_.size());
  return Error();
}

// Holds just what is common to new and recovered daemons; the setup functions add the meta data,
// saved path and backend config that set one daemon apart.
DaemonOptions manager::baseOptions() const {
  DaemonOptions o;
  o.ctx = ctx_;
  o.binPath = binPath_;
  o.cgroupCtrl = cgroupCtrl_;
  o.timings = timings_;
  o.statfsFunc = statfs_;
  return o;
}

// Only an unreadable directory fails the start. A meta file that does not load or does not pass
// checkOwnPaths costs just that daemon: it is logged, skipped and left on disk. No lock is taken
// because nothing else can reach the manager yet.
Error manager::loadExistedDaemons() {
  const std::string dir = util::Join(root_, "daemon_configs");
  auto names = regularFiles(dir);
  if (!names) return Errorf("failed to read daemon configs: %w", names.error());
  for (const std::string& name : *names) {
    const std::string path = util::Join(dir, name);
    std::shared_ptr<Daemon> d = NewDaemon(baseOptions());
    Error err = d->LoadExisted(path);
    // Has to pass before the record enters daemons_, since cleanup later deletes the paths the
    // meta file names.
    if (!err) err = checkOwnPaths(root_, d->Meta());
    if (err) {
      d->Close();
      logging::Errorf("failed to load daemon from meta file %s: %v", path, err);
      continue;
    }
    const std::string id = d->ID();
    // The saved path is derived from the ID and not from the name the file was found under, so it
    // matches what the setup functions use.
    d->setSavedPath(util::Join(dir, id + ".json"));
    // Two files may carry the same ID. The later one in sorted order wins, as with a.json and
    // b.json, where b.json's record stays; the earlier record is closed before it is replaced.
    if (auto it = daemons_.find(id); it != daemons_.end()) it->second->Close();
    daemons_[id] = d;
    (*recovered_)[id] = false;
  }
  return Error();
}

// A daemon that cannot be added keeps running outside the cgroup; the failure is only logged and
// does not stop the start.
void manager::addExistingDaemonsToCgroup() {
  if (!cgroupCtrl_) return;
  for (const auto& [id, d] : daemons_) {
    if (!d->IsAlive()) continue;
    const int pid = d->getPid();
    // Liveness and pid are read separately, so the pid is checked on its own.
    if (pid <= 0) continue;
    if (Error err = cgroupCtrl_->AddPID(pid)) {
      logging::Warnf("cgroup: failed to add existing daemon %s (pid %d): %v", id, pid, err);
    } else {
      logging::Infof("cgroup: added existing daemon %s (pid %d) to cgroup", id, pid);
    }
  }
}

// ---- records ----------------------------------------------------------------------------------

bool manager::serves(const Daemon& d, const DaemonCreateOpt& opts) const {
  // Any source type other than the Nydus one counts as object store, the same rule CreateDaemon
  // uses to choose the setup function.
  const bool nydus = opts.SourceType == kSourceTypeNydus;
  if (d.isNydus() != nydus) return false;
  if (nydus) return d.ImageURL() == opts.ImageURL;
  if (d.Name() != opts.Name) return false;
  // Without both an endpoint and a bucket, ossConfigFor keeps the template's values, so the name
  // alone decides. A request with a bucket but no endpoint therefore matches any object-store
  // record of that name.
  if (opts.Endpoint.empty() || opts.Bucket.empty()) return true;
  const BackendConfig cfg = d.Config();
  // A record whose config has no object-store section cannot match a request that names an
  // endpoint and bucket.
  return cfg.Oss && cfg.Oss->Endpoint == opts.Endpoint && cfg.Oss->BucketName == opts.Bucket &&
         cfg.Oss->ObjectPrefix == opts.ObjectPrefix;
}

bool manager::ServesObject(const Daemon& d, const std::string& endpoint, const std::string& bucket,
                           const std::string& prefix, const std::string& name) {
  // SourceType stays empty, which serves() takes for object store, so a Nydus record never matches
  // here.
  return serves(d, DaemonCreateOpt{.Name = name, .ObjectPrefix = prefix, .Endpoint = endpoint, .Bucket = bucket});
}

Error manager::CreateDaemon(DaemonCreateOpt& opts) {
  // Held exclusively through the whole setup, directory creation included, so two requests for one
  // ID cannot both build a record; the second finds the first one's.
  std::unique_lock lock(mu_);
  if (auto it = daemons_.find(opts.ID); it != daemons_.end()) {
    if (!serves(*it->second, opts)) return Errorf("daemon %s serves another object", opts.ID);
    // The pair this request would give a daemon of its own, for the mount to check against the
    // record's (Daemon::mountWithCredentials).
    if (!it->second->isNydus()) {
      // Quiet because the config is built only to work out the key pair and is then dropped; the
      // record keeps its own.
      resolveCredentials(opts, ossConfigFor(opts, /*quiet=*/true));
      // A caller the mount refuses changes nothing of the record: neither its life nor a failed
      // mount that collection is to find.
      if (it->second->refusesCredentials({opts.AccessKeyID, opts.AccessKeySecret})) return Error();
    }
    it->second->updateExpired();
    it->second->mountFailed.store(false);
    return Error();
  }
  // The ID names directories that the removal deletes with everything in them.
  if (!ValidDaemonID(opts.ID)) return Errorf("invalid daemon ID %q", opts.ID);
  // The record is entered only once setup has succeeded, so a failed request leaves no entry
  // behind.
  auto d = opts.SourceType == kSourceTypeNydus ? setupNydusDaemon(opts) : setupOSSDaemon(opts);
  if (!d) return d.error();
  daemons_[opts.ID] = *d;
  return Error();
}

// Has to run before baseMeta, which copies the mount point out of `opts`.
Error manager::makeMountPoint(DaemonCreateOpt& opts) {
  if (opts.MountPoint.empty()) opts.MountPoint = util::Join(root_, "mnt", opts.ID);
  if (Error err = mkdirAll(opts.MountPoint)) return Errorf("failed to create mountpoint dir: %w", err);
  return Error();
}

// These paths must stay in step with checkOwnPaths. If one changes only here, daemons saved with
// the new path are refused at the next start. The cache path is left to the caller, as it differs
// by source type.
DaemonMeta manager::baseMeta(const DaemonCreateOpt& opts, const std::string& sourceType) const {
  const std::string dir = util::Join(root_, "daemons", opts.ID);
  DaemonMeta m;
  m.ID = opts.ID;
  m.Name = opts.Name;
  m.CfgPath = util::Join(dir, "backend.cfg");
  m.MountPoint = opts.MountPoint;
  m.DaemonDir = dir;
  m.DaemonLogPath = util::Join(dir, "daemon.log");
  m.PidFilePath = util::Join(dir, "pid");
  m.ImageMetaDir = util::Join(root_, "image_metas", opts.ID);
  m.ChunkDBDir = util::Join(root_, "chunk_db");
  m.SourceType = sourceType;
  return m;
}

// Works on a deep copy so that one request's endpoint or keys never reach the shared template.
BackendConfig manager::ossConfigFor(const DaemonCreateOpt& opts, bool quiet) const {
  BackendConfig cfg = ossCfgTemplate_.DeepCopy();
  // The three location fields are replaced together or not at all; with only one of endpoint and
  // bucket given, the request's prefix is ignored too.
  if (!opts.Endpoint.empty() && !opts.Bucket.empty()) {
    if (!cfg.Oss) cfg.Oss.emplace();
    cfg.Oss->Endpoint = opts.Endpoint;
    cfg.Oss->BucketName = opts.Bucket;
    cfg.Oss->ObjectPrefix = opts.ObjectPrefix;
    if (!quiet) logging::Infof("overwriting OSS config (%s, %s, %s)", opts.Endpoint, opts.Bucket, opts.ObjectPrefix);
  }
  if (cfg.Oss) {
    // The request's key wins over the template's, and the template's over the file's.
    if (!opts.AccessKeyID.empty()) cfg.Oss->AccessKeyID = opts.AccessKeyID;
    if (!opts.AccessKeySecret.empty()) cfg.Oss->AccessKeySecret = opts.AccessKeySecret;
    // The credentials file is used only when no key ID came from the request or template, and it
    // then replaces both halves, even a secret given without an ID. Endpoint "ep" and bucket "b"
    // look up "ep/b".
    if (cfg.Oss->AccessKeyID.empty()) {
      const std::string key = cfg.Oss->Endpoint + "/" + cfg.Oss->BucketName;
      if (auto it = ossAuths_.find(key); it != ossAuths_.end()) {
        cfg.Oss->AccessKeyID = it->second.access_key_id;
        cfg.Oss->AccessKeySecret = it->second.access_key_secret;
        if (!quiet) logging::Infof("populated OSS auth for %s from auth file", key);
      } else if (!quiet) {
        logging::Debugf("no OSS auth found for %s in auth file", key);
      }
    }
  }
  return cfg;
}

// Overwrites the request's keys in every case: a config without an object-store section leaves
// both empty.
void manager::resolveCredentials(DaemonCreateOpt& opts, const BackendConfig& cfg) {
  opts.AccessKeyID = cfg.Oss ? cfg.Oss->AccessKeyID : std::string();
  opts.AccessKeySecret = cfg.Oss ? cfg.Oss->AccessKeySecret : std::string();
}

errord::Result<std::shared_ptr<Daemon>> manager::setupOSSDaemon(DaemonCreateOpt& opts) {
  if (Error err = makeMountPoint(opts)) return err;
  // Must read the request's own keys before resolveCredentials overwrites them in `opts`, and the
  // config must not be moved into the options until after that.
  BackendConfig cfg = ossConfigFor(opts, /*quiet=*/false);
  resolveCredentials(opts, cfg);
  DaemonMeta meta = baseMeta(opts, kSourceTypeOSS);
  meta.CachePath = util::Join(meta.DaemonDir, "cache");
  if (Error err = mkdirAll(meta.ImageMetaDir)) return Errorf("failed to create image meta dir: %w", err);
  if (Error err = mkdirAll(meta.DaemonDir)) return Errorf("failed to create daemon dir: %w", err);
  DaemonOptions o = baseOptions();
  o.meta = std::move(meta);
  o.savedPath = util::Join(root_, "daemon_configs", opts.ID + ".json");
  o.config = std::move(cfg);
  std::shared_ptr<Daemon> d = NewDaemon(std::move(o));
  // The expiry is set before CreateDaemon enters the record in daemons_, so the collector never
  // sees a new record without one.
  d->updateExpired();
  return d;
}

errord::Result<std::shared_ptr<Daemon>> manager::setupNydusDaemon(DaemonCreateOpt& opts) {
  if (Error err = makeMountPoint(opts)) return err;
  BackendConfig cfg = nydusCfgTemplate_.DeepCopy();
  DaemonOptions o = baseOptions();
  o.nydusClient = nydusClient_;
  if (cfg.Registry && cfg.Registry->Proxy && !cfg.Registry->Proxy->URL.empty()) {
    o.proxyURL = cfg.Registry->Proxy->URL;
    logging::Infof("using proxy %s for bootstrap download", o.proxyURL);
  }
  // If the template has no registry section, or the URL does not parse, the config keeps what the
  // template says and the daemon is still created; parse failure only logs a warning.
  if (!opts.ImageURL.empty() && cfg.Registry) {
    auto ref = imageregistry::ParseReference(opts.ImageURL, false);
    if (!ref) {
      logging::Warnf("failed to parse image URL %s for registry config: %v", opts.ImageURL, ref.error());
    } else {
      RegistryConfig& r = *cfg.Registry;
      r.Host = ref->registry;
      r.Repo = ref->repository;
      logging::Infof("populated registry host/repo from image URL: %s/%s", r.Host, r.Repo);
      // Auth from the template wins over the file, and the file is searched from narrow to broad:
      // for host "reg.example" and repo "team/app" first "reg.example/team/app", then
      // "reg.example".
      if (r.Auth.empty()) {
        const std::string repoKey = r.Host + "/" + r.Repo;
        if (auto it = registryAuths_.find(repoKey); it != registryAuths_.end()) {
          r.Auth = it->second.Auth;
          logging::Infof("populated registry auth for %s from auth file", repoKey);
        } else if (auto host = registryAuths_.find(r.Host); host != registryAuths_.end()) {
          r.Auth = host->second.Auth;
          logging::Infof("populated registry auth for host %s from auth file", r.Host);
        } else {
          logging::Debugf("no registry auth found for %s or %s in auth file", repoKey, r.Host);
        }
      }
    }
  }
  DaemonMeta meta = baseMeta(opts, kSourceTypeNydus);
  meta.ImageURL = opts.ImageURL;
  meta.CacheDir = util::Join(meta.DaemonDir, "cache_dir");
  if (Error err = mkdirAll(meta.ImageMetaDir)) return Errorf("failed to create image meta dir: %w", err);
  if (Error err = mkdirAll(meta.DaemonDir)) return Errorf("failed to create daemon dir: %w", err);
  if (Error err = mkdirAll(meta.CacheDir)) return Errorf("failed to create cache dir: %w", err);
  o.meta = std::move(meta);
  o.savedPath = util::Join(root_, "daemon_configs", opts.ID + ".json");
  o.config = std::move(cfg);
  std::shared_ptr<Daemon> d = NewDaemon(std::move(o));
  d->updateExpired();
  return d;
}

std::shared_ptr<Daemon> manager::GetDaemonRecord(const std::string& id) {
  // A shared lock is enough although the record is changed, because the expiry and the failure
  // flag are atomics. Looking a record up this way counts as use; callers that must not prolong
  // its life take FindDaemonRecord.
  std::shared_lock lock(mu_);
  auto it = daemons_.find(id);
  if (it == daemons_.end()) return nullptr;
  it->second->updateExpired();
  it->second->mountFailed.store(false);
  return it->second;
}

std::shared_ptr<Daemon> manager::FindDaemonRecord(const std::string& id) {
  std::shared_lock lock(mu_);
  auto it = daemons_.find(id);
  return it == daemons_.end() ? nullptr : it->second;
}

std::vector<api::DaemonInfo> manager::ListDaemons() {
  // The list is a snapshot in ID order; a daemon may stop or be removed as soon as the lock is
  // released.
  std::shared_lock lock(mu_);
  std::vector<api::DaemonInfo> out;
  out.reserve(daemons_.size());
  for (const auto& [id, d] : daemons_) {
    out.push_back(api::DaemonInfo{d->ID(), d->Name(), d->MountPoint(), d->SourceType(), d->IsAlive()});
  }
  return out;
}

// ---- removal ----------------------------------------------------------------------------------

void manager::cleanupDaemonResources(Daemon& d) {
  // Each step is best effort: a failure is logged and the next step still runs, because the caller
  // drops the record whatever happens here. The mount point is cleared before any directory is
  // deleted.
  const logging::Entry fields = d.daemonLogFields();
  fields.Infof("cleaning daemon resources");
  const std::string& mountPoint = d.MountPoint();
  if (!mountPoint.empty()) {
    if (Error err = d.cleanMountPoint()) fields.WithError(err).Warnf("failed to clean mount point");
    // A mount point named by the request is left in place.
    const std::string defaultMountPoint = util::Join(root_, "mnt", d.ID());
    // rmdir removes only an empty directory, so a mount point that is still busy or holds files
    // stays. One that is already gone is not worth a warning.
    if (mountPoint == defaultMountPoint && ::rmdir(mountPoint.c_str()) != 0 && errno != ENOENT) {
      fields.WithError(Error::FromErrno(errno)).Warnf("failed to remove mount point directory %s: %v", mountPoint,
                                                       Error::FromErrno(errno));
    }
  }
  // Has to come before the daemon directory is removed, as daemon.log lies inside it.
  rescueDaemonLog(root_, d.ID(), d.DaemonLogPath(), fields, rescues_);
  if (!d.ArtifactDir().empty()) {
    if (Error err = util::RemoveAllOneFilesystem(d.ArtifactDir())) {
      fields.WithError(err).Warnf("failed to remove daemon dir");
    }
  }
  const DaemonMeta meta = d.Meta();
  if (!meta.ImageMetaDir.empty()) {
    if (Error err = util::RemoveAllOneFilesystem(meta.ImageMetaDir)) {
      fields.WithError(err).Warnf("failed to remove image meta dir");
    }
  }
  // The meta file goes last. If the process dies during the earlier steps, the next start still
  // finds the file and rebuilds the record, so the removal can be tried again.
  const std::string saved = d.savedPath();
  if (!saved.empty() && ::unlink(saved.c_str()) != 0 && errno != ENOENT) {
    fields.WithError(Error::FromErrno(errno)).Warnf("failed to remove daemon config");
  }
}

Error manager::CleanupDaemon(const std::string& id) {
  std::shared_ptr<Daemon> d;
  {
    std::unique_lock lock(mu_);
    auto it = daemons_.find(id);
    if (it == daemons_.end()) return Errorf("daemon not found: %s", id);
    // This reference keeps the record alive after the erase below, for the Close that follows
    // outside the lock.
    d = it->second;
    const DaemonState state = d->state.load();
    // The state is checked under the same lock that covers the deletion, and anything but stopped
    // is refused, since the daemon's directories are about to go.
    if (state != DaemonStateStopped) return Errorf("daemon %s is not stopped (state=%d), unmount it first", id, state);
    cleanupDaemonResources(*d);
    daemons_.erase(it);
    // Dropping the ID here also lets ReconcileRecoveredDaemons stop counting it as pending.
    if (recovered_) recovered_->erase(id);
    d->daemonLogFields().Infof("successfully cleaned daemon");
  }
  // Its tasks end outside the lock: a remount task may be waiting for the record's own mutex.
  d->Close();
  return Error();
}

// ---- recovery ---------------------------------------------------------------------------------

void manager::SetDaemonReferenced(const std::string& id, bool referenced) {
  std::unique_lock lock(mu_);
  // After reconciliation has finished there is nothing left to mark. An ID that was not recovered
  // at start is ignored and not added.
  if (!recovered_) return;
  if (auto it = recovered_->find(id); it != recovered_->end()) it->second = referenced;
}

Error manager::ReconcileRecoveredDaemons() {
  std::vector<std::pair<std::string, std::shared_ptr<Daemon>>> candidates;
  {
    // Candidates are copied under the lock and handled without it, because unmounting takes the
    // daemon's own mutex. The shared pointers keep the records valid meanwhile.
    std::shared_lock lock(mu_);
    if (recovered_) {
      for (const auto& [id, referenced] : *recovered_) {
        if (referenced) continue;
        if (auto it = daemons_.find(id); it != daemons_.end()) candidates.emplace_back(id, it->second);
      }
    }
  }
  // One daemon's failure does not stop the others; if several fail, only the last error is
  // returned.
  Error last;
  for (const auto& [id, d] : candidates) {
    {
      // Mounted again since the list was taken: no longer a candidate.
      std::shared_lock lock(mu_);
      // A missing ID means the record was cleaned up in the meantime.
      if (!recovered_ || !recovered_->contains(id) || recovered_->at(id)) continue;
    }
    if (Error err = d->Unmount()) {
      last = Errorf("unmount recovered daemon %s: %w", id, err);
      continue;
    }
    // A successful unmount is not taken as proof: the process must be gone and the path no longer
    // a mount point before the directories are deleted.
    if (d->IsAlive()) {
      last = Errorf("recovered daemon %s is still running", id);
      continue;
    }
    auto mounted = isMountPoint(d->MountPoint());
    if (!mounted) {
      last = Errorf("check recovered daemon %s mount: %w", id, mounted.error());
      continue;
    }
    if (*mounted) {
      last = Errorf("recovered daemon %s is still mounted", id);
      continue;
    }
    if (Error err = CleanupDaemon(id)) last = Errorf("cleanup recovered daemon %s: %w", id, err);
  }
  // Counts afresh, since records may have been marked or removed meanwhile. With three recovered,
  // one referenced, one cleaned and one failed, the map holds two and pending is 1, so it stays
  // engaged, collection stays off and a later call can retry. At zero the reset lets collection
  // begin.
  int pending = 0;
  {
    std::unique_lock lock(mu_);
    if (recovered_) {
      for (const auto& [id, referenced] : *recovered_) pending += referenced ? 0 : 1;
      if (pending == 0) recovered_.reset();
    }
  }
  if (last) return last;
  if (pending > 0) return Errorf("%d recovered brisvelfs daemons still need cleanup", pending);
  return Error();
}

// ---- garbage collection -----------------------------------------------------------------------

bool gcAlive(const Daemon& d) { return d.IsAlive(); }
bool gcMounting(const Daemon& d) { return d.state.load() == DaemonStateMounting; }
bool gcMountFailed(const Daemon& d) { return d.mountFailed.load(); }
int64_t gcExpiredAt(const Daemon& d) { return d.expiredAt.load(); }
bool gcUnmountForGC(Daemon& d) { return d.unmountForGC(); }
logging::Entry gcLogFields(const Daemon& d) { return d.daemonLogFields(); }

// The removal and usage hooks are left empty for gcCycleNow to fill in.
gcTable<Daemon> manager::table() { return gcTable<Daemon>{mu_, daemons_, {}, {}, nowUnixNanos}; }

void manager::gcCycleNow() {
  // Collects the records removed during the cycle, keeping them alive once the table drops them.
  // The hook runs with mu_ held for writing, so they are closed only after gcCycle returns, for
  // the same reason as in CleanupDaemon.
  std::vector<std::shared_ptr<Daemon>> removed;
  gcTable<Daemon> t = table();
  t.remove = [this, &removed](Daemon& d) {
    cleanupDaemonResources(d);
    removed.push_back(d.shared_from_this());
  };
  t.usage = [this] { return usage_(root_); };
  // The second argument tells the cycle whether recovery is still pending.
  gcCycle(t, [this] { return recovered_.has_value(); });
  for (const auto& d : removed) d->Close();
}

void manager::chunkDBCycleNow() { chunkDBCleanupCycle(ctx_, binPath_, util::Join(root_, "chunk_db")); }

void manager::startWorkers(std::chrono::nanoseconds gcInterval, std::chrono::nanoseconds chunkInterval) {
  auto every = [this](std::chrono::nanoseconds interval, void (manager::*cycle)()) {
    return std::jthread([this, interval, cycle](std::stop_token st) {
      for (;;) {
        {
          std::unique_lock lock(workerMu_);
          // The predicate is always false, so a notification alone does not end the wait; it lasts
          // the full interval or until a stop is requested, and the stop check after the comma
          // decides. The first cycle thus runs one interval after start. Each wait begins after
          // the previous cycle, so with a 60 s interval and a 5 s cycle, cycles start at 60 s and
          // 125 s and never overlap within a worker.
          if (workerWake_.wait_for(lock, st, interval, [] { return false; }), st.stop_requested()) return;
        }
        (this->*cycle)();
      }
    });
  };
  // Both workers share workerMu_ and the condition variable, but hold the mutex only around the
  // wait, so a long cycle of one does not delay the other.
  gcWorker_ = every(gcInterval, &manager::gcCycleNow);
  chunkWorker_ = every(chunkInterval, &manager::chunkDBCycleNow);
}

}  // namespace corvalod::imagemanager::brisvelfs
