// The daemon record: meta file, backend configuration file, command line, liveness, recovery and
// the image process. The lifecycle is in lifecycle.cc.
#include "pkg/imagemanager/brisvelfs/daemon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>

#include "internal/util/fileutil.h"
#include "internal/util/json.h"
#include "internal/util/path.h"

namespace corvalod::imagemanager::brisvelfs {
namespace {

using errord::Error;
using errord::Errorf;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// The message names the JSON kind that was found: an "id" of 5 gives "json: cannot unmarshal
// number into field id of type string".
Error MetaTypeError(const char* key, const Json& v, const char* want) {
  return Errorf("json: cannot unmarshal %s into field %s of type %s", v.type_name(), key, want);
}

// An absent or null key returns success without touching `out`, so the caller's earlier value
// survives; an empty string in the document does overwrite it.
Error MetaText(const Json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_string()) return MetaTypeError(key, *it, "string");
  out = it->get<std::string>();
  return {};
}

// Writes `data` followed by nothing else to `path`, creating it with `mode`; an existing file is
// truncated and its mode narrowed to `mode` as well.
Error WriteWithMode(const std::string& path, std::string_view data, mode_t mode) {
  util::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return Errorf("failed to create config file, err = %w", Error::FromErrno(errno));
  // The mode given to open counts only when the file is created, and the umask can cut it. This
  // call sets it exactly, and before the first byte goes out, so credentials are never written
  // under a wider mode.
  if (fchmod(fd.Get(), mode) != 0) {
    return Errorf("failed to protect config file, err = %w", Error::FromErrno(errno));
  }
  size_t written = 0;
  // write may take fewer bytes than offered, so each round resumes at `written`: if 100 of 250
  // bytes go out, the next call offers the remaining 150. An interrupted call wrote nothing and is
  // simply repeated.
  while (written < data.size()) {
    ssize_t n = write(fd.Get(), data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write %s: %w", path, Error::FromErrno(errno));
    }
    written += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so the result of closing is the result
  // of the whole write.
  return fd.Close();
}

}  // namespace

// ---- meta file format -----------------------------------------------------------------------

OJson DaemonMetaToJson(const DaemonMeta& m) {
  // An ordered_json object keeps insertion order, so the order of the assignments below is the
  // order of the keys in the file.
  OJson doc = OJson::object();
  doc["id"] = m.ID;
  doc["name"] = m.Name;
  doc["cfg_path"] = m.CfgPath;
  doc["mount_point"] = m.MountPoint;
  doc["daemon_dir"] = m.DaemonDir;
  doc["daemon_log_path"] = m.DaemonLogPath;
  doc["pid_file_path"] = m.PidFilePath;
  doc["cache_path"] = m.CachePath;
  doc["image_meta_dir"] = m.ImageMetaDir;
  doc["chunk_db_dir"] = m.ChunkDBDir;
  // From here on a key is written only when it has something to say. Reading the file into a fresh
  // record gives the same values back, because an absent key leaves the empty default in place.
  if (!m.SourceType.empty()) doc["source_type"] = m.SourceType;
  if (!m.BootstrapPath.empty()) doc["bootstrap_path"] = m.BootstrapPath;
  if (!m.CacheDir.empty()) doc["cache_dir"] = m.CacheDir;
  if (!m.ImageURL.empty()) doc["image_url"] = m.ImageURL;
  if (!m.Env.empty()) doc["env"] = m.Env;
  if (m.EnvResolved) doc["env_resolved"] = true;
  if (m.ImageProcess) doc["image_process"] = imageconfig::ProcessToJson(*m.ImageProcess);
  return doc;
}

// Fields are decoded into a copy that replaces `into` only at the end, so a document that fails
// halfway changes nothing. A null document counts as success and also changes nothing.
Error DaemonMetaFromJson(const Json& doc, DaemonMeta& into) {
  if (doc.is_null()) return {};
  if (!doc.is_object()) return Errorf("json: cannot unmarshal %s into a daemon meta record", doc.type_name());
  DaemonMeta m = into;
  struct {
    const char* key;
    std::string* field;
  } texts[] = {
      {"id", &m.ID},
      {"name", &m.Name},
      {"cfg_path", &m.CfgPath},
      {"mount_point", &m.MountPoint},
      {"daemon_dir", &m.DaemonDir},
      {"daemon_log_path", &m.DaemonLogPath},
      {"pid_file_path", &m.PidFilePath},
      {"cache_path", &m.CachePath},
      {"image_meta_dir", &m.ImageMetaDir},
      {"chunk_db_dir", &m.ChunkDBDir},
      {"source_type", &m.SourceType},
      {"bootstrap_path", &m.BootstrapPath},
      {"cache_dir", &m.CacheDir},
      {"image_url", &m.ImageURL},
  };
  for (const auto& t : texts) {
    if (auto err = MetaText(doc, t.key, *t.field)) return err;
  }
  // A present array replaces the whole list rather than adding to it, so an empty array clears it.
  // A null element becomes an empty string: ["A=1", null] gives two entries, "A=1" and "".
  if (auto it = doc.find("env"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return MetaTypeError("env", *it, "[]string");
    m.Env.clear();
    for (const auto& e : *it) {
      if (e.is_null()) {
        m.Env.emplace_back();
      } else if (e.is_string()) {
        m.Env.push_back(e.get<std::string>());
      } else {
        return MetaTypeError("env", e, "string");
      }
    }
  }
  if (auto it = doc.find("env_resolved"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) return MetaTypeError("env_resolved", *it, "bool");
    m.EnvResolved = it->get<bool>();
  }
  if (auto it = doc.find("image_process"); it != doc.end() && !it->is_null()) {
    auto p = imageconfig::ProcessFromJson(*it);
    if (!p) return p.error();
    m.ImageProcess = std::move(*p);
  }
  into = std::move(m);
  return {};
}

// ---- Stopper --------------------------------------------------------------------------------

void Stopper::Close() {
  {
    // The lock covers only the flag and is released before the notification, so woken waiters do
    // not block on it at once. A second Close finds the flag set and returns.
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  cv_.notify_all();
}

bool Stopper::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// The predicate is tested under the lock before any sleep, so a Close that came earlier returns
// true immediately and no wakeup is lost. After a timeout or a stop request the flag itself is
// returned, so true still means closed.
bool Stopper::WaitFor(std::chrono::nanoseconds timeout, std::stop_token stop) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, stop, timeout, [this] { return closed_; });
  return closed_;
}

std::shared_ptr<Stopper> NewStopper() { return std::make_shared<Stopper>(); }

// ---- helpers of the package -----------------------------------------------------------------

errord::Result<struct statfs> Statfs(const std::string& path) {
  struct statfs st {};
  int rc;
  // A signal can interrupt statfs on a slow or remote file system; that says nothing about the
  // mount, so the call is repeated.
  do {
    rc = statfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errord::Unexpected(Errorf("statfs %s: %w", path, Error::FromErrno(errno)));
  return st;
}

std::string ResolveBinPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, which is why it is copied and
  // then released with free. It fails when a component of the path does not exist, and the path is
  // then used as given.
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string out(resolved);
  free(resolved);
  return out;
}

errord::Result<bool> isMountPoint(const std::string& path) {
  struct stat st;
  // lstat does not follow a symbolic link, so a link at `path` is judged as itself and not as the
  // directory it points to.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    // A FUSE mount whose daemon died answers every access, its own stat included, with ENOTCONN:
    // it is the mount point of a dead daemon, and the restart has to unmount it.
    if (errno == ENOTCONN) return true;
    return errord::Unexpected(Errorf("failed to stat path %s: %w", path, Error::FromErrno(errno)));
  }
  const std::string parent = util::Dir(path);
  struct stat pst;
  if (lstat(parent.c_str(), &pst) != 0) {
    return errord::Unexpected(Errorf("failed to stat parent path %s: %w", parent, Error::FromErrno(errno)));
  }
  // A mounted file system has its own device number: if `path` is on device 50 and its parent on
  // device 8, something is mounted at `path`.
  if (st.st_dev != pst.st_dev) return true;
  // The root directory is its own parent.
  return st.st_ino == pst.st_ino;
}

// ---- the record -----------------------------------------------------------------------------

std::shared_ptr<Daemon> NewDaemon(DaemonOptions opts) {
  // The constructor is private and open only to this friend function; make_shared could not call
  // it, hence the plain new.
  return std::shared_ptr<Daemon>(new Daemon(std::move(opts)));
}

Daemon::Daemon(DaemonOptions opts)
    : ctx_(opts.ctx),
      binPath_(std::move(opts.binPath)),
      cgroupCtrl_(std::move(opts.cgroupCtrl)),
      nydusClient_(std::move(opts.nydusClient)),
      proxyURL_(std::move(opts.proxyURL)),
      timings_(opts.timings),
      statfsFunc_(opts.statfsFunc ? std::move(opts.statfsFunc) : StatfsFunc(Statfs)),
      meta_(std::move(opts.meta)),
      config_(std::move(opts.config)),
      savedPath_(std::move(opts.savedPath)) {
  // The task context is derived from the caller's, so it ends with its parent or when cancelTasks_
  // is called, while ctx_ itself stays unaffected by that cancel.
  auto [ctx, cancel] = util::WithCancel(ctx_);
  taskCtx_ = ctx;
  cancelTasks_ = cancel;
}

// The tasks do not hold the record, so its last reference is never dropped on a task's thread:
// the owner that drops it joins them here, as Close does, before any member goes.
Daemon::~Daemon() { Close(); }

std::vector<std::string> Daemon::Env() const {
  std::lock_guard lock(metaMu_);
  return meta_.Env;
}

std::optional<imageconfig::Process> Daemon::ImageProcess() const {
  std::lock_guard lock(metaMu_);
  return meta_.ImageProcess;
}

std::string Daemon::BootstrapPath() const {
  std::lock_guard lock(metaMu_);
  return meta_.BootstrapPath;
}

// Copying the whole record under one lock keeps the bootstrap path, environment and process from
// the same moment; buildMountArgs builds its command line from such a copy.
DaemonMeta Daemon::Meta() const {
  std::lock_guard lock(metaMu_);
  return meta_;
}

bool OSSCredentials::SameAs(const OSSCredentials& other) const {
  // No early exit on the first differing byte: how long a comparison takes says nothing of how
  // much of a secret matched.
  auto same = [](const std::string& a, const std::string& b) {
    // A length difference has to be recorded up front: the loop pads the shorter text with zero
    // bytes, so "ab" and "ab" followed by a zero byte would otherwise compare equal.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
      const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
      // Differences accumulate and are never cleared: 'b' against 'c' is 0x62 ^ 0x63 = 1, and
      // later equal bytes leave that 1 standing.
      diff |= x ^ y;
    }
    return diff == 0;
  };
  // Both comparisons are finished before they are combined; calling them inside the && would skip
  // the secret whenever the IDs differ.
  const bool id = same(AccessKeyID, other.AccessKeyID);
  const bool secret = same(AccessKeySecret, other.AccessKeySecret);
  return id && secret;
}

OSSCredentials Daemon::Credentials() const {
  std::lock_guard lock(metaMu_);
  if (!config_.Oss) return {};
  return OSSCredentials{config_.Oss->AccessKeyID, config_.Oss->AccessKeySecret};
}

BackendConfig Daemon::Config() const {
  std::lock_guard lock(metaMu_);
  return config_;
}

std::string Daemon::savedPath() const {
  std::lock_guard lock(metaMu_);
  return savedPath_;
}

void Daemon::setSavedPath(std::string path) {
  std::lock_guard lock(metaMu_);
  savedPath_ = std::move(path);
}

// The caller gets its own reference, so it keeps the signal it took even after newProcessSignals
// installs another. The result is null until the first process start or recovery.
std::shared_ptr<Stopper> Daemon::stopChan() const {
  std::lock_guard lock(chanMu_);
  return stopChan_;
}

std::shared_ptr<Stopper> Daemon::kickStop() const {
  std::lock_guard lock(chanMu_);
  return kickStop_;
}

// A Stopper cannot be reopened, so each process gets a new pair. Both are replaced under one lock;
// holders of the old pair still see the old process's signals.
void Daemon::newProcessSignals() {
  std::lock_guard lock(chanMu_);
  stopChan_ = NewStopper();
  kickStop_ = NewStopper();
}

// No lock is needed here, since these fields are fixed once the record is shared. Fields that
// change later, such as the environment, must not be added without taking metaMu_.
logging::Entry Daemon::daemonLogFields() const {
  logging::Entry e = logging::WithField("daemon_id", meta_.ID)
                         .WithField("daemon_name", meta_.Name)
                         .WithField("mount_point", meta_.MountPoint)
                         .WithField("source_type", meta_.SourceType.empty() ? std::string(kSourceTypeOSS)
                                                                            : meta_.SourceType);
  if (!meta_.ImageURL.empty()) e = e.WithField("image_url", meta_.ImageURL);
  return e;
}

Error Daemon::saveMeta() {
  // Held from the snapshot to the end of the write, so that of two concurrent saves the later
  // snapshot is also the last on disk. metaMu_ is held only for the snapshot, so readers never
  // wait for the disk.
  std::lock_guard save(saveMu_);
  std::string target, tmpDir;
  OJson doc;
  {
    std::lock_guard lock(metaMu_);
    doc = DaemonMetaToJson(meta_);
    target = savedPath_;
    // Not in the meta-file directory: recovery reads every file there, whatever its name.
    tmpDir = meta_.DaemonDir.empty() ? util::Dir(savedPath_) : meta_.DaemonDir;
  }
  auto text = util::UnescapedMarshal(doc);
  if (!text) return Errorf("failed to dump json format: %w", text.error());
  if (auto err = util::AtomicWriteFileVia(tmpDir, target, *text + "\n", 0644)) {
    return Errorf("failed to open file %s: %w", target, err);
  }
  return {};
}

Error Daemon::loadBackendConfig() {
  auto text = util::ReadFile(meta_.CfgPath);
  if (!text) return Errorf("failed to load backend config, err = %w", text.error());
  // Decoding starts from a copy of the current configuration, so keys missing from the file keep
  // their values, and a file that fails to decode leaves config_ as it was.
  BackendConfig c;
  {
    std::lock_guard lock(metaMu_);
    c = config_;
  }
  if (auto err = DecodeBackendConfig(*text, c)) return err;
  std::lock_guard lock(metaMu_);
  config_ = std::move(c);
  return {};
}

Error Daemon::applyConfig() {
  OJson doc;
  {
    // Only the conversion to JSON happens under the lock; the file is written after it is
    // released.
    std::lock_guard lock(metaMu_);
    doc = BackendConfigToJson(config_);
  }
  auto text = util::UnescapedMarshal(doc);
  if (!text) return text.error();
  return WriteWithMode(meta_.CfgPath, *text + "\n", 0600);
}

// The list starts at the subcommand and does not include the program path. Any source type other
// than "nydus", the empty one included, takes the object-store arguments, which name a cache file
// where Nydus names a cache directory and a bootstrap.
std::vector<std::string> Daemon::buildMountArgs() const {
  DaemonMeta m = Meta();
  std::vector<std::string> args = {"mount",        "--daemon",      "--log-file", m.DaemonLogPath,
                                   "--pid-file",   m.PidFilePath,   "--name",     m.Name,
                                   "--mountpoint", m.MountPoint};
  if (m.SourceType == kSourceTypeNydus) {
    args.insert(args.end(), {"--cache-dir", m.CacheDir, "--src", "nydus", "--bootstrap", m.BootstrapPath});
  } else {
    args.insert(args.end(), {"--cache-file", m.CachePath, "--src", "oss"});
  }
  args.insert(args.end(), {"--cfg", m.CfgPath, "--chunk-db-dir", m.ChunkDBDir, "--image-meta-dir",
                           m.ImageMetaDir});
  return args;
}

int Daemon::getPid() const {
  auto text = util::ReadFile(meta_.PidFilePath);
  // A missing or unreadable pid file gives -1 without a log line, unlike content that cannot be
  // parsed.
  if (!text) return -1;
  std::string_view s = *text;
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  // As strconv.Atoi: an optional sign, then decimal digits only.
  std::string_view digits = s;
  // from_chars accepts a minus sign but not a plus, so the plus is removed by hand.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  long long pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // The parse must consume everything: "1234" gives 1234, while "12x" stops at the x and is
  // refused. The value is read as long long so that one beyond int is caught here instead of being
  // cut by the cast.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || pid > INT_MAX ||
      pid < INT_MIN) {
    daemonLogFields().Warnf("can't parse daemon pid file");
    return -1;
  }
  return static_cast<int>(pid);
}

// A pid alone proves little, because the kernel reuses numbers after a process ends; the
// executable link shows whether the process now holding it runs this program. Zero and negative
// values, among them getPid's -1, name no single process and count as dead.
bool Daemon::IsAlive() const {
  const int pid = getPid();
  if (pid <= 0) return false;
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // The extra byte exposes truncation: a result longer than PATH_MAX filled the buffer and is
  // rejected. readlink adds no terminating zero, so the comparison uses the returned length.
  char buf[PATH_MAX + 1];
  ssize_t n = readlink(link.c_str(), buf, sizeof(buf));
  if (n < 0 || static_cast<size_t>(n) > PATH_MAX) return false;
  return std::string_view(buf, static_cast<size_t>(n)) == binPath_;
}

// The steps depend on each other: the meta file gives the path of the backend configuration and of
// the pid file, so it must be in place before loadBackendConfig and IsAlive run.
Error Daemon::LoadExisted(const std::string& metaFilePath) {
  auto text = util::ReadFile(metaFilePath);
  if (!text) return Errorf("failed to load from meta file, %w", text.error());
  DaemonMeta m;
  auto doc = DecodeFirstJSONValue(*text);
  if (!doc) return Errorf("invalid json format, %w", doc.error());
  if (auto err = DaemonMetaFromJson(*doc, m)) return Errorf("invalid json format, %w", err);
  if (m.SourceType.empty()) m.SourceType = kSourceTypeOSS;
  {
    std::lock_guard lock(metaMu_);
    meta_ = std::move(m);
    // loadBackendConfig keeps old values for keys the file lacks, so the configuration is emptied
    // first and ends up holding only what the file says.
    config_ = BackendConfig{};
  }
  if (auto err = loadBackendConfig()) return err;
  if (IsAlive()) {
    // The signals have to exist before startWatch, since a record that has started nothing yet has
    // null ones.
    newProcessSignals();
    // The found process counts as the newest start's, so its watcher may remount it.
    uint64_t start = 0;
    {
      std::lock_guard lock(startMu_);
      // The state change and the reading of the start number share one lock, so no other start can
      // come between them. On a record that never started a process the number is 0.
      state.store(DaemonStateRunning);
      start = startSeq_;
    }
    startWatch(start);
    daemonLogFields().Infof("load active daemon");
  } else {
    state.store(DaemonStateStopped);
    daemonLogFields().Infof("load non-active daemon");
  }
  return {};
}

// Requests are serialised by `mu`: a second caller waits, then finds the process stored by the
// first and returns it without another download.
errord::Result<std::optional<imageconfig::Process>> Daemon::ResolveImageProcess(const util::Context& ctx) {
  std::lock_guard lock(mu);
  if (!isNydus()) return errord::Unexpected(Errorf("daemon %s is not backed by a Nydus image", meta_.ID));
  if (auto p = ImageProcess()) return p;
  if (!nydusClient_ || meta_.ImageURL.empty()) {
    return errord::Unexpected(Errorf("image config resolver is unavailable for daemon %s", meta_.ID));
  }
  auto got = nydusClient_->FetchAndExtractBootstrapWithImageConfig(ctx, meta_.ImageURL, meta_.DaemonDir,
                                                                   proxyURL_);
  if (!got) return errord::Unexpected(Errorf("resolve image process for %s: %w", meta_.ImageURL, got.error()));
  // A fetch that succeeds but carries no process is an error, and nothing is stored, so a later
  // call fetches again.
  if (!got->Process) {
    return errord::Unexpected(Errorf("image process config is unavailable for %s", meta_.ImageURL));
  }
  {
    // The three fields change together, so a reader never sees EnvResolved set beside an old
    // environment. The block must end before saveMeta, which takes metaMu_ itself and would
    // deadlock on it.
    std::lock_guard mlock(metaMu_);
    meta_.Env = got->Env;
    meta_.EnvResolved = true;
    meta_.ImageProcess = got->Process;
  }
  if (auto err = saveMeta()) {
    return errord::Unexpected(Errorf("persist image process for %s: %w", meta_.ImageURL, err));
  }
  return ImageProcess();
}

}  // namespace corvalod::imagemanager::brisvelfs
