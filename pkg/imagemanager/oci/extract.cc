/*
 * Extracts image layers in parallel, each digest at most once at a time, and derives the IDs that
 * name layers and chains. extractLayersWithWorkers queues one job per layer, and the pool's
 * threads run ensureLayerExtracted, which reuses a tree, takes one over or downloads it. Results
 * return through a channel that the call and its jobs own together, and the index in each result
 * restores layer order. A stop signal shared by the Manager ends waiting on either side, and the
 * workers must be joined before the Manager goes away.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <openssl/evp.h>

#include "internal/logging/logging.h"
#include "internal/util/fsutil.h"
#include "internal/util/path.h"
#include "internal/util/scope_guard.h"
#include "pkg/imagemanager/oci/manager.h"
#include "pkg/imagemanager/oci/unpack.h"

namespace corvalod::oci {
namespace {

using errord::Error;
using errord::Errorf;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so logged costs are unaffected by changes to the wall clock; record
// timestamps come from the Manager's own clock.
std::chrono::nanoseconds Since(Clock::time_point t) { return Clock::now() - t; }

// Adapts a registry layer to the ociLayer interface. Uncompressed takes no context there, so the
// stream is opened with the background context and cancelling an extraction call does not
// interrupt a running download.
class registryLayerImpl final : public ociLayer {
 public:
  explicit registryLayerImpl(imageregistry::Layer l) : layer_(std::move(l)) {}
  errord::Result<std::string> Digest() const override { return layer_.Digest(); }
  errord::Result<std::string> DiffID() const override { return layer_.DiffID(); }
  errord::Result<std::unique_ptr<imageregistry::ReadCloser>> Uncompressed() const override {
    return layer_.Uncompressed(util::Background());
  }

 private:
  imageregistry::Layer layer_;
};

// What a job sends back: either a record or an error. The index is the layer's position in the
// request, needed because jobs finish in any order.
struct layerExtractResult {
  int index = 0;
  std::optional<LayerRecord> record;
  Error err;
};

// Reads the rest of a stream, so that a verifying stream checks its digest.
Error Drain(imageregistry::ReadCloser& s) {
  char buf[16384];
  for (;;) {
    auto n = s.Read(buf, sizeof buf);
    if (!n) return n.error();
    // A read of zero bytes marks the end of the stream.
    if (*n == 0) return Error();
  }
}

}  // namespace

std::string Sha256Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half of the byte first, then the low half: 0xaf becomes "af", so the 32-byte hash gives
    // 64 characters.
    out += d[md[i] >> 4];
    out += d[md[i] & 15];
  }
  return out;
}

std::shared_ptr<const ociLayer> registryLayer(imageregistry::Layer layer) {
  return std::make_shared<registryLayerImpl>(std::move(layer));
}

// Prefers the list in the image config, and asks each layer only when the config can't be read or
// is absent. A config that is present but lists a different number of layers is an error and does
// not lead to the fallback.
errord::Result<std::vector<std::string>> resolveImageLayerDiffIDs(const util::Context& ctx,
                                                                  const imageregistry::Image& image,
                                                                  const std::vector<std::shared_ptr<const ociLayer>>& layers) {
  if (auto cfg = image.GetConfigFile(ctx); cfg && *cfg) {
    if ((*cfg)->DiffIDs.size() != layers.size()) {
      return Errorf("image config diff_ids length %d does not match layer count %d", (*cfg)->DiffIDs.size(), layers.size());
    }
    return (*cfg)->DiffIDs;
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < layers.size(); ++i) {
    auto id = layers[i]->DiffID();
    if (!id) return Errorf("failed to resolve diffID for layer %d: %w", i, id.error());
    out.push_back(*id);
  }
  return out;
}

// The first chain ID is the first diffID itself; each later one hashes the previous chain ID, a
// space and the next diffID. For A, B, C the results are A, then h1 = sha256("A B"), then
// sha256("h1 C"), so an ID depends on all layers below it and on their order. An empty list gives
// an empty result.
errord::Result<std::vector<std::string>> buildChainIDs(const std::vector<std::string>& diffIDs) {
  std::vector<std::string> out;
  for (size_t i = 0; i < diffIDs.size(); ++i) {
    if (diffIDs[i].empty()) return Errorf("diffID at index %d is empty", i);
    out.push_back(i == 0 ? diffIDs[0] : "sha256:" + Sha256Hex(out.back() + " " + diffIDs[i]));
  }
  return out;
}

// The workers use this object through a captured pointer, so they have to be joined before its
// members are destroyed.
Manager::~Manager() {
  stopPruneLoop();
  stopLayerWorkers();
}

void Manager::stopLayerWorkers() {
  std::lock_guard<std::mutex> guard(layerPoolMu);
  // Must precede the joins: idle workers wait in Receive and return only on the stop signal. A
  // worker inside a job finishes that job first, so this call can take as long as an extraction.
  raiseStop();
  for (auto& t : layerPoolWG) {
    if (t.joinable()) t.join();
  }
  layerPoolWG.clear();
}

// Starts the threads on first use. As call_once runs only once, a pool that has been stopped is
// not started again.
void Manager::ensureLayerWorkerPool() {
  std::lock_guard<std::mutex> guard(layerPoolMu);
  std::call_once(layerPoolOnce, [this] {
    // With no worker at all, queued jobs would never run and the extraction call would wait for
    // them.
    if (layerWorkers <= 0) layerWorkers = 1;
    // The queue holds four jobs per worker: 3 workers give 12 places.
    layerJobs = std::make_shared<util::Channel<std::function<void()>>>(static_cast<size_t>(4 * layerWorkers));
    for (int i = 0; i < layerWorkers; ++i) {
      layerPoolWG.emplace_back([this, jobs = layerJobs] {
        for (;;) {
          auto job = jobs->Receive(stopCh);
          if (!job) return;
          (*job)();
        }
      });
    }
  });
}

// Returns digests and paths in the order of the layers, holding one reference per entry. When a
// layer fails or the caller cancels, it still waits for the submitted jobs and then gives back the
// references they took. Only the stop signal makes it return without waiting. The result channel
// has a place for each layer, so a worker can deliver even when nobody receives any more.
errord::Result<std::pair<std::vector<std::string>, std::vector<std::string>>> Manager::extractLayersWithWorkers(
    const util::Context& ctx, const std::vector<std::shared_ptr<const ociLayer>>& layers) {
  ensureLayerWorkerPool();
  const auto start = Clock::now();
  const int n = static_cast<int>(layers.size());
  logging::Infof("OCI layer extraction start: layers=%d workers=%d", n, layerWorkers);
  // Owned by the call and by its jobs together: a worker may still deliver after the call has
  // returned on the stop signal.
  auto results = std::make_shared<util::Channel<layerExtractResult>>(static_cast<size_t>(std::max(n, 1)));

  // A submission ends with the caller's context or with the stop signal.
  auto [submitCtx, cancelSubmit] = util::WithCancel(ctx);
  // Turns the stop signal into a cancellation of the submit context, so a Send waiting for a place
  // in the queue wakes up for either cause.
  auto onStop = stopCh.OnDone(cancelSubmit);
  Error recorded;
  int submitted = 0;
  for (int i = 0; i < n; ++i) {
    auto layer = layers[i];
    // The job captures the layer and the channel as shared pointers, because it may outlive this
    // call. The captured Manager stays valid because its destructor joins the workers.
    Error err = layerJobs->Send(submitCtx, [this, i, layer, results] {
      layerExtractResult r{i, std::nullopt, Error()};
      auto rec = ensureLayerExtracted(*layer);
      if (rec) {
        r.record = *rec;
      } else {
        r.err = rec.error();
      }
      (void)results->Send(util::Background(), std::move(r));
    });
    if (!err) {
      ++submitted;
      continue;
    }
    // Looked at first, since the stop signal also cancels the submit context and would otherwise
    // be reported as a cancellation by the caller.
    if (stopCh.Done()) {
      Error closing(ErrManagerClosing);
      logging::Warnf("OCI layer extraction interrupted before submit: submitted=%d/%d cost=%s err=%v", submitted, n,
                     Since(start), closing);
      return closing;
    }
    recorded = Errorf("layer extraction canceled: %w", ctx.Err() ? ctx.Err() : err);
    logging::Warnf("OCI layer extraction canceled before submit: submitted=%d/%d cost=%s err=%v", submitted, n,
                   Since(start), recorded);
    // Leaves the loop instead of returning: jobs already queued may still take references, and
    // these can be given back only after their results are in.
    break;
  }
  onStop.Reset();

  // Sized up front so that each result can be written at its own index, whatever order the results
  // arrive in.
  std::vector<std::string> digests(static_cast<size_t>(n)), paths(static_cast<size_t>(n));
  std::vector<std::string> succeeded;
  int received = 0;
  for (; received < submitted; ++received) {
    auto r = results->Receive(stopCh);
    if (!r) {
      Error closing(ErrManagerClosing);
      logging::Warnf("OCI layer extraction interrupted while waiting results: received=%d/%d cost=%s err=%v", received,
                     submitted, Since(start), closing);
      return closing;
    }
    // A cancellation is only noted here. Receiving goes on, so that no reference is missed by the
    // rollback.
    if (ctx.Done() && !recorded) recorded = Errorf("layer extraction canceled: %w", ctx.Err());
    if (!r->err && r->record) {
      digests[static_cast<size_t>(r->index)] = r->record->Digest;
      paths[static_cast<size_t>(r->index)] = r->record->Path;
      // Kept per result and not per distinct digest: a layer listed twice took two references and
      // appears twice.
      succeeded.push_back(r->record->Digest);
    } else if (!recorded) {
      // The first error is the one reported; later ones are dropped.
      recorded = r->err;
    }
  }
  if (recorded) {
    rollbackReservedLayerRefs(succeeded);
    logging::Warnf("OCI layer extraction failed: submitted=%d success=%d cost=%s err=%v", submitted, succeeded.size(),
                   Since(start), recorded);
    return recorded;
  }
  logging::Infof("OCI layer extraction finished: submitted=%d success=%d cost=%s", submitted, succeeded.size(), Since(start));
  return std::make_pair(std::move(digests), std::move(paths));
}

// Returns a record with one more reference, in one of three ways: a record whose tree exists is
// counted up, a missing tree is downloaded, and a tree without a usable record is taken over. The
// order of steps in a download keeps a record from being stored before its tree is in place.
errord::Result<LayerRecord> Manager::ensureLayerExtracted(const ociLayer& layer) {
  const auto start = Clock::now();
  auto digestResult = layer.Digest();
  if (!digestResult) return Errorf("failed to get layer digest: %w", digestResult.error());
  const std::string digest = *digestResult;
  // Held until return. A second caller for the same digest waits here and then finds the finished
  // tree instead of downloading it again.
  auto release = acquireLayerLock(digest);

  auto rec = store->getLayer(digest);
  if (!rec) return Errorf("failed to read layer metadata %s: %w", digest, rec.error());
  auto name = store->getOrCreateLayerDir(digest);
  if (!name) return Errorf("failed to allocate layer dir for %s: %w", digest, name.error());
  const std::string layerDir = util::Join(layersDir, *name);
  const std::string treePath = util::Join(layerDir, "fs");

  struct stat st {};
  if (*rec && !(*rec)->Path.empty() && ::stat((*rec)->Path.c_str(), &st) == 0) {
    auto updated = store->incrementLayerRef(digest, nowUnix());
    if (!updated) return Errorf("failed to reserve layer metadata %s: %w", digest, updated.error());
    logging::Infof("OCI layer cache hit: digest=%s path=%s ref_count=%d cost=%s", digest, updated->Path,
                   updated->RefCount, Since(start));
    return updated;
  }

  if (::stat(treePath.c_str(), &st) != 0) {
    logging::Infof("OCI layer cache miss: digest=%s action=download_extract", digest);
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
    // Lies beside the final "fs" directory, so the rename below stays within one file system.
    const std::string work = util::Join(layerDir, errord::Sprintf("tmp-%d", ns));
    std::error_code ec;
    std::filesystem::create_directories(work, ec);
    if (ec) return Errorf("failed to create temp layer dir %s: %w", work, errord::Error::FromErrno(ec.value()));
    util::ScopeGuard removeWork([&] { (void)util::RemoveAllOneFilesystem(work); });
    auto stream = layer.Uncompressed();
    if (!stream) {
      logging::Warnf("OCI layer download failed: digest=%s cost=%s err=%v", digest, Since(start), stream.error());
      return Errorf("failed to open uncompressed layer %s: %w", digest, stream.error());
    }
    // Declared after the guard for the work directory, so it runs first: the stream is closed
    // before the directory is removed.
    util::ScopeGuard closeStream([&] { (*stream)->Close(); });
    auto size = extractLayerTar(**stream, work);
    // The content must match its digest before anything is placed: read the stream to its end.
    Error err = size ? Drain(**stream) : size.error();
    if (err) {
      logging::Warnf("OCI layer extract failed: digest=%s tmp_dir=%s cost=%s err=%v", digest, work, Since(start), err);
      return Errorf("failed to extract layer %s: %w", digest, err);
    }
    std::filesystem::create_directories(layerDir, ec);
    if (ec) return Errorf("failed to create layer root %s: %w", layerDir, errord::Error::FromErrno(ec.value()));
    if (Error rm = util::RemoveAllOneFilesystem(treePath)) return Errorf("failed to cleanup old layer path %s: %w", treePath, rm);
    if (::rename(work.c_str(), treePath.c_str()) != 0) {
      return Errorf("failed to place extracted layer %s: %w", digest, errord::Error::FromErrno(errno));
    }
    // A new tree starts at one reference, even if an old record for a vanished tree held a higher
    // count. getOrCreateChainLowerDir differs here and keeps counting.
    LayerRecord fresh{.Digest = digest, .Path = treePath, .SizeBytes = *size, .RefCount = 1, .RefZeroAtUnix = 0,
                      .LastUsedUnix = nowUnix()};
    if (Error put = store->putLayer(fresh)) return Errorf("failed to persist layer metadata %s: %w", digest, put);
    logging::Infof("OCI layer download/extract success: digest=%s path=%s size_bytes=%d cost=%s", digest, treePath,
                   fresh.SizeBytes, Since(start));
    return fresh;
  }

  // A tree without a usable record: taken over.
  auto size = dirSizeBytes(treePath);
  if (!size) return Errorf("failed to stat recovered layer path %s: %w", treePath, size.error());
  // A stored count of 2 becomes 3; without any record the count starts at 1.
  LayerRecord recovered{.Digest = digest, .Path = treePath, .SizeBytes = *size,
                        .RefCount = *rec ? (*rec)->RefCount + 1 : 1, .RefZeroAtUnix = 0, .LastUsedUnix = nowUnix()};
  if (Error put = store->putLayer(recovered)) return Errorf("failed to recover layer metadata %s: %w", digest, put);
  logging::Infof("OCI layer cache recovered: digest=%s path=%s size_bytes=%d cost=%s", digest, treePath, *size,
                 Since(start));
  return recovered;
}

}  // namespace corvalod::oci
