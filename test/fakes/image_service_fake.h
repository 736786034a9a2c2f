// A fake of the image service. It keeps the service's observable rules: one mount per image URL
// and per object (endpoint, bucket, object; credentials are not part of the key), a second mount
// of a mounted source answers the same paths, one unmount ends the mount for everyone, and an
// unmount of something not mounted fails. It mounts nothing on the host.
//
// Tests count its calls (`count`, `calls`), fail an operation on demand (`failOn`), refuse an
// object-store access key as the store would (`denyAccessKey`), hold callers
// of an operation inside the call until released (`block`, `waitBlocked`, `unblock`) and read
// what is mounted right now (`mountedOCI`, `mountedOSS`).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errord/errord.h"
#include "pkg/errord/format.h"
#include "pkg/imagemanager/api/service.h"
#include "pkg/imagemanager/imageconfig/process.h"

namespace corvalod::fakes {

class FakeImageService : public imagemanager::api::Service {
 public:
  // Mount paths are made up below `root`; nothing is created there.
  explicit FakeImageService(std::string root = "/fake-image") : root_(std::move(root)) {}

  // What MountOCI answers for `url` beside its path; with `processOnMount` false the mount brings
  // no process and only ImageProcess answers it.
  void setImage(const std::string& url, std::vector<std::string> env,
                std::optional<imageconfig::Process> process, bool processOnMount = true) {
    std::lock_guard lock(mu_);
    images_[url] = Image{std::move(env), std::move(process), processOnMount};
  }

  // The error `op` ("MountOCI", "UmountOSS", ...) returns from now on; an empty Error clears it.
  void failOn(const std::string& op, errord::Error err) {
    std::lock_guard lock(mu_);
    if (err) {
      fail_[op] = std::move(err);
    } else {
      fail_.erase(op);
    }
  }

  // MountOCI of `url` (only) fails with `err`; an empty Error clears it.
  void failImage(const std::string& url, errord::Error err) {
    std::lock_guard lock(mu_);
    if (err) {
      failImage_[url] = std::move(err);
    } else {
      failImage_.erase(url);
    }
  }

  // MountOSS with this access key ID is refused from now on, whether or not the object is
  // mounted already (the object store checks every request's credentials).
  void denyAccessKey(const std::string& accessKeyID) {
    std::lock_guard lock(mu_);
    deniedKeys_.insert(accessKeyID);
  }

  // Callers of `op` from now on stay inside the call until `unblock(op)`.
  void block(const std::string& op) {
    std::lock_guard lock(mu_);
    blocked_.insert(op);
  }
  void unblock(const std::string& op) {
    {
      std::lock_guard lock(mu_);
      blocked_.erase(op);
    }
    cv_.notify_all();
  }
  // Waits until `n` callers are held in `op`; false after `timeout`.
  bool waitBlocked(const std::string& op, int n,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return waiting_[op] >= n; });
  }

  // Calls of `op` so far (held and failed calls included).
  int count(const std::string& op) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(op);
    return it == counts_.end() ? 0 : it->second;
  }
  // Every call in order: "MountOCI <url>", "UmountOCI <url>", "ImageProcess <url>",
  // "MountOSS <endpoint> <bucket> <object> <access key id>", "UmountOSS <endpoint> <bucket> <object>".
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool mountedOCI(const std::string& url) const {
    std::lock_guard lock(mu_);
    return oci_.count(url) != 0;
  }
  bool mountedOSS(const std::string& endpoint, const std::string& bucket,
                  const std::string& object) const {
    std::lock_guard lock(mu_);
    return oss_.count(ossKey(endpoint, bucket, object)) != 0;
  }
  // The access key ID the object's current mount was made with ("" when not mounted).
  std::string ossMountedWith(const std::string& endpoint, const std::string& bucket,
                             const std::string& object) const {
    std::lock_guard lock(mu_);
    auto it = oss_.find(ossKey(endpoint, bucket, object));
    return it == oss_.end() ? "" : it->second;
  }

  std::string ociPath(const std::string& url) const { return root_ + "/oci/" + flatten(url); }
  std::string ossMountPoint(const std::string& endpoint, const std::string& bucket,
                            const std::string& object) const {
    return root_ + "/oss/" + flatten(endpoint + "/" + bucket + "/" + object);
  }
  std::string ossFilePath(const std::string& endpoint, const std::string& bucket,
                          const std::string& object) const {
    auto slash = object.rfind('/');
    return ossMountPoint(endpoint, bucket, object) + "/" +
           (slash == std::string::npos ? object : object.substr(slash + 1));
  }

  errord::Result<std::optional<imageconfig::Process>> ImageProcess(
      const std::string& imageURL) override {
    std::unique_lock lock(mu_);
    if (auto err = enter(lock, "ImageProcess", "ImageProcess " + imageURL)) {
      return errord::Unexpected(err);
    }
    if (imageURL.empty()) return errord::Unexpected(errord::Error::New("image_url is required"));
    auto it = images_.find(imageURL);
    if (it == images_.end()) return std::optional<imageconfig::Process>();
    return it->second.process;
  }

  errord::Result<imagemanager::api::OCIMountResponse> MountOCI(
      const imagemanager::api::OCIMountRequest& req) override {
    std::unique_lock lock(mu_);
    if (auto err = enter(lock, "MountOCI", "MountOCI " + req.ImageURL)) {
      return errord::Unexpected(err);
    }
    if (req.ImageURL.empty()) {
      return errord::Unexpected(errord::Error::New("image_url is required"));
    }
    if (auto it = failImage_.find(req.ImageURL); it != failImage_.end()) {
      return errord::Unexpected(it->second);
    }
    oci_.insert(req.ImageURL);
    imagemanager::api::OCIMountResponse resp;
    resp.MountPath = ociPath(req.ImageURL);
    if (auto it = images_.find(req.ImageURL); it != images_.end()) {
      resp.Env = it->second.env;
      if (it->second.processOnMount) resp.ImageProcess = it->second.process;
    }
    return resp;
  }

  errord::Result<imagemanager::api::MountInfo> MountOSS(
      const imagemanager::api::OSSMountRequest& req) override {
    std::unique_lock lock(mu_);
    if (auto err = enter(lock, "MountOSS",
                         errord::Sprintf("MountOSS %s %s %s %s", req.Endpoint, req.Bucket,
                                         req.Object, req.AccessKeyID))) {
      return errord::Unexpected(err);
    }
    if (deniedKeys_.count(req.AccessKeyID) != 0) {
      return errord::Unexpected(
          errord::Errorf("access denied to %s/%s: invalid access key", req.Bucket, req.Object));
    }
    // A mounted object keeps the credentials it was first mounted with.
    oss_.emplace(ossKey(req.Endpoint, req.Bucket, req.Object), req.AccessKeyID);
    imagemanager::api::MountInfo info;
    info.MountPoint = ossMountPoint(req.Endpoint, req.Bucket, req.Object);
    info.FilePath = ossFilePath(req.Endpoint, req.Bucket, req.Object);
    return info;
  }

  errord::Error UmountOCI(const imagemanager::api::OCIUmountRequest& req) override {
    std::unique_lock lock(mu_);
    if (auto err = enter(lock, "UmountOCI", "UmountOCI " + req.ImageURL)) return err;
    if (oci_.erase(req.ImageURL) == 0) {
      return errord::Errorf("image %s is not mounted", req.ImageURL);
    }
    return {};
  }

  errord::Error UmountOSS(const imagemanager::api::OSSUmountRequest& req) override {
    std::unique_lock lock(mu_);
    if (auto err = enter(lock, "UmountOSS",
                         errord::Sprintf("UmountOSS %s %s %s", req.Endpoint, req.Bucket,
                                         req.Object))) {
      return err;
    }
    if (oss_.erase(ossKey(req.Endpoint, req.Bucket, req.Object)) == 0) {
      return errord::Errorf("no daemon %s", ossKey(req.Endpoint, req.Bucket, req.Object));
    }
    return {};
  }

 private:
  struct Image {
    std::vector<std::string> env;
    std::optional<imageconfig::Process> process;
    bool processOnMount = true;
  };

  static std::string ossKey(const std::string& e, const std::string& b, const std::string& o) {
    return e + "|" + b + "|" + o;
  }
  static std::string flatten(std::string s) {
    for (char& c : s) {
      if (c == '/' || c == ':' || c == '@') c = '_';
    }
    return s;
  }

  // Records the call, holds it while `op` is blocked and returns the error injected for `op`.
  errord::Error enter(std::unique_lock<std::mutex>& lock, const std::string& op,
                      const std::string& call) {
    counts_[op]++;
    calls_.push_back(call);
    if (blocked_.count(op) != 0) {
      waiting_[op]++;
      cv_.notify_all();
      cv_.wait(lock, [&] { return blocked_.count(op) == 0; });
      waiting_[op]--;
    }
    auto it = fail_.find(op);
    return it == fail_.end() ? errord::Error() : it->second;
  }

  const std::string root_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Image> images_;
  std::map<std::string, errord::Error> fail_;
  std::map<std::string, errord::Error> failImage_;
  std::set<std::string> blocked_;
  std::set<std::string> deniedKeys_;
  std::map<std::string, int> waiting_;
  std::map<std::string, int> counts_;
  std::vector<std::string> calls_;
  std::set<std::string> oci_;
  std::map<std::string, std::string> oss_;  // key -> access key ID of the mount
};

}  // namespace corvalod::fakes
