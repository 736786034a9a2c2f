/*
 * Adapts an image of the registry client to the handles this package reads, recognises a Nydus
 * image by its manifest, and copies the bootstrap out of the last layer. ExtractBootstrap picks
 * the layer, extractBootstrapFromLayer runs through its tar stream as far as the wanted entry, and
 * extractFile copies that entry to a temporary file and renames it into place. Failures of the
 * steps below are wrapped with %w, so a caller can still find an HTTP status or a cut stream in
 * the chain. Timings go to the context's span when it records; the one piece of shared state is
 * the atomic counter for temporary names.
 */
#include "pkg/imagemanager/nydus/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/util/fileutil.h"
#include "internal/util/path.h"
#include "internal/util/scope_guard.h"
#include "internal/util/tar_reader.h"
#include "internal/util/unique_fd.h"
#include "pkg/imagemanager/timedtrace/timedtrace.h"

namespace corvalod::imagemanager::nydus {
namespace {

using errord::Error;
using errord::Errorf;
using Clock = std::chrono::steady_clock;

// Holds its own reference to the image, so a layer stays usable after the registryImage that
// handed it out is gone.
class registryLayer final : public Layer {
 public:
  registryLayer(std::shared_ptr<const imageregistry::Image> image, imageregistry::Layer layer)
      : image_(std::move(image)), layer_(std::move(layer)) {}
  errord::Result<std::unique_ptr<imageregistry::ReadCloser>> Uncompressed(const util::Context& ctx) const override {
    return layer_.Uncompressed(ctx);
  }

 private:
  std::shared_ptr<const imageregistry::Image> image_;  // keeps the session alive
  imageregistry::Layer layer_;
};

// Keeps no decoded state: GetManifest parses the raw manifest anew on each call, and the other
// reads go straight to the registry client's image.
class registryImage final : public Image {
 public:
  explicit registryImage(std::shared_ptr<const imageregistry::Image> image) : image_(std::move(image)) {}

  errord::Result<Manifest> GetManifest() const override {
    nlohmann::json doc;
    try {
      // The parser throws on malformed JSON; the exception is turned into an error here because
      // callers look at the Result and catch nothing.
      doc = nlohmann::json::parse(image_->RawManifest());
    } catch (const std::exception& e) {
      return Errorf("decode manifest: %s", e.what());
    }
    if (!doc.is_object()) return Error::New("decode manifest: not an object");
    Manifest m;
    auto layers = doc.find("layers");
    // An absent or null list gives a manifest without layers, which IsNydusImage answers with
    // false and not with an error.
    if (layers == doc.end() || layers->is_null()) return m;
    if (!layers->is_array()) return Error::New("decode manifest: layers is not a list");
    for (const nlohmann::json& d : *layers) {
      if (!d.is_object()) return Error::New("decode manifest: a layer is not an object");
      LayerDescriptor desc;
      // A descriptor field that is missing or of another type keeps its default: a size written as
      // "12" leaves Size at 0.
      if (auto v = d.find("mediaType"); v != d.end() && v->is_string()) desc.MediaType = v->get<std::string>();
      if (auto v = d.find("digest"); v != d.end() && v->is_string()) desc.Digest = v->get<std::string>();
      if (auto v = d.find("size"); v != d.end() && v->is_number_integer()) desc.Size = v->get<int64_t>();
      if (auto a = d.find("annotations"); a != d.end() && a->is_object()) {
        // A value that is not a string is kept as its JSON text, so true becomes "true"; dropping
        // it would lose the key, whose presence decides the detection.
        for (const auto& [k, v] : a->items()) desc.Annotations[k] = v.is_string() ? v.get<std::string>() : v.dump();
      }
      m.Layers.push_back(std::move(desc));
    }
    return m;
  }

  errord::Result<std::shared_ptr<const imageregistry::ConfigFile>> GetConfigFile(
      const util::Context& ctx) const override {
    return image_->GetConfigFile(ctx);
  }

  errord::Result<std::vector<std::shared_ptr<const Layer>>> Layers(const util::Context& ctx) const override {
    auto layers = image_->Layers(ctx);
    if (!layers) return layers.error();
    std::vector<std::shared_ptr<const Layer>> out;
    for (imageregistry::Layer& l : *layers) out.push_back(std::make_shared<registryLayer>(image_, std::move(l)));
    return out;
  }

 private:
  std::shared_ptr<const imageregistry::Image> image_;
};

int64_t msSince(Clock::time_point t) { return timedtrace::Milliseconds(Clock::now() - t); }

void addEvent(const util::Context& ctx, std::string_view name, std::vector<timedtrace::Attribute> attrs) {
  std::shared_ptr<timedtrace::Span> span = timedtrace::SpanFromContext(ctx);
  // Without a recording span the event is dropped, so timing never affects the result.
  if (span && span->IsRecording()) span->AddEvent(name, attrs);
}

// Together with the process id this gives two extractions running at once, even into one
// directory, different temporary names.
std::atomic<uint64_t> tmpCounter{0};

// Copies the current entry to `outputPath` through a temporary file in the same directory.
Error extractFile(util::TarReader& tar, const std::string& outputPath) {
  if (Error err = util::Os().MkdirAll(util::Dir(outputPath), 0755)) return Errorf("failed to create output directory: %w", err);
  const std::string tmp = outputPath + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++tmpCounter);
  // O_EXCL makes an existing file of that name an error instead of writing into it.
  util::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd.Valid()) return Errorf("failed to create output file: %w", Error::FromErrno(errno));
  // Set up after the open has succeeded, so a name that this call did not create is never
  // unlinked. From here each early return removes the partial copy.
  util::ScopeGuard removeTmp([&] { ::unlink(tmp.c_str()); });
  char buf[64 * 1024];
  for (;;) {
    auto n = tar.Read(buf, sizeof buf);
    if (!n) return Errorf("failed to write file: %w", n.error());
    if (*n == 0) break;
    size_t off = 0;
    // A write may take less than it was given: if 40000 of 65536 bytes go out, the next round
    // starts at offset 40000 with the remaining 25536.
    while (off < *n) {
      ssize_t w = ::write(fd.Get(), buf + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Errorf("failed to write file: %w", Error::FromErrno(errno));
      off += static_cast<size_t>(w);
    }
  }
  // On disk before the rename: the cache keeps this inode for later daemons, and a crash must not
  // leave them an empty bootstrap under the final name.
  if (::fsync(fd.Get()) != 0) return Errorf("failed to write file: %w", Error::FromErrno(errno));
  (void)fd.Close();
  // Both names are in one directory, so the rename swaps the name in one step, and an old inode
  // under it keeps its bytes for its other hard links.
  if (::rename(tmp.c_str(), outputPath.c_str()) != 0) {
    return Errorf("failed to write file: %w", Error::FromErrno(errno));
  }
  removeTmp.Dismiss();
  return Error();
}

Error extractBootstrapFromLayer(const util::Context& ctx, const Layer& layer, const std::string& outputPath) {
  const auto t0 = Clock::now();
  auto stream = layer.Uncompressed(ctx);
  if (!stream) return Errorf("failed to decompress layer: %w", stream.error());
  std::unique_ptr<imageregistry::ReadCloser> rc = std::move(*stream);
  // Declared after `rc`, so it runs before the stream is destroyed, on success and on failure
  // alike.
  util::ScopeGuard closeStream([&] { rc->Close(); });
  const int64_t decompressMs = msSince(t0);
  const auto t1 = Clock::now();
  // The reader pulls from `rc` on demand, so the stream has to stay open until extractFile has
  // copied the entry.
  util::TarReader tar([&](char* buf, size_t n) { return rc->Read(buf, n); });
  for (;;) {
    auto hdr = tar.Next();
    if (!hdr) return Errorf("failed to read tar: %w", hdr.error());
    // An empty header marks the end of the archive: the stream was read through without a match.
    if (!*hdr) return Errorf("bootstrap file not found at %s", kBootstrapTarEntry);
    // Stops at the first match, leaving the reader at that entry's content, which is what
    // extractFile reads next.
    if ((*hdr)->name == kBootstrapTarEntry) break;
  }
  const int64_t tarReadMs = msSince(t1);
  const auto t2 = Clock::now();
  Error err = extractFile(tar, outputPath);
  // Added before the error is returned, so a failed copy is timed too; a layer without the entry
  // has already returned and adds no event.
  addEvent(ctx, "extract_from_layer_details",
           {{"decompress_ms", decompressMs}, {"tar_read_ms", tarReadMs}, {"extract_file_ms", msSince(t2)}});
  return err;
}

}  // namespace

std::shared_ptr<Image> FromRegistry(std::shared_ptr<const imageregistry::Image> image) {
  return std::make_shared<registryImage>(std::move(image));
}

errord::Result<bool> IsNydusImage(const Image& image) {
  auto m = image.GetManifest();
  if (!m) return Errorf("failed to get manifest: %w", m.error());
  // Also guards the next line, since back() on an empty list is undefined.
  if (m->Layers.empty()) return false;
  return m->Layers.back().Annotations.contains(kBootstrapLayerAnnotation);
}

errord::Result<std::string> ExtractBootstrap(const util::Context& ctx, const Image& image,
                                             const std::string& outputDir) {
  const auto t0 = Clock::now();
  auto layers = image.Layers(ctx);
  if (!layers) return Errorf("failed to get layers: %w", layers.error());
  if (layers->empty()) return Error::New("image has no layers");
  const int64_t getLayersMs = msSince(t0);
  const auto t1 = Clock::now();
  if (Error err = util::Os().MkdirAll(outputDir, 0755)) return Errorf("failed to create output directory: %w", err);
  const int64_t mkdirMs = msSince(t1);
  const auto t2 = Clock::now();
  const std::string outputPath = util::Join(outputDir, kBootstrapFileName);
  Error err = extractBootstrapFromLayer(ctx, *layers->back(), outputPath);
  // Recorded ahead of the error check, so the time spent on a failed extraction shows as well.
  addEvent(ctx, "extract_bootstrap_details",
           {{"get_layers_ms", getLayersMs}, {"mkdir_ms", mkdirMs}, {"extract_layer_ms", msSince(t2)}});
  if (err) return Errorf("failed to extract bootstrap from last layer: %w", err);
  return outputPath;
}

}  // namespace corvalod::imagemanager::nydus
