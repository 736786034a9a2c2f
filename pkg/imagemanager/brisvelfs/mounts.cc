/*
 * Turns mount and unmount requests for object-store objects and Nydus images into calls on daemons
 * held by a shared manager. The request determines a daemon ID, which finds the record; a mount
 * creates the record if needed, mounts it and then marks it referenced, while an unmount checks
 * the record, unmounts it and drops the reference. Each request runs as one timed operation, which
 * must end once, through Finish or Fail. Results describe the daemon's record, not the request,
 * because an existing daemon keeps its own mount point.
 */
#include "pkg/imagemanager/brisvelfs/mounts.h"

#include <string>
#include <string_view>
#include <utility>

#include "internal/logging/logging.h"
#include "internal/util/path.h"
#include "internal/util/scope_guard.h"
#include "pkg/imagemanager/brisvelfs/ids.h"

namespace corvalod::imagemanager::brisvelfs {
namespace {

using errord::Error;
using errord::Errorf;

// The mount point is empty if the request names none, since the manager picks the default only
// when the daemon is created.
logging::Entry mountFields(const std::string& id, const std::string& mountPoint, const char* sourceType) {
  return logging::WithField("daemon_id", id).WithField("mount_point", mountPoint).WithField("source_type", sourceType);
}

// The timed API operation of one mount or unmount, named after the daemon's ID. Fail records the
// error on the operation, which ends it, and gives the error back for the caller to return.
class MountOperation {
 public:
  MountOperation(const util::Context& ctx, const std::string& name, const std::string& id)
      : started_(api::StartAPITimedOperation(ctx, name, id)) {}
  // Called after the work it names, so a stage covers the time since the one before it.
  void Stage(std::string_view name) { started_.first.Stage(name); }
  // The last stage, then the end of the operation; gives `info` back for the caller to return.
  api::MountInfo Finish(std::string_view stage, api::MountInfo info) {
    started_.first.Stage(stage);
    started_.first.End();
    return info;
  }
  Error Fail(Error err) {
    started_.first.Fail(err);
    return err;
  }

 private:
  std::pair<api::APITimedOperation, util::Context> started_;
};

// The daemon of `opts` created (stage "create_daemon") and its record, which the caller's next
// stage takes in.
errord::Result<std::shared_ptr<Daemon>> createDaemon(Manager& manager, MountOperation& op,
                                                     DaemonCreateOpt& opts) {
  // Copied because CreateDaemon takes the options by reference and writes resolved values back
  // into them.
  const std::string id = opts.ID;
  // A failure here has already ended the operation, so callers return the error they get as it is
  // and must not pass it to Fail again.
  if (Error err = manager.CreateDaemon(opts)) return op.Fail(Errorf("failed to create daemon: %w", err));
  logging::Infof("daemon %s is ready to mount", id);
  op.Stage("create_daemon");
  // CreateDaemon has refreshed the record it serves, and left one it refuses as it was.
  std::shared_ptr<Daemon> d = manager.FindDaemonRecord(id);
  // Creating and looking up are separate calls, so the record may be gone again in between.
  if (!d) return op.Fail(Errorf("can't find daemon, id = %s", id));
  return d;
}

}  // namespace

// The object is served as a file below the daemon's mount point: with "dir/sub/file" the daemon
// gets the prefix "dir/sub/", and the path returned is the mount point joined with "file".
errord::Result<api::MountInfo> DaemonMounts::MountOSS(const api::OSSMountRequest& req) {
  const std::string id = OSSDaemonID(req.Endpoint, req.Bucket, req.Object);
  // Started before the object is checked, so that an invalid request is recorded as a failed
  // operation too.
  MountOperation op(ctx_, "api.MountOSS", id);
  auto parts = splitObject(req.Object);
  if (!parts) return op.Fail(Errorf("invalid object: %w", parts.error()));
  op.Stage("parse_request");

  // An empty mount point or key ID is passed on as it is; the manager fills in the default
  // directory and the pair from its credentials file.
  DaemonCreateOpt opts{.ID = id,
                       .Name = parts->name,
                       .MountPoint = req.MountPoint,
                       .ObjectPrefix = parts->prefix,
                       .Endpoint = req.Endpoint,
                       .Bucket = req.Bucket,
                       .AccessKeyID = req.AccessKeyID,
                       .AccessKeySecret = req.AccessKeySecret};
  logging::Infof("%s %s %s has ID %s", req.Endpoint, req.Bucket, req.Object, id);
  // Carries the mount point as requested. The log entries name the endpoint, bucket and object but
  // neither half of the key pair.
  const logging::Entry fields = mountFields(id, req.MountPoint, kSourceTypeOSS);
  fields.WithField("endpoint", req.Endpoint).WithField("bucket", req.Bucket).WithField("object", req.Object)
      .Infof("mount path daemon info");
  op.Stage("prepare_options");

  auto created = createDaemon(*manager_, op, opts);
  if (!created) return created.error();
  std::shared_ptr<Daemon> d = *created;
  // Taken from the record: if the daemon already existed, its mount point may differ from the one
  // requested, and the caller must use the real one.
  api::MountInfo info{.MountPoint = d->MountPoint(), .FilePath = util::Join(d->MountPoint(), d->Name())};
  op.Stage("get_daemon");

  const logging::Entry daemonFields = mountFields(id, info.MountPoint, kSourceTypeOSS);
  daemonFields.Infof("mount path begin daemon mount");
  // CreateDaemon wrote the request's resolved key pair back into opts.
  if (Error err = d->mountWithCredentials({opts.AccessKeyID, opts.AccessKeySecret})) {
    return op.Fail(Errorf("failed to mount %s: %w", id, err));
  }
  // Set only once the mount has succeeded, so a failed one adds no reference. For a daemon
  // recovered from disk this mark is what keeps reconciliation from removing it.
  manager_->SetDaemonReferenced(id, true);
  daemonFields.WithField("file_path", info.FilePath).Infof("mount path daemon mount completed");
  return op.Finish("daemon_mount", info);
}

errord::Result<api::MountInfo> DaemonMounts::UnmountOSS(const api::OSSUmountRequest& req) {
  const std::string id = OSSDaemonID(req.Endpoint, req.Bucket, req.Object);
  MountOperation op(ctx_, "api.UnmountOSS", id);
  std::shared_ptr<Daemon> d = manager_->GetDaemonRecord(id);
  // The ID joins its parts bare, so a daemon of this ID may serve another object.
  auto parts = splitObject(req.Object);
  // An unknown ID, an invalid object and a daemon serving another object all get the same answer.
  // The order matters, as d and parts are used only after both are known to exist. The check also
  // comes before the guard below, so a request for one object can't drop another's reference.
  if (!d || !parts || !manager_->ServesObject(*d, req.Endpoint, req.Bucket, parts->prefix, parts->name)) {
    return op.Fail(Errorf("no daemon %s", id));
  }
  // Runs on every way out from here, so the reference is dropped even if the unmount fails.
  util::ScopeGuard unreference([&] { manager_->SetDaemonReferenced(id, false); });
  op.Stage("get_daemon");

  api::MountInfo info{.MountPoint = d->MountPoint(), .FilePath = util::Join(d->MountPoint(), d->Name())};
  const logging::Entry fields = mountFields(id, info.MountPoint, kSourceTypeOSS);
  fields.Infof("unmount path begin daemon unmount");
  if (Error err = d->Unmount()) return op.Fail(Errorf("failed to umount daemon %s: %w", id, err));
  fields.Infof("unmount path daemon unmount completed");
  return op.Finish("daemon_unmount", info);
}

// Unlike an object-store mount, this looks for an existing record first and mounts it directly,
// without going through createDaemon.
errord::Result<api::MountInfo> DaemonMounts::MountNydus(const api::NydusMountRequest& req) {
  // Worked out before the check for an empty reference, because the operation that records that
  // failure needs an ID.
  const std::string id = api::NydusDaemonID(req.ImageURL);
  MountOperation op(ctx_, "api.MountNydus", id);
  if (req.ImageURL.empty()) return op.Fail(Errorf("image_url is required"));
  op.Stage("validate_request");

  // A Nydus caller gets the environment and image process from the daemon's record, not a file
  // path.
  auto answer = [](const Daemon& d) {
    return api::MountInfo{.MountPoint = d.MountPoint(), .Env = d.Env(), .ImageProcess = d.ImageProcess()};
  };
  // Takes the mount point as a parameter because it changes: the requested one before the record
  // exists, the record's own afterwards.
  auto fields = [&](const std::string& mountPoint) {
    return mountFields(id, mountPoint, kSourceTypeNydus).WithField("image_url", req.ImageURL);
  };

  // The get also renews the record's expiry and clears a failed-mount flag, so collection doesn't
  // take it for an old or failed daemon. The request's mount point plays no part on this path.
  if (std::shared_ptr<Daemon> existing = manager_->GetDaemonRecord(id)) {
    logging::Infof("daemon %s for image %s already exists, reusing it", id, req.ImageURL);
    op.Stage("check_existing_daemon");
    if (Error err = existing->mount(true)) return op.Fail(Errorf("failed to mount existing daemon %s: %w", id, err));
    manager_->SetDaemonReferenced(id, true);
    // Read after the mount has succeeded, so no answer is put together for a failed one.
    api::MountInfo info = answer(*existing);
    return op.Finish("mount_existing_daemon", info);
  }
  // The same stage name as on the reuse path, so the lookup is timed alike whether or not it finds
  // a record.
  op.Stage("check_existing_daemon");

  DaemonCreateOpt opts{.ID = id,
                       .Name = NydusDaemonName(req.ImageURL),
                       .MountPoint = req.MountPoint,
                       .SourceType = kSourceTypeNydus,
                       .ImageURL = req.ImageURL};
  fields(req.MountPoint).Infof("mount path daemon info");
  op.Stage("prepare_options");

  auto created = createDaemon(*manager_, op, opts);
  if (!created) return created.error();
  std::shared_ptr<Daemon> d = *created;
  op.Stage("get_daemon");

  fields(d->MountPoint()).Infof("mount path begin daemon mount");
  if (Error err = d->mount(true)) return op.Fail(Errorf("failed to mount %s: %w", id, err));
  manager_->SetDaemonReferenced(id, true);
  api::MountInfo info = answer(*d);
  fields(info.MountPoint).Infof("mount path daemon mount completed");
  return op.Finish("daemon_mount", info);
}

// No counterpart to the ServesObject check is made: the ID comes from the image reference alone,
// not from several parts joined together.
errord::Result<api::MountInfo> DaemonMounts::UnmountNydus(const api::NydusUmountRequest& req) {
  const std::string id = api::NydusDaemonID(req.ImageURL);
  MountOperation op(ctx_, "api.UnmountNydus", id);
  if (req.ImageURL.empty()) return op.Fail(Errorf("image_url is required"));
  op.Stage("validate_request");
  std::shared_ptr<Daemon> d = manager_->GetDaemonRecord(id);
  if (!d) return op.Fail(Errorf("no daemon %s", id));
  // Set up after the lookup, so a request for an unknown image changes no reference. From here on
  // the reference goes even if the unmount fails.
  util::ScopeGuard unreference([&] { manager_->SetDaemonReferenced(id, false); });
  op.Stage("get_daemon");

  const logging::Entry fields =
      mountFields(id, d->MountPoint(), kSourceTypeNydus).WithField("image_url", req.ImageURL);
  fields.Infof("unmount path begin daemon unmount");
  if (Error err = d->Unmount()) return op.Fail(Errorf("failed to umount daemon %s: %w", id, err));
  fields.Infof("unmount path daemon unmount completed");
  return op.Finish("daemon_unmount", api::MountInfo{.MountPoint = d->MountPoint()});
}

}  // namespace corvalod::imagemanager::brisvelfs
