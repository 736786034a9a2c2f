#include "pkg/imagemanager/brisvelfs/mounts.h"

#include "internal/logging/logging.h"
#include "internal/util/path.h"
#include "internal/util/scope_guard.h"
#include "pkg/imagemanager/brisvelfs/ids.h"

namespace corvalod::imagemanager::brisvelfs {
namespace {

using errord::Error;
using errord::Errorf;

logging::Entry mountFields(const std::string& id, const std::string& mountPoint, const char* sourceType) {
  return logging::WithField("daemon_id", id).WithField("mount_point", mountPoint).WithField("source_type", sourceType);
}

}  // namespace

errord::Result<api::MountInfo> DaemonMounts::MountOSS(const api::OSSMountRequest& req) {
  const std::string id = OSSDaemonID(req.Endpoint, req.Bucket, req.Object);
  auto [op, ctx] = api::StartAPITimedOperation(ctx_, "api.MountOSS", id);
  auto fail = [&op](Error err) -> errord::Result<api::MountInfo> {
    op.Fail(err);
    return err;
  };
  auto parts = splitObject(req.Object);
  if (!parts) return fail(Errorf("invalid object: %w", parts.error()));
  op.Stage("parse_request");

  DaemonCreateOpt opts{.ID = id,
                       .Name = parts->name,
                       .MountPoint = req.MountPoint,
                       .ObjectPrefix = parts->prefix,
                       .Endpoint = req.Endpoint,
                       .Bucket = req.Bucket,
                       .AccessKeyID = req.AccessKeyID,
                       .AccessKeySecret = req.AccessKeySecret};
  logging::Infof("%s %s %s has ID %s", req.Endpoint, req.Bucket, req.Object, id);
  const logging::Entry fields = mountFields(id, req.MountPoint, kSourceTypeOSS);
  fields.WithField("endpoint", req.Endpoint).WithField("bucket", req.Bucket).WithField("object", req.Object)
      .Infof("mount path daemon info");
  op.Stage("prepare_options");

  if (Error err = manager_->CreateDaemon(opts)) return fail(Errorf("failed to create daemon: %w", err));
  logging::Infof("daemon %s is ready to mount", id);
  op.Stage("create_daemon");

  std::shared_ptr<Daemon> d = manager_->GetDaemonRecord(id);
  if (!d) return fail(Errorf("can't find daemon, id = %s", id));
  api::MountInfo info{.MountPoint = d->MountPoint(), .FilePath = util::Join(d->MountPoint(), d->Name())};
  op.Stage("get_daemon");

  const logging::Entry daemonFields = mountFields(id, info.MountPoint, kSourceTypeOSS);
  daemonFields.Infof("mount path begin daemon mount");
  if (Error err = d->mount(true)) return fail(Errorf("failed to mount %s: %w", id, err));
  manager_->SetDaemonReferenced(id, true);
  daemonFields.WithField("file_path", info.FilePath).Infof("mount path daemon mount completed");
  op.Stage("daemon_mount");
  op.End();
  return info;
}

errord::Result<api::MountInfo> DaemonMounts::UnmountOSS(const api::OSSUmountRequest& req) {
  const std::string id = OSSDaemonID(req.Endpoint, req.Bucket, req.Object);
  auto [op, ctx] = api::StartAPITimedOperation(ctx_, "api.UnmountOSS", id);
  std::shared_ptr<Daemon> d = manager_->GetDaemonRecord(id);
  // The ID joins its parts bare, so a daemon of this ID may serve another object.
  auto parts = splitObject(req.Object);
  if (!d || !parts || !manager_->ServesObject(*d, req.Endpoint, req.Bucket, parts->prefix, parts->name)) {
    Error err = Errorf("no daemon %s", id);
    op.Fail(err);
    return err;
  }
  util::ScopeGuard unreference([&] { manager_->SetDaemonReferenced(id, false); });
  op.Stage("get_daemon");

  api::MountInfo info{.MountPoint = d->MountPoint(), .FilePath = util::Join(d->MountPoint(), d->Name())};
  const logging::Entry fields = mountFields(id, info.MountPoint, kSourceTypeOSS);
  fields.Infof("unmount path begin daemon unmount");
  if (Error err = d->Unmount()) {
    Error wrapped = Errorf("failed to umount daemon %s: %w", id, err);
    op.Fail(wrapped);
    return wrapped;
  }
  fields.Infof("unmount path daemon unmount completed");
  op.Stage("daemon_unmount");
  op.End();
  return info;
}

errord::Result<api::MountInfo> DaemonMounts::MountNydus(const api::NydusMountRequest& req) {
  const std::string id = api::NydusDaemonID(req.ImageURL);
  auto [op, ctx] = api::StartAPITimedOperation(ctx_, "api.MountNydus", id);
  auto fail = [&op](Error err) -> errord::Result<api::MountInfo> {
    op.Fail(err);
    return err;
  };
  if (req.ImageURL.empty()) return fail(Errorf("image_url is required"));
  op.Stage("validate_request");

  auto answer = [](const Daemon& d) {
    return api::MountInfo{.MountPoint = d.MountPoint(), .Env = d.Env(), .ImageProcess = d.ImageProcess()};
  };
  auto fields = [&](const std::string& mountPoint) {
    return mountFields(id, mountPoint, kSourceTypeNydus).WithField("image_url", req.ImageURL);
  };

  if (std::shared_ptr<Daemon> existing = manager_->GetDaemonRecord(id)) {
    logging::Infof("daemon %s for image %s already exists, reusing it", id, req.ImageURL);
    op.Stage("check_existing_daemon");
    if (Error err = existing->mount(true)) return fail(Errorf("failed to mount existing daemon %s: %w", id, err));
    manager_->SetDaemonReferenced(id, true);
    api::MountInfo info = answer(*existing);
    op.Stage("mount_existing_daemon");
    op.End();
    return info;
  }
  op.Stage("check_existing_daemon");

  DaemonCreateOpt opts{.ID = id,
                       .Name = NydusDaemonName(req.ImageURL),
                       .MountPoint = req.MountPoint,
                       .SourceType = kSourceTypeNydus,
                       .ImageURL = req.ImageURL};
  fields(req.MountPoint).Infof("mount path daemon info");
  op.Stage("prepare_options");

  if (Error err = manager_->CreateDaemon(opts)) return fail(Errorf("failed to create daemon: %w", err));
  logging::Infof("daemon %s is ready to mount", id);
  op.Stage("create_daemon");

  std::shared_ptr<Daemon> d = manager_->GetDaemonRecord(id);
  if (!d) return fail(Errorf("can't find daemon, id = %s", id));
  op.Stage("get_daemon");

  fields(d->MountPoint()).Infof("mount path begin daemon mount");
  if (Error err = d->mount(true)) return fail(Errorf("failed to mount %s: %w", id, err));
  manager_->SetDaemonReferenced(id, true);
  api::MountInfo info = answer(*d);
  fields(info.MountPoint).Infof("mount path daemon mount completed");
  op.Stage("daemon_mount");
  op.End();
  return info;
}

errord::Result<api::MountInfo> DaemonMounts::UnmountNydus(const api::NydusUmountRequest& req) {
  const std::string id = api::NydusDaemonID(req.ImageURL);
  auto [op, ctx] = api::StartAPITimedOperation(ctx_, "api.UnmountNydus", id);
  auto fail = [&op](Error err) -> errord::Result<api::MountInfo> {
    op.Fail(err);
    return err;
  };
  if (req.ImageURL.empty()) return fail(Errorf("image_url is required"));
  op.Stage("validate_request");
  std::shared_ptr<Daemon> d = manager_->GetDaemonRecord(id);
  if (!d) return fail(Errorf("no daemon %s", id));
  util::ScopeGuard unreference([&] { manager_->SetDaemonReferenced(id, false); });
  op.Stage("get_daemon");

  const logging::Entry fields =
      mountFields(id, d->MountPoint(), kSourceTypeNydus).WithField("image_url", req.ImageURL);
  fields.Infof("unmount path begin daemon unmount");
  if (Error err = d->Unmount()) return fail(Errorf("failed to umount daemon %s: %w", id, err));
  fields.Infof("unmount path daemon unmount completed");
  op.Stage("daemon_unmount");
  op.End();
  return api::MountInfo{.MountPoint = d->MountPoint()};
}

}  // namespace corvalod::imagemanager::brisvelfs
