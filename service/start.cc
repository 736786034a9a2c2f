#include "pkg/errord/grpc.h"
#include "service/start.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "internal/logging/logging.h"
#include "internal/util/client_text.h"
#include "internal/util/crash_point.h"
#include "internal/util/path.h"
#include "internal/util/scope_guard.h"
#include "internal/util/unique_fd.h"
#include "pkg/networkmanager/networkacl/policy.h"
#include "pkg/runtime/runtime.h"
#include "pkg/sandbox/event.h"
#include "pkg/sandbox/sandbox.h"
#include "pkg/xpumanager/xpumanager.h"
#include "service/checkpoint/checkpoint.h"
#include "service/fsmanager/fs_manager.h"
#include "service/runtimecatalog/runtime_catalog.h"
#include "service/sandboxfiles/sandbox_files.h"
#include "service/service.h"
#include "service/start_resources.h"

namespace corvalod::server {
namespace {

// ---------------------------------------------------------------------------------------------
// extra_config

// One member of the top-level object, in document order.
struct jsonMember {
  std::string key;
  std::string kind;  // "null", "bool", "number", "string", "array", "object"
  bool boolean = false;
  std::string text;
};

// Collects the top-level value's kind and the top-level object's members in document order (a
// DOM would lose the order of repeated keys).
class extraConfigSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string topKind;
  std::vector<jsonMember> members;
  std::string parseError;

  bool null() override { return scalar("null", false, {}); }
  bool boolean(bool v) override { return scalar("bool", v, {}); }
  bool number_integer(number_integer_t) override { return scalar("number", false, {}); }
  bool number_unsigned(number_unsigned_t) override { return scalar("number", false, {}); }
  bool number_float(number_float_t, const string_t&) override {
    return scalar("number", false, {});
  }
  bool string(string_t& v) override { return scalar("string", false, v); }
  bool binary(binary_t&) override { return scalar("string", false, {}); }
  bool start_object(std::size_t) override { return open("object"); }
  bool key(string_t& k) override {
    if (depth_ == 1) pendingKey_ = k;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return open("array"); }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t position, const std::string& lastToken,
                   const nlohmann::detail::exception& ex) override {
    parseError = describe(position, lastToken, ex.what());
    return false;
  }

 private:
  bool scalar(const char* kind, bool b, const std::string& text) {
    if (depth_ == 0) {
      topKind = kind;
    } else if (depth_ == 1 && pendingKey_) {
      members.push_back({*pendingKey_, kind, b, text});
      pendingKey_.reset();
    }
    return true;
  }
  bool open(const char* kind) {
    (void)scalar(kind, false, {});
    ++depth_;
    return true;
  }
  std::string describe(std::size_t position, const std::string& lastToken,
                       const std::string& what) const {
    if (lastToken.empty() || lastToken == "<end of input>" ||
        what.find("unexpected end of input") != std::string::npos) {
      return "unexpected end of JSON input";
    }
    const char c = lastToken.back();
    std::string quoted = c == '\'' ? "'\\''" : std::string("'") + c + "'";
    if (what.find("expected end of input") != std::string::npos) {
      return "invalid character " + quoted + " after top-level value";
    }
    (void)position;
    return "invalid character " + quoted + " looking for beginning of value";
  }

  int depth_ = 0;
  std::optional<std::string> pendingKey_;
};

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Failure forms

// Wrapped: the sentinel's code, "text: sentinel"; the response message is the text alone.
startOutcome wrapped(const errord::Sentinel& sentinel, const std::string& text) {
  startOutcome out;
  out.err = errord::ToGRPCf(errord::Error(sentinel), "%s", text);
  out.response.set_message(text);
  return out;
}

// Wrapped for an error that may already carry the sentinel.
startOutcome wrappedError(const errord::Sentinel& sentinel, const errord::Error& err) {
  if (errord::Is(err, sentinel)) {
    startOutcome out;
    out.err = errord::ToGRPC(err);
    out.response.set_message(err.Message());
    return out;
  }
  return wrapped(sentinel, err.Message());
}

// Bare: the sentinel's code and text alone; the specific text only in the response.
startOutcome bare(const errord::Sentinel& sentinel, const std::string& text) {
  startOutcome out;
  out.err = errord::ToGRPC(errord::Error(sentinel));
  out.response.set_message(text);
  return out;
}

// Mapped: ToGRPC of the cause.
startOutcome mapped(const errord::Error& err, const std::string& text) {
  startOutcome out;
  out.err = errord::ToGRPC(err);
  out.response.set_message(text);
  return out;
}

// Unmapped: the cause as it is.
startOutcome unmapped(const errord::Error& err, const std::string& text) {
  startOutcome out;
  out.err = err;
  out.response.set_message(text);
  return out;
}

std::vector<v1::Mount> mountsOf(const v1::StartRequest& req) {
  return std::vector<v1::Mount>(req.mounts().begin(), req.mounts().end());
}

constexpr auto kRollbackRuntimeDeleteTimeout = std::chrono::seconds(20);

using util::ClientText;
using util::kQuotedInputBytes;

// PATH_MAX, with its terminating NUL: the longest path open(2) takes.
constexpr size_t kMaxOutputPathBytes = 4096;

// A sandbox identifier names the bundle directory and, for runc, the network namespace
// "runc-<id>": it must fit in one file name with that prefix.
constexpr size_t kMaxSandboxIDBytes = 250;

}  // namespace

errord::Result<ExtraConfig> decodeExtraConfig(std::string_view text) {
  extraConfigSax sax;
  const bool ok = nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json,
                                            /*strict=*/true);
  if (!ok) {
    return errord::Unexpected(errord::Error::New(
        sax.parseError.empty() ? "unexpected end of JSON input" : sax.parseError));
  }
  ExtraConfig out;
  if (sax.topKind == "null") return out;
  if (sax.topKind != "object") {
    return errord::Unexpected(errord::Errorf(
        "json: cannot unmarshal %s into Go value of type server.ExtraConfig", sax.topKind));
  }
  struct field {
    const char* name;
    const char* type;
  };
  static constexpr field kFields[] = {{"networkStack", "string"}, {"enableKVM", "bool"}};
  for (const auto& member : sax.members) {
    const field* match = nullptr;
    for (const auto& f : kFields) {
      if (member.key == f.name) match = &f;
    }
    if (match == nullptr) {
      for (const auto& f : kFields) {
        if (equalFold(member.key, f.name)) match = &f;
      }
    }
    if (match == nullptr || member.kind == "null") continue;
    if (member.kind != match->type) {
      return errord::Unexpected(errord::Errorf(
          "json: cannot unmarshal %s into Go struct field ExtraConfig.%s of type %s", member.kind,
          match->name, match->type));
    }
    if (std::string_view(match->name) == "networkStack") {
      out.networkStack = member.text;
    } else {
      out.enableKVM = member.boolean;
    }
  }
  return out;
}

namespace {

// A failed step's answer; none means the road goes on.
using startFailure = std::optional<startOutcome>;

// What the checks before the reservation decided about the request.
struct startPlan {
  std::string checkpointDir;  // non-empty: restore from this checkpoint
  networkacl::Policy policy;
  bool aclEnabled = false;  // access control covers this sandbox
  ExtraConfig extra;
  runtime::Traits traits;                     // of the request's runtime
  std::vector<portMapping> ports;             // the request's port mappings, read
  std::shared_ptr<runtime::Handler> handler;  // may be null: the launch then fails
  // The output FIFOs, open for writing until the call ends, so that their readers see no end
  // before the runtime has opened them too.
  std::vector<util::UniqueFd> heldOutputs;
};

// What one call has done so far, for the undo.
struct startRollback {
  config::SandboxID sandboxID;  // as the reservation made it
  std::string runtimeName;
  std::shared_ptr<preparedFS> preparedFilesystem;
  std::optional<preparedStartResources> preparedResources;
  std::optional<preparedSandboxFiles> sandboxFiles;
  bool startSucceeded = false;
  bool runtimeStarted = false;
  bool dnatConfigured = false;
  bool aclAttempted = false;
  bool aclRegistered = false;
  bool filesystemCommitted = false;
  bool xpuAcquired = false;
  // The Start left its filesystem preparation behind: its end frees the identifier.
  bool identifierLeftBehind = false;
  // The filesystem record's write and then the pools' leases' flush, run while the runtime
  // starts the sandbox; each error as it came.
  std::future<std::pair<errord::Error, errord::Error>> recordsDurable;
  // "meta.pb" written and synced under a temporary name while the runtime starts the sandbox;
  // recordSandbox puts it in place once the records above are durable.
  std::future<errord::Result<util::PreparedFile>> metadataPrepared;
};

// ---------------------------------------------------------------------------------------------
// After the reservation: each completed step is noted in the rollback state.

// The answer to a Start that leaves the queue before its turn. `turnCtx` is the request's context,
// which a Delete of the identifier also ends while the Start waits.
startOutcome turnRefusal(const util::Context& ctx, const startRollback& state,
                         const errord::Error& refused) {
  // The shutdown's refusal, or the daemon's "busy", as they are.
  if (errord::Is(refused, errord::ErrUnavailable) ||
      errord::Is(refused, errord::ErrResourceExhausted)) {
    return mapped(refused, errord::Sprintf("Failed to start: %v", refused));
  }
  errord::Error err;
  if (auto ended = ctx.Err(); ended && errord::IsDeadlineExceeded(ended)) {
    err = errord::Errorf("sandbox %s had no turn to launch before its deadline: %w",
                         state.sandboxID, ended);
  } else if (ended) {
    err = errord::Errorf("sandbox %s was cancelled while it waited for its turn to launch: %w",
                         state.sandboxID, ended);
  } else {
    err = errord::Errorf("sandbox %s was deleted while it waited for its turn to launch: %w",
                         state.sandboxID, errord::Error(errord::ErrCanceled));
  }
  return mapped(err, errord::Sprintf("Failed to start: %v", err));
}

// Waits for the Start's turn to launch its runtime; from then on a Delete waits for the Start.
startFailure awaitTurn(const startCollaborators& c, const util::Context& ctx,
                       const util::Context& turnCtx, const startRollback& state,
                       startQueue::turn& turn) {
  if (!c.queue) return std::nullopt;
  if (auto refused = turn.awaitTurn(turnCtx)) return turnRefusal(ctx, state, refused);
  if (c.inFlight) c.inFlight->disarmWithdrawal(state.sandboxID);
  return std::nullopt;
}

// The filesystem preparation of one Start, on a thread of its own: it may mount an image, and
// takes no context. The Start waits for it, or, leaving before it ends, leaves it behind.
struct filesystemPreparation {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;                                        // guarded by mu
  errord::Result<std::shared_ptr<preparedFS>> result;       // guarded by mu; set once done
  // Set when the Start has left without it: what its end does with the result.
  std::function<void(errord::Result<std::shared_ptr<preparedFS>>&)> leftBehind;  // guarded by mu
};

// Begins the preparation of the request's filesystem; on `local` when there is nowhere to leave
// it behind.
std::shared_ptr<filesystemPreparation> beginFilesystem(const startCollaborators& c,
                                                       const v1::StartRequest& req,
                                                       std::jthread& local) {
  auto fs = std::make_shared<filesystemPreparation>();
  auto prepare = [fs, filesystems = c.filesystems,
                  request = std::make_shared<const v1::StartRequest>(req)] {
    errord::Result<std::shared_ptr<preparedFS>> result =
        filesystems ? filesystems->Prepare(*request)
                    : errord::Unexpected(errord::Error::New("filesystem manager is not configured"));
    std::function<void(errord::Result<std::shared_ptr<preparedFS>>&)> leftBehind;
    {
      std::lock_guard lock(fs->mu);
      fs->result = result;
      fs->done = true;
      leftBehind = std::move(fs->leftBehind);
    }
    fs->cv.notify_all();
    if (leftBehind) leftBehind(result);
  };
  if (c.leftBehind && c.teardowns) {
    c.leftBehind->run(std::move(prepare));
  } else {
    local = std::jthread(std::move(prepare));
  }
  return fs;
}

// Waits for the filesystem preparation, until `ctx` ends or, for a Start still in line, the
// queue closes; true once it has ended, its result then noted for the undo.
bool awaitFilesystem(const startCollaborators& c, const util::Context& ctx, bool inLine,
                     filesystemPreparation& fs, startRollback& state,
                     errord::Result<std::shared_ptr<preparedFS>>& out) {
  std::unique_lock lock(fs.mu);
  while (!fs.done && !ctx.Err() && !(inLine && c.queue && c.queue->closed())) {
    // The queue's close wakes nobody here: looked at every 100 ms.
    ctx.WaitFor(fs.cv, lock, std::chrono::milliseconds(100), [&] { return fs.done; });
  }
  if (!fs.done) return false;
  out = fs.result;
  if (fs.result) state.preparedFilesystem = *fs.result;
  return true;
}

// A Start that leaves before it has its turn: a filesystem preparation still under way is left
// behind. Its end undoes what it prepared and only then frees the identifier, which the pending
// teardowns hold meanwhile: a new Start of it waits, as behind an answered Delete, and never
// meets what this one mounted under its name. Without anywhere to leave it, it is waited for.
void leaveFilesystem(const startCollaborators& c, filesystemPreparation& fs,
                     startRollback& state) {
  {
    std::lock_guard lock(fs.mu);
    if (!fs.done && c.leftBehind && c.teardowns) {
      c.teardowns->add(state.sandboxID);
      state.identifierLeftBehind = true;
      fs.leftBehind = [registry = c.registry, teardowns = c.teardowns, cutoff = c.cutoff,
                       id = state.sandboxID.str()](
                          errord::Result<std::shared_ptr<preparedFS>>& result) {
        // Cut off by the shutdown, what it made stays as a kill leaves it, for the next start.
        if (!(cutoff && cutoff->cut())) {
          if (result) (*result)->Rollback();
          registry->ReleaseID(id);
        }
        teardowns->remove(id);
      };
      return;
    }
  }
  errord::Result<std::shared_ptr<preparedFS>> ignored;
  (void)awaitFilesystem(c, util::Background(), /*inLine=*/false, fs, state, ignored);
}

// The filesystem (which may mount an image) is prepared on a thread of its own from the start;
// the pooled resources once the queue lets the Start take them ahead of its turn, or else once it
// has its turn, so that no waiting Start holds a cgroup or an endpoint that a Start ahead of it
// finds missing. A Start that asks for GPUs, a pool of their own, takes everything in its turn.
// A Start that leaves the queue does not wait for its filesystem. Both results are kept before
// either error is looked at, so the undo sees whatever succeeded. `ahead` tells whether the Start
// still waits for its turn.
startFailure prepareInParallel(const startCollaborators& c, const util::Context& ctx,
                               const util::Context& turnCtx, const v1::StartRequest& req,
                               startRollback& state, startQueue::turn& turn, bool& ahead) {
  std::jthread local;
  std::shared_ptr<filesystemPreparation> fs = beginFilesystem(c, req, local);
  if (c.queue) {
    auto place = c.queue->join(turnCtx);
    if (!place) {
      leaveFilesystem(c, *fs, state);
      return turnRefusal(ctx, state, place.error());
    }
    turn = std::move(*place);
  }
  ahead = req.xpu_allocations_size() == 0 && turn.awaitPreparation(turnCtx);
  if (!ahead) {
    if (auto waited = awaitTurn(c, ctx, turnCtx, state, turn)) {
      leaveFilesystem(c, *fs, state);
      return waited;
    }
  }
  errord::Result<preparedStartResources> resResult =
      c.resources->prepareStartResources(state.runtimeName, state.sandboxID);
  turn.prepared();
  if (resResult) state.preparedResources = *resResult;
  errord::Result<std::shared_ptr<preparedFS>> fsResult;
  // In its turn a Start waits for its filesystem as long as that takes; ahead of it, while it
  // stays in line.
  if (!awaitFilesystem(c, ahead ? turnCtx : util::Background(), ahead, *fs, state, fsResult)) {
    // Withdrawn, or the queue closed before the Start had its turn: it leaves. One let in just
    // before the close goes on.
    if (turnCtx.Err() || !turn.held()) {
      leaveFilesystem(c, *fs, state);
      // The queue's answer, at once: the context has ended or the queue has closed.
      if (auto waited = awaitTurn(c, ctx, turnCtx, state, turn)) return waited;
      return turnRefusal(ctx, state, shuttingDownRefusal());
    }
    (void)awaitFilesystem(c, util::Background(), /*inLine=*/false, *fs, state, fsResult);
  }
  if (fsResult && resResult) return std::nullopt;
  errord::Error err;
  if (!fsResult && !resResult) {
    err = errord::Join(fsResult.error(), resResult.error());
  } else {
    err = !fsResult ? fsResult.error() : resResult.error();
  }
  return unmapped(err, errord::Sprintf("failed to prepare sandbox: %v", err));
}

// The GPU devices of the request, and the specification changes that hand them to the sandbox.
startFailure acquireGPUs(const startCollaborators& c, const v1::StartRequest& req,
                         std::optional<runtime::SpecUpdates>& specUpdates, startRollback& state) {
  if (req.xpu_allocations_size() == 0) return std::nullopt;
  if (!c.gpus) return bare(errord::ErrFailedPrecondition, "XPU manager is not configured");
  auto updates = c.gpus->Acquire(
      state.sandboxID, std::vector<v1::XpuAllocation>(req.xpu_allocations().begin(),
                                                      req.xpu_allocations().end()));
  if (!updates) {
    return bare(errord::ErrInvalidArgument,
                errord::Sprintf("failed to allocate XPU devices: %v", updates.error()));
  }
  if (updates->has_value()) {
    state.xpuAcquired = true;
    specUpdates = std::move(**updates);
  }
  return std::nullopt;
}

// The image's environment first, without the GPU allocator's keys, then the request's; nothing
// is de-duplicated, so a request key the image also sets comes later and wins in the runtime.
std::vector<v1::KeyValue> sandboxEnvironment(const std::shared_ptr<langrtmanager::RootFS>& rootfs,
                                             const v1::StartRequest& req) {
  std::vector<v1::KeyValue> envs;
  if (rootfs) {
    for (const auto& entry : rootfs->Env()) {
      const size_t eq = entry.find('=');
      if (eq == std::string::npos) continue;
      std::string key = entry.substr(0, eq);
      if (xpumanager::ReservedEnv(key)) continue;
      v1::KeyValue& kv = envs.emplace_back();
      kv.set_key(std::move(key));
      kv.set_value(entry.substr(eq + 1));
    }
  }
  for (const auto& [key, value] : req.envs()) {
    v1::KeyValue& kv = envs.emplace_back();
    kv.set_key(key);
    kv.set_value(value);
  }
  return envs;
}

// The image's own process, for a request that asks for it to be injected.
startFailure resolveImageProcess(const std::shared_ptr<langrtmanager::RootFS>& rootfs,
                                 const v1::StartRequest& req,
                                 std::optional<imageProcessSpec>& imageProcess) {
  if (req.inject_entrypoint().empty()) return std::nullopt;
  errord::Result<imageconfig::Process> process =
      rootfs ? rootfs->ResolveImageProcess()
             : errord::Result<imageconfig::Process>(
                   errord::Unexpected(errord::Error::New("root filesystem is not prepared")));
  if (!process) {
    return unmapped(process.error(),
                    errord::Sprintf("failed to resolve image process: %v", process.error()));
  }
  auto spec = buildImageProcessSpec(*process);
  if (!spec) {
    return unmapped(spec.error(),
                    errord::Sprintf("failed to prepare image process: %v", spec.error()));
  }
  imageProcess = std::move(*spec);
  return std::nullopt;
}

runtime::SandboxDefaults sandboxDefaultsOf(const std::shared_ptr<runtime::Handler>& handler) {
  if (auto* provider = runtime::As<runtime::SandboxDefaultsProvider>(handler)) {
    return provider->SandboxDefaults();
  }
  runtime::SandboxDefaults defaults;
  defaults.Hostname = std::string(runtime::kDefaultSandboxHostname);
  return defaults;
}

// Registers the sandbox's endpoint with access control under the request's policy.
startFailure registerAccessControl(const startCollaborators& c, const startPlan& plan,
                                   const preparedStartResources& resources, startRollback& state) {
  if (!plan.aclEnabled) return std::nullopt;
  const auto& network = resources.network;
  if (!network || !network->Interface || network->Interface->Name.empty()) {
    auto err = errord::Error::New("allocated network policy endpoint is missing");
    return unmapped(err, err.Message());
  }
  state.aclAttempted = true;
  errord::Error err = c.acl->Register(
      networkacl::Binding{state.sandboxID, network->Ip, network->Interface->Name}, plan.policy);
  if (err) return unmapped(err, errord::Sprintf("failed to install network ACL: %v", err));
  state.aclRegistered = true;
  return std::nullopt;
}

// The hosts, hostname and resolver files of the sandbox and the mounts that carry them.
startFailure provideSandboxFiles(const startCollaborators& c, const v1::StartRequest& req,
                                 const startPlan& plan, const runtime::SandboxDefaults& defaults,
                                 const std::optional<imageProcessSpec>& imageProcess,
                                 startRollback& state) {
  static const std::vector<v1::Mount> kNoMounts;
  const std::vector<v1::Mount>& preparedMounts =
      state.preparedFilesystem ? state.preparedFilesystem->Mounts() : kNoMounts;
  sandboxFilesEnv filesEnv;
  filesEnv.rootDir = c.settings.rootDir;
  filesEnv.resolvConfPath = c.settings.resolvConfPath;
  filesEnv.interfaces = c.interfaces.get();
  auto files = prepareSandboxFiles(filesEnv, state.sandboxID, defaults, plan.aclEnabled,
                                   state.preparedResources->sandboxIP, preparedMounts,
                                   imageProcess, req.inject_entrypoint());
  if (!files) {
    return unmapped(files.error(),
                    errord::Sprintf("failed to prepare sandbox files: %v", files.error()));
  }
  state.sandboxFiles = *files;
  return std::nullopt;
}

// What the runtime is handed: the request's process and the prepared root filesystem, mounts,
// limits, cgroup and endpoint.
runtime::StartConfig runtimeStartConfig(const startCollaborators& c, const v1::StartRequest& req,
                                        const startPlan& plan,
                                        const runtime::SandboxDefaults& defaults,
                                        std::vector<v1::KeyValue> envs,
                                        std::optional<runtime::SpecUpdates> specUpdates,
                                        const startRollback& state) {
  const preparedStartResources& resources = *state.preparedResources;
  runtime::StartConfig cfg;
  cfg.ID = state.sandboxID;
  cfg.Hostname = defaults.Hostname;
  cfg.Command.assign(req.command().begin(), req.command().end());
  cfg.Mounts = state.sandboxFiles->Mounts();
  cfg.Rootfs = state.preparedFilesystem ? state.preparedFilesystem->RootfsPath() : std::string();
  cfg.RootfsReadonly = req.rootfs().readonly();
  if (!c.settings.disableCgroup) {
    cfg.Resources = resourcesToLinux(req.resources(), c.settings.cpuLimitMode);
  }
  cfg.Envs = std::move(envs);
  cfg.Stdout = req.stdout();
  cfg.Stderr = req.stderr();
  cfg.Cwd = req.cwd();
  if (auto it = resources.Resources.find(std::string(sandbox::kResourceCgroup));
      it != resources.Resources.end()) {
    cfg.CgroupPath = it->second;
  }
  cfg.Annotations = std::map<std::string, std::string>(req.labels().begin(), req.labels().end());
  for (auto& [key, value] : resources.ToLabels()) cfg.Annotations[key] = value;
  if (resources.network) cfg.Network = *resources.network;
  cfg.DisableCgroup = c.settings.disableCgroup;
  cfg.SpecUpdates = std::move(specUpdates);
  cfg.WritableLayerLimitBytes = req.writable_layer_limit_bytes();
  cfg.ExtraConfig = req.extra_config();
  cfg.EnableKVM = plan.extra.enableKVM;
  cfg.CheckpointDir = plan.checkpointDir;
  return cfg;
}

// The sandbox's "meta.pb" record, from the request alone.
std::shared_ptr<v1::SandboxMetadata> sandboxMetadata(const v1::StartRequest& req,
                                                     const startRollback& state) {
  auto metadata = std::make_shared<v1::SandboxMetadata>();
  metadata->set_id(state.sandboxID.str());
  metadata->set_runtime_handler(state.runtimeName);
  if (!req.labels().empty()) *metadata->mutable_labels() = req.labels();
  if (!req.metric_labels().empty()) *metadata->mutable_metric_labels() = req.metric_labels();
  metadata->set_stdout(req.stdout());
  metadata->set_stderr(req.stderr());
  return metadata;
}

// Hands the filesystem state to the manager and has its record, with the pools' leases queued
// before it, go to disk in one store commit while the runtime starts the sandbox; recordSandbox
// waits for both before the sandbox is registered.
startFailure commitFilesystem(const startCollaborators& c, const v1::StartRequest& req,
                              startRollback& state) {
  auto written = c.filesystems->CommitDeferred(state.sandboxID, state.preparedFilesystem);
  if (!written) {
    return unmapped(written.error(),
                    errord::Sprintf("Failed to commit filesystem state: %v", written.error()));
  }
  state.filesystemCommitted = true;
  state.metadataPrepared = std::async(
      std::launch::async, [registry = c.registry, id = state.sandboxID,
                           metadata = sandboxMetadata(req, state)] {
        return registry->PrepareMetadata(id, metadata.get());
      });
  state.recordsDurable = std::async(
      std::launch::async, [write = std::move(*written), resources = c.resources] {
        errord::Error fsErr = write->Wait();
        errord::Error leaseErr = fsErr ? errord::Error() : resources->flushStartResources();
        return std::pair<errord::Error, errord::Error>(std::move(fsErr), std::move(leaseErr));
      });
  return std::nullopt;
}

// Everything up to the launch that needs no turn: GPUs, environment, image process, access
// control, sandbox files and the filesystem commit; `cfg` is what the runtime is handed.
startFailure prepareLaunch(const startCollaborators& c, const v1::StartRequest& req,
                           const startPlan& plan, startRollback& state,
                           runtime::StartConfig& cfg) {
  std::shared_ptr<langrtmanager::RootFS> rootfs;
  if (state.preparedFilesystem && state.preparedFilesystem->Rootfs()) {
    rootfs = state.preparedFilesystem->Rootfs()->Rootfs();
  }
  std::optional<runtime::SpecUpdates> specUpdates;
  if (auto failed = acquireGPUs(c, req, specUpdates, state)) return failed;
  std::vector<v1::KeyValue> envs = sandboxEnvironment(rootfs, req);
  std::optional<imageProcessSpec> imageProcess;
  if (auto failed = resolveImageProcess(rootfs, req, imageProcess)) return failed;
  const runtime::SandboxDefaults defaults = sandboxDefaultsOf(plan.handler);
  if (auto failed = registerAccessControl(c, plan, *state.preparedResources, state)) return failed;
  if (auto failed = provideSandboxFiles(c, req, plan, defaults, imageProcess, state)) return failed;

  cfg = runtimeStartConfig(c, req, plan, defaults, std::move(envs), std::move(specUpdates), state);
  return commitFilesystem(c, req, state);
}

// The launch itself, in the Start's turn.
startFailure launchSandbox(const startCollaborators& c, const util::Context& ctx,
                           const runtime::StartConfig& cfg, startRollback& state) {
  util::CrashPoint("start-before-runtime");
  // From here a restart that finds the bundle without "meta.pb" asks this runtime whether the
  // sandbox is gone; and the new sandbox does not inherit the marks of a Delete of the same
  // identifier whose bundle stayed.
  if (auto err = c.registry->PrepareLaunch(state.sandboxID, state.runtimeName)) {
    return unmapped(err, errord::Sprintf("Failed to start: %v", err));
  }
  if (auto err = c.resources->startSandboxRuntime(ctx, state.runtimeName, cfg)) {
    return unmapped(err, errord::Sprintf("Failed to start: %v", err));
  }
  state.runtimeStarted = true;
  util::CrashPoint("start-after-runtime");
  return std::nullopt;
}

// A host port another sandbox's forward holds is the caller's conflict (ALREADY_EXISTS, from
// either backend); any other failure of the forwarding reaches the caller as it is.
startOutcome dnatFailure(const errord::Error& err) {
  const std::string text = errord::Sprintf("Failed to setup DNAT rules: %v", err);
  return errord::Is(err, errord::ErrAlreadyExists) ? mapped(err, text) : unmapped(err, text);
}

startFailure installPortForwarding(const startCollaborators& c, const startPlan& plan,
                                   startRollback& state) {
  if (plan.ports.empty()) return std::nullopt;
  const std::string& sandboxIP = state.preparedResources->sandboxIP;
  if (sandboxIP.empty()) {
    return unmapped(errord::Error::New("sandbox IP not available"),
                    "Failed to get sandbox IP for DNAT");
  }
  errord::Error err =
      c.network ? c.network->setupPortMappings(state.sandboxID, plan.ports, sandboxIP)
                : errord::Error::New("network manager not configured");
  if (err) return dnatFailure(err);
  state.dnatConfigured = true;
  return std::nullopt;
}

// Waits for the filesystem record and the leases, stores the metadata and hands the registry its
// "create" event.
startFailure recordSandbox(const startCollaborators& c, const v1::StartRequest& req,
                           startRollback& state) {
  const std::string& id = state.sandboxID;
  util::CrashPoint("start-after-ports");
  // Both durable before the sandbox is registered: a restart releases the filesystem state of
  // sandboxes it does not find registered and gives back every lease no registered sandbox holds,
  // but takes an unrecorded cgroup or endpoint for a free one.
  auto [fsErr, leaseErr] = state.recordsDurable.get();
  if (fsErr) return unmapped(fsErr, errord::Sprintf("Failed to commit filesystem state: %v", fsErr));
  if (leaseErr) {
    return unmapped(leaseErr, errord::Sprintf("Failed to persist resource leases: %v", leaseErr));
  }
  auto prepared = state.metadataPrepared.get();
  if (!prepared) {
    return unmapped(prepared.error(),
                    errord::Sprintf("Failed to persist sandbox metadata: %v", prepared.error()));
  }
  util::CrashPoint("start-before-metadata");

  auto metadata = sandboxMetadata(req, state);
  errord::Error err;
  auto registration = [&] {
    if ((err = c.registry->CommitMetadata(id, std::move(*prepared)))) return;
    sandbox::Event event;
    event.Type = std::string(sandbox::kEventCreate);
    event.SandboxID = id;
    event.MetaData = metadata;
    c.registry->ReceiveEvent(std::move(event));
    state.startSucceeded = true;
  };
  // Once the shutdown has listed the sandboxes it deletes, none is registered any more.
  bool cut = false;
  if (c.cutoff) {
    cut = !c.cutoff->registerUnlessCut(registration);
  } else {
    registration();
  }
  if (cut) {
    auto refused = shuttingDownRefusal();
    return mapped(refused, refused.Message());
  }
  if (err) return unmapped(err, errord::Sprintf("Failed to persist sandbox metadata: %v", err));
  return std::nullopt;
}

// A host port another sandbox's rule holds is refused as soon as the sandbox's address is known,
// before the sandbox is launched, with the answer the rule's set-up would give after it.
startFailure checkPortsFree(const startCollaborators& c, const startPlan& plan,
                            const startRollback& state) {
  if (plan.ports.empty() || !c.network) return std::nullopt;
  const std::string& sandboxIP = state.preparedResources->sandboxIP;
  if (sandboxIP.empty()) return std::nullopt;  // refused after the launch, as it always was
  if (auto err = c.network->checkPortConflicts(plan.ports, sandboxIP)) return dnatFailure(err);
  return std::nullopt;
}

// Everything after the reservation. What needs no turn is prepared while the Start waits for it
// when the queue lets it, the turn then holding the runtime's launch alone; the undo of a failure
// runs without the turn.
startOutcome launchReserved(const startCollaborators& c, const util::Context& ctx,
                            const util::Context& turnCtx, const v1::StartRequest& req,
                            const startPlan& plan, startRollback& state) {
  startQueue::turn turn;
  bool ahead = false;
  if (auto failed = prepareInParallel(c, ctx, turnCtx, req, state, turn, ahead)) return *failed;
  if (auto failed = checkPortsFree(c, plan, state)) return *failed;
  runtime::StartConfig cfg;
  if (auto failed = prepareLaunch(c, req, plan, state, cfg)) return *failed;
  if (ahead) {
    if (auto failed = awaitTurn(c, ctx, turnCtx, state, turn)) return *failed;
  }
  if (auto failed = launchSandbox(c, ctx, cfg, state)) return *failed;
  // The sandbox runs: the next Start may launch.
  turn.release();
  if (auto failed = installPortForwarding(c, plan, state)) return *failed;
  if (auto failed = recordSandbox(c, req, state)) return *failed;
  startOutcome out;
  out.response.set_code(0);
  out.response.set_message("Succeed");
  out.response.set_id(state.sandboxID.str());
  out.response.set_sandbox_ip(state.preparedResources->sandboxIP);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The undo of a failed call, in a fixed order. Each failure is logged and the next step runs;
// the call's error is never changed.

// Deletes the launched sandbox. True when it may still run (and use its endpoint).
bool rollbackRuntime(const startCollaborators& c, const util::Context& ctx,
                     const startRollback& state) {
  if (!state.runtimeStarted) return false;
  auto handler = c.handlers(state.runtimeName);
  if (!handler) return true;
  // The caller may have gone already; the clean-up must not go with it.
  auto [deleteCtx, cancel] =
      util::WithTimeout(util::WithoutCancel(ctx), kRollbackRuntimeDeleteTimeout);
  errord::Error err = handler->Delete(deleteCtx, state.sandboxID);
  cancel();
  if (err && !errord::IsNotFound(err)) {
    logging::Warnf("rollback runtime for sandbox %s: %v", state.sandboxID, err);
    return true;
  }
  c.registry->CleanSandboxRoot(state.sandboxID);
  return false;
}

// Removes the sandbox from access control. True when access control may still filter the
// endpoint.
bool rollbackAccessControl(const startCollaborators& c, const startRollback& state) {
  bool failed = state.aclAttempted && !state.aclRegistered;
  if (state.aclAttempted && c.acl) {
    if (auto err = c.acl->Remove(state.sandboxID)) {
      logging::Warnf("rollback network ACL for sandbox %s: %v", state.sandboxID, err);
      failed = true;
    }
  }
  return failed;
}

// An endpoint that access control may still filter, or that a sandbox may still use, never goes
// back to the pool for another sandbox: it is discarded and dropped from the resources to release.
void quarantineEndpoint(const startCollaborators& c, bool aclCleanupFailed, startRollback& state) {
  auto& held = state.preparedResources->Resources;
  auto it = held.find(std::string(sandbox::kResourceInterface));
  if (it == held.end()) return;
  if (!it->second.empty()) {
    errord::Error err = c.network ? c.network->Discard(it->second)
                                  : errord::Error::New("network manager not configured");
    if (err && aclCleanupFailed) {
      logging::Warnf("quarantine interface after ACL rollback failure for sandbox %s: %v",
                     state.sandboxID, err);
    } else if (err) {
      logging::Warnf("quarantine interface after runtime rollback failure for sandbox %s: %v",
                     state.sandboxID, err);
    }
  }
  held.erase(it);
}

void rollbackFilesystem(const startCollaborators& c, startRollback& state) {
  if (state.filesystemCommitted) {
    if (auto err = c.filesystems->Release(state.sandboxID)) {
      logging::Warnf("rollback filesystem state for sandbox %s: %v", state.sandboxID, err);
    }
  } else if (state.preparedFilesystem) {
    state.preparedFilesystem->Rollback();
  }
}

void rollbackStart(const startCollaborators& c, const util::Context& ctx, startRollback& state) {
  const std::string& id = state.sandboxID;
  // Its temporary file goes before anything removes the sandbox directory it was written to.
  if (state.metadataPrepared.valid()) (void)state.metadataPrepared.get();
  const bool runtimeMayRun = rollbackRuntime(c, ctx, state);
  if (state.dnatConfigured && c.network) c.network->cleanupDnatRules(id);
  if (state.preparedResources) {
    if (auto err = c.resources->deactivateStartNetwork(*state.preparedResources)) {
      logging::Warnf("deactivate network endpoint while rolling back sandbox %s: %v", id, err);
    }
  }
  const bool aclCleanupFailed = rollbackAccessControl(c, state);
  if ((aclCleanupFailed || runtimeMayRun) && state.preparedResources) {
    quarantineEndpoint(c, aclCleanupFailed, state);
  }
  rollbackFilesystem(c, state);
  if (state.preparedResources) {
    if (auto err = c.resources->releaseStartResources(*state.preparedResources)) {
      logging::Warnf("rollback resources for sandbox %s: %v", id, err);
    }
  }
  if (state.xpuAcquired && c.gpus) c.gpus->Release(id);
  if (state.sandboxFiles && !state.sandboxFiles->root.empty()) {
    (void)state.sandboxFiles->Rollback();
  }
  // Nothing of the runtime runs: the bundle directory the steps before it made goes as well (a
  // Delete would never find it, the identifier being free again).
  if (!state.runtimeStarted) c.registry->CleanSandboxRoot(id);
  if (!state.identifierLeftBehind) c.registry->ReleaseID(id);
}

const std::string& resourceLabelPrefix() {
  static const std::string prefix = sandbox::ResourceAnnotationKey("");
  return prefix;
}

// ---------------------------------------------------------------------------------------------
// Before the reservation: the checks and the normalisation of the caller's request, in order.

// The restore directory, the runtime's default, the network policy and what it requires.
startFailure checkPolicyAndCheckpoint(const startCollaborators& c, v1::StartRequest& req,
                                      startPlan& plan) {
  if (req.has_checkpoint_info()) {
    auto dir = c.resources->checkpoints()->validateRestoreDirectory(
        req.checkpoint_info().checkpoint_dir());
    if (!dir) return mapped(dir.error(), dir.error().Message());
    plan.checkpointDir = *dir;
  }
  if (req.runtime().empty()) req.set_runtime(std::string(defaultRuntime()));
  const std::string& runtimeName = req.runtime();
  plan.traits = runtimeTraits(runtimeName, c.handlers ? c.handlers(runtimeName).get() : nullptr);

  auto policy =
      networkacl::NormalizePolicy(req.has_network_policy() ? &req.network_policy() : nullptr);
  if (!policy) {
    startOutcome out;
    out.err = errord::ToGRPC(errord::Errorf("invalid network policy: %v: %w",
                                            policy.error().Message(),
                                            errord::Error(errord::ErrInvalidArgument)));
    out.response.set_message(policy.error().Message());
    return out;
  }
  if (!policy->Empty()) {
    if (!plan.traits.AccessControl) {
      return wrapped(errord::ErrFailedPrecondition,
                     "network ACL is not supported by runtime " + runtimeName);
    }
    if (!c.acl) return wrapped(errord::ErrFailedPrecondition, "network ACL is disabled");
  }
  plan.policy = std::move(*policy);
  // Access control covers every sandbox of a runtime that takes it once it is configured, with or
  // without a policy in the request.
  plan.aclEnabled = c.acl != nullptr && plan.traits.AccessControl;
  return std::nullopt;
}

// A mount target names a place inside the sandbox's root: an absolute, clean path other than the
// root itself. Anything else ("", ".", "/", "/..", "a/b") would be placed by the runtime relative
// to its own working directory or onto the root, and the runtime's own files would be written
// through the mount into the host directory it binds.
errord::Error checkMountTarget(std::string_view target) {
  if (target.empty() || target.front() != '/' || target == "/" ||
      target.find('\0') != std::string_view::npos || util::CleanPath(target) != target) {
    return errord::Errorf("mount target %q must be an absolute clean path below the root",
                          ClientText(target));
  }
  return {};
}

// The mount targets, the managed resolver file, the root filesystem and the injected image
// process.
startFailure checkMountsAndRootfs(const v1::StartRequest& req, const startPlan& plan) {
  const std::vector<v1::Mount> requestMounts = mountsOf(req);
  for (const auto& m : requestMounts) {
    if (auto err = checkMountTarget(m.target())) {
      return wrapped(errord::ErrInvalidArgument, err.Message());
    }
  }
  if (plan.aclEnabled) {
    if (auto err = validateManagedResolverMounts(requestMounts)) {
      return wrappedError(errord::ErrInvalidArgument, err);
    }
  }
  if (!req.has_rootfs()) {
    return unmapped(errord::Error::New("rootfs is required"), "rootfs is required");
  }
  const std::string& injectTarget = req.inject_entrypoint();
  if (injectTarget.empty()) return std::nullopt;
  if (req.rootfs().type() != v1::IMAGE) {
    return wrapped(errord::ErrInvalidArgument,
                   "inject_entrypoint requires an OCI or Nydus image rootfs");
  }
  if (auto err = validateImageProcessTarget(injectTarget)) {
    return wrappedError(errord::ErrInvalidArgument, err);
  }
  if (auto err = validateImageProcessMounts(requestMounts, injectTarget)) {
    return wrappedError(errord::ErrInvalidArgument, err);
  }
  return std::nullopt;
}

// One writable layer limit from the request's two places; the default working directory and
// output files.
startFailure normalizeLimitsAndOutput(v1::StartRequest& req) {
  const uint64_t rootfsLimit = req.rootfs().writable_layer_size_bytes();
  if (rootfsLimit != 0) {
    if (req.writable_layer_limit_bytes() != 0 && req.writable_layer_limit_bytes() != rootfsLimit) {
      return bare(errord::ErrInvalidArgument,
                  errord::Sprintf("conflicting writable layer limits: start request has %d bytes, "
                                  "rootfs has %d bytes",
                                  req.writable_layer_limit_bytes(), rootfsLimit));
    }
    req.set_writable_layer_limit_bytes(rootfsLimit);
  }
  // A path no file system takes would only come back, whole, in the runtime's failure.
  for (const auto& [name, path] : {std::pair<const char*, const std::string&>{"stdout", req.stdout()},
                                   std::pair<const char*, const std::string&>{"stderr", req.stderr()}}) {
    if (path.size() >= kMaxOutputPathBytes) {
      return bare(errord::ErrInvalidArgument,
                  errord::Sprintf("%s path %q is longer than %d bytes", name, ClientText(path),
                                  kMaxOutputPathBytes - 1));
    }
  }
  // A relative path would be opened against the working directory of the runtime's process.
  if (!req.stdout().empty() && req.stdout().front() != '/') {
    return bare(errord::ErrInvalidArgument,
                errord::Sprintf("stdout path %q must be absolute", ClientText(req.stdout())));
  }
  if (!req.stderr().empty() && req.stderr().front() != '/') {
    return bare(errord::ErrInvalidArgument,
                errord::Sprintf("stderr path %q must be absolute", ClientText(req.stderr())));
  }
  if (req.cwd().empty()) req.set_cwd("/");
  if (req.stdout().empty()) {
    req.set_stdout("/dev/null");
    logging::Warnf("stdout path is empty for sandbox %q; discarding stdout to %s",
                   req.sandbox_id(), req.stdout());
  }
  if (req.stderr().empty()) {
    req.set_stderr("/dev/null");
    logging::Warnf("stderr path is empty for sandbox %q; discarding stderr to %s",
                   req.sandbox_id(), req.stderr());
  }
  return std::nullopt;
}

// An environment entry is "name=value": a name holding "=" would set another variable (the GPU
// allocator's among them, past the check of reserved names), and an empty one or one with a NUL no
// runtime can set.
errord::Error checkEnvName(const std::string& name) {
  if (name.empty()) return errord::Error::New("environment variable name is empty");
  if (name.find('\0') != std::string::npos) {
    return errord::Errorf("environment variable name %q holds a NUL byte", ClientText(name));
  }
  if (name.find('=') != std::string::npos) {
    return errord::Errorf("environment variable name %q holds \"=\"", ClientText(name));
  }
  return {};
}

bool bindOption(const v1::Mount& m) {
  for (const auto& o : m.options()) {
    if (o == "bind" || o == "rbind") return true;
  }
  return false;
}

// Whether a mount's source is a path the runtime binds or opens (a bind mount, an image file):
// a relative one would be taken from wherever the runtime runs.
bool bindsHostPath(const v1::Mount& m) {
  return m.type() == "bind" || m.type() == "rbind" || m.type() == "erofs" || m.type() == "rofs" ||
         bindOption(m);
}

// Whether a mount's source is only a label: a file system the kernel makes anew (proc, tmpfs)
// shows nothing of the host's folders, whatever its source reads.
bool sourceIsLabel(const v1::Mount& m) {
  static constexpr std::string_view kFresh[] = {"proc",  "sysfs",   "tmpfs", "devpts", "mqueue",
                                                "cgroup", "cgroup2", "ramfs", "bpf"};
  return !bindOption(m) &&
         std::find(std::begin(kFresh), std::end(kFresh), m.type()) != std::end(kFresh);
}

// Every host path the request gives its sandbox (the local root, the mount sources, the output
// files, the checkpoint to restore) is another than the daemon's own folders. A relative one would
// be resolved by the runtime from where it runs, runc and runsc from the sandbox's bundle inside
// rootDir: it is refused.
startFailure checkHandedOverPaths(const startCollaborators& c, const v1::StartRequest& req,
                                  const startPlan& plan) {
  // Resolved once for the request, and only for one that hands over a host path.
  std::optional<std::vector<ownedFolder>> folders;
  auto refused = [&](const std::string& field, const std::string& path) -> startFailure {
    if (!folders) folders = resolveOwnedFolders(c.settings.ownedFolders);
    if (auto err = checkNotOwnedFolder(field, path, *folders)) {
      return wrapped(errord::ErrInvalidArgument, err.Message());
    }
    return std::nullopt;
  };
  auto relative = [](const std::string& field, const std::string& path) {
    return wrapped(errord::ErrInvalidArgument,
                   errord::Sprintf("%s %q must be an absolute path", field, ClientText(path)));
  };
  if (req.rootfs().type() == v1::LOCAL) {
    const std::string& root = req.rootfs().path();
    if (root.empty() || root.front() != '/') return relative("rootfs path", root);
    if (auto failed = refused("rootfs path", root)) return failed;
  }
  for (int i = 0; i < req.mounts_size(); ++i) {
    const v1::Mount& m = req.mounts(i);
    if (m.source_case() != v1::Mount::kHostPath) continue;
    const std::string field = errord::Sprintf("mount %d source", i);
    const std::string& source = m.host_path();
    if (source.empty() || source.front() != '/') {
      if (bindsHostPath(m)) return relative(field, source);
      continue;
    }
    if (sourceIsLabel(m)) continue;
    if (auto failed = refused(field, source)) return failed;
  }
  for (const auto& [field, path] : {std::pair<const char*, const std::string&>{"stdout path", req.stdout()},
                                    std::pair<const char*, const std::string&>{"stderr path", req.stderr()},
                                    std::pair<const char*, const std::string&>{"checkpoint_dir", plan.checkpointDir}}) {
    if (path.empty()) continue;
    if (auto failed = refused(field, path)) return failed;
  }
  return std::nullopt;
}

// The output files as they are now: a symbolic link is refused (every runtime opens its last
// component without following it), and so is a FIFO that no process has open for reading, whose
// open would otherwise wait for one; a FIFO with a reader is held open until the call ends.
startFailure checkOutputFiles(const v1::StartRequest& req, startPlan& plan) {
  for (const auto& [name, path] : {std::pair<const char*, const std::string&>{"stdout", req.stdout()},
                                   std::pair<const char*, const std::string&>{"stderr", req.stderr()}}) {
    struct stat st;
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      return wrapped(errord::ErrInvalidArgument,
                     errord::Sprintf("%s path %q is a symbolic link", name, ClientText(path)));
    }
    if (!S_ISFIFO(st.st_mode)) continue;
    auto held = util::OpenFd(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (!held && errord::IsErrno(held.error(), ENXIO)) {
      return wrapped(errord::ErrFailedPrecondition,
                     errord::Sprintf("%s path %q is a FIFO that no process has open for reading",
                                     name, ClientText(path)));
    }
    if (held) plan.heldOutputs.push_back(std::move(*held));
  }
  return std::nullopt;
}

// The keys the daemon sets itself, and the extra configuration document.
startFailure checkReservedKeysAndExtra(const v1::StartRequest& req, startPlan& plan) {
  for (const auto& [key, value] : req.envs()) {
    if (auto err = checkEnvName(key)) return wrapped(errord::ErrInvalidArgument, err.Message());
    if (xpumanager::ReservedEnv(key)) {
      return bare(errord::ErrInvalidArgument,
                  errord::Sprintf("environment variable %q is managed by corvalod",
                                  ClientText(key)));
    }
  }
  for (const auto& [key, value] : req.labels()) {
    // The resource annotations are the daemon's record of what a sandbox holds: a label there
    // would make a Delete release what it names.
    if (xpumanager::ReservedAnnotation(key) || key.starts_with(resourceLabelPrefix())) {
      return bare(errord::ErrInvalidArgument,
                  errord::Sprintf("label %q is managed by corvalod", ClientText(key)));
    }
  }
  if (req.extra_config().empty()) return std::nullopt;
  auto decoded = decodeExtraConfig(req.extra_config());
  if (!decoded) {
    return bare(errord::ErrInvalidArgument,
                errord::Sprintf("invalid extra config: %v", decoded.error().Message()));
  }
  plan.extra = std::move(*decoded);
  if (!plan.extra.networkStack.empty() && plan.extra.networkStack != kNetstack) {
    return bare(errord::ErrInvalidArgument,
                errord::Sprintf("unsupported network stack %q", ClientText(plan.extra.networkStack)));
  }
  return std::nullopt;
}

// The features only some runtimes offer.
startFailure checkRuntimeFeatures(const startCollaborators& c, const v1::StartRequest& req,
                                  const startPlan& plan) {
  const std::string& runtimeName = req.runtime();
  const std::string& id = req.sandbox_id();
  if (id.size() > kMaxSandboxIDBytes) {
    return wrapped(errord::ErrInvalidArgument,
                   errord::Sprintf("sandbox id %q is longer than %d bytes", ClientText(id),
                                   kMaxSandboxIDBytes));
  }
  const runtime::Traits& traits = plan.traits;
  if (!traits.AcceptsID(id)) {
    return wrapped(errord::ErrInvalidArgument,
                   errord::Sprintf("sandbox id %q is not accepted by runtime %s: only letters, "
                                   "digits and \"%s\" are",
                                   ClientText(id), runtimeName,
                                   std::string(traits.IDPunctuation)));
  }
  if (!plan.extra.networkStack.empty() && !traits.NetworkStack) {
    return bare(errord::ErrInvalidArgument,
                errord::Sprintf("networkStack is supported only by runtime %q", "runsc"));
  }
  if (plan.extra.enableKVM && !traits.KVM) {
    return bare(errord::ErrInvalidArgument,
                errord::Sprintf("enableKVM is supported only by runtime %q", "runc"));
  }
  if (req.xpu_allocations_size() > 0 && !traits.GPU) {
    return bare(errord::ErrInvalidArgument,
                errord::Sprintf("XPU allocations require runtime %q", "runsc"));
  }
  if (req.writable_layer_limit_bytes() == 0) return std::nullopt;
  if (!traits.WritableLayerLimit) {
    return bare(errord::ErrInvalidArgument,
                errord::Sprintf("writable layer limits require runtime %q or %q; runtime %q is "
                                "unsupported",
                                "runsc", "firecracker", ClientText(runtimeName)));
  }
  if (c.settings.filestoreDir.empty()) {
    return bare(errord::ErrFailedPrecondition,
                "writable layer limits require plugin.runtime.filestore_dir");
  }
  if (!c.volumes) {
    return bare(errord::ErrFailedPrecondition, "writable layer storage manager is unavailable");
  }
  return std::nullopt;
}

// The runtime must be loaded, accept the request, and offer restore when the request restores.
startFailure checkRuntimeHandler(const startCollaborators& c, const v1::StartRequest& req,
                                 startPlan& plan) {
  const std::string& runtimeName = req.runtime();
  if (auto err = c.resources->checkRuntime(runtimeName)) {
    return unmapped(err, errord::Sprintf("runtime %q is not available: %v", ClientText(runtimeName), err));
  }
  plan.handler = c.handlers(runtimeName);
  if (auto* validator = runtime::As<runtime::StartRequestValidator>(plan.handler)) {
    if (auto err = validator->ValidateStartRequest(req)) {
      return wrappedError(errord::ErrInvalidArgument, err);
    }
  }
  if (plan.checkpointDir.empty()) return std::nullopt;
  if (!plan.handler) return bare(errord::ErrNotImplemented, "runtime is unavailable");
  if (runtime::As<runtime::CheckpointHandler>(plan.handler) == nullptr) {
    return bare(errord::ErrNotImplemented, "runtime does not support checkpoint restore");
  }
  return std::nullopt;
}

// Every port mapping must read as "protocol:hostPort:sandboxPort", of a protocol the NAT backend
// can forward, before anything is made; the rules themselves come only after the launch, from
// the mappings read here.
startFailure checkPorts(const startCollaborators& c, const v1::StartRequest& req,
                        startPlan& plan) {
  if (req.ports_size() > maxPortMappings) {
    return wrapped(errord::ErrInvalidArgument,
                   errord::Sprintf("ports has %d entries; maximum is %d", req.ports_size(),
                                   maxPortMappings));
  }
  // One host port of one protocol forwards to one place: the backend would refuse the second
  // mapping only once the sandbox runs. A protocol is compared by its number, so "6" and "tcp"
  // are one.
  std::map<std::pair<std::string, uint16_t>, const std::string*> taken;
  for (const auto& port : req.ports()) {
    if (port.size() > kQuotedInputBytes) {
      return wrapped(errord::ErrInvalidArgument,
                     errord::Sprintf("invalid port mapping %q: too long", ClientText(port)));
    }
    auto mapping = parsePortMapping(port);
    if (!mapping) {
      return wrapped(errord::ErrInvalidArgument,
                     errord::Sprintf("invalid port mapping %q: %v", port, mapping.error()));
    }
    if (c.network) {
      if (auto err = c.network->checkDnatProtocol(mapping->Protocol)) {
        return wrappedError(errord::ErrInvalidArgument,
                            errord::Errorf("invalid port mapping %q: %w", port, err));
      }
    }
    const int number = networkmanager::DNATProtocolNumber(mapping->Protocol);
    std::string protocol = number >= 0 ? std::to_string(number) : mapping->Protocol;
    auto [at, fresh] = taken.try_emplace({std::move(protocol), mapping->HostPort}, &port);
    if (!fresh) {
      return wrapped(errord::ErrInvalidArgument,
                     errord::Sprintf("invalid port mapping %q: host port %d of protocol %s is "
                                     "already mapped by %q",
                                     port, mapping->HostPort, at->first.first, *at->second));
    }
    plan.ports.push_back(std::move(*mapping));
  }
  return std::nullopt;
}

// A path with a NUL byte in it would be cut there by every system call it reaches, and name
// another file than the one asked for. An object's endpoint, bucket and key are joined with NUL
// bytes into the key of its mount, which a NUL inside one of them would make unreadable (the mount
// would outlive the daemon's shutdown); an image reference or a credential with one would be cut
// or refused only where it is finally used, after everything else has been made.
startFailure checkPathsHoldNoNUL(const v1::StartRequest& req) {
  auto nul = [](const std::string& path) { return path.find('\0') != std::string::npos; };
  auto refuse = [](const std::string& field, const std::string& path) {
    return wrapped(errord::ErrInvalidArgument,
                   errord::Sprintf("%s %q holds a NUL byte", field, ClientText(path)));
  };
  // A credential is named, never quoted.
  auto objectRefused = [&](const std::string& where, const v1::S3Config& s3) -> startFailure {
    const std::pair<const char*, const std::string*> located[] = {
        {"endpoint", &s3.endpoint()}, {"bucket", &s3.bucket()}, {"object", &s3.object()}};
    for (const auto& [field, text] : located) {
      if (nul(*text)) return refuse(where + " s3_config " + field, *text);
    }
    for (const auto& [field, secret] : {std::pair<const char*, const std::string*>{
                                            "access_key_id", &s3.access_key_id()},
                                        {"access_key_secret", &s3.access_key_secret()}}) {
      if (nul(*secret)) {
        return wrapped(errord::ErrInvalidArgument,
                       errord::Sprintf("%s s3_config %s holds a NUL byte", where, field));
      }
    }
    return std::nullopt;
  };
  const std::pair<const char*, const std::string*> fields[] = {
      {"stdout", &req.stdout()},
      {"stderr", &req.stderr()},
      {"cwd", &req.cwd()},
      {"rootfs path", &req.rootfs().path()},
      {"rootfs image_url", &req.rootfs().image_url()},
      {"inject_entrypoint", &req.inject_entrypoint()},
      {"checkpoint_dir", &req.checkpoint_info().checkpoint_dir()},
  };
  for (const auto& [field, path] : fields) {
    if (nul(*path)) return refuse(field, *path);
  }
  if (auto failed = objectRefused("rootfs", req.rootfs().s3_config())) return failed;
  for (int i = 0; i < req.mounts_size(); ++i) {
    const v1::Mount& m = req.mounts(i);
    const std::string where = errord::Sprintf("mount %d", i);
    if (nul(m.host_path())) return refuse(where + " source", m.host_path());
    if (nul(m.target())) return refuse(where + " target", m.target());
    if (nul(m.image_url())) return refuse(where + " image_url", m.image_url());
    if (auto failed = objectRefused(where, m.s3_config())) return failed;
  }
  return std::nullopt;
}

startFailure checkRequest(const startCollaborators& c, v1::StartRequest& req, startPlan& plan) {
  if (auto failed = checkPathsHoldNoNUL(req)) return failed;
  if (auto failed = checkPolicyAndCheckpoint(c, req, plan)) return failed;
  if (auto failed = checkMountsAndRootfs(req, plan)) return failed;
  if (auto failed = normalizeLimitsAndOutput(req)) return failed;
  if (auto failed = checkHandedOverPaths(c, req, plan)) return failed;
  if (auto failed = checkOutputFiles(req, plan)) return failed;
  if (auto failed = checkPorts(c, req, plan)) return failed;
  if (auto failed = checkReservedKeysAndExtra(req, plan)) return failed;
  if (auto failed = checkRuntimeFeatures(c, req, plan)) return failed;
  return checkRuntimeHandler(c, req, plan);
}

// Admission, the checks and the reservation; then the rest, and the undo when the rest fails.
startOutcome admitAndStart(const startCollaborators& c, const util::Context& ctx,
                           const v1::StartRequest* request) {
  if (request == nullptr) {
    return unmapped(errord::Error::New("start request is nil"), "start request is nil");
  }
  if (!c.recovered->load()) {
    auto err = errord::ToGRPCf(errord::Error(errord::ErrUnavailable),
                               "brisvelfs recovery is incomplete");
    return mapped(err, err.Message());
  }
  // The caller's request is never changed.
  v1::StartRequest req = *request;
  startPlan plan;
  if (auto failed = checkRequest(c, req, plan)) return *failed;

  // A Delete of this identifier that has answered may still be tearing its sandbox down, and a
  // full registry may only wait for such teardowns.
  // The wait lasts as long as the request may: a Start without a deadline waits for the teardown
  // to end, one with a deadline gets a refusal that says what it waited for. Once the shutdown
  // has begun, both waits end with its refusal.
  if (c.teardowns && !req.sandbox_id().empty()) {
    if (auto ended = c.teardowns->awaitEnd(ctx, req.sandbox_id())) {
      if (errord::Is(ended, errord::ErrUnavailable)) return mapped(ended, ended.Message());
      auto err = errord::Errorf("sandbox %s is still being torn down after its Delete: %w",
                                req.sandbox_id(), ended);
      return mapped(err, errord::Sprintf("failed to reserve sandbox id: %v", err));
    }
  }
  // Until it has its turn to launch, a Delete of the identifier ends the Start's wait.
  auto [turnCtx, withdraw] = util::WithCancel(ctx);
  util::ScopeGuard detachTurnCtx([cancel = withdraw] { cancel(); });
  // The identifier is marked in flight in the same step that reserves it: a Delete that finds no
  // Start under way also finds nothing reserved, and one that comes later waits for this Start
  // (or withdraws it while it waits for its turn).
  auto reserve = [&, withdraw = withdraw] {
    auto reserveID = [&] { return c.registry->ReserveID(req.sandbox_id()); };
    return c.inFlight ? c.inFlight->reserve(reserveID, withdraw) : reserveID();
  };
  auto reserved = reserve();
  while (!reserved && errord::Is(reserved.error(), errord::ErrSandboxNumExceed) && c.teardowns &&
         c.teardowns->awaitAnyEnd(ctx)) {
    reserved = reserve();
  }
  if (!reserved && errord::Is(reserved.error(), errord::ErrSandboxNumExceed) && c.teardowns &&
      c.teardowns->refusingWaits()) {
    auto refused = shuttingDownRefusal();
    return mapped(refused, refused.Message());
  }
  if (!reserved) {
    return mapped(reserved.error(),
                  errord::Sprintf("failed to reserve sandbox id: %v", reserved.error()));
  }
  req.set_sandbox_id(reserved->str());
  util::ScopeGuard ended([&] {
    if (c.inFlight) c.inFlight->remove(*reserved);
  });
  if (c.afterReservation) c.afterReservation(*reserved);

  startRollback state{.sandboxID = *reserved, .runtimeName = req.runtime()};
  startOutcome outcome = launchReserved(c, ctx, turnCtx, req, plan, state);
  if (!state.startSucceeded) {
    if (c.cutoff && c.cutoff->cut()) {
      logging::Warnf("start of sandbox %s cut off by the shutdown, the next start of the daemon "
                     "takes back what it made",
                     state.sandboxID);
    } else {
      rollbackStart(c, ctx, state);
    }
  }
  return outcome;
}

}  // namespace

leftBehindWork::~leftBehindWork() {
  std::vector<task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  // Each jthread joins as it goes.
}

void leftBehindWork::run(std::function<void()> fn) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::vector<task> finished;
  std::lock_guard lock(mu_);
  // The tasks that have ended are joined here, the one that comes after them taking their place.
  std::erase_if(tasks_, [&](task& t) {
    if (!t.ended->load()) return false;
    finished.push_back(std::move(t));
    return true;
  });
  tasks_.push_back(task{ended, std::jthread([fn = std::move(fn), ended] {
                          fn();
                          ended->store(true);
                        })});
}

errord::Result<config::SandboxID> startsInFlight::reserve(
    const std::function<errord::Result<config::SandboxID>()>& reserveID,
    std::function<void()> withdraw) {
  std::lock_guard lock(mu_);
  auto id = reserveID();
  if (id) {
    ids_.insert(id->str());
    if (withdraw) withdrawals_[id->str()] = std::move(withdraw);
  }
  return id;
}

void startsInFlight::remove(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    if (auto it = ids_.find(id); it != ids_.end()) ids_.erase(it);
    withdrawals_.erase(id);
  }
  cv_.notify_all();
}

void startsInFlight::disarmWithdrawal(const std::string& id) {
  std::lock_guard lock(mu_);
  withdrawals_.erase(id);
}

bool startsInFlight::withdrawStart(const std::string& id) {
  std::function<void()> withdraw;
  {
    std::lock_guard lock(mu_);
    auto it = withdrawals_.find(id);
    if (it == withdrawals_.end()) return false;
    withdraw = std::move(it->second);
    withdrawals_.erase(it);
  }
  // Outside the lock: it wakes the Start's wait, under the queue's own lock.
  withdraw();
  return true;
}

errord::Error startsInFlight::awaitEnd(const util::Context& ctx, const std::string& id) {
  std::unique_lock lock(mu_);
  if (!ctx.Wait(cv_, lock, [&] { return !ids_.contains(id); })) return ctx.Err();
  return {};
}

startOutcome startSandbox(const startCollaborators& c, const util::Context& ctx,
                          const v1::StartRequest* request) {
  startOutcome outcome = admitAndStart(c, ctx, request);
  if (outcome.err) outcome.response.set_code(-1);
  return outcome;
}

errord::Result<v1::StartResponse> sandboxService::Start(const util::Context& ctx,
                                                        const v1::StartRequest& req) {
  auto ticket = admitStart();
  if (!ticket) return errord::Unexpected(ticket.error());
  startOutcome outcome = startSandbox(start_, ctx, &req);
  if (outcome.err) return errord::Unexpected(outcome.err);
  return outcome.response;
}

}  // namespace corvalod::server
