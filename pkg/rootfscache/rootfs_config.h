// The source of a root filesystem: the key of the root-filesystem cache.
#pragma once

#include <string>
#include <tuple>

#include "api/runtime/v1/api.h"

namespace corvalod::langrtmanager {

// Only the fields of the source's kind are set. Two configurations are the same source only when
// all eight fields are equal: the same object with other credentials is another source.
struct RootfsConfig {
  v1::RootfsSrcType SrcType = v1::S3;
  std::string Endpoint;
  std::string Bucket;
  std::string Object;
  std::string AccessKeyID;
  std::string AccessKeySecret;
  std::string ImageUrl;
  std::string Path;

  auto tie() const {
    return std::tie(SrcType, Endpoint, Bucket, Object, AccessKeyID, AccessKeySecret, ImageUrl,
                    Path);
  }
  bool operator==(const RootfsConfig& o) const { return tie() == o.tie(); }
  bool operator<(const RootfsConfig& o) const { return tie() < o.tie(); }
};

// How a configuration appears in log lines and error texts: its kind by name and its seven texts
// in field order, "{IMAGE      registry/app:1 }", with non-empty credentials masked. The
// credentials never appear anywhere else.
std::string String(const RootfsConfig& cfg);

}  // namespace corvalod::langrtmanager
