// Nydus images: the image handle this package reads, the detection of a Nydus image and the copy
// of its bootstrap out of the image's last layer.
//
// A Nydus image is an OCI image whose last layer holds the bootstrap (the filesystem metadata a
// lazy-image daemon serves the image from) as the tar entry "image/image.boot", and whose
// manifest marks that layer with the bootstrap-layer annotation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/util/context.h"
#include "pkg/errord/errord.h"
#include "pkg/imagemanager/imageregistry/client.h"

namespace corvalod::imagemanager::nydus {

// The annotation that marks the bootstrap layer; only its presence counts.
inline constexpr const char* kBootstrapLayerAnnotation = "containerd.io/snapshot/nydus-bootstrap";
// The bootstrap's entry in the last layer, matched exactly (no "./" or "/" before it).
inline constexpr const char* kBootstrapTarEntry = "image/image.boot";
// The bootstrap's file name in an output directory.
inline constexpr const char* kBootstrapFileName = "bootstrap";

struct LayerDescriptor {
  std::string MediaType;
  std::string Digest;
  int64_t Size = 0;
  std::map<std::string, std::string> Annotations;
};

struct Manifest {
  std::vector<LayerDescriptor> Layers;  // bottom first
};

class Layer {
 public:
  virtual ~Layer() = default;
  // The layer's tar stream, decompressed.
  [[nodiscard]] virtual errord::Result<std::unique_ptr<imageregistry::ReadCloser>> Uncompressed(
      const util::Context& ctx) const = 0;
};

// A remote image. Any read may contact the registry and fail with its errors.
class Image {
 public:
  virtual ~Image() = default;
  [[nodiscard]] virtual errord::Result<Manifest> GetManifest() const = 0;
  [[nodiscard]] virtual errord::Result<std::shared_ptr<const imageregistry::ConfigFile>> GetConfigFile(
      const util::Context& ctx) const = 0;
  // Bottom first.
  [[nodiscard]] virtual errord::Result<std::vector<std::shared_ptr<const Layer>>> Layers(
      const util::Context& ctx) const = 0;
};

// The handle of an image fetched by the registry client.
std::shared_ptr<Image> FromRegistry(std::shared_ptr<const imageregistry::Image> image);

// Whether the manifest's last layer carries the bootstrap-layer annotation (whatever its value).
// Earlier layers are not looked at; an image without layers is not a Nydus image.
[[nodiscard]] errord::Result<bool> IsNydusImage(const Image& image);

// Copies the last layer's "image/image.boot" to "bootstrap" in `outputDir` (created 0755) and
// returns that path.
//
// The copy is written to a temporary file beside it and renamed over "bootstrap": the old
// "bootstrap" may be a hard link to a bootstrap-cache entry that running daemons share, and
// rewriting that inode in place would change their copies and the cache's.
[[nodiscard]] errord::Result<std::string> ExtractBootstrap(const util::Context& ctx, const Image& image,
                                                           const std::string& outputDir);

}  // namespace corvalod::imagemanager::nydus
