/*
 * Runs sandboxes as Kata virtual machines by driving one shim for each through containerd task
 * calls. New fills in defaults, checks the host and recovers shims before it hands the handler
 * out. Start prepares mounts, OCI bundle, root filesystem, network and a temporary resource spec
 * in that order, launches the shim, then creates and starts the task; a later failure undoes the
 * earlier steps. Wait and List find shims through shims_ and open a new connection for each call,
 * while Delete stops the shim before it clears what the bundle holds.
 */
#include "pkg/runtime/kata/handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "internal/logging/logging.h"
#include "internal/util/fileutil.h"
#include "internal/util/path.h"
#include "internal/util/rfc3339.h"
#include "internal/util/strings.h"
#include "internal/util/undo.h"
#include "internal/util/unique_fd.h"
#include "pkg/runtime/internal/common/runtime_marker.h"
#include "pkg/runtime/kata/network.h"
#include "pkg/runtime/kata/rootfs.h"
#include "pkg/runtime/kata/task.pb.h"

namespace corvalod::runtime::kata {

using errord::Errorf;
namespace task = containerd::task::v2;

// ---- construction ----

config::KataConfig applyKataDefaults(config::KataConfig cfg) {
  // Empty means unset for these four fields. New takes both the host check's input and the
  // handler's paths from this filled copy, so what was checked is what gets used.
  if (cfg.ConfigPath.empty()) cfg.ConfigPath = kataDefaultConfigPath;
  if (cfg.KVMDevice.empty()) cfg.KVMDevice = kataDefaultKVMDevice;
  if (cfg.DANConfigDir.empty()) cfg.DANConfigDir = kataDefaultDANConfigDir;
  if (cfg.LoggerBinary.empty()) cfg.LoggerBinary = kataDefaultLoggerBinary;
  return cfg;
}

namespace {

errord::Error checkExecutable(const std::string& path, const char* what) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Errorf("%s: %w", what, Errorf("stat %s: %w", path, errord::Error::FromErrno(errno)));
  }
  // Looser than common::validateExecutable: anything but a directory passes once it has an execute
  // bit.
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) {
    return Errorf("%s %s is not executable", what, path);
  }
  return {};
}

}  // namespace

// The first failing check is returned, so a host that cannot run Kata is reported when the handler
// is built and not at the first sandbox start.
errord::Error validateKataHost(const std::string& binary, const config::KataConfig& cfg) {
  if (auto err = checkExecutable(binary, "kata shim binary")) return err;
  if (cfg.ConfigPath.empty()) return errord::Error::New("kata config path is empty");
  struct stat st {};
  if (::stat(cfg.ConfigPath.c_str(), &st) != 0) {
    return Errorf("kata config: %w",
                  Errorf("stat %s: %w", cfg.ConfigPath, errord::Error::FromErrno(errno)));
  }
  if (!S_ISREG(st.st_mode)) return Errorf("kata config %s is not a regular file", cfg.ConfigPath);
  if (auto err = checkExecutable(cfg.LoggerBinary, "sandbox logger binary")) return err;
  if (::stat(cfg.KVMDevice.c_str(), &st) != 0) {
    return Errorf("kata requires KVM device %s: %w", cfg.KVMDevice,
                  Errorf("stat %s: %w", cfg.KVMDevice, errord::Error::FromErrno(errno)));
  }
  if (!S_ISCHR(st.st_mode)) return Errorf("kata KVM path %s is not a character device", cfg.KVMDevice);
  // File type and mode do not prove that the device can be used; opening it read-write does. The
  // descriptor is only a probe, and O_CLOEXEC keeps it out of any program started meanwhile.
  util::UniqueFd fd(::open(cfg.KVMDevice.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    return Errorf("open Kata KVM device %s: %w", cfg.KVMDevice,
                  Errorf("open %s: %w", cfg.KVMDevice, errord::Error::FromErrno(errno)));
  }
  // Closed explicitly so that a failing close becomes the result.
  return fd.Close();
}

errord::Result<std::unique_ptr<Handler>> Handler::New(const std::string& binary,
                                                      std::shared_ptr<const OciLoader> loader,
                                                      const config::Config& cfg,
                                                      std::shared_ptr<util::GarbageBin> garbage) {
  const config::KataConfig kc = applyKataDefaults(cfg.PluginConfig.RuntimeConfig.Kata);
  if (auto err = validateKataHost(binary, kc)) return err;
  auto mounter = common::NewEROFSImageMounter(cfg.PluginConfig.RuntimeConfig.LoopDeviceDir);
  if (!mounter) return Errorf("initialize EROFS loop manager: %w", mounter.error());
  const std::string sandboxRoot = util::Join(cfg.RootDir, "containers");
  if (auto err = util::MkdirPrivate(sandboxRoot)) {
    return Errorf("create kata sandbox root: %w", err);
  }
  auto h = std::make_unique<Handler>(Fields{.binary = binary,
                                            .sandboxRoot = sandboxRoot,
                                            .sharedRoot = kataSharedRoot,
                                            .configPath = kc.ConfigPath,
                                            .danConfigDir = kc.DANConfigDir,
                                            .loggerBinary = kc.LoggerBinary,
                                            .ociLoader = std::move(loader),
                                            .mountEROFS = std::move(*mounter),
                                            .garbage = std::move(garbage)});
  // Done before the handler is returned, so no Wait, List or Delete can run ahead of the recovery.
  h->recoverShims();
  return h;
}

errord::Result<std::shared_ptr<::corvalod::runtime::Handler>> NewRuntimeHandler(
    const config::Config& cfg, const std::string& binary,
    std::shared_ptr<runtime::BundleLoader> loader,
    std::shared_ptr<util::GarbageBin> garbage) {
  auto h = Handler::New(binary, std::move(loader), cfg, std::move(garbage));
  if (!h) return h.error();
  return std::shared_ptr<::corvalod::runtime::Handler>(std::move(*h));
}

// ---- the log URI ----

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// The high half comes first: 0x2F gives "%2F". With a signed char, bytes from 0x80 up would be
// negative and index outside the digits.
std::string hexByte(unsigned char c) {
  static const char digits[] = "0123456789ABCDEF";
  return std::string{'%', digits[c >> 4], digits[c & 15]};
}

// A query key or value: a space as "+", everything but the unreserved bytes percent-encoded.
std::string queryEscape(const std::string& s) {
  // "a b&c" becomes "a+b%26c". A literal "+" turns into "%2B", so it cannot be mistaken for a
  // space, and an escaped "&" cannot end the value early.
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += hexByte(c);
    }
  }
  return out;
}

// A path: "/" and the sub-delimiters a path may hold stay, everything else is percent-encoded.
std::string pathEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    // "?" is not among the kept bytes and becomes "%3F", so a path cannot begin the query early; a
    // space becomes "%20" here, not "+".
    if (unreserved(c) || std::string_view("$&+,/:;=@").find(static_cast<char>(c)) !=
                             std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += hexByte(c);
    }
  }
  return out;
}

}  // namespace

errord::Result<std::string> sandboxLoggerURI(const std::string& logger,
                                             const std::string& stdoutTarget,
                                             const std::string& stderrTarget) {
  if (logger.empty() || logger[0] != '/') {
    return Errorf("logger binary path %q is not absolute", logger);
  }
  // Keys in sorted order: "stderr" before "stdout".
  return "binary://" + pathEscape(util::CleanPath(logger)) + "?stderr=" +
         queryEscape(stderrTarget) + "&stdout=" + queryEscape(stdoutTarget);
}

// ---- Start ----

errord::Error Handler::Start(const util::Context& ctx, const StartConfig& config) {
  if (config.Rootfs.empty()) return errord::Error::New("kata rootfs is required");
  auto bundleDir = bundlePath(config.ID);
  if (!bundleDir) return bundleDir.error();
  // Classified before anything is mounted, so a root filesystem that is refused here leaves
  // nothing to undo.
  auto kind = classifyKataRootfs(config.Rootfs);
  if (!kind) return kind.error();
  // The caller's config stays as it was passed; mount preparation, the OCI loader and the root
  // filesystem step all work from this one copy.
  StartConfig clone = cloneKataStartConfig(config);

  auto cleanupMounts = prepareKataMountsWithMounter(*bundleDir, clone, f_.mountEROFS, mountOps());
  if (!cleanupMounts) return Errorf("prepare Kata mounts: %w", cleanupMounts.error());
  // What was prepared, undone newest first: the shim, the network, the root filesystem, the
  // mounts. The resource metadata is restored on its own, before all of them. What a step uses is
  // declared before the lists, so it outlives them.
  std::string bundle;
  util::Undo undo;
  util::Undo undoSpec;
  undo.Add(*cleanupMounts);

  OciLoadOptions opts;
  opts.SandboxID = config.ID;
  opts.Config = clone;
  opts.CgroupPath = config.CgroupPath;
  auto generated = f_.ociLoader->GenerateOci(opts);
  if (!generated) return undo.Run(Errorf("generate OCI bundle: %w", generated.error()));
  bundle = generated->BundleDir;
  const Spec& spec = generated->Spec;

  auto plan = prepareKataRootfsWithMounter(bundle, clone.Rootfs, *kind, spec.mounts,
                                           spec.root && spec.root->readonly, f_.mountEROFS,
                                           mountOps());
  if (!plan) return undo.Run(Errorf("prepare kata rootfs: %w", plan.error()));
  undo.Add(plan->cleanup);
  auto cleanupNetwork = prepareKataNetwork(config.ID, bundle, config.Network, f_.danConfigDir);
  if (!cleanupNetwork) return undo.Run(Errorf("prepare kata network: %w", cleanupNetwork.error()));
  undo.Add(*cleanupNetwork);

  auto restoreSpec = prepareKataResourceSpec(bundle, config.Resources);
  if (!restoreSpec) {
    return undo.Run(Errorf("prepare Kata VM resources: %w", restoreSpec.error()));
  }
  undoSpec.Add(*restoreSpec);
  auto options = kataRuntimeOptions(f_.configPath);
  if (!options) {
    // The inner call is evaluated first, so the spec is restored while the bundle's mounts and
    // network are still in place.
    return undo.Run(undoSpec.Run(Errorf("encode kata runtime options: %w", options.error())));
  }
  auto client = startShim(ctx, config.ID, bundle);
  // No stop step is registered yet, so a failed launch rolls back only the spec and the earlier
  // preparations.
  if (!client) return undo.Run(undoSpec.Run(client.error()));

  // Rollback has its own time limit on a background context, because ctx may already be cancelled
  // or expired, which can be the very reason the start failed. Added last, this step runs first,
  // so the shim is stopped before the network and mounts it uses are taken away.
  undo.Add([&]() -> errord::Error {
    auto [rollbackCtx, cancel] = util::WithTimeout(util::Background(), kataRollbackTimeout);
    auto stopErr = forceStopShim(rollbackCtx, config.ID, bundle);
    cancel();
    return stopErr;
  });
  // Failures after the shim's launch go through here: the connection is closed first, then the
  // spec is restored, then the shim and the preparations are undone.
  auto failAfterShim = [&](errord::Error err) {
    (*client)->Close();
    return undo.Run(undoSpec.Run(std::move(err)));
  };

  auto logURI = sandboxLoggerURI(f_.loggerBinary, config.Stdout, config.Stderr);
  if (!logURI) return failAfterShim(Errorf("prepare task logger: %w", logURI.error()));

  task::CreateTaskRequest create;
  create.set_id(config.ID);
  create.set_bundle(bundle);
  for (const auto& m : plan->mounts) {
    auto* out = create.add_rootfs();
    out->set_type(m.type);
    out->set_source(m.source);
    out->set_target(m.target);
    for (const auto& o : m.options) out->add_options(o);
  }
  // Without a terminal, stdout and stderr remain separate streams. Both get the same URI below
  // because its query already names the two targets.
  create.set_terminal(false);
  create.set_stdout(*logURI);
  create.set_stderr(*logURI);
  if (!f_.omitRuntimeOptions) *create.mutable_options() = *options;
  if (auto created = createTask(ctx, **client, create); !created) {
    return failAfterShim(Errorf("kata task create: %w", created.error()));
  }
  // The task has read its resources: the metadata goes back now, and no later failure restores it.
  if (auto err = undoSpec.Run()) {
    return failAfterShim(Errorf("restore Kata OCI resource metadata: %w", err));
  }
  task::StartRequest start;
  start.set_id(config.ID);
  if (auto started = startTask(ctx, **client, start); !started) {
    return failAfterShim(Errorf("kata task start: %w", started.error()));
  }
  // Written only once the task has started, so a failed create or start leaves no new marker. A
  // failure here still takes the sandbox down, since the runtimes recognise their own bundles by
  // this file.
  if (auto err = common::WriteSandboxRuntimeMarker(bundle, kRuntimeName)) {
    return failAfterShim(Errorf("persist sandbox runtime: %w", err));
  }
  // From here on the mounts, the root filesystem and the network belong to the running sandbox,
  // and it is Delete that removes them.
  undo.Dismiss();
  (*client)->Close();
  logging::Infof("kata: started sandbox %s", config.ID);
  return {};
}

// ---- Wait, List, Delete ----

namespace {

// Both parts are added before the cast to the clock's tick: 1 second and 500000000 nanoseconds
// give 1.5 seconds after the epoch, and anything finer than a tick is cut off.
std::chrono::system_clock::time_point fromTimestamp(const google::protobuf::Timestamp& ts) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.seconds()) + std::chrono::nanoseconds(ts.nanos())));
}

std::string kataSandboxStatus(task::Status status) {
  switch (status) {
    case task::CREATED: return std::string(kStatusCreated);
    case task::RUNNING: return std::string(kStatusRunning);
    case task::STOPPED: return std::string(kStatusStopped);
    // Statuses without a case of their own, such as PAUSED, are reported as unknown.
    default: return std::string(kStatusUnknown);
  }
}

}  // namespace

// An id without an entry in shims_ is an error, but a shim that has died counts as the end of its
// sandbox. A connection or call failure is therefore returned as an error only while the shim
// still lives.
errord::Result<Exit> Handler::Wait(const util::Context& ctx, const std::string& id) {
  auto inst = shims_.Get(id);
  if (!inst) return Errorf("kata shim for %s is not available", id);
  // A dead shim can no longer tell the exit status or time, so 255 and the present moment are
  // reported.
  auto dead = [] {
    return Exit{.ExitedAt = std::chrono::system_clock::now(), .ExitCode = 255};
  };
  auto client = connectKataShim(inst->address);
  if (!client) {
    // A shim that died takes its socket with it: its sandbox has ended.
    if (!shimAlive(inst->pid, id)) return dead();
    return client.error();
  }
  auto resp = waitTask(ctx, **client, id);
  (*client)->Close();
  if (!resp) {
    // Liveness is checked after the call has failed, which also catches a shim that died during
    // the wait. With the shim alive, the failure says nothing about the sandbox, and reporting an
    // exit would be wrong.
    if (shimAlive(inst->pid, id)) return resp.error();
    return dead();
  }
  Exit exit{.ExitedAt = std::chrono::system_clock::now(),
            .ExitCode = static_cast<int>(resp->exit_status())};
  // The present time set above remains only when the response carries no exit time.
  if (resp->has_exited_at()) exit.ExitedAt = fromTimestamp(resp->exited_at());
  return exit;
}

errord::Result<std::vector<State>> Handler::List(const util::Context& ctx) {
  // The entries are copied out first, so the connections and task calls below run outside ForEach.
  // A shim registered after the copy is not in this result.
  std::vector<std::pair<std::string, kataShimInstance>> entries;
  shims_.ForEach([&](const std::string& id, const kataShimInstance& inst) {
    entries.emplace_back(id, inst);
  });
  std::vector<State> out;
  for (const auto& [id, inst] : entries) {
    // These values stand when the shim cannot be reached or does not answer: one silent shim gives
    // an entry with unknown status and the shim's own pid, and does not fail the whole list.
    State s{.ID = id,
            .InitProcessPid = inst.pid,
            .Status = std::string(kStatusUnknown),
            .Created = util::FormatRFC3339Nano(inst.createdAt, 0)};
    if (auto client = connectKataShim(inst.address)) {
      auto resp = stateTask(ctx, **client, id);
      (*client)->Close();
      if (resp) {
        s.Status = kataSandboxStatus(resp->status());
        // A zero pid in the response names no process, so the shim's pid is kept.
        if (resp->pid() != 0) s.InitProcessPid = resp->pid();
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

errord::Error Handler::Delete(const util::Context& ctx, const std::string& id) {
  auto bundle = bundlePath(id);
  if (!bundle) return bundle.error();
  // The shim is stopped first because it may still be using the mounts. Its error is kept and does
  // not end the method, so the cleanups below still run.
  const errord::Error stopErr = stopShim(ctx, id);
  // A braced list is evaluated from left to right, so the root filesystem is cleaned up before the
  // mounts, the reverse of the order in which Start prepared them.
  std::vector<errord::Error> errs{stopErr, cleanupKataRootfs(*bundle, mountOps()),
                                  cleanupKataMounts(*bundle, mountOps())};
  cleanupKataNetwork(*bundle);
  // The shared path goes only after a successful stop, since a shim that may still be running
  // could be using it.
  if (!stopErr) errs.push_back(cleanupSharedPath(id));
  return errord::Join(errs);
}

}  // namespace corvalod::runtime::kata
