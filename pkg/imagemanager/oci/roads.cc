// Construction, the mount and unmount roads, the image process, the listings and shutdown.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/logging/logging.h"
#include "internal/util/fileutil.h"
#include "internal/util/fsutil.h"
#include "internal/util/path.h"
#include "internal/util/scope_guard.h"
#include "pkg/imagemanager/oci/manager.h"

namespace corvalod::oci {
namespace {

using errord::Error;
using errord::Errorf;
using Clock = std::chrono::steady_clock;

// A stage timer: each call records the time since the previous one.
class stageClock {
 public:
  // The operation is held by reference and must outlive the clock. `last_` copies `start_`, which
  // works because `start_` is declared first.
  explicit stageClock(OCITimedOperation& op) : op_(op), start_(Clock::now()), last_(start_) {}
  // Calls made 10 ms and 25 ms after the start record 10 ms and 15 ms; Cost() would give the full
  // 25 ms.
  void Stage(std::string_view name) {
    auto t = Clock::now();
    op_.Stage(name, t - last_);
    last_ = t;
  }
  std::chrono::nanoseconds Cost() const { return Clock::now() - start_; }

 private:
  OCITimedOperation& op_;
  Clock::time_point start_, last_;
};

// A list missing from the record becomes an empty one, since ContainerInfo has no notion of an
// absent list.
ContainerInfo fromRecord(const OciMountRecord& r) {
  return ContainerInfo{
      .MountID = r.MountID,
      .ImageURL = r.ImageURL,
      .MountPath = r.MountPath,
      .LayerDigests = r.LayerDigests.value_or(std::vector<std::string>{}),
      .ChainIDs = r.ChainIDs,
      .LowerDirs = r.LowerDirs.value_or(std::vector<std::string>{}),
      .Env = r.Env,
      .ImageProcess = r.ImageProcess,
      .CreatedAtUnix = r.CreatedAtUnix,
  };
}

const Error kURLRequired = Errorf("imageURL is required");

}  // namespace

// Gives the same name for the same URL on each call, usable as one directory name. "r/a:1" becomes
// "vostrel-oci-r-a-1-" and 16 hex digits. The longest result is 12 + 50 + 1 + 16 = 79 bytes.
std::string generateContainerID(const std::string& imageURL) {
  std::string s = imageURL;
  std::replace(s.begin(), s.end(), '/', '-');
  std::replace(s.begin(), s.end(), ':', '-');
  if (s.size() > 50) s.resize(50);
  // The hash is taken over the untouched URL, not over `s`: "a/b" and "a:b" both turn into "a-b",
  // and long URLs lose their tail, so the readable part alone is not unique.
  return errord::Sprintf("%s%s-%s", "vostrel-oci-", s, Sha256Hex(imageURL).substr(0, 16));
}

// The registry proxy wins and the oss proxy is the fallback. An empty result means that neither is
// set, which is not an error.
errord::Result<std::string> loadConfigProxy(const std::string& cfgPath) {
  auto text = util::ReadFile(cfgPath);
  if (!text) return Errorf("failed to open config file: %w", text.error());
  // With the last argument false, bad JSON gives a discarded value instead of an exception.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return Errorf("failed to parse config file: %w", Errorf("invalid JSON"));
  // An absent or null member at any level gives an empty string, but a wrong type is an error:
  // {"registry":{}} gives "", while {"registry":{"proxy":5}} fails.
  auto proxyOf = [&](const char* member) -> errord::Result<std::string> {
    if (!doc.is_object() || !doc.contains(member) || doc[member].is_null()) return std::string();
    const auto& m = doc[member];
    if (!m.is_object()) return Errorf("failed to parse config file: %w", Errorf("%s is not an object", member));
    if (!m.contains("proxy") || m["proxy"].is_null()) return std::string();
    const auto& p = m["proxy"];
    if (!p.is_object()) return Errorf("failed to parse config file: %w", Errorf("%s.proxy is not an object", member));
    if (!p.contains("url") || p["url"].is_null()) return std::string();
    if (!p["url"].is_string()) return Errorf("failed to parse config file: %w", Errorf("%s.proxy.url is not a string", member));
    return p["url"].get<std::string>();
  };
  // Without this check a document such as [] would pass as one without a proxy, because proxyOf
  // answers an empty string for it.
  if (!doc.is_object()) return Errorf("failed to parse config file: %w", Errorf("not an object"));
  auto reg = proxyOf("registry");
  if (!reg) return reg.error();
  // This is read even when the registry proxy is set, so a malformed oss section fails the load
  // either way.
  auto oss = proxyOf("oss");
  if (!oss) return oss.error();
  return reg->empty() ? *oss : *reg;
}

errord::Result<std::unique_ptr<Manager>> NewManager(const std::string& rootWorkDir, const std::string& cfgTempPath,
                                                    std::shared_ptr<imageregistry::Client> sharedRegistryClient) {
  const std::string root = util::Join(rootWorkDir, "oci");
  std::string proxy;
  if (!cfgTempPath.empty()) {
    auto p = loadConfigProxy(cfgTempPath);
    if (!p) return Errorf("failed to load config: %w", p.error());
    proxy = *p;
    if (!proxy.empty()) {
      logging::Infof("OCI manager HTTP proxy: %s", proxy);
    } else {
      logging::Warnf("OCI manager proxy not configured, falling back to direct registry access");
    }
  }
  // These calls also create `root` itself, which has to exist before metadata.db is opened in it.
  for (auto [dir, what] : {std::pair{"layers", "layers"}, {"lowerdirs", "lowerdirs"}, {"mounts", "mounts"}}) {
    const std::string path = util::Join(root, dir);
    if (Error err = util::Os().MkdirAll(path, 0755)) return Errorf("failed to create %s dir %s: %w", what, path, err);
  }
  auto store = openMetadataStore(util::Join(root, "metadata.db"));
  if (!store) return store.error();
  // A client passed in is shared with its other holders; without one the manager gets its own.
  if (!sharedRegistryClient) {
    auto c = imageregistry::NewClient("");
    if (!c) return c.error();
    sharedRegistryClient = *c;
  }
  auto m = std::make_unique<Manager>(root, proxy, std::move(sharedRegistryClient), std::move(*store));
  // A failed reconciliation does not stop the start. The in-memory table may then be incomplete,
  // which the roads make up for by looking in the store when the table has no entry.
  if (Error err = m->reconcileState()) logging::Warnf("failed to reconcile OCI metadata at startup: %v", err);
  // The loop starts only after reconcileState has returned, so the two do not work on the store at
  // the same time.
  m->startPruneLoop();
  return m;
}

// The `proxy` member is read on each call, so a value set after construction counts from the next
// fetch on.
errord::Result<std::shared_ptr<imageregistry::Image>> Manager::fetchImage(const util::Context& ctx,
                                                                         const std::string& imageURL) {
  auto img = imageregistry::FetchImageWithFallback(registry.get(), ctx, imageURL, proxy);
  if (!img) return Errorf("failed to fetch OCI image %s: %w", imageURL, img.error());
  return *img;
}

// The record is built whole from `info`, so callers pass a complete entry and not just the changed
// field. A creation time of 0 is replaced by the current time; any other is kept.
errord::Error Manager::persistContainer(const ContainerInfo& info) {
  OciMountRecord r{
      .ImageURL = info.ImageURL,
      .MountID = info.MountID,
      .MountPath = info.MountPath,
      .LayerDigests = info.LayerDigests,
      .ChainIDs = info.ChainIDs,
      .LowerDirs = info.LowerDirs,
      .Env = info.Env,
      .ImageProcess = info.ImageProcess,
      .CreatedAtUnix = info.CreatedAtUnix != 0 ? info.CreatedAtUnix : nowUnix(),
  };
  return store->putMount(r);
}

// Reuses a mount found in the table or the store. Otherwise it fetches the image, extracts its
// layers, prepares one lower directory per chain, mounts, and records the result. Each step that
// leaves something behind is noted in `txn`, `reservedDigests` or `reservedChains`, from which the
// `undo` guard rolls back on a failed return.
errord::Result<MountResult> Manager::MountImageConfigWithContext(const util::Context& ctx0,
                                                                 const std::string& imageURL) {
  auto [op, ctx] = StartOCITimedOperation(ctx0, "oci.MountImage", imageURL);
  stageClock clock(op);
  logging::Infof("OCI mount start: image=%s", imageURL);
  Error failed;
  // Destruction runs in reverse: the roll-back, the lock, the failure log, the operation's end.
  util::ScopeGuard endOp([&] { op.End(); });
  util::ScopeGuard failLog([&] {
    if (failed) logging::Warnf("OCI mount failed: image=%s cost=%s err=%v", imageURL, clock.Cost(), failed);
  });
  // With `record` false the error still reaches the caller and the failure log but is not recorded
  // on the operation.
  auto fail = [&](Error err, bool record = true) -> Error {
    if (record) op.RecordError(err);
    failed = err;
    return err;
  };
  if (imageURL.empty()) return fail(kURLRequired);
  clock.Stage("validate_request");

  // The lock is held until the return. A second call for the same image waits here and then finds
  // the finished mount in the table instead of mounting again.
  keyedLockRelease lock = acquireImageLock(imageURL);
  std::optional<OciMountTxnRecord> txn;
  std::vector<std::string> reservedDigests, reservedChains;
  // The guard captures by reference, so it rolls back whatever has been filled in by the time it
  // runs. The reuse returns below do not dismiss it; it then runs with no transaction and empty
  // lists.
  util::ScopeGuard undo([&] { rollbackMountTransaction(txn, reservedDigests, reservedChains); });

  if (auto entry = getContainer(imageURL)) {
    clock.Stage("reuse_in_memory_mount");
    logging::Infof("OCI mount reuse in-memory: image=%s mount_path=%s cost=%s", imageURL, entry->MountPath, clock.Cost());
    return MountResult{entry->MountPath, entry->Env, entry->ImageProcess};
  }
  // This catches a mount that the store knows and the table does not. Filling the table lets the
  // next call stop at the check above. Neither kind of reuse touches the counts: they follow
  // mounts, not callers, so one unmount ends it for everyone.
  if (auto rec = store->getMount(imageURL); rec && *rec) {
    ContainerInfo entry = fromRecord(**rec);
    setContainer(imageURL, entry);
    clock.Stage("reuse_persisted_mount");
    logging::Infof("OCI mount reuse persisted: image=%s mount_path=%s cost=%s", imageURL, entry.MountPath, clock.Cost());
    return MountResult{entry.MountPath, entry.Env, entry.ImageProcess};
  }
  clock.Stage("check_existing_mount");
  const std::string mountID = generateContainerID(imageURL);
  clock.Stage("prepare_mount_id");

  auto image = fetchImage(ctx, imageURL);
  if (!image) return fail(image.error());
  clock.Stage("fetch_image");

  std::vector<std::string> env;
  std::optional<imageconfig::Process> process;
  auto cfg = (*image)->GetConfigFile(ctx);
  if (!cfg) {
    logging::Warnf("failed to read image config for env extraction: %s: %v", imageURL, cfg.error());
    return fail(Errorf("failed to read image config for %s: %w", imageURL, cfg.error()), false);
  }
  // Without a config, `env` stays empty and `process` unset, and ImageProcessWithContext looks
  // again later. With one, `process` is set even if its fields are all empty.
  if (*cfg) {
    env = (*cfg)->Env;
    process = imageconfig::Process{(*cfg)->Entrypoint, (*cfg)->Cmd, (*cfg)->WorkingDir, (*cfg)->User};
    if (env.empty()) logging::Debugf("image config has no env vars: %s", imageURL);
  }

  auto regLayers = (*image)->Layers(ctx);
  if (!regLayers) return fail(Errorf("failed to get image layers for %s: %w", imageURL, regLayers.error()));
  // An overlay needs at least one lower directory, so an image without layers ends here, before
  // anything is reserved.
  if (regLayers->empty()) return fail(Errorf("image %s has no layers", imageURL));
  std::vector<std::shared_ptr<const ociLayer>> layers;
  for (auto& l : *regLayers) layers.push_back(registryLayer(l));
  clock.Stage("list_layers");
  logging::Infof("OCI mount fetched manifest: image=%s layer_count=%d", imageURL, layers.size());

  auto diffIDs = resolveImageLayerDiffIDs(ctx, **image, layers);
  if (!diffIDs) return fail(diffIDs.error());
  auto chainIDs = buildChainIDs(*diffIDs);
  if (!chainIDs) return fail(chainIDs.error());
  clock.Stage("build_chain_ids");

  auto extracted = extractLayersWithWorkers(ctx, layers);
  if (!extracted) return fail(extracted.error());
  // The names refer into `extracted`, which therefore has to live as long as they are used.
  const auto& [digests, layerPaths] = *extracted;
  clock.Stage("extract_layers");
  // Nothing in this method raises the layer counts; that happened during the extraction. From here
  // on a failure has to give those references back, so the digests are handed to the roll-back.
  reservedDigests = digests;

  auto lowerDirs = ensureChainLowerDirs(*chainIDs, layerPaths);
  if (!lowerDirs) return fail(lowerDirs.error());
  clock.Stage("prepare_lowerdirs");
  // Up to this point the roll-back sees an empty chain list and returns layer references only.
  reservedChains = *chainIDs;

  // The prepared directories run from the bottom layer up, while overlayfs takes the topmost lower
  // directory first. For layers base, top the mount gets top, base.
  std::vector<std::string> reversed(lowerDirs->rbegin(), lowerDirs->rend());
  const std::string mountPath = util::Join(mountsDir, mountID, "merged");

  // The transaction is stored before the directory and the mount exist, so an unclean stop after
  // it leaves a trace. At the next start recoverMountTransactions makes it a mount record if the
  // path is mounted, and drops it if not.
  txn = OciMountTxnRecord{
      .ImageURL = imageURL,
      .MountID = mountID,
      .MountPath = mountPath,
      .LayerDigests = digests,
      .ChainIDs = *chainIDs,
      .LowerDirs = reversed,
      .CreatedAtUnix = nowUnix(),
  };
  if (Error err = store->putMountTxn(*txn)) {
    return fail(Errorf("failed to persist mount transaction for %s: %w", imageURL, err));
  }
  clock.Stage("persist_mount_txn");

  if (Error err = util::Os().MkdirAll(mountPath, 0755)) {
    return fail(Errorf("failed to create mount path %s: %w", mountPath, err));
  }
  if (Error err = mountFn(mountPath, reversed)) {
    return fail(Errorf("failed to mount overlay rootfs for %s: %w", imageURL, err));
  }
  clock.Stage("overlay_mount");

  OciMountRecord rec{
      .ImageURL = imageURL,
      .MountID = mountID,
      .MountPath = mountPath,
      .LayerDigests = digests,
      .ChainIDs = *chainIDs,
      .LowerDirs = reversed,
      .Env = env,
      .ImageProcess = process,
      .CreatedAtUnix = nowUnix(),
  };
  // The record goes in before the transaction goes out. In the other order a stop in between would
  // leave a mount that nothing describes, and the next start would unmount it as an orphan.
  if (Error err = store->putMount(rec)) return fail(Errorf("failed to persist oci mount metadata: %w", err));
  // A failure here is only logged: the mount is already recorded, and a leftover transaction
  // beside a record is dropped at the next start.
  if (Error err = store->deleteMountTxn(imageURL)) {
    logging::Warnf("failed to finalize mount transaction for %s: %v", imageURL, err);
  }
  clock.Stage("persist_mount_record");

  setContainer(imageURL, fromRecord(rec));
  // This has to stay after the last step that can fail. From here the references belong to the
  // mount and are given back by UnmountImageWithContext.
  undo.Dismiss();
  logging::Infof("OCI mount success: image=%s mount_id=%s mount_path=%s layers=%d cost=%s", imageURL, mountID,
                 mountPath, layers.size(), clock.Cost());
  return MountResult{mountPath, env, process};
}

// Answers from the table or the store if the process is known there. Otherwise it reads the image
// config from the registry and saves the result in both. An image that is not mounted is an error,
// not a reason to mount it.
errord::Result<std::optional<imageconfig::Process>> Manager::ImageProcessWithContext(const util::Context& ctx,
                                                                                    const std::string& imageURL) {
  if (imageURL.empty()) return kURLRequired;
  keyedLockRelease lock = acquireImageLock(imageURL);
  std::optional<ContainerInfo> entry = getContainer(imageURL);
  if (!entry) {
    auto rec = store->getMount(imageURL);
    if (!rec) return Errorf("read OCI mount metadata for %s: %w", imageURL, rec.error());
    if (!*rec) return Errorf("OCI image %s is not mounted", imageURL);
    entry = fromRecord(**rec);
    setContainer(imageURL, *entry);
  }
  if (entry->ImageProcess) return entry->ImageProcess;
  auto image = fetchImage(ctx, imageURL);
  if (!image) return image.error();
  auto cfg = (*image)->GetConfigFile(ctx);
  if (!cfg) return Errorf("failed to read image config for %s: %w", imageURL, cfg.error());
  // An image without a config gets an empty Process rather than none, so the next call returns at
  // the check above instead of fetching again.
  if (*cfg) entry->ImageProcess = imageconfig::Process{(*cfg)->Entrypoint, (*cfg)->Cmd, (*cfg)->WorkingDir, (*cfg)->User};
  else entry->ImageProcess = imageconfig::Process{};
  setContainer(imageURL, *entry);
  if (Error err = persistContainer(*entry)) return Errorf("persist image process config for %s: %w", imageURL, err);
  return entry->ImageProcess;
}

errord::Result<ImageMount> Manager::MountImage(const std::string& imageURL) {
  return MountImageWithContext(util::Background(), imageURL);
}

// Takes the same road as MountImageConfigWithContext and leaves the process out of the answer.
errord::Result<ImageMount> Manager::MountImageWithContext(const util::Context& ctx, const std::string& imageURL) {
  auto r = MountImageConfigWithContext(ctx, imageURL);
  if (!r) return errord::Unexpected(r.error());
  return ImageMount{std::move(r->MountPath), std::move(r->Env)};
}

errord::Error Manager::UnmountImage(const std::string& imageURL) {
  return UnmountImageWithContext(util::Background(), imageURL);
}

// Undoes a mount in a fixed order: the kernel mount, the record, the counts, the table entry, the
// directory. Failures in the first two steps end the call; later ones do not, because the image is
// no longer mounted by then.
errord::Error Manager::UnmountImageWithContext(const util::Context& ctx0, const std::string& imageURL) {
  auto [op, ctx] = StartOCITimedOperation(ctx0, "oci.UnmountImage", imageURL);
  stageClock clock(op);
  logging::Infof("OCI unmount start: image=%s", imageURL);
  Error failed;
  util::ScopeGuard endOp([&] { op.End(); });
  util::ScopeGuard failLog([&] {
    if (failed) logging::Warnf("OCI unmount failed: image=%s cost=%s err=%v", imageURL, clock.Cost(), failed);
  });
  auto fail = [&](Error err) -> Error {
    op.RecordError(err);
    failed = err;
    return err;
  };
  if (imageURL.empty()) return fail(kURLRequired);
  clock.Stage("validate_request");
  keyedLockRelease lock = acquireImageLock(imageURL);

  std::optional<ContainerInfo> entry = getContainer(imageURL);
  // The store is asked when the table has no entry, so a mount can be removed even if the table
  // was not rebuilt. A store error ends the call, since it does not show whether the image is
  // mounted.
  if (!entry) {
    auto rec = store->getMount(imageURL);
    if (!rec) return fail(Errorf("failed to query mount metadata for %s: %w", imageURL, rec.error()));
    if (!*rec) return fail(Errorf("image %s is not mounted", imageURL));
    entry = fromRecord(**rec);
  }
  clock.Stage("lookup_mount");

  // A mount that is already gone counts as success, so that its record and references can still be
  // cleared. On any other failure nothing has been changed yet and the call can be repeated.
  if (Error err = unmountFn(entry->MountPath); err && !isNotMountedError(err)) {
    return fail(Errorf("failed to unmount overlay at %s: %w", entry->MountPath, err));
  }
  clock.Stage("overlay_unmount");
  // The record goes before the counts. A stop in between leaves counts that are too high, which
  // reconciliation lowers; the other order could leave a recorded mount whose layers look unused.
  if (Error err = store->deleteMount(imageURL)) {
    return fail(Errorf("failed to delete mount metadata for %s: %w", imageURL, err));
  }
  clock.Stage("delete_mount_record");
  for (const std::string& d : entry->LayerDigests) {
    // A layer without a record has no count to lower and is passed over. Other failures are only
    // logged, since reconciliation counts again from the mounts.
    auto r = store->decrementLayerRef(d, nowUnix());
    if (!r && !errord::Is(r.error(), ErrLayerNotFound)) {
      logging::Warnf("failed to update layer refcount for %s: %v", d, r.error());
    }
  }
  clock.Stage("decrement_layer_refs");
  for (const std::string& c : entry->ChainIDs) {
    auto r = store->decrementChainRef(c, nowUnix());
    if (!r && !errord::Is(r.error(), ErrChainNotFound)) {
      logging::Warnf("failed to update chain refcount for %s: %v", c, r.error());
    }
  }
  clock.Stage("decrement_chain_refs");
  // The entry stays in the table until here, so that after a failed return above Close or a second
  // call still finds it.
  deleteContainer(imageURL);
  // The mount point is unmounted, but stay on this filesystem all the same: a mount that came back
  // under it must not lead the removal into a chain directory.
  if (!entry->MountPath.empty()) (void)util::RemoveAllOneFilesystem(util::Dir(entry->MountPath));
  logging::Infof("OCI unmount success: image=%s mount_path=%s layers=%d cost=%s", imageURL, entry->MountPath,
                 entry->LayerDigests.size(), clock.Cost());
  return Error();
}

// Env and ImageProcess are cleared in the returned copies only; the stored records keep them.
// Records without a URL are left out, and the rest are sorted by URL so that the order is stable.
errord::Result<std::vector<OciMountRecord>> Manager::ListMountedDetails() {
  auto all = store->listMounts();
  if (!all) return Errorf("failed to list oci mounts: %w", all.error());
  std::vector<OciMountRecord> out;
  for (auto& r : *all) {
    if (r.ImageURL.empty()) continue;
    r.Env.clear();
    r.ImageProcess.reset();
    out.push_back(std::move(r));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ImageURL < b.ImageURL; });
  return out;
}

errord::Result<std::vector<std::string>> Manager::ListMountedImageURLs() {
  auto details = ListMountedDetails();
  if (!details) return details.error();
  std::vector<std::string> urls;
  for (const auto& r : *details) urls.push_back(r.ImageURL);
  return urls;
}

errord::Error Manager::Close() {
  // A collection cycle in progress ends before the mounts go and the file closes under it.
  stopPruneLoop();
  stopLayerWorkers();
  std::vector<std::string> urls;
  {
    // The URLs are copied first because each unmount removes its entry from `containers`, which
    // would upset a loop running over it. The lock is released before the first unmount.
    std::lock_guard<std::mutex> guard(mutex);
    for (const auto& [url, _] : containers) urls.push_back(url);
  }
  for (const std::string& url : urls) {
    // One failure does not stop the others. If the unmount itself failed, the record stays in the
    // store and the next start judges it against the mount table.
    if (Error err = UnmountImageWithContext(util::Background(), url)) {
      logging::Warnf("failed to unmount image %s during shutdown: %v", url, err);
    }
  }
  return store ? store->close() : Error();
}

}  // namespace corvalod::oci
