/*
 * Carries out one Start call: it checks and normalises a copy of the request, reserves the sandbox
 * ID, prepares what the sandbox needs and launches it. The checks come first and return without
 * any undo, because nothing is held until the registry has reserved the ID. From then on a
 * startRollback record travels with the launch, which notes each step that succeeded, and the undo
 * reads that record to decide what to take back. A failure yields both an error for the RPC and a
 * response message, and the helpers that build this pair differ in how much of the cause the error
 * shows. The extra_config decoder answers bad input in the wording of Go's JSON package.
 */
#include "internal/server/start.h"

#include <cctype>
#include <chrono>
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
#include "internal/server/checkpoint.h"
#include "internal/server/fs_manager.h"
#include "internal/server/sandbox_files.h"
#include "internal/server/service.h"
#include "internal/server/start_resources.h"
#include "pkg/networkmanager/networkacl/policy.h"
#include "pkg/runtime/runtime.h"
#include "pkg/sandbox/event.h"
#include "pkg/sandbox/sandbox.h"
#include "pkg/xpumanager/xpumanager.h"

namespace corvalod::server {
namespace {

// ---------------------------------------------------------------------------------------------
// extra_config

// One member of the top-level object, in document order.
struct jsonMember {
  std::string key;
  std::string kind;  // "null", "bool", "number", "string", "array", "object"
  // Meaningful only when kind is "bool"; false otherwise.
  bool boolean = false;
  // The string value when kind is "string"; empty for the other kinds, whose values no field of
  // ExtraConfig can take.
  std::string text;
};

// Collects the top-level value's kind and the top-level object's members in document order (a
// DOM would lose the order of repeated keys).
class extraConfigSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Kind of the outermost value, in the same words as jsonMember::kind; stays empty if parsing
  // fails before a value is seen.
  std::string topKind;
  // Repeated keys each keep their own entry, so the decoder can let the later one win.
  std::vector<jsonMember> members;
  // Set by the parse_error callback, already in its final wording.
  std::string parseError;

  bool null() override { return scalar("null", false, {}); }
  bool boolean(bool v) override { return scalar("bool", v, {}); }
  // Numbers are noted by kind alone. The value is dropped because the decoder needs a number just
  // to ignore it or to report a type mismatch.
  bool number_integer(number_integer_t) override { return scalar("number", false, {}); }
  bool number_unsigned(number_unsigned_t) override { return scalar("number", false, {}); }
  bool number_float(number_float_t, const string_t&) override {
    return scalar("number", false, {});
  }
  bool string(string_t& v) override { return scalar("string", false, v); }
  bool binary(binary_t&) override { return scalar("string", false, {}); }
  bool start_object(std::size_t) override { return open("object"); }
  // Keys of nested objects arrive at depth 2 or more and are ignored, so a nested "enableKVM"
  // can't be taken for the top-level one.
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
  // Returning false stops the parser at the first error, and sax_parse then returns false to
  // decodeExtraConfig.
  bool parse_error(std::size_t position, const std::string& lastToken,
                   const nlohmann::detail::exception& ex) override {
    parseError = describe(position, lastToken, ex.what());
    return false;
  }

 private:
  // Records a value according to where it stands: at depth 0 it is the whole document, at depth 1
  // with a key waiting it is a member, and anywhere else it is ignored. Elements of a top-level
  // array are at depth 1 too, but no key is waiting for them.
  bool scalar(const char* kind, bool b, const std::string& text) {
    if (depth_ == 0) {
      topKind = kind;
    } else if (depth_ == 1 && pendingKey_) {
      members.push_back({*pendingKey_, kind, b, text});
      pendingKey_.reset();
    }
    return true;
  }
  // Records the container as a value of its parent before going a level deeper. For
  // {"a":{"b":1},"enableKVM":true} this gives the members a (object) and enableKVM (bool); b is
  // seen at depth 2 and skipped.
  bool open(const char* kind) {
    (void)scalar(kind, false, {});
    ++depth_;
    return true;
  }
  std::string describe(std::size_t position, const std::string& lastToken,
                       const std::string& what) const {
    // This test has to come before the one for trailing text: "unexpected end of input" contains
    // "expected end of input", so a truncated document would otherwise be reported as having text
    // after its value.
    if (lastToken.empty() || lastToken == "<end of input>" ||
        what.find("unexpected end of input") != std::string::npos) {
      return "unexpected end of JSON input";
    }
    // The parser's last token ends with the character it stopped at, so a last token of nulx is
    // reported as 'x'. The token isn't empty here, since the test above has returned for that
    // case.
    const char c = lastToken.back();
    // A single quote is written escaped, as '\'', so that the quoted form stays readable.
    std::string quoted = c == '\'' ? "'\\''" : std::string("'") + c + "'";
    if (what.find("expected end of input") != std::string::npos) {
      return "invalid character " + quoted + " after top-level value";
    }
    (void)position;
    return "invalid character " + quoted + " looking for beginning of value";
  }

  // Number of objects and arrays open at this point; 0 outside the top-level value.
  int depth_ = 0;
  // The top-level key whose value is still to come; scalar clears it once the value is recorded.
  std::optional<std::string> pendingKey_;
};

// Compares without regard to case, byte by byte. The casts matter: std::tolower is undefined for a
// negative char, which a UTF-8 byte can be.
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
  // The text goes in as an argument and not as the format, so a percent sign in it is kept as it
  // is.
  out.err = errord::ToGRPCf(errord::Error(sentinel), "%s", text);
  out.response.set_message(text);
  return out;
}

// Wrapped for an error that may already carry the sentinel.
startOutcome wrappedError(const errord::Sentinel& sentinel, const errord::Error& err) {
  // The error is converted as it stands when it already carries the sentinel; going through
  // wrapped would add the sentinel's text a second time.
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
  // The RPC error shows the sentinel alone. The specific text reaches a caller of startSandbox
  // through the response, but sandboxService::Start returns just the error.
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
  // No conversion to a gRPC form is made here, so the error goes on to the caller with whatever
  // code it already carries.
  out.err = err;
  out.response.set_message(text);
  return out;
}

// Copies the repeated field into the vector form that the mount validators take.
std::vector<v1::Mount> mountsOf(const v1::StartRequest& req) {
  return std::vector<v1::Mount>(req.mounts().begin(), req.mounts().end());
}

// Upper bound for deleting a half-started sandbox. The undo runs detached from the caller's
// cancellation, so without this limit a stuck runtime could hold the call for good.
constexpr auto kRollbackRuntimeDeleteTimeout = std::chrono::seconds(20);

}  // namespace

// Decodes the extra_config text with the matching rules of Go's encoding/json: unknown keys are
// ignored, a key may differ in case, null leaves a field as it is, and a later repeat overrides an
// earlier one. For {"enableKVM":true,"enablekvm":false} both members match the same field, and the
// result is false.
errord::Result<ExtraConfig> decodeExtraConfig(std::string_view text) {
  extraConfigSax sax;
  const bool ok = nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json,
                                            /*strict=*/true);
  if (!ok) {
    return errord::Unexpected(errord::Error::New(
        sax.parseError.empty() ? "unexpected end of JSON input" : sax.parseError));
  }
  ExtraConfig out;
  // A bare null is valid and means the defaults, as an empty object does.
  if (sax.topKind == "null") return out;
  if (sax.topKind != "object") {
    return errord::Unexpected(errord::Errorf(
        "json: cannot unmarshal %s into Go value of type server.ExtraConfig", sax.topKind));
  }
  struct field {
    const char* name;
    const char* type;
  };
  // The type names are spelled like the kinds that extraConfigSax records, because the two are
  // compared as strings below. A further field needs an entry here and a branch in the assignment
  // at the end of the loop.
  static constexpr field kFields[] = {{"networkStack", "string"}, {"enableKVM", "bool"}};
  for (const auto& member : sax.members) {
    const field* match = nullptr;
    for (const auto& f : kFields) {
      if (member.key == f.name) match = &f;
    }
    // Names are compared without case only if no exact match was found, so an exact name takes
    // precedence.
    if (match == nullptr) {
      for (const auto& f : kFields) {
        if (equalFold(member.key, f.name)) match = &f;
      }
    }
    if (match == nullptr || member.kind == "null") continue;
    // The first mismatch in document order ends the decoding. For {"enableKVM":1} the message
    // names the kind "number" and the type "bool".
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

// What one call has done so far, for the undo.
struct startRollback {
  // The ID given by the registry, under which the undo removes rules, bindings and devices.
  std::string sandboxID;
  std::string runtimeName;
  // Kept after the commit as well; filesystemCommitted decides whether the undo uses this object
  // or the ID.
  std::shared_ptr<preparedFS> preparedFilesystem;
  std::optional<preparedStartResources> preparedResources;
  std::optional<preparedSandboxFiles> sandboxFiles;
  // Set as the last step of the launch; admitAndStart runs the undo whenever it is still false,
  // whichever return was taken.
  bool startSucceeded = false;
  bool runtimeStarted = false;
  bool dnatConfigured = false;
  // Set before the registration and aclRegistered after it. Attempted but not registered means
  // that the state of the filter is unknown, and the undo then withdraws the interface.
  bool aclAttempted = false;
  bool aclRegistered = false;
  bool filesystemCommitted = false;
  // Set only if the allocator returned spec updates, so the undo doesn't call Release for a
  // sandbox that got none.
  bool xpuAcquired = false;
};

// Steps 18 to 33: everything after the reservation. Each completed step is noted in `state`.
startOutcome launchReserved(const startCollaborators& c, const util::Context& ctx,
                            const v1::StartRequest& req, const networkacl::Policy& policy,
                            bool aclEnabled, const ExtraConfig& extra,
                            const std::string& checkpointDir,
                            const std::shared_ptr<runtime::Handler>& handler,
                            startRollback& state) {
  const std::string& id = state.sandboxID;
  const std::string& runtimeName = state.runtimeName;
  const bool disableCgroup = c.settings.disableCgroup;

  // The filesystem (which may mount an image) and the pooled resources are prepared at once; both
  // results are kept before either error is looked at, so the undo sees whatever succeeded.
  errord::Result<std::shared_ptr<preparedFS>> fsResult;
  errord::Result<preparedStartResources> resResult;
  {
    // The thread writes fsResult and this one writes resResult, so they share no result. The
    // jthread joins at the end of the block, which is what makes fsResult fit to read below.
    std::jthread fsTask([&] {
      if (c.filesystems) {
        fsResult = c.filesystems->Prepare(req);
      } else {
        fsResult = errord::Unexpected(errord::Error::New("filesystem manager is not configured"));
      }
    });
    resResult = c.resources->prepareStartResources(runtimeName, id);
  }
  // A success on one side is kept even if the other side failed; the early return below then
  // leaves it to rollbackStart.
  if (fsResult) state.preparedFilesystem = *fsResult;
  if (resResult) state.preparedResources = *resResult;
  if (!fsResult || !resResult) {
    errord::Error err;
    // With two failures the errors are joined, so neither cause is lost.
    if (!fsResult && !resResult) {
      err = errord::Join(fsResult.error(), resResult.error());
    } else {
      err = !fsResult ? fsResult.error() : resResult.error();
    }
    return unmapped(err, errord::Sprintf("failed to prepare sandbox: %v", err));
  }
  const preparedStartResources& resources = *state.preparedResources;
  const std::string rootfsPath =
      state.preparedFilesystem ? state.preparedFilesystem->RootfsPath() : std::string();
  // Stays null when the prepared filesystem has no root filesystem object; the image environment
  // is then skipped and inject_entrypoint fails.
  std::shared_ptr<langrtmanager::RootFS> rootfs;
  if (state.preparedFilesystem && state.preparedFilesystem->Rootfs()) {
    rootfs = state.preparedFilesystem->Rootfs()->Rootfs();
  }

  std::optional<runtime::SpecUpdates> specUpdates;
  if (req.xpu_allocations_size() > 0) {
    if (!c.gpus) return bare(errord::ErrFailedPrecondition, "XPU manager is not configured");
    auto updates = c.gpus->Acquire(
        id, std::vector<v1::XpuAllocation>(req.xpu_allocations().begin(),
                                           req.xpu_allocations().end()));
    if (!updates) {
      return bare(errord::ErrInvalidArgument,
                  errord::Sprintf("failed to allocate XPU devices: %v", updates.error()));
    }
    if (updates->has_value()) {
      state.xpuAcquired = true;
      specUpdates = std::move(**updates);
    }
  }

  // The image's environment first, without the GPU allocator's keys, then the request's; nothing
  // is de-duplicated, so a request key the image also sets comes later and wins in the runtime.
  std::vector<v1::KeyValue> envs;
  if (rootfs) {
    for (const auto& entry : rootfs->Env()) {
      // Splits at the first equals sign, so "OPTS=a=b" gives the key OPTS and the value "a=b". An
      // entry without one is dropped.
      const size_t eq = entry.find('=');
      if (eq == std::string::npos) continue;
      std::string key = entry.substr(0, eq);
      // Reserved keys from an image are dropped silently, whereas admitAndStart refuses the same
      // keys in a request: the caller can change the request but may not control the image.
      if (xpumanager::ReservedEnv(key)) continue;
      v1::KeyValue& kv = envs.emplace_back();
      kv.set_key(std::move(key));
      kv.set_value(entry.substr(eq + 1));
    }
  }
  // envs is a protobuf map, so the order among the request's own variables is unspecified; what
  // holds is that they follow the image's.
  for (const auto& [key, value] : req.envs()) {
    v1::KeyValue& kv = envs.emplace_back();
    kv.set_key(key);
    kv.set_value(value);
  }

  std::optional<imageProcessSpec> imageProcess;
  if (!req.inject_entrypoint().empty()) {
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
  }

  std::map<std::string, std::string> annotations(req.labels().begin(), req.labels().end());
  // The resource labels are written over the request's labels, so on an equal key the daemon's
  // value wins.
  for (auto& [key, value] : resources.ToLabels()) annotations[key] = value;

  const v1::LinuxSandboxResources limits =
      resourcesToLinux(req.resources(), c.settings.cpuLimitMode);

  runtime::SandboxDefaults defaults;
  // A handler may supply its own defaults; otherwise just the host name is filled in. The defaults
  // feed both the generated sandbox files and the launch configuration.
  if (auto* provider = runtime::As<runtime::SandboxDefaultsProvider>(handler)) {
    defaults = provider->SandboxDefaults();
  } else {
    defaults.Hostname = std::string(runtime::kDefaultSandboxHostname);
  }

  const std::shared_ptr<const networkmanager::NetResource>& network = resources.network;
  if (aclEnabled) {
    // The binding ties the policy to an interface name, so without one the start fails here and
    // doesn't go on unfiltered.
    if (!network || !network->Interface || network->Interface->Name.empty()) {
      auto err = errord::Error::New("allocated network policy endpoint is missing");
      return unmapped(err, err.Message());
    }
    // Noted before the call, so that the undo also removes what a failed registration may have
    // left. Registering ahead of startSandboxRuntime puts the policy in place before the sandbox
    // can send traffic.
    state.aclAttempted = true;
    errord::Error err =
        c.acl->Register(networkacl::Binding{id, network->Ip, network->Interface->Name}, policy);
    if (err) return unmapped(err, errord::Sprintf("failed to install network ACL: %v", err));
    state.aclRegistered = true;
  }

  static const std::vector<v1::Mount> kNoMounts;
  const std::vector<v1::Mount>& preparedMounts =
      state.preparedFilesystem ? state.preparedFilesystem->Mounts() : kNoMounts;
  sandboxFilesEnv filesEnv;
  filesEnv.rootDir = c.settings.rootDir;
  filesEnv.resolvConfPath = c.settings.resolvConfPath;
  filesEnv.interfaces = c.interfaces.get();
  auto files = prepareSandboxFiles(filesEnv, id, defaults, aclEnabled, resources.sandboxIP,
                                   preparedMounts, imageProcess, req.inject_entrypoint());
  if (!files) {
    return unmapped(files.error(),
                    errord::Sprintf("failed to prepare sandbox files: %v", files.error()));
  }
  // Noted at once, so that a failure in any later step removes the files again.
  state.sandboxFiles = *files;

  runtime::StartConfig cfg;
  cfg.ID = id;
  cfg.Hostname = defaults.Hostname;
  cfg.Command.assign(req.command().begin(), req.command().end());
  // These are the mounts of the prepared files, which were built from the filesystem's mounts, and
  // not the mounts of the request.
  cfg.Mounts = files->Mounts();
  cfg.Rootfs = rootfsPath;
  cfg.RootfsReadonly = req.rootfs().readonly();
  // Without cgroups there is nothing to enforce the limits, so Resources keeps its default value.
  if (!disableCgroup) cfg.Resources = limits;
  cfg.Envs = std::move(envs);
  cfg.Stdout = req.stdout();
  cfg.Stderr = req.stderr();
  cfg.Cwd = req.cwd();
  if (auto it = resources.Resources.find(std::string(sandbox::kResourceCgroup));
      it != resources.Resources.end()) {
    cfg.CgroupPath = it->second;
  }
  cfg.Annotations = std::move(annotations);
  if (network) cfg.Network = *network;
  cfg.DisableCgroup = disableCgroup;
  cfg.SpecUpdates = std::move(specUpdates);
  // The request copy holds the effective limit by now: admitAndStart has merged the rootfs limit
  // into this field.
  cfg.WritableLayerLimitBytes = req.writable_layer_limit_bytes();
  cfg.ExtraConfig = req.extra_config();
  cfg.EnableKVM = extra.enableKVM;
  cfg.CheckpointDir = checkpointDir;

  if (auto err = c.resources->startSandboxRuntime(ctx, runtimeName, cfg)) {
    return unmapped(err, errord::Sprintf("Failed to start: %v", err));
  }
  state.runtimeStarted = true;

  // Port forwarding needs the sandbox's address, so a request with ports fails if no IP was
  // allocated; one without ports may go on.
  if (req.ports_size() > 0) {
    if (resources.sandboxIP.empty()) {
      return unmapped(errord::Error::New("sandbox IP not available"),
                      "Failed to get sandbox IP for DNAT");
    }
    errord::Error err = c.network
                            ? c.network->setupDnatRules(
                                  id, std::vector<std::string>(req.ports().begin(), req.ports().end()),
                                  resources.sandboxIP)
                            : errord::Error::New("network manager not configured");
    if (err) return unmapped(err, errord::Sprintf("Failed to setup DNAT rules: %v", err));
    state.dnatConfigured = true;
  }

  // c.filesystems can't be null here, since the preparation fails without it. From the commit on,
  // the filesystem is undone by sandbox ID and no longer through the prepared object.
  if (auto err = c.filesystems->Commit(id, state.preparedFilesystem)) {
    return unmapped(err, errord::Sprintf("Failed to commit filesystem state: %v", err));
  }
  state.filesystemCommitted = true;

  auto metadata = std::make_shared<v1::SandboxMetadata>();
  metadata->set_id(id);
  metadata->set_runtime_handler(runtimeName);
  if (!req.labels().empty()) *metadata->mutable_labels() = req.labels();
  if (!req.metric_labels().empty()) *metadata->mutable_metric_labels() = req.metric_labels();
  metadata->set_stdout(req.stdout());
  metadata->set_stderr(req.stderr());
  // The record is persisted before the create event is sent, so a failure here can still be undone
  // without the registry having been told of the sandbox.
  if (auto err = c.registry->StoreMetadata(id, metadata.get())) {
    return unmapped(err, errord::Sprintf("Failed to persist sandbox metadata: %v", err));
  }

  sandbox::Event event;
  event.Type = std::string(sandbox::kEventCreate);
  event.SandboxID = id;
  event.MetaData = metadata;
  c.registry->ReceiveEvent(std::move(event));
  // Nothing after this point can fail, so a sandbox that has been announced to the registry is
  // never rolled back.
  state.startSucceeded = true;

  startOutcome out;
  out.response.set_code(0);
  out.response.set_message("Succeed");
  out.response.set_id(id);
  out.response.set_sandbox_ip(resources.sandboxIP);
  return out;
}

// Undoes what a failed call did, in a fixed order. Each failure is logged and the next step runs;
// the call's error is never changed.
void rollbackStart(const startCollaborators& c, const util::Context& ctx, startRollback& state) {
  const std::string& id = state.sandboxID;

  // A sandbox that the runtime could not delete may still run and use its endpoint.
  bool runtimeMayRun = false;
  // The runtime goes first, because the steps below take away the network, filesystem and devices
  // that a running sandbox would be using.
  if (state.runtimeStarted) {
    if (auto handler = c.handlers(state.runtimeName)) {
      // The caller may have gone already; the clean-up must not go with it.
      auto [deleteCtx, cancel] =
          util::WithTimeout(util::WithoutCancel(ctx), kRollbackRuntimeDeleteTimeout);
      errord::Error err = handler->Delete(deleteCtx, id);
      cancel();
      // Not found counts as deleted, since the aim is that no such sandbox runs.
      if (err && !errord::IsNotFound(err)) {
        logging::Warnf("rollback runtime for sandbox %s: %v", id, err);
        runtimeMayRun = true;
      } else {
        c.registry->CleanSandboxRoot(id);
      }
    } else {
      // With no handler the deletion can't even be tried, so the sandbox is taken to be still
      // running and its interface is withdrawn below.
      runtimeMayRun = true;
    }
  }

  if (state.dnatConfigured && c.network) c.network->cleanupDnatRules(id);

  if (state.preparedResources) {
    // The endpoint is deactivated while its access-control binding still stands; removing the
    // filter first would leave an active endpoint without one.
    if (auto err = c.resources->deactivateStartNetwork(*state.preparedResources)) {
      logging::Warnf("deactivate network endpoint while rolling back sandbox %s: %v", id, err);
    }
  }

  // A registration that failed counts as a failed clean-up from the start, even if Remove then
  // succeeds, so that interface is discarded in any case.
  bool aclCleanupFailed = state.aclAttempted && !state.aclRegistered;
  if (state.aclAttempted && c.acl) {
    if (auto err = c.acl->Remove(id)) {
      logging::Warnf("rollback network ACL for sandbox %s: %v", id, err);
      aclCleanupFailed = true;
    }
  }

  // An endpoint that access control may still filter, or that a sandbox may still use, never goes
  // back to the pool for another sandbox.
  if ((aclCleanupFailed || runtimeMayRun) && state.preparedResources) {
    auto& held = state.preparedResources->Resources;
    if (auto it = held.find(std::string(sandbox::kResourceInterface)); it != held.end()) {
      if (!it->second.empty()) {
        errord::Error err = c.network
                                ? c.network->Discard(it->second)
                                : errord::Error::New("network manager not configured");
        if (err) {
          // When both reasons apply, the log names the access-control failure.
          if (aclCleanupFailed) {
            logging::Warnf("quarantine interface after ACL rollback failure for sandbox %s: %v",
                           id, err);
          } else {
            logging::Warnf("quarantine interface after runtime rollback failure for sandbox %s: %v",
                           id, err);
          }
        }
      }
      // Taken out of the record whether or not Discard worked, so that releaseStartResources,
      // which gets this same record below, doesn't find the interface in it.
      held.erase(it);
    }
  }

  // One of the two ways is used, never both: by ID once the commit has succeeded, through the
  // prepared object before that.
  if (state.filesystemCommitted) {
    if (auto err = c.filesystems->Release(id)) {
      logging::Warnf("rollback filesystem state for sandbox %s: %v", id, err);
    }
  } else if (state.preparedFilesystem) {
    state.preparedFilesystem->Rollback();
  }

  if (state.preparedResources) {
    if (auto err = c.resources->releaseStartResources(*state.preparedResources)) {
      logging::Warnf("rollback resources for sandbox %s: %v", id, err);
    }
  }

  if (state.xpuAcquired && c.gpus) c.gpus->Release(id);

  if (state.sandboxFiles && !state.sandboxFiles->root.empty()) {
    (void)state.sandboxFiles->Rollback();
  }

  // Released last, because the steps above work by this ID; freeing it sooner could let another
  // start take the ID while its predecessor is still being cleaned up.
  c.registry->ReleaseID(id);
}

// Steps 1 to 17: admission, normalisation and the reservation; then the rest, and the undo when
// the rest fails.
startOutcome admitAndStart(const startCollaborators& c, const util::Context& ctx,
                           const v1::StartRequest* request) {
  if (request == nullptr) {
    return unmapped(errord::Error::New("start request is nil"), "start request is nil");
  }
  // Starts are refused until the recovery flag is set, and the error is UNAVAILABLE, which tells a
  // client that it may try again.
  if (!c.recovered->load()) {
    auto err = errord::ToGRPCf(errord::Error(errord::ErrUnavailable),
                               "brisvelfs recovery is incomplete");
    return mapped(err, err.Message());
  }
  // The caller's request is never changed.
  v1::StartRequest req = *request;

  std::string checkpointDir;
  if (req.has_checkpoint_info()) {
    auto dir = validateCheckpointInputDirectory(req.checkpoint_info().checkpoint_dir());
    if (!dir) return mapped(dir.error(), dir.error().Message());
    checkpointDir = *dir;
  }

  // The default is written into the copy, so the handler's validator sees the same runtime name as
  // the checks below.
  if (req.runtime().empty()) req.set_runtime("runsc");
  const std::string runtimeName = req.runtime();

  // An absent policy is passed as null and still gives a normalised policy, so the code below
  // needn't tell absent from empty.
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
  // A policy that can't be enforced is refused and not dropped, so a caller never gets an
  // unfiltered sandbox after asking for rules.
  if (!policy->Empty()) {
    if (runtimeName == "runc") {
      return wrapped(errord::ErrFailedPrecondition, "network ACL is not supported by runtime runc");
    }
    if (!c.acl) return wrapped(errord::ErrFailedPrecondition, "network ACL is disabled");
  }
  // Access control covers every sandbox that is not runc once it is configured, with or without a
  // policy in the request.
  const bool aclEnabled = c.acl != nullptr && runtimeName != "runc";
  const std::vector<v1::Mount> requestMounts = mountsOf(req);
  // Checked against the aclEnabled value, so a request without a policy can also be refused for
  // its mounts.
  if (aclEnabled) {
    if (auto err = validateManagedResolverMounts(requestMounts)) {
      return wrappedError(errord::ErrInvalidArgument, err);
    }
  }

  if (!req.has_rootfs()) {
    return unmapped(errord::Error::New("rootfs is required"), "rootfs is required");
  }

  const std::string& injectTarget = req.inject_entrypoint();
  if (!injectTarget.empty()) {
    // The entrypoint comes from the image's own configuration, so other kinds of rootfs have
    // nothing to inject.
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
  }

  // The limit can be given in two places, and 0 means not given. A rootfs limit of 4096 with a
  // request limit of 0 or 4096 gives 4096; with a request limit of 8192 the call is refused.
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
  // The effective limit after the merge, whichever field it came from; 0 means no limit was asked
  // for.
  const uint64_t writableLimit = req.writable_layer_limit_bytes();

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

  for (const auto& [key, value] : req.envs()) {
    if (xpumanager::ReservedEnv(key)) {
      return bare(errord::ErrInvalidArgument,
                  errord::Sprintf("environment variable %q is managed by corvalod", key));
    }
  }
  // Labels become runtime annotations in launchReserved, so a reserved annotation key is refused
  // as a label.
  for (const auto& [key, value] : req.labels()) {
    if (xpumanager::ReservedAnnotation(key)) {
      return bare(errord::ErrInvalidArgument,
                  errord::Sprintf("label %q is managed by corvalod", key));
    }
  }

  ExtraConfig extra;
  if (!req.extra_config().empty()) {
    auto decoded = decodeExtraConfig(req.extra_config());
    if (!decoded) {
      return bare(errord::ErrInvalidArgument,
                  errord::Sprintf("invalid extra config: %v", decoded.error().Message()));
    }
    extra = std::move(*decoded);
    if (!extra.networkStack.empty() && extra.networkStack != kNetstack) {
      return bare(errord::ErrInvalidArgument,
                  errord::Sprintf("unsupported network stack %q", extra.networkStack));
    }
  }

  // Tested after decoding and apart from the value check, so even the accepted stack name is
  // refused for a runtime other than runsc.
  if (!extra.networkStack.empty() && runtimeName != "runsc") {
    return bare(errord::ErrInvalidArgument,
                errord::Sprintf("networkStack is supported only by runtime %q", "runsc"));
  }
  if (extra.enableKVM && runtimeName != "runc") {
    return bare(errord::ErrInvalidArgument,
                errord::Sprintf("enableKVM is supported only by runtime %q", "runc"));
  }
  if (req.xpu_allocations_size() > 0 && runtimeName != "runsc") {
    return bare(errord::ErrInvalidArgument,
                errord::Sprintf("XPU allocations require runtime %q", "runsc"));
  }
  if (writableLimit != 0) {
    if (runtimeName != "runsc" && runtimeName != "firecracker") {
      return bare(errord::ErrInvalidArgument,
                  errord::Sprintf("writable layer limits require runtime %q or %q; runtime %q is "
                                  "unsupported",
                                  "runsc", "firecracker", runtimeName));
    }
    // The runtime check above faults the request; from here on it is the daemon's set-up that
    // falls short, hence the failed-precondition code.
    if (c.settings.filestoreDir.empty()) {
      return bare(errord::ErrFailedPrecondition,
                  "writable layer limits require plugin.runtime.filestore_dir");
    }
    if (!c.volumes) {
      return bare(errord::ErrFailedPrecondition, "writable layer storage manager is unavailable");
    }
  }

  // Looked up after the request's own checks, so a malformed request is reported as such even if
  // the runtime is unavailable.
  if (auto err = c.resources->checkRuntime(runtimeName)) {
    return unmapped(err, errord::Sprintf("runtime %q is not available: %v", runtimeName, err));
  }
  std::shared_ptr<runtime::Handler> handler = c.handlers(runtimeName);
  // An optional interface: a handler that doesn't offer it adds no checks of its own.
  if (auto* validator = runtime::As<runtime::StartRequestValidator>(handler)) {
    if (auto err = validator->ValidateStartRequest(req)) {
      return wrappedError(errord::ErrInvalidArgument, err);
    }
  }
  // Decided before the reservation, so an unsupported restore costs no preparation and needs no
  // undo.
  if (!checkpointDir.empty()) {
    if (!handler) return bare(errord::ErrNotImplemented, "runtime is unavailable");
    if (runtime::As<runtime::CheckpointHandler>(handler) == nullptr) {
      return bare(errord::ErrNotImplemented, "runtime does not support checkpoint restore");
    }
  }

  auto reserved = c.registry->ReserveID(req.sandbox_id());
  if (!reserved) {
    return mapped(reserved.error(),
                  errord::Sprintf("failed to reserve sandbox id: %v", reserved.error()));
  }
  // The registry's answer replaces the requested ID, and the launch and the undo both work with it
  // from here on.
  req.set_sandbox_id(*reserved);

  startRollback state;
  state.sandboxID = *reserved;
  state.runtimeName = runtimeName;
  startOutcome outcome =
      launchReserved(c, ctx, req, *policy, aclEnabled, extra, checkpointDir, handler, state);
  // Decided by the flag and not by the outcome's error, so a new early return in launchReserved is
  // undone without further code. The undo can't change the outcome, and the caller sees the
  // original cause.
  if (!state.startSucceeded) rollbackStart(c, ctx, state);
  return outcome;
}

}  // namespace

startOutcome startSandbox(const startCollaborators& c, const util::Context& ctx,
                          const v1::StartRequest* request) {
  startOutcome outcome = admitAndStart(c, ctx, request);
  // The one place that sets the failure code, so the helpers and return statements above needn't
  // do it.
  if (outcome.err) outcome.response.set_code(-1);
  return outcome;
}

errord::Result<v1::StartResponse> sandboxService::Start(const util::Context& ctx,
                                                        const v1::StartRequest& req) {
  // The ticket lives until this function returns, which covers the launch and its undo; a shutdown
  // therefore waits for both before it lists the sandboxes to delete.
  auto ticket = admitStart();
  if (!ticket) return errord::Unexpected(ticket.error());
  startOutcome outcome = startSandbox(start_, ctx, &req);
  if (outcome.err) return errord::Unexpected(outcome.err);
  return outcome.response;
}

}  // namespace corvalod::server
